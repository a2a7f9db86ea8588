// The boot of the game by the real launcher binary: which installed executable it starts, with which
// arguments, how the crash-detect file makes it fall back to an older image, and how it ends when
// nothing can be started. The game is a script that records its arguments; no update server is
// reachable, so the launcher boots what is installed.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "window_manager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// When this variable names a file, the test binary is playing the game: it records the argument
// vector it was started with, one argument per line, and ends before any test runs. The launcher
// boots a copy of this binary to show the first argument, which a script cannot see.
const char argv_record_variable[] = "VELDRITH_BOOT_ARGV_RECORD";

struct ArgvRecorder {
    ArgvRecorder() {
        const char *record = getenv(argv_record_variable);
        if (!record || !*record) return;
        std::string cmdline = read_file("/proc/self/cmdline");
        std::string lines;
        for (char c : cmdline) lines += c ? c : '\n';
        write_file(record, lines);
        _exit(0);
    }
} argv_recorder;

const char hash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A HOME with the launcher's configuration directory and its executables directory.
class BootTest : public ::testing::Test {
protected:
    TempDir home;
    std::string config = home.path() + "/Library/Veldrith";
    std::string executables = config + "/executables";
    std::string record = home.path() + "/booted.txt";
    std::string manifest_lines;

    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_EQ(mkdir((home.path() + "/Library").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(executables.c_str(), 0700), 0);
    }

    // Installs a game image that records its name, its arguments and the time it started, and lists
    // it in the local manifest.
    void install_game(const std::string &name) {
        std::string script = "#!/bin/sh\n"
                             "{ echo \"image=" + name + "\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
                             "echo \"ms=$(date +%s%3N)\"; } > '" + record + "'\n";
        install_file(name, script, 0644);
    }
    // Installs a file of any content under name and lists it in the local manifest.
    void install_file(const std::string &name, const std::string &content, mode_t mode) {
        std::string path = executables + "/" + name;
        ASSERT_TRUE(write_file(path, content));
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        list_in_manifest(name, (int)content.size());
    }
    void list_in_manifest(const std::string &name, int size) {
        char size_text[16];
        snprintf(size_text, sizeof size_text, "%10d", size);
        manifest_lines += std::string(hash) + " " + size_text + " " + name + "\n";
        ASSERT_TRUE(write_file(executables + "/update_manifest.lst", "# local manifest\n\n" + manifest_lines));
    }
    void set_crash_detect_name(const std::string &text) { ASSERT_TRUE(write_file(config + "/bootname.txt", text)); }
    std::string crash_detect_file() const { return read_file(config + "/bootname.txt"); }
    std::string log_path() const { return config + "/qorvex_launcher_log.txt"; }
    std::string log() const { return read_file(log_path()); }

    struct Run {
        LauncherResult result;
        std::string booted;  // what the game recorded, without its time line
        long long boot_after_ms = -1;
        bool explained = false;  // no game could be started: the window stayed and was closed
    };
    // Runs the launcher until it ends (it becomes the game or exits). When it finds no game to
    // start, its window stays to say why: the test closes it as a window manager does.
    Run run(const std::vector<std::string> &args = {}, const std::vector<std::pair<std::string, std::string>> &env = {}) {
        unlink(record.c_str());
        LauncherOptions o;
        o.home = home.path();
        o.args = args;
        o.env = env;
        // Nothing listens on this loopback address, so an update check fails at once.
        o.env.push_back({"VELDRITH_UPDATE_HOST", "127.6.6.6"});
        o.timeout_ms = 30000;
        long long start = now_ms();
        Run out;
        out.result = testing_support::run_launcher_closing_no_game_window(o, log_path(), &out.explained);
        std::string text = read_file(record);
        size_t at = text.find("ms=");
        if (at != std::string::npos) {
            out.boot_after_ms = atoll(text.c_str() + at + 3) - start;
            text.erase(at);
        }
        out.booted = text;
        return out;
    }
    static long long now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::string booted_as(const std::string &name) {
        return "image=" + name + "\narg=-l\narg=1.096-ruv-rc3\n";
    }
    bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }
};

const char no_executables_lines[] =
    "\n"
    "Sorry, no executables found - cannot start game.\n"
    "This launcher will attempt to download one if you restart it.\n"
    "If this message continues to occur, please notify the game admin.\n"
    "\n";

const char no_valid_executables_lines[] =
    "Sorry, no valid executables found - cannot start game.\n"
    "If this message continues to occur, please notify the game admin.\n";

}  // namespace

TEST_F(BootTest, NewestNameInByteOrderBootsWithVersionArguments) {
    install_game("qorvex_10");
    install_game("qorvex_2");
    install_game("qorvex_1");
    Run r = run();
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.booted, booted_as("qorvex_2"));
    EXPECT_EQ(crash_detect_file(), "qorvex_2\n");
    EXPECT_GE(r.boot_after_ms, 1000) << "the boot waits for the splash to be up a second";
}

