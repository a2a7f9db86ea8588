/*
 * Drives the set-up of a per-user configuration directory through its four candidates and checks
 * the outcome in up to four places: the returned int, the recorded path, the log text and the
 * disk. The recorded path, HOME and the working directory belong to the whole process, so the
 * fixture resets the path and directory around each test while scoped objects handle HOME and log
 * capture. Cases that depend on permission bits run in an unprivileged child, which reports back
 * through its exit status and a file.
 */
#include "platform/config_directory.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "child_process.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::remove_tree;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Follows symbolic links, so a link to a directory counts as one; a path that cannot be examined
// gives false.
static bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each test starts with no directory recorded, inside a temporary working directory, with a base
// name of its own, so that the /tmp candidate never collides with anything else on the machine.
class ConfigDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorded path outlives a single test, so without this a result left by the previous
        // test would turn up where "(none)" is expected.
        xirr_string_free(&xirr_client_config_directory_path);
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(work_.path().c_str()), 0);
        // The process id keeps parallel runs apart and the counter keeps set-ups within one run
        // apart: process 4321 gets "veldrith-cfg-test-4321-0", then "-1". Calling SetUp again
        // therefore also yields a new name.
        base_ = "veldrith-cfg-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
        // Process ids are reused, so an earlier run that was cut short may have left something
        // under this very name.
        remove_tree("/tmp/" + base_);
    }
    void TearDown() override {
        // Goes back while work_ still exists, because the fixture's members are destroyed only
        // after TearDown.
        ASSERT_EQ(chdir(old_cwd_), 0);
        remove_tree("/tmp/" + base_);
        xirr_string_free(&xirr_client_config_directory_path);
    }
    // Building a std::string from a null pointer is undefined, so an unset path is turned into a
    // marker that tests can compare.
    std::string recorded() const {
        const char *p = xirr_client_get_config_directory_path();
        return p ? p : "(none)";
    }
    // This is the working directory during a test, so the two relative candidates, "." + base_ and
    // base_, land in here.
    TempDir work_;
    TempDir home_;
    std::string base_;

private:
    char old_cwd_[4096];
    // Static because the framework builds a new fixture object for each test; an ordinary member
    // would start at 0 every time and the names would repeat.
    static int counter_;
};
int ConfigDirectory::counter_ = 0;

TEST_F(ConfigDirectory, FirstChoiceIsLibraryInHome) {
    ScopedEnv home("HOME", home_.path().c_str());
    LogCapture log(3);
    ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
    std::string expect = home_.path() + "/Library/Veldrith";
    EXPECT_EQ(recorded(), expect);
    EXPECT_TRUE(is_dir(expect));
    EXPECT_TRUE(log.contains("Checking config directory: " + expect + "\n"));
    EXPECT_TRUE(log.contains("xirr_client_set_up_config_directory() - got final config directory '" + expect + "'\n"));
    EXPECT_FALSE(log.contains("[FAIL]"));
}

// The same successful set-up as at level 3, but the whole captured text must be empty: progress
// lines do not reach level 1.
TEST_F(ConfigDirectory, ProgressIsQuietAtDefaultLevel) {
    ScopedEnv home("HOME", home_.path().c_str());
    LogCapture log(1);
    ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
    EXPECT_EQ(log.text(), "");
}

// Candidates are blocked by putting a regular file where the directory would go, which stops
// mkdir for any user, root included.
TEST_F(ConfigDirectory, CandidateOrderWhenEarlierOnesFail) {
    struct Case {
        int blocked;  // how many leading candidates are blocked
        // With blocked = 2, the home and hidden candidates fail and the one in /tmp wins, giving
        // 1. With blocked = 4 nothing is left to try, giving 0.
        int result;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocked);
        // Each round needs a clean record and a new base_. TearDown comes first to pair with the
        // SetUp already done, and the last SetUp is paired with the framework's own TearDown. The
        // temporary directories stay the same throughout.
        TearDown();
        SetUp();
        // HOME cannot be blocked at its last part like the others; pointing it at a regular file
        // makes every path below it fail.
        std::string blocked_home = work_.file("home-is-a-file");
        ASSERT_TRUE(write_file(blocked_home, ""));
        // Listed in the order they are tried, so the index of the expected winner equals the
        // number blocked. It must be built after SetUp, which changes base_.
        std::string candidates[] = {(c.blocked > 0 ? blocked_home : home_.path()) + "/Library/" + base_, "." + base_,
                                    "/tmp/" + base_, base_};
        if (c.blocked > 1) {
            ASSERT_TRUE(write_file(work_.file("." + base_), ""));
        }
        if (c.blocked > 2) {
            ASSERT_TRUE(write_file("/tmp/" + base_, ""));
        }
        if (c.blocked > 3) {
            ASSERT_TRUE(write_file(work_.file(base_), ""));
        }

        ScopedEnv home("HOME", c.blocked > 0 ? blocked_home.c_str() : home_.path().c_str());
        LogCapture log(3);
        EXPECT_EQ(xirr_client_set_up_config_directory(base_.c_str()), c.result);

        std::string expect_log;
        // For blocked = 2 this gives two [FAIL] lines, and the success branch then adds
        // candidates[2] without the mark.
        for (int i = 0; i < c.blocked; i++) expect_log += "Checking config directory: " + candidates[i] + " [FAIL]\n";
        if (c.result) {
            expect_log += "Checking config directory: " + candidates[c.blocked] + "\n";
            expect_log += "xirr_client_set_up_config_directory() - got final config directory '" +
                          candidates[c.blocked] + "'\n";
            EXPECT_EQ(recorded(), candidates[c.blocked]);
            EXPECT_TRUE(is_dir(candidates[c.blocked]));
        } else {
            expect_log += "xirr_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n";
            EXPECT_EQ(recorded(), "(none)");
        }
        std::string text = log.text();
        // The log-open notice comes first at level 3; compare what follows it.
        size_t at = text.find("Checking config directory");
        ASSERT_NE(at, std::string::npos) << text;
        // Comparing the entire remainder also catches extra, missing or reordered lines, which
        // separate searches would let through.
        EXPECT_EQ(text.substr(at), expect_log);
    }
}

