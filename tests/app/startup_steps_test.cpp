// The launcher's start-up steps, each run alone in the test process (steps that end the process run
// in a death-test child).
#include "app/gui_app.h"

#include "base/notify.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "launcher_process.h"
#include "platform/config_directory.h"
#include "platform/files.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A fresh HOME with the configuration directory set up in it, and the debug log captured.
class Startup : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so HOME already points into home_ when the path is set
    // up. The path, the beta flag and the verbose level are process-wide, so each test puts them
    // back to a known start instead of inheriting what the test before it left.
    void SetUp() override {
        xirr_string_free(&xirr_client_config_directory_path);
        ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
        dir_ = home_.path() + "/Library/Veldrith";
        config_set_beta_test_enable(0);
        downloader_verbose_level = 0;
    }
    // exchange takes the descriptor out of the global and leaves -1 in one step, so a lock taken
    // by the test is released once and the next test starts with none held. A negative value means
    // there is no lock to release.
    void TearDown() override {
        int fd = global_lock_fd.exchange(-1);
        if (fd >= 0) xirr_release_file_lock(fd);
        xirr_string_free(&xirr_client_config_directory_path);
    }
    // Runs the command-line step on args (the program path first).
    static void handle(std::vector<std::string> args) {
        // argv points into the strings of args, which is taken by value so that the launcher gets
        // writable characters. The pointers hold only until this function returns.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        launcher_handle_command_line((int)argv.size(), argv.data());
    }
    // home_ must stay declared above home_env_: members are initialised in declaration order, and
    // home_env_ reads home_.path().
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
    std::string dir_;
};

// The name passed here has to match the program name in the cases that expect this text, all of
// which run as "prog".
const std::string help_text = testing_support::launcher_help_text("prog");

}  // namespace