TEST_F(BootTest, FirstArgumentIsTheImageName) {
    std::string copy = executables + "/game_7";
    std::string self = read_file("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    ASSERT_TRUE(write_file(copy, self));
    list_in_manifest("game_7", (int)self.size());
    std::string argv_record = home.path() + "/argv.txt";
    Run r = run({}, {{argv_record_variable, argv_record}});
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(read_file(argv_record), "game_7\n-l\n1.096-ruv-rc3\n");
}

TEST_F(BootTest, CrashDetectFileSkipsTheLastBootOnce) {
    install_game("game_a");
    install_game("game_b");
    Run first = run();
    EXPECT_EQ(first.booted, booted_as("game_b"));
    EXPECT_FALSE(log_has("Previous boot"));

    Run second = run();
    EXPECT_EQ(second.result.exit_status, 0);
    EXPECT_EQ(second.booted, booted_as("game_a"));
    EXPECT_TRUE(log_has("Previous boot of image 'game_b' failed.\nSkipping, will try older images.\n"));
    EXPECT_EQ(crash_detect_file(), "game_a\n");

    Run third = run();
    EXPECT_EQ(third.booted, booted_as("game_b"));
    EXPECT_EQ(crash_detect_file(), "game_b\n");
}

TEST_F(BootTest, CrashDetectNameWithCarriageReturnStillMatches) {
    install_game("game_a");
    install_game("game_b");
    set_crash_detect_name("game_b\r\n");
    Run r = run();
    EXPECT_EQ(r.booted, booted_as("game_a"));
}

TEST_F(BootTest, CrashDetectNameOfAnUninstalledImageSkipsNothing) {
    install_game("game_a");
    install_game("game_b");
    set_crash_detect_name("game_c\n");
    Run r = run();
    EXPECT_EQ(r.booted, booted_as("game_b"));
    EXPECT_FALSE(log_has("Previous boot"));
}

TEST_F(BootTest, SingleImageIsRetried) {
    install_game("only_game");
    set_crash_detect_name("only_game\n");
    Run r = run();
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.booted, booted_as("only_game"));
    EXPECT_TRUE(log_has("Previous boot of image 'only_game' failed.\nNo other images, retrying.\n"));
}

TEST_F(BootTest, BetaImagesOnlyInBetaMode) {
    install_game("game_1");
    install_game("game_2_beta");
    Run plain = run();
    EXPECT_EQ(plain.booted, booted_as("game_1"));

    set_crash_detect_name("");
    Run beta = run({"-b"});
    EXPECT_EQ(beta.booted, booted_as("game_2_beta"));
}

TEST_F(BootTest, OnlyBetaImagesWithBetaOffIsNoExecutables) {
    install_game("game_beta");
    Run r = run();
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_TRUE(r.explained);
    EXPECT_EQ(r.booted, "");
    EXPECT_TRUE(log_has(no_executables_lines));
}

TEST_F(BootTest, NoExecutablesEndsWithStatusZero) {
    struct Case {
        const char *what;
        bool manifest;
    } cases[] = {{"no manifest at all", false}, {"manifest naming missing files", true}};
    for (const Case &c : cases) {
        if (c.manifest) list_in_manifest("not_installed", 100);
        Run r = run();
        EXPECT_EQ(r.result.exit_status, 0) << c.what;
        EXPECT_FALSE(r.result.killed) << c.what;
        EXPECT_TRUE(r.explained) << c.what;
        EXPECT_EQ(r.booted, "") << c.what;
        EXPECT_TRUE(log_has(no_executables_lines)) << c.what << "\n" << log();
        EXPECT_FALSE(log_has("Sorry, no valid executables found")) << c.what;
        EXPECT_EQ(access((config + "/bootname.txt").c_str(), F_OK), -1) << c.what;
        unlink((config + "/qorvex_launcher_log.txt").c_str());
    }
}

TEST_F(BootTest, ImageThatFailsToStartFallsThrough) {
    install_game("game_1");
    install_file("game_2", "this is not a program\n", 0755);
    Run r = run();
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.booted, booted_as("game_1"));
    std::string path = executables + "/game_2";
    EXPECT_TRUE(log_has("Error in xirr_boot_exec(), exec failed.  Return code -1, error code 8. Filename: " + path +
                        "\nBoot exec for filename '" + path + "' failed.\nTrying next in line.\n"))
        << log();
    EXPECT_EQ(crash_detect_file(), "game_1\n");
}

TEST_F(BootTest, NoImageStartsEndsWithStatusZero) {
    install_file("game_1", "not a program either\n", 0644);
    install_file("game_2", "this is not a program\n", 0755);
    Run r = run();
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_FALSE(r.result.killed);
    EXPECT_TRUE(r.explained);
    std::string text = log();
    size_t first = text.find("Boot exec for filename '" + executables + "/game_2' failed.\n");
    size_t second = text.find("Boot exec for filename '" + executables + "/game_1' failed.\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_TRUE(log_has(std::string("Trying next in line.\n") + no_valid_executables_lines)) << text;
    EXPECT_EQ(crash_detect_file(), "game_1\n");
}