TEST_F(ConfigDirectory, GivingUpIsReportedAtDefaultLevel) {
    std::string blocked_home = work_.file("file");
    ASSERT_TRUE(write_file(blocked_home, ""));
    ASSERT_TRUE(write_file(work_.file("." + base_), ""));
    ASSERT_TRUE(write_file("/tmp/" + base_, ""));
    ASSERT_TRUE(write_file(work_.file(base_), ""));
    ScopedEnv home("HOME", blocked_home.c_str());
    LogCapture log(1);
    EXPECT_EQ(xirr_client_set_up_config_directory(base_.c_str()), 0);
    EXPECT_EQ(log.text(), "xirr_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n");
}

TEST_F(ConfigDirectory, ReadOnlyHomeFallsBackToHiddenDirectory) {
    // Permission bits only stop an unprivileged user, so the set-up runs in a child that is one.
    ASSERT_EQ(chmod(home_.path().c_str(), 0555), 0);
    // When the tests run as root the child is a different user, and it must be able to create the
    // hidden directory here.
    ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
    std::string result_file = work_.file("result.txt");
    ASSERT_TRUE(write_file(result_file, ""));
    ASSERT_EQ(chmod(result_file.c_str(), 0666), 0);
    ScopedEnv home("HOME", home_.path().c_str());
    // The path recorded in the child stays in the child's memory, so it is passed back through
    // result_file; the set-up's own return value becomes the status, which makes 1 the success
    // value here.
    int status = child_process::run(
        [&] {
            int r = xirr_client_set_up_config_directory(base_.c_str());
            write_file(result_file, recorded());
            return r;
        },
        true);
    if (status == child_process::cannot_drop_privileges) GTEST_SKIP() << "cannot run a child without privileges";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(result_file), "." + base_);
    EXPECT_TRUE(is_dir(work_.file("." + base_)));
    EXPECT_FALSE(is_dir(home_.file("Library")));
}

