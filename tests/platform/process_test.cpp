// Process launching against real files and real child processes.
#include "platform/process.h"

#include "base/notify.h"
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Writes an executable shell script.
void write_script(const std::string &path, const std::string &body) {
    // The ASSERT macros need a void function and return from this helper alone, so a failed write
    // or chmod is recorded while the calling test carries on.
    ASSERT_TRUE(write_file(path, "#!/bin/sh\n" + body));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Waits up to ten seconds for a file to hold text containing needle.
std::string wait_for_content(const std::string &path, const std::string &needle) {
    // 1000 polls 10 ms apart make up the ten seconds. A read may catch the file half written, so
    // callers should pass text that the writer puts last.
    for (int i = 0; i < 1000; i++) {
        std::string text = read_file(path);
        if (text.find(needle) != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the caller gets whatever is there, so its own assertion fails and shows the real
    // content.
    return read_file(path);
}

// The result holds the permission bits plus setuid, setgid and sticky. A file that cannot be
// examined gives 0, the same as a file with no permissions.
mode_t file_mode(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The line a failed chmod, fork or exec leaves in the log.
std::string call_failed_line(const char *what, int result, int error_number, const std::string &path) {
    // With result -1 and ENOENT (2 on Linux) the tail reads "  Return code -1, error code 2.
    // Filename: " and the path. The tests compare whole log texts, so the two leading spaces and
    // the final line feed count.
    return std::string(what) + "  Return code " + std::to_string(result) + ", error code " +
           std::to_string(error_number) + ". Filename: " + path + "\n";
}

// The debug log at level 3, opened before the test so that its own open notice stays out of it.
class TraceLog : public LogCapture {
public:
    TraceLog() : LogCapture(1) {
        xirr_client_get_debug_logfile_pointer();
        xirr_client_debug_log_level = 3;
    }
};

}  // namespace

// The exact log match at level 3 also proves that neither the progress notice nor an exec failure
// follows a failed chmod.
TEST(BootExec, MissingFileReportsChmodAndNeverExecs) {
    TempDir dir;
    TraceLog log;
    std::string path = dir.file("no-such-image");
    char *argv[] = {const_cast<char *>("no-such-image"), nullptr};
    xirr_boot_exec(path.c_str(), argv);
    EXPECT_EQ(log.text(), call_failed_line("Error in xirr_boot_exec(), chmod failed.", -1, ENOENT, path));
}

TEST(BootExec, TextFileWithoutInterpreterReportsExecFailure) {
    TempDir dir;
    std::string path = dir.file("plain.txt");
    ASSERT_TRUE(write_file(path, "just some text, no interpreter line\n"));
    // Starting from 0644 makes the final mode check meaningful: 0700 can then only come from
    // xirr_boot_exec, which adds the owner's execute bit and drops read for group and others.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    TraceLog log;
    char *argv[] = {const_cast<char *>("plain.txt"), nullptr};
    // No fork is needed here, because an exec that fails returns to the test process.
    xirr_boot_exec(path.c_str(), argv);
    // ENOEXEC has to surface as an error: handing the file to a shell instead, as execvp does,
    // would run its text as commands.
    EXPECT_EQ(log.text(), "xirr_boot_exec() - trying to boot image '" + path + "'\n" +
                              call_failed_line("Error in xirr_boot_exec(), exec failed.", -1, ENOEXEC, path));
    EXPECT_EQ(file_mode(path), 0700u);
}

TEST(BootExec, ProgressNoticeOnlyAtLevelThree) {
    TempDir dir;
    std::string path = dir.file("plain.txt");
    ASSERT_TRUE(write_file(path, "text\n"));
    LogCapture log(1);
    char *argv[] = {const_cast<char *>("plain.txt"), nullptr};
    xirr_boot_exec(path.c_str(), argv);
    EXPECT_FALSE(log.contains("trying to boot image"));
    EXPECT_TRUE(log.contains("Error in xirr_boot_exec(), exec failed."));
}

TEST(BootExec, ChildBecomesTheScriptWithArgumentsAndEnvironment) {
    TempDir dir;
    std::string out = dir.file("record.txt");
    std::string path = dir.file("game");
    // The script records its pid, its arguments one per line and a variable of the environment.
    write_script(path, "{ echo \"pid=$$\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo \"env=$BOOT_MARK\"; } > '" +
                           out + "'\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);  // boot_exec must make it executable itself
    ScopedEnv mark("BOOT_MARK", "inherited value");
    // A successful exec replaces the whole process, so it has to happen in a child or the test
    // runner itself would be lost.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char *argv[] = {const_cast<char *>("game"), const_cast<char *>("-l"),
                        const_cast<char *>("1.096-ruv-rc3"), const_cast<char *>("with space"), nullptr};
        xirr_boot_exec(path.c_str(), argv);
        // _exit skips exit handlers, stdio flushing and destructors of the copied test process.
        // Status 99 cannot be confused with the script's 0.
        _exit(99);  // only reached when the exec failed
    }
    int status = 0;
    // Once waitpid returns, the script has ended and its record is complete, so no polling is
    // needed as with xirr_fork_exec.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The pid matches because exec keeps the process id. "$@" leaves out argument zero, so "game"
    // is not recorded, and "with space" must arrive as a single argument.
    EXPECT_EQ(read_file(out), "pid=" + std::to_string(child) +
                                  "\narg=-l\narg=1.096-ruv-rc3\narg=with space\nenv=inherited value\n");
    EXPECT_EQ(file_mode(path), 0700u);
}

TEST(ForkExec, StartsDetachedChildInItsOwnSession) {
    TempDir dir;
    std::string out = dir.file("record.txt");
    // The name must stay free of blanks: the script splits the stat line on them, and one inside
    // the process name in field 2 would move the session id away from $6.
    std::string path = dir.file("tool");
    // Field 6 of /proc/<pid>/stat is the session id; a session leader's equals its pid.
    write_script(path, "set -- $(cat /proc/$$/stat)\n{ echo \"pid=$1 sid=$6\"; echo done; } > '" + out + "'\n");
    TraceLog log;
    char *argv[] = {const_cast<char *>("tool"), nullptr};
    EXPECT_EQ(xirr_fork_exec(path.c_str(), argv), 1);
    // The call returns without waiting for the script, so the test polls. "done" is written after
    // the pid line, so seeing it means that line is complete.
    std::string text = wait_for_content(out, "done");
    ASSERT_NE(text.find("done"), std::string::npos) << text;
    unsigned long pid = 0, sid = 0;
    ASSERT_EQ(sscanf(text.c_str(), "pid=%lu sid=%lu", &pid, &sid), 2) << text;
    EXPECT_EQ(pid, sid);
    // The child's session must also differ from the one the test runs in.
    EXPECT_NE(sid, (unsigned long)getsid(0));
    EXPECT_TRUE(log.contains("xirr_fork_exec() - trying to run image '" + path + "'\n"));
}

TEST(ForkExec, MissingFileReturnsZero) {
    TempDir dir;
    LogCapture log(1);
    std::string path = dir.file("absent");
    char *argv[] = {const_cast<char *>("absent"), nullptr};
    EXPECT_EQ(xirr_fork_exec(path.c_str(), argv), 0);
    EXPECT_EQ(log.text(), call_failed_line("Error in xirr_fork_exec(), chmod failed.", -1, ENOENT, path));
}

TEST(ForkExec, FailedExecEndsOnlyTheChild) {
    TempDir dir;
    std::string path = dir.file("not-a-program");
    ASSERT_TRUE(write_file(path, "plain text\n"));
    LogCapture log(1);
    char *argv[] = {const_cast<char *>("not-a-program"), nullptr};
    // The result is 1 because the fork succeeded. The exec fails later, in the child, which
    // reports it through the same log file, hence the polling below.
    EXPECT_EQ(xirr_fork_exec(path.c_str(), argv), 1);
    std::string expected = call_failed_line("Error in xirr_fork_exec(), exec failed.", 0, ENOEXEC, path);
    EXPECT_EQ(wait_for_content(log.path(), expected), expected);
}

// The limit lies between 99 and 100 bytes: 99 is bad, 100 is accepted without any notice.
TEST(IsBootFileBad, SizeAndPresence) {
    struct Case {
        int size;  // -1: no file
        int bad;
        const char *notice_before;
        const char *notice_after;
    } cases[] = {
        {99, 1, "xirr_is_boot_file_bad() - image '", "' is too small to be valid.\n"},
        {0, 1, "xirr_is_boot_file_bad() - image '", "' is too small to be valid.\n"},
        {100, 0, nullptr, nullptr},
        {5000, 0, nullptr, nullptr},
        {-1, 1, "xirr_is_boot_file_bad() - cannot open image file '", "'.\n"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("image");
        if (c.size >= 0) {
            ASSERT_TRUE(write_file(path, std::string(c.size, 'x')));
        }
        TraceLog log;
        EXPECT_EQ(xirr_is_boot_file_bad(path.c_str()), c.bad) << c.size;
        std::string expected = c.notice_before ? c.notice_before + path + c.notice_after : "";
        EXPECT_EQ(log.text(), expected) << c.size;
    }
}

TEST(IsBootFileBad, MissingFileNoticeIsProgressOnly) {
    TempDir dir;
    LogCapture log(1);
    EXPECT_EQ(xirr_is_boot_file_bad(dir.file("absent").c_str()), 1);
    EXPECT_EQ(log.text(), "");
}

// Members are initialised in declaration order, so dir must stay ahead of bin and out, which are
// built from it.
class HttpFork : public ::testing::Test {
protected:
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string out = dir.file("opened.txt");
    void SetUp() override { ASSERT_EQ(mkdir(bin.c_str(), 0700), 0); }
    // Installs an opener on a private PATH; body runs after it recorded its arguments.
    void install_opener(const std::string &body) {
        // The first printf truncates the record and the second appends without a line feed, giving
        // "1\n" plus the argument. Recording before body runs keeps the record even when body
        // kills the script.
        write_script(bin + "/xdg-open",
                     "printf '%s\\n' \"$#\" > '" + out + "'\nprintf '%s' \"$1\" >> '" + out + "'\n" + body);
    }
};

TEST_F(HttpFork, HostileTextReachesTheOpenerAsOneArgument) {
    install_opener("exit 0\n");
    // The private directory comes first so that this opener wins over an installed one. The system
    // directories keep touch reachable, otherwise the marker checks would pass even if a shell ran
    // the text.
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    std::string marker = dir.file("ran");
    std::string text = "https://x.example/?a='q'&b=\"d\"; touch " + marker + "1; $(touch " + marker + "2) `touch " +
                       marker + "3` $HOME | touch " + marker + "4";
    EXPECT_EQ(xirr_http_fork(text.c_str()), 1);
    // Reading straight away works because xirr_http_fork returns only after the opener has ended.
    EXPECT_EQ(read_file(out), "1\n" + text);
    for (int i = 1; i <= 4; i++) EXPECT_FALSE(exists(marker + std::to_string(i))) << i;
}

// Any normal exit counts as success, even status 3. Death by a signal gives 0, and none of these
// cases logs anything.
TEST_F(HttpFork, ExitStatusAndSignal) {
    struct Case {
        const char *body;
        int result;
    } cases[] = {
        {"exit 0\n", 1},
        {"exit 3\n", 1},
        {"kill -9 $$\n", 0},
    };
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    for (const Case &c : cases) {
        install_opener(c.body);
        LogCapture log(1);
        EXPECT_EQ(xirr_http_fork("/some/document.txt"), c.result) << c.body;
        EXPECT_EQ(read_file(out), "1\n/some/document.txt") << c.body;
        EXPECT_EQ(log.text(), "") << c.body;
    }
}

TEST_F(HttpFork, MissingOpenerIsReported) {
    ScopedEnv path("PATH", bin.c_str());  // empty directory: no opener anywhere
    LogCapture log(1);
    // The result is 0 as for a killed opener, but here the errno of the failed start is logged
    // too.
    EXPECT_EQ(xirr_http_fork("https://x.example/"), 0);
    EXPECT_EQ(log.text(), "xirr_http_fork() failed with errno " + std::to_string(ENOENT) + ".\n");
}
