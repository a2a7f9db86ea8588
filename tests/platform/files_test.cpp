#include "platform/files.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "child_process.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

static bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs the tests of one case inside a fresh temporary directory made the working directory, so that
// relative paths stay inside it.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }
    std::string at(const std::string &name) const { return dir_.file(name); }
    TempDir dir_;

private:
    char old_cwd_[4096];
};

// ---------------------------------------------------------------------------------------------
// xirr_recursive_mkdir

using RecursiveMkdir = InTempDir;

TEST_F(RecursiveMkdir, CreatesEverythingBeforeTheLastSeparator) {
    struct Case {
        const char *path;  // "@" stands for the temporary directory's absolute path
        int result;
        std::vector<const char *> created;  // relative to the temporary directory
        std::vector<const char *> absent;
        const char *error;  // expected error Buffer text, "@" again for the directory
    } cases[] = {
        {"@/x/y/file.txt", 1, {"x", "x/y"}, {"x/y/file.txt"}, ""},
        {"@/a//b/", 1, {"a", "a/b"}, {}, ""},
        {"rel/one/two", 1, {"rel", "rel/one"}, {"rel/one/two"}, ""},
        {"back\\slash\\name", 1, {"back", "back/slash"}, {"back/slash/name"}, ""},
        {"mixed/\\sep//end/", 1, {"mixed", "mixed/sep", "mixed/sep/end"}, {}, ""},
        {"lonename", 1, {}, {"lonename"}, ""},
        {"", 1, {}, {}, ""},
        {"@/plain.txt/sub/", 0, {}, {"plain.txt/sub"}, "@/plain.txt/sub"},
        {"plain.txt/sub/deeper/", 0, {}, {"plain.txt/sub"}, "plain.txt/sub"},
    };
    ASSERT_TRUE(write_file(at("plain.txt"), "x"));
    for (const Case &c : cases) {
        std::string path = c.path;
        if (path[0] == '@') path = dir_.path() + path.substr(1);
        std::string expect_error = c.error;
        if (!expect_error.empty() && expect_error[0] == '@') expect_error = dir_.path() + expect_error.substr(1);
        Buffer error;
        EXPECT_EQ(xirr_recursive_mkdir(path.c_str(), 0700, &error), c.result) << path;
        EXPECT_STREQ(error.text, expect_error.c_str()) << path;
        for (const char *d : c.created) EXPECT_TRUE(is_dir(at(d))) << path << ": " << d;
        for (const char *a : c.absent) EXPECT_FALSE(exists(at(a))) << path << ": " << a;
    }
}

TEST_F(RecursiveMkdir, UsesTheGivenModeAndKeepsExistingDirectories) {
    mode_t old_mask = umask(022);
    EXPECT_EQ(xirr_recursive_mkdir("m1/m2/", 0750, nullptr), 1);
    umask(old_mask);
    EXPECT_EQ(mode_of(at("m1")), 0750);
    EXPECT_EQ(mode_of(at("m1/m2")), 0750);

    ASSERT_EQ(chmod(at("m1").c_str(), 0711), 0);
    EXPECT_EQ(xirr_recursive_mkdir("m1/m2/m3/", 0700, nullptr), 1);
    EXPECT_EQ(mode_of(at("m1")), 0711) << "an existing directory is left as it is";
    EXPECT_TRUE(is_dir(at("m1/m2/m3")));
}

TEST_F(RecursiveMkdir, FailureWithoutErrorBufferAndNullPath) {
    ASSERT_TRUE(write_file(at("f"), ""));
    EXPECT_EQ(xirr_recursive_mkdir("f/g/", 0700, nullptr), 0);
    Buffer error;
    error.append("kept:");
    EXPECT_EQ(xirr_recursive_mkdir("f/g/", 0700, &error), 0);
    EXPECT_STREQ(error.text, "kept:f/g") << "the failed path is appended, not copied over";

    LogCapture log;
    EXPECT_EQ(xirr_recursive_mkdir(nullptr, 0700, &error), 0);
    EXPECT_EQ(log.text(), "Error in xirr_recursive_mkdir(), NULL path.\n");
}