TEST_F(ConfigDirectory, DirectoryOwnedBySomeoneElseIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
    std::string planted = home_.path() + "/Library/" + base_;
    ASSERT_EQ(mkdir(home_.file("Library").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    // Only the last directory changes owner; Library stays root's. Root could write into it
    // regardless, so the refusal cannot come from a failed write.
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ScopedEnv home("HOME", home_.path().c_str());
    LogCapture log(3);
    ASSERT_EQ(xirr_client_set_up_config_directory(base_.c_str()), 1);
    EXPECT_EQ(recorded(), "." + base_);
    EXPECT_TRUE(log.contains("Checking config directory: " + planted + " [FAIL]\n"));
}

// Unlike a HOME that is set but unusable, a missing one ends the set-up before the first
// candidate, even though the hidden directory could have been created in work_.
TEST_F(ConfigDirectory, NoHomeFailsWithoutTryingOtherCandidates) {
    ScopedEnv home("HOME", nullptr);
    LogCapture log(3);
    EXPECT_EQ(xirr_client_set_up_config_directory(base_.c_str()), 0);
    EXPECT_TRUE(log.contains("Error in xirr_client_set_up_config_directory(), unable to fetch home directory - "
                             "please set HOME environment variable and restart.\n"));
    EXPECT_FALSE(log.contains("Checking config directory"));
    EXPECT_FALSE(is_dir(work_.file("." + base_)));
    EXPECT_EQ(recorded(), "(none)");
}

TEST_F(ConfigDirectory, NullBaseNameFailsQuietly) {
    ScopedEnv home("HOME", home_.path().c_str());
    LogCapture log(3);
    xirr_client_get_debug_logfile_pointer();  // open now, so that only this call's output is compared
    // Drops the notice written when the log was opened, so the comparison below can demand an
    // empty text.
    log.clear();
    EXPECT_EQ(xirr_client_set_up_config_directory(nullptr), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(recorded(), "(none)");
}

TEST_F(ConfigDirectory, SecondSetUpReportsAndReplaces) {
    ScopedEnv home("HOME", home_.path().c_str());
    // Runs before the capture starts, which keeps its progress lines out of the exact comparison
    // at the end.
    ASSERT_EQ(xirr_client_set_up_config_directory("First"), 1);
    std::string first = home_.path() + "/Library/First";
    EXPECT_EQ(recorded(), first);

    LogCapture log(3);
    xirr_client_get_debug_logfile_pointer();
    log.clear();
    // A second set-up is reported as an error yet still carried out: it returns 1 and the new path
    // takes over. The message quotes the old path, so that has to be read before it is replaced.
    ASSERT_EQ(xirr_client_set_up_config_directory("Second"), 1);
    std::string second = home_.path() + "/Library/Second";
    EXPECT_EQ(recorded(), second);
    EXPECT_EQ(log.text(),
              "Error in xirr_client_set_up_config_directory(), attempt to change config directory path after initial "
              "configuration.\n"
              "Old path '" + first + "', new base name 'Second'\n"
              "Checking config directory: " + second + "\n"
              "xirr_client_set_up_config_directory() - got final config directory '" + second + "'\n");
}

TEST_F(ConfigDirectory, VerifyNullPath) {
    LogCapture log(3);
    xirr_client_get_debug_logfile_pointer();
    log.clear();
    EXPECT_EQ(xirr_client_verify_config_directory_path(nullptr), 0);
    EXPECT_EQ(log.text(), "Checking config directory: (null) [FAIL]\n");
}

TEST_F(ConfigDirectory, ChangeIntoTheRecordedDirectory) {
    EXPECT_EQ(xirr_client_cd_to_config_directory(), 0) << "nothing recorded yet";

    ScopedEnv home("HOME", home_.path().c_str());
    ASSERT_EQ(xirr_client_set_up_config_directory(base_.c_str()), 1);
    // A copy, used below to remove and replant what stands at the path while the record itself
    // stays unchanged.
    std::string dir = recorded();
    ASSERT_EQ(xirr_client_cd_to_config_directory(), 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir);

    struct Case {
        const char *what;
        bool as_file;
        const char *notice;
    } cases[] = {
        {"missing", false, "Error in xirr_client_cd_to_config_directory(), target path does not exist.\n"},
        {"a file", true, "Error in xirr_client_cd_to_config_directory(), target path is not a directory.\n"},
    };
    for (const Case &c : cases) {
        // Clears the real directory in the first round and whatever is there in the second, so
        // that each case begins with nothing at the path.
        remove_tree(dir);
        if (c.as_file) {
            ASSERT_TRUE(write_file(dir, ""));
        }
        LogCapture log(1);
        EXPECT_EQ(xirr_client_cd_to_config_directory(), 0) << c.what;
        EXPECT_EQ(log.text(), c.notice) << c.what;
    }
    remove_tree(dir);
}

TEST_F(ConfigDirectory, ChangeIntoADirectoryWithoutAccess) {
    ScopedEnv home("HOME", home_.path().c_str());
    ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(xirr_client_set_up_config_directory(base_.c_str()), 1);
    // The outer directories stay open to other users, so the refusal can come only from the
    // recorded directory itself, closed on the next line.
    ASSERT_EQ(chmod(home_.file("Library").c_str(), 0755), 0);
    ASSERT_EQ(chmod(recorded().c_str(), 0700), 0);  // root's own, closed to others
    std::string log_file = work_.file("log.txt");
    ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
    int status = child_process::run(
        [&] {
            // A log already open in the child would keep receiving the messages, so it is closed
            // before the new name is set.
            if (xirr_client_is_debug_logfile_open()) xirr_client_debug_logfile_close();
            xirr_client_set_debug_logfile_name(log_file.c_str());
            return xirr_client_cd_to_config_directory();
        },
        true);
    if (status == child_process::cannot_drop_privileges) GTEST_SKIP() << "cannot run a child without privileges";
    // Without root the child runs as the directory's owner, whom mode 0700 lets in, so there would
    // be no refusal to check.
    if (geteuid() != 0) GTEST_SKIP() << "the directory is the test user's own";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(log_file), "Error in xirr_client_cd_to_config_directory(), failed due to access permissions.\n");
}
