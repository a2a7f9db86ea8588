// The settings file launcher.cfg with the real launcher binary: what start-up reads and writes, and
// how -b and -u store the setting.
#include "launcher_process.h"
#include "test_support.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// launcher.cfg with the given beta_test_enable text, of this launcher's version unless another is given.
std::string settings_text(const std::string &beta, const std::string &version = "1.096-ruv-rc3") {
    return testing_support::settings_file_text(version, beta);
}

class LauncherSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        dir_ = home_.path() + "/Library/Veldrith";
        cfg_ = dir_ + "/launcher.cfg";
    }

    LauncherOptions options(const std::vector<std::string> &args) const {
        LauncherOptions o;
        o.home = home_.path();
        o.args = args;
        o.capture_stdout = true;
        o.timeout_ms = 20000;
        // Nothing listens there, so an update run that does start ends quickly.
        o.env.push_back({"VELDRITH_UPDATE_HOST", "127.6.6.6"});
        return o;
    }

    LauncherResult run(const std::vector<std::string> &args) { return run_launcher(options(args)); }

    // A settings file from an earlier run, with an old time stamp so that a rewrite shows.
    void put_settings(const std::string &content) {
        testing_support::remove_tree(dir_);
        std::string library = home_.path() + "/Library";
        mkdir(library.c_str(), 0700);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(cfg_, content));
        struct utimbuf times = {1000000000, 1000000000};
        ASSERT_EQ(utime(cfg_.c_str(), &times), 0);
        ASSERT_EQ(stat(cfg_.c_str(), &before_), 0);
    }

    bool rewritten() const {
        struct stat now;
        if (stat(cfg_.c_str(), &now) != 0) return true;
        return now.st_ino != before_.st_ino || now.st_mtime != before_.st_mtime;
    }

    std::string log() const { return read_file(dir_ + "/qorvex_launcher_log.txt"); }

    TempDir home_;
    std::string dir_, cfg_;
    struct stat before_ = {};
};

std::string describe(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args) out += "[" + a + "]";
    return out;
}

}  // namespace

// -b and -u store the value as they come; -h or an unknown option after them ends the process with
// the value already on disk.
TEST_F(LauncherSettings, OptionsStoreTheSettingAtFirstStart) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *beta;
    } cases[] = {
        {{"-b", "-h"}, 0, "1"},
        {{"-u", "-h"}, 0, "0"},
        {{"-b", "-u", "-h"}, 0, "0"},
        {{"-u", "-b", "-h"}, 0, "1"},
        {{"--BETA", "-h"}, 0, "1"},
        {{"\xe2\x80\x93" "b", "-h"}, 0, "1"},  // a typographic dash reads as a plain one
        {{"-b", "--no-such-option"}, 1, "1"},
        {{"-h", "-b"}, 0, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args));
        testing_support::remove_tree(home_.path() + "/Library");
        LauncherResult r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(read_file(cfg_), settings_text(c.beta));
        std::string text = log();
        EXPECT_EQ(text.find("Unable to load system config - cannot open config file '" + cfg_ + "'.\n"), 0u)
            << "the settings file is read before the command line:\n" << text;
    }
}

TEST_F(LauncherSettings, StoredSettingIsKeptOrChanged) {
    struct Case {
        const char *name;
        std::string stored;
        std::vector<std::string> args;
        int status;
        bool rewritten;
        std::string after;
    } cases[] = {
        {"-b when the file already says 1 writes nothing", settings_text("1"), {"-b", "-h"}, 0, false,
         settings_text("1")},
        {"-u when the file says 1 writes 0", settings_text("1"), {"-u", "-h"}, 0, true, settings_text("0")},
        {"-u when the file says 0 writes nothing", settings_text("0"), {"-u", "-h"}, 0, false, settings_text("0")},
        {"no option keeps a stored 1", settings_text("1"), {"-h"}, 0, false, settings_text("1")},
        {"an older version is rewritten keeping its setting", settings_text("1", "1.095"), {"-h"}, 0, true,
         settings_text("1")},
        {"a bad header is replaced with the setting off", "<?xml version=\"1.0\"?>\n<launcher_config/>\n", {"-h"},
         0, true, settings_text("0")},
        {"-b then an unknown option over a stored 0", settings_text("0"), {"-b", "-zz"}, 1, true,
         settings_text("1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put_settings(c.stored);
        LauncherResult r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(rewritten(), c.rewritten);
        EXPECT_EQ(read_file(cfg_), c.after);
        EXPECT_EQ(log().find("Unable to load system config"), std::string::npos);
    }
}

// A plain -b, with the launcher going on to its window and update run: the setting is on disk while
// it runs.
TEST_F(LauncherSettings, PlainBetaOptionIsStoredWhileTheLauncherRuns) {
    LauncherProcess p(options({"-b"}));
    ASSERT_TRUE(p.started());
    std::string content;
    for (int i = 0; i < 200 && content != settings_text("1"); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        content = read_file(cfg_);
    }
    EXPECT_EQ(content, settings_text("1"));
    if (p.running()) p.kill();
    EXPECT_NE(log().find("Forcing beta test mode.\n"), std::string::npos);
}