TEST_F(RecursiveMkdir, OverlongComponentIsCutNotOverrun) {
    // A component longer than a Buffer keeps its first 5999 characters; the system then refuses the
    // name as too long, and the failure is reported rather than written past the end.
    std::string path(7000, 'c');
    path += "/";
    Buffer error;
    EXPECT_EQ(xirr_recursive_mkdir(path.c_str(), 0700, &error), 0);
    EXPECT_EQ(error.length, 5999);
    EXPECT_EQ(std::string(error.text), std::string(5999, 'c'));
}

// ---------------------------------------------------------------------------------------------
// xirr_create_and_check_writeable_directory

using WriteableDirectory = InTempDir;

TEST_F(WriteableDirectory, CreatesTheDirectoryAndLeavesNoProbe) {
    Buffer error;
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("new/deep").c_str(), 0755, &error), 1);
    EXPECT_STREQ(error.text, "");
    EXPECT_TRUE(is_dir(at("new/deep")));
    EXPECT_EQ(mode_of(at("new/deep")), 0700) << "created 0700 whatever the mode argument says";
    EXPECT_FALSE(exists(at("new/deep/xx-rw-test.qqq")));

    // A probe left over from an interrupted run is overwritten and removed.
    ASSERT_TRUE(write_file(at("new/deep/xx-rw-test.qqq"), "stale"));
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("new/deep").c_str(), 0700, &error), 1);
    EXPECT_FALSE(exists(at("new/deep/xx-rw-test.qqq")));
}

TEST_F(WriteableDirectory, EmptyPathProbesTheWorkingDirectory) {
    EXPECT_EQ(xirr_create_and_check_writeable_directory("", 0700, nullptr), 1);
    EXPECT_FALSE(exists(at("xx-rw-test.qqq")));
}

TEST_F(WriteableDirectory, ReadOnlyDirectoryFailsWithTheProbePath) {
    // The test process may be root, whom permission bits do not stop; the check runs in a child
    // that has given up its privileges.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod(at("ro").c_str(), 0555), 0);
    std::string ro = at("ro");
    std::string result_file = at("result.txt");
    ASSERT_TRUE(write_file(result_file, ""));
    ASSERT_EQ(chmod(result_file.c_str(), 0666), 0);
    int status = child_process::run(
        [&] {
            Buffer error;
            int r = xirr_create_and_check_writeable_directory(ro.c_str(), 0700, &error);
            write_file(result_file, error.text);
            return r;
        },
        true);
    if (status == child_process::cannot_drop_privileges) GTEST_SKIP() << "cannot run a child without privileges";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(result_file), ro + "/xx-rw-test.qqq");
    EXPECT_FALSE(exists(ro + "/xx-rw-test.qqq"));
}

TEST_F(WriteableDirectory, PathThroughAFileFails) {
    ASSERT_TRUE(write_file(at("file"), "data"));
    Buffer error;
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("file/sub").c_str(), 0700, &error), 0);
    EXPECT_EQ(std::string(error.text), at("file/sub"));
    EXPECT_EQ(read_file(at("file")), "data");

    // The directory itself is a file: the mkdir walk accepts EEXIST, the probe then fails.
    error.clear();
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("file").c_str(), 0700, &error), 0);
    EXPECT_EQ(std::string(error.text), at("file") + "/xx-rw-test.qqq");
}