TEST_F(Startup, MissingHomeIsPrintedOnStandardOutput) {
    // SetUp has already set a path, so it is dropped again to make the step face the missing HOME.
    xirr_string_free(&xirr_client_config_directory_path);
    ScopedEnv no_home("HOME", nullptr);
    LogCapture log;  // the notice goes to the log; the boot failure line to standard output
    testing::internal::CaptureStdout();
    EXPECT_EQ(launcher_set_up_config_directory(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Boot failed, unable to get at system config directory.\n");
}

TEST_F(Startup, DebugLogIsNamedInTheConfigurationDirectory) {
    if (xirr_client_is_debug_logfile_open()) xirr_client_debug_logfile_close();
    int old_level = xirr_client_debug_log_level;
    std::string log_name = dir_ + "/qorvex_launcher_log.txt";
    struct Case {
        int level;
        std::string expect;
    } cases[] = {
        {3, "--------------------------- LAUNCHER START --------------------------\nfirst line\n"},
        {1, "first line\n"},  // the banner is trace, not shown by default
    };
    for (const Case &c : cases) {
        // Both cases use the same file name, so the file is removed first; otherwise text from the
        // level 3 case would still be there in the level 1 case.
        testing_support::remove_tree(log_name);
        xirr_client_debug_log_level = c.level;
        launcher_set_up_debug_log();
        xirr_client_debug_log_function("first line\n");
        EXPECT_STREQ(xirr_client_get_debug_logfile_name(), log_name.c_str());
        std::string text = testing_support::read_file(log_name);
        // At level 3 the log's own opening notice may precede the banner.
        ASSERT_GE(text.size(), c.expect.size()) << text;
        // Only the end of the file is compared. The size check above must come first, because the
        // unsigned subtraction would wrap around for a text shorter than expected.
        EXPECT_EQ(text.substr(text.size() - c.expect.size()), c.expect) << c.level;
        xirr_client_debug_logfile_close();
    }
    // The name refers to this test's temporary directory and the level is process-wide, so both
    // are put back for later tests.
    xirr_client_set_debug_logfile_name(nullptr);
    xirr_client_debug_log_level = old_level;
}

TEST_F(Startup, FixedPathsAreBuiltInTheConfigurationDirectory) {
    launcher_build_fixed_paths();
    EXPECT_EQ(std::string(manifest_file_name.text), dir_ + "/executables/update_manifest.lst");
    EXPECT_EQ(std::string(executable_dest_dir.text), dir_ + "/executables");
    EXPECT_EQ(std::string(crash_detect_filename.text), dir_ + "/bootname.txt");
}

// The numbers follow from UTF-8 decoding. E4 B8 AD gives 4*4096 + 56*64 + 45 = 20013, which has no
// ASCII spelling and is written as a number in brackets. C1 81 gives 1*64 + 1 = 65, an 'A'. In FF
// C3 x each bad byte becomes a dot and the x survives, since it is not a continuation byte.
// Literals are split before a "b" or "e" because a hex escape would swallow that letter as another
// digit.
TEST_F(Startup, ArgumentsAreReducedToAscii) {
    struct Case {
        const char *bytes;
        const char *ascii;
    } cases[] = {
        {"-b", "-b"},
        {"\xe2\x80\x93" "b", "-b"},     // en dash
        {"\xe2\x80\x94" "v", "-v"},     // em dash
        {"caf\xc3\xa9", "cafe"},
        {"gr\xc3\xb6\xc3\x9f" "e", "groesse"},
        {"\xff\xc3x", "..x"},           // no UTF-8 at all
        {"\xc1\x81", "A"},              // overlong form accepted
        {"\xe4\xb8\xad", "[20013]"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        Buffer out;
        // Old content shows that the result replaces what was in the buffer; the empty and null
        // arguments must leave it empty, not untouched.
        out.append("old text");
        launcher_argument_to_ascii(c.bytes, out);
        EXPECT_STREQ(out.text, c.ascii) << (c.bytes ? c.bytes : "(null)");
    }
    std::string long_argument(7000, 'a');
    Buffer out;
    launcher_argument_to_ascii(long_argument.c_str(), out);
    // 7000 characters are cut to the 5999 a Buffer can hold, and the length stays at 5999 instead
    // of the 6000 that marks lost text.
    EXPECT_EQ(out.length, 5999);
}

TEST_F(Startup, FrameworkArgumentsCarryEveryByte) {
    std::vector<std::string> raw = {"/path/w\xc3\xa4rts/prog", "-v", "\xe2\x80\x93" "b", "\xff", "--display", ":9"};
    std::vector<char *> argv;
    for (std::string &a : raw) argv.push_back(&a[0]);
    std::vector<std::string> framework = launcher_framework_arguments((int)argv.size(), argv.data());
    ASSERT_EQ(framework.size(), raw.size());
    // The two bytes of the UTF-8 letter become two underscores, so the path keeps its length in
    // bytes.
    EXPECT_EQ(framework[0], "/path/w__rts/prog") << "the program path in ASCII, other bytes as '_'";
    for (size_t i = 0; i < raw.size(); i++)
        for (char c : framework[i]) EXPECT_LT((unsigned char)c, 128) << "argument " << i << " is not ASCII";
    EXPECT_EQ(framework[1], "-v");
    EXPECT_EQ(framework[4], "--display");

    // The raw argument globals are pointed at this test's local vectors, so the old values have to
    // be restored before those vectors go away.
    int old_argc = launcher_raw_argc;
    char **old_argv = launcher_raw_argv;
    launcher_raw_argc = (int)argv.size();
    launcher_raw_argv = argv.data();
    // The toolkit may take some arguments out; what comes back still maps to the raw bytes.
    struct Back {
        int index;
        int framework_index;
    } back[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    for (const Back &b : back) {
        wxString kept = wxString::From8BitData(framework[b.framework_index].c_str());
        EXPECT_EQ(launcher_raw_argument(kept, b.index), raw[b.framework_index]) << b.framework_index;
    }
    // An argument that looks like a placeholder but names no raw argument stays as it is.
    std::string fake = framework[2];
    fake.replace(fake.size() - 1, 1, "99");
    EXPECT_EQ(launcher_raw_argument(wxString::FromAscii(fake.c_str()), 1), fake);
    launcher_raw_argc = old_argc;
    launcher_raw_argv = old_argv;
}

// Options are applied from left to right, so the later of -b and -u wins. Matching ignores case,
// stops at a tab and happens after the reduction to ASCII, which is why an en dash works as a
// hyphen.
TEST_F(Startup, OptionsThatDoNotEndTheProcess) {
    struct Case {
        std::vector<std::string> args;
        int beta;
        int verbose;
        std::string log;
    } cases[] = {
        {{"prog"}, 0, 0, "Executable name 'prog'.\n"},
        {{"prog", "-b", "-u"}, 0, 0, "Executable name 'prog'.\nForcing beta test mode.\nForcing non-beta test mode.\n"},
        {{"prog", "-u", "-b"}, 1, 0, "Executable name 'prog'.\nForcing non-beta test mode.\nForcing beta test mode.\n"},
        {{"prog", "--BETA"}, 1, 0, "Executable name 'prog'.\nForcing beta test mode.\n"},
        {{"prog", "-b\tignored"}, 1, 0, "Executable name 'prog'.\nForcing beta test mode.\n"},
        {{"prog", "\xe2\x80\x93" "b"}, 1, 0, "Executable name 'prog'.\nForcing beta test mode.\n"},
        {{"prog", "-V"}, 0, 1, "Executable name 'prog'.\nSetting verbose printing mode.\n"},
        {{"prog", "--verbose", "-b"}, 1, 1, "Executable name 'prog'.\nSetting verbose printing mode.\nForcing beta test mode.\n"},
        {{"pr\xc3\xb6g"}, 0, 0, "Executable name 'proeg'.\n"},
        {{"-h"}, 0, 0, "Executable name '-h'.\n"},  // index 0 is never an option
    };
    for (const Case &c : cases) {
        // All cases share one process, so both settings are reset or an earlier -b or -v would
        // carry over.
        config_set_beta_test_enable(0);
        downloader_verbose_level = 0;
        LogCapture log;
        handle(c.args);
        EXPECT_EQ(config_get_beta_test_enable(), c.beta) << c.log;
        EXPECT_EQ(downloader_verbose_level, c.verbose) << c.log;
        EXPECT_EQ(log.text(), c.log);
    }
}

// The first help or unknown option ends the run, and later arguments leave no trace: "-v -h -b"
// never logs beta mode, and "-b -x -h" fails at -x before help is reached. An option has to match
// as a whole, so "-hx" is not taken for "-h".
TEST_F(Startup, HelpAndUnknownOptionsEndTheProcess) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string log;
    } cases[] = {
        {{"prog", "-h"}, 0, std::string("Executable name 'prog'.\n") + help_text},
        {{"prog", "--HeLp"}, 0, std::string("Executable name 'prog'.\n") + help_text},
        {{"prog", "-v", "-h", "-b"}, 0,
         std::string("Executable name 'prog'.\nSetting verbose printing mode.\n") + help_text},
        {{"prog", "-hx"}, 1, "Executable name 'prog'.\nSorry, unknown command line option '-hx'.  Use '-h' for a list.\n"},
        {{"prog", "-"}, 1, "Executable name 'prog'.\nSorry, unknown command line option '-'.  Use '-h' for a list.\n"},
        {{"prog", "help"}, 1, "Executable name 'prog'.\nSorry, unknown command line option 'help'.  Use '-h' for a list.\n"},
        {{"prog", "-b", "-x", "-h"}, 1,
         "Executable name 'prog'.\nForcing beta test mode.\nSorry, unknown command line option '-x'.  Use '-h' for a "
         "list.\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // handle runs in a child process, so the log read afterwards in the parent must include
        // what the child wrote. The empty pattern accepts any standard error output.
        EXPECT_EXIT(handle(c.args), ::testing::ExitedWithCode(c.status), "") << c.log;
        EXPECT_EQ(log.text(), c.log);
    }
}

// Level zero also hides the line with the executable name, while the exit status stays 0.
TEST_F(Startup, HelpIsSilentAtLevelZero) {
    LogCapture log(0);
    EXPECT_EXIT(handle({"prog", "-h"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(log.text(), "");
}

TEST_F(Startup, UpdaterLockIsTakenInTheExecutablesDirectory) {
    LogCapture log(2);
    ASSERT_EQ(launcher_take_updater_lock(), 1);
    EXPECT_EQ(std::string(global_lock_filename.text), dir_ + "/executables/lock.tmp");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/executables").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_GE(global_lock_fd.load(), 0);

    // Another process is refused while this one holds the lock.
    pid_t pid = fork();
    // The child answers through its exit status: 1 means refused, 0 would mean it got the lock as
    // well. _exit keeps it from running the exit handlers and flushing the output buffers it
    // inherited from the test.
    if (pid == 0) _exit(xirr_try_get_file_lock(global_lock_filename.text) >= 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(log.contains("unable to get updater file lock"));
}

TEST_F(Startup, UpdaterLockHeldByAnotherLauncher) {
    std::string lock = dir_ + "/executables/lock.tmp";
    // The launcher step that creates this directory has not run yet, and the child needs it to
    // place the lock file.
    ASSERT_EQ(xirr_recursive_mkdir(lock.c_str(), 0700, nullptr), 1);
    // The report pipe carries one byte from the child once it has tried the lock, so the parent
    // cannot run ahead of it. The release pipe carries no data; closing it tells the child to end.
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char ok = xirr_try_get_file_lock(lock.c_str()) >= 0 ? 1 : 0;
        if (write(report[1], &ok, 1) != 1) _exit(2);
        char c;
        // The child must close its own copy of the write end, or its read would never see end of
        // file and it would hold the lock forever.
        close(release[1]);
        // Only a failed read, such as one interrupted by a signal, is repeated; end of file
        // returns 0 and ends the loop.
        while (read(release[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(report[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    {
        LogCapture log(2);
        EXPECT_EQ(launcher_take_updater_lock(), 0);
        EXPECT_LT(global_lock_fd.load(), 0);
        EXPECT_EQ(log.text(), "OnInit(), unable to get updater file lock.\n");
    }
    {
        LogCapture log(1);  // the message is detail, not shown by default
        EXPECT_EQ(launcher_take_updater_lock(), 0);
        EXPECT_EQ(log.text(), "");
    }
    // This closes the last write end, so the child's read returns and it exits. Waiting for it
    // before the next attempt makes sure its lock is gone.
    close(release[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(launcher_take_updater_lock(), 1) << "free once the other launcher has ended";
}

TEST_F(Startup, UnusableExecutablesDirectoryFailsLikeAHeldLock) {
    // A plain file sits where the directory belongs, so no lock file can be made beneath it. The
    // caller sees the same 0 and negative descriptor as for a held lock.
    ASSERT_TRUE(write_file(dir_ + "/executables", "not a directory"));
    EXPECT_EQ(launcher_take_updater_lock(), 0);
    EXPECT_LT(global_lock_fd.load(), 0);
}