TEST_F(WriteableDirectory, PlantedProbeLinkIsNotFollowed) {
    // In a shared directory someone else could plant the probe name as a link to a file of ours;
    // the probe must not truncate that file. Whatever is at the probe's name (a link, a FIFO, a
    // directory with entries) is left for the launcher's own start-up to clear with a log line, and
    // the directory is still found writeable, without waiting on the FIFO.
    ASSERT_TRUE(write_file(at("precious"), "keep me"));
    ASSERT_EQ(mkdir(at("shared").c_str(), 0700), 0);
    std::string probe = at("shared/xx-rw-test.qqq");
    ASSERT_EQ(symlink(at("precious").c_str(), probe.c_str()), 0);
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("shared").c_str(), 0700, nullptr), 1);
    EXPECT_EQ(read_file(at("precious")), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(probe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(unlink(probe.c_str()), 0);
    ASSERT_EQ(mkfifo(probe.c_str(), 0600), 0);
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("shared").c_str(), 0700, nullptr), 1);
    ASSERT_EQ(unlink(probe.c_str()), 0);
    ASSERT_EQ(mkdir(probe.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(probe + "/kept", "kept"));
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("shared").c_str(), 0700, nullptr), 1);
    EXPECT_EQ(read_file(probe + "/kept"), "kept");
    // A probe left by an earlier run is replaced and gone afterwards.
    testing_support::remove_tree(probe);
    ASSERT_TRUE(write_file(probe, "left"));
    EXPECT_EQ(xirr_create_and_check_writeable_directory(at("shared").c_str(), 0700, nullptr), 1);
    EXPECT_NE(lstat(probe.c_str(), &st), 0);
}

TEST_F(WriteableDirectory, NullPathIsReported) {
    LogCapture log;
    EXPECT_EQ(xirr_create_and_check_writeable_directory(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(log.text(), "Error in xirr_create_and_check_writeable_directory(), NULL path.\n");
}

// ---------------------------------------------------------------------------------------------
// Locks

using FileLock = InTempDir;

static int child_tries_lock(const std::string &path) {
    return child_process::run([&] { return xirr_try_get_file_lock(path.c_str()) >= 0 ? 0 : 1; });
}

TEST_F(FileLock, SecondProcessIsRefusedUntilRelease) {
    std::string path = at("lock.tmp");
    int fd = xirr_try_get_file_lock(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(child_tries_lock(path), 1) << "a second process must not get the held lock";
    EXPECT_EQ(xirr_release_file_lock(fd), 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "release closes the descriptor";
    EXPECT_EQ(child_tries_lock(path), 0);
}

TEST_F(FileLock, LockHeldByAnotherProcessUntilItEnds) {
    std::string path = at("lock.tmp");
    {
        child_process::HoldingChild holder;
        ASSERT_EQ(holder.start([&] { return xirr_try_get_file_lock(path.c_str()) >= 0 ? 1 : 0; }), 1);
        EXPECT_EQ(xirr_try_get_file_lock(path.c_str()), -1);
        EXPECT_EQ(xirr_try_get_file_lock(path.c_str()), -1) << "a refused attempt must not leave a lock behind";
        holder.stop();  // the child ends without releasing: the system drops its lock
    }
    int fd = xirr_try_get_file_lock(path.c_str());
    EXPECT_GE(fd, 0);
    xirr_release_file_lock(fd);
}

TEST_F(FileLock, ExistingFileIsNeitherTruncatedNorChanged) {
    std::string path = at("lock.tmp");
    ASSERT_TRUE(write_file(path, "contents"));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    int fd = xirr_try_get_file_lock(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(path), "contents");
    EXPECT_EQ(mode_of(path), 0644);
    EXPECT_EQ(xirr_release_file_lock(fd), 1);
}

// A link planted at the lock's name would have the lock taken on (and create) another file.
TEST_F(FileLock, APlantedLinkIsNotFollowed) {
    std::string path = at("lock.tmp");
    ASSERT_EQ(symlink(at("elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(xirr_try_get_file_lock(path.c_str()), -1);
    EXPECT_FALSE(exists(at("elsewhere")));
}

TEST_F(FileLock, FailuresAndReleaseOfNothing) {
    EXPECT_EQ(xirr_try_get_file_lock(at("missing/dir/lock.tmp").c_str()), -1);
    EXPECT_FALSE(exists(at("missing")));
    EXPECT_EQ(xirr_try_get_file_lock(nullptr), -1);
    EXPECT_EQ(xirr_release_file_lock(-1), 0);
}

TEST_F(FileLock, LockIsNotInheritedByAnExecutedProgram) {
    std::string path = at("lock.tmp");
    int fd = xirr_try_get_file_lock(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    xirr_release_file_lock(fd);
}

TEST_F(FileLock, ProgramRunLock) {
    std::string path = at("run.lock");
    xirr_release_program_run_lock();  // nothing held: does nothing
    EXPECT_EQ(child_tries_lock(path), 0);

    ASSERT_EQ(xirr_get_program_run_lock(path.c_str()), 1);
    EXPECT_EQ(child_tries_lock(path), 1);
    xirr_release_program_run_lock();
    EXPECT_EQ(child_tries_lock(path), 0);
    xirr_release_program_run_lock();  // a second release does nothing

    EXPECT_EQ(xirr_get_program_run_lock(at("missing/run.lock").c_str()), 0);
    xirr_release_program_run_lock();

    child_process::HoldingChild holder;
    ASSERT_EQ(holder.start([&] { return xirr_try_get_file_lock(path.c_str()) >= 0 ? 1 : 0; }), 1);
    EXPECT_EQ(xirr_get_program_run_lock(path.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Path tests and file information

using PathInfo = InTempDir;

TEST_F(PathInfo, TellsWhatAPathNames) {
    ASSERT_TRUE(write_file(at("file"), "12345"));
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(utime(at("file").c_str(), &times), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);

    struct Case {
        const char *name;
        int in_use, is_dir, is_file;
        int64_t size;  // -1: not checked
    } cases[] = {
        {"file", 1, 0, 1, 5}, {"dir", 1, 1, 0, -1},      {"link", 1, 0, 1, 5},
        {"dangling", 0, 0, 0, -1}, {"missing", 0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        std::string path = at(c.name);
        EXPECT_EQ(xirr_filename_in_use(path.c_str()), c.in_use) << c.name;
        EXPECT_EQ(xirr_filename_is_directory(path.c_str()), c.is_dir) << c.name;
        EXPECT_EQ(xirr_filename_is_regular_file(path.c_str()), c.is_file) << c.name;
        xirr_file_stat_info info;
        info.size = -77;
        EXPECT_EQ(xirr_filename_get_file_info(path.c_str(), &info), c.in_use) << c.name;
        if (!c.in_use) {
            EXPECT_EQ(info.size, -77) << "a failed stat leaves the record untouched";
            continue;
        }
        EXPECT_EQ(info.is_directory, c.is_dir) << c.name;
        EXPECT_EQ(info.is_regular_file, c.is_file) << c.name;
        if (c.size >= 0) {
            EXPECT_EQ(info.size, c.size) << c.name;
            EXPECT_EQ(info.modification_time, 1234567890) << c.name;
        }
    }
}

TEST_F(PathInfo, LargeSizeAndNullRecord) {
    // A sparse file past 4 GiB: the size must not be cut to 32 bits.
    int fd = open(at("big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);
    close(fd);
    xirr_file_stat_info info;
    ASSERT_EQ(xirr_filename_get_file_info(at("big").c_str(), &info), 1);
    EXPECT_EQ(info.size, 5000000000LL);

    LogCapture log;
    EXPECT_EQ(xirr_filename_get_file_info(at("big").c_str(), nullptr), 0);
    EXPECT_EQ(log.text(), "Error in xirr_filename_get_file_info(), NULL dest.\n");
}

TEST_F(PathInfo, WorkingDirectoryAndUnlink) {
    char cwd[4096];
    ASSERT_EQ(xirr_getcwd(cwd, sizeof cwd), cwd);
    EXPECT_EQ(std::string(cwd), dir_.path());
    char tiny[2];
    EXPECT_EQ(xirr_getcwd(tiny, sizeof tiny), nullptr);

    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    EXPECT_EQ(xirr_chdir("sub"), 0);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), at("sub"));
    errno = 0;
    EXPECT_EQ(xirr_chdir("no-such-dir"), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(write_file(at("gone"), "x"));
    EXPECT_EQ(xirr_file_unlink(at("gone").c_str()), 0);
    EXPECT_FALSE(exists(at("gone")));
    EXPECT_EQ(xirr_file_unlink(at("gone").c_str()), -1);
}

// The launcher's own files: a new file each time, never written through a link at the name.
TEST_F(InTempDir, CreateNewFileReplacesWhatIsThereWithoutFollowingLinks) {
    struct Case {
        const char *what;
        int (*plant)(const std::string &path, const std::string &victim);
    } cases[] = {
        {"nothing there", [](const std::string &, const std::string &) { return 0; }},
        {"a file", [](const std::string &p, const std::string &) { return write_file(p, "old") ? 0 : -1; }},
        {"a link to a file", [](const std::string &p, const std::string &v) { return symlink(v.c_str(), p.c_str()); }},
        {"a dangling link", [](const std::string &p, const std::string &v) {
             return symlink((v + "-missing").c_str(), p.c_str());
         }},
    };
    std::string victim = at("victim");
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(victim, "precious"));
        std::string path = at("download.tmp");
        unlink(path.c_str());
        ASSERT_EQ(c.plant(path, victim), 0) << c.what;
        int fd = xirr_create_new_file(path.c_str(), 0600);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(write(fd, "new", 3), 3);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(mode_of(path), 0600) << c.what;
        EXPECT_EQ(read_file(path), "new") << c.what;
        EXPECT_EQ(read_file(victim), "precious") << c.what;
        EXPECT_FALSE(exists(victim + "-missing")) << c.what;
    }
    EXPECT_EQ(xirr_create_new_file(at("no/such/dir/file").c_str(), 0600), -1);
}

// What may stand at one of the launcher's own names: only the player's own regular file with one link
// is opened (without waiting: a FIFO does not hang the open); everything else is cleared away by its
// name alone (a directory with entries set aside), and what lies outside is never touched.
TEST_F(InTempDir, OnlyTheOwnRegularFileIsOpenedAndAnythingElseIsClearedAway) {
    struct Case {
        const char *what;
        int (*plant)(const std::string &path, const std::string &outside);
        int state;
        const char *aside;  // where a directory with entries goes, else null
    } cases[] = {
        {"nothing there", [](const std::string &, const std::string &) { return 0; }, xirr_own_name_free, nullptr},
        {"an own file", [](const std::string &p, const std::string &) { return write_file(p, "own") ? 0 : -1; },
         xirr_own_name_file, nullptr},
        {"a FIFO", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600); },
         xirr_own_name_foreign, nullptr},
        {"an empty directory", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700); },
         xirr_own_name_foreign, nullptr},
        {"a directory with a file",
         [](const std::string &p, const std::string &) {
             return mkdir(p.c_str(), 0700) == 0 && write_file(p + "/kept", "kept") ? 0 : -1;
         },
         xirr_own_name_foreign, ".set-aside"},
        {"a link to a file outside", [](const std::string &p, const std::string &o) { return symlink(o.c_str(), p.c_str()); },
         xirr_own_name_foreign, nullptr},
        {"a hard link to a file outside", [](const std::string &p, const std::string &o) { return link(o.c_str(), p.c_str()); },
         xirr_own_name_foreign, nullptr},
    };
    std::string outside = at("outside");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(outside, "precious"));
        std::string path = at("download.tmp");
        ASSERT_EQ(c.plant(path, outside), 0);
        EXPECT_EQ(xirr_own_name_state(path.c_str()), c.state);
        int found = -1;
        int fd = xirr_open_own_file(path.c_str(), O_RDWR, &found);
        EXPECT_EQ(fd >= 0, c.state == xirr_own_name_file);
        EXPECT_EQ(found, c.state == xirr_own_name_foreign ? 1 : 0);
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        }
        if (c.state == xirr_own_name_foreign) {
            EXPECT_EQ(xirr_clear_own_name(path.c_str()), 1);
            EXPECT_FALSE(exists(path));
        }
        if (c.aside) {
            EXPECT_EQ(read_file(path + c.aside + "/kept"), "kept");
        }
        EXPECT_EQ(read_file(outside), "precious");
        // A directory in the way of a new file is cleared too, so that the file can be made.
        if (c.state == xirr_own_name_foreign) {
            ASSERT_EQ(c.plant(path, outside), 0);
            fd = xirr_create_new_file(path.c_str(), 0600);
            EXPECT_GE(fd, 0);
            if (fd >= 0) close(fd);
            EXPECT_EQ(read_file(outside), "precious");
        }
        unlink(path.c_str());
        testing_support::remove_tree(path + ".set-aside");
        testing_support::remove_tree(path + ".set-aside.1");
    }
}

// Set-aside names never replace one another: the same name set aside three times (a file, a
// directory, a file) keeps all three, in order, and a name whose every set-aside name is taken is
// left in place (0), never overwriting the last.
TEST_F(InTempDir, SetAsideNamesNeverReplaceEarlierOnes) {
    std::string path = at("executables");
    ASSERT_TRUE(write_file(path, "first"));
    Buffer aside;
    ASSERT_EQ(xirr_set_aside(path.c_str(), &aside), 1);
    EXPECT_EQ(std::string(aside.text), path + ".set-aside");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(path + "/inside", "second"));
    ASSERT_EQ(xirr_set_aside(path.c_str(), &aside), 1);
    EXPECT_EQ(std::string(aside.text), path + ".set-aside.1");
    ASSERT_TRUE(write_file(path, "third"));
    ASSERT_EQ(xirr_set_aside(path.c_str(), &aside), 1);
    EXPECT_EQ(std::string(aside.text), path + ".set-aside.2");
    EXPECT_EQ(read_file(path + ".set-aside"), "first");
    EXPECT_EQ(read_file(path + ".set-aside.1/inside"), "second");
    EXPECT_EQ(read_file(path + ".set-aside.2"), "third");

    for (int n = 3; n < xirr_set_aside_limit; n++) ASSERT_TRUE(write_file(path + ".set-aside." + std::to_string(n), "x"));
    ASSERT_TRUE(write_file(path, "last"));
    EXPECT_EQ(xirr_set_aside(path.c_str(), &aside), 0);
    EXPECT_EQ(read_file(path), "last");
    EXPECT_EQ(read_file(path + ".set-aside.99"), "x");
}

// Making an own name usable: the right kind is left as it is, an own entry that only lacks its
// owner's permissions gets them back (its content kept), and where a directory belongs anything else
// is set aside, never removed.
TEST_F(InTempDir, AnOwnNameIsMadeUsableForItsKind) {
    std::string file = at("launcher.cfg"), directory = at("executables");
    ASSERT_TRUE(write_file(file, "settings"));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    Buffer said;
    EXPECT_EQ(xirr_free_own_name(file.c_str(), 0, &said), 1);
    EXPECT_EQ(xirr_own_name_state(file.c_str()), xirr_own_name_file) << said.text;
    EXPECT_EQ(read_file(file), "settings");
    EXPECT_NE(std::string(said.text).find("permissions back"), std::string::npos) << said.text;

    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    said.clear();
    EXPECT_EQ(xirr_free_own_name(directory.c_str(), 1, &said), 1);
    EXPECT_EQ(said.length, 0) << said.text;  // the right kind: nothing to say
    ASSERT_EQ(rmdir(directory.c_str()), 0);

    ASSERT_EQ(mkfifo(directory.c_str(), 0600), 0);
    EXPECT_EQ(xirr_free_own_name(directory.c_str(), 1, &said), 1);
    EXPECT_EQ(xirr_own_directory_state(directory.c_str()), xirr_own_name_free);
    struct stat st;
    ASSERT_EQ(lstat((directory + ".set-aside").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(std::string(said.text).find("' was not a directory; set aside as '" + directory + ".set-aside'."),
              std::string::npos)
        << said.text;
}

TEST_F(InTempDir, DirectoryPartsMustBeRealDirectories) {
    ASSERT_EQ(mkdir(at("base").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("base/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("outside").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("outside").c_str(), at("base/link").c_str()), 0);
    ASSERT_EQ(symlink(at("outside").c_str(), at("base/sub/deeper").c_str()), 0);
    ASSERT_TRUE(write_file(at("base/file"), "x"));
    std::string base = at("base");
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"plain", 1},        {"sub/x", 1},          {"link", 1},  // the last part is not a directory part
        {"link/x", 0},       {"sub/deeper/x", 0},   {"missing/x", 0}, {"file/x", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(xirr_directory_parts_are_real(base.c_str(), c.name), c.expected) << c.name;
}
