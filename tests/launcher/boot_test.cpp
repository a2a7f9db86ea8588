// The pieces of the boot: the order of the executable list, the crash-detect file, and the walk
// over the images in a child process that becomes the chosen one.
#include "launcher/boot.h"

#include "base/notify.h"
#include "launcher/executable_updater.h"
#include "launcher/launcher_globals.h"
#include "platform/files.h"
#include "test_support.h"
#include "update/file_manifest.h"
#include "update/manifest_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The manifest reader must accept these 32 hex digits as a digest, or no name written by list()
// would be read. The test that looks at logged digests uses 64 digits instead.
const char hash[] = "0123456789abcdef0123456789abcdef";

// Copies the names into strings so that a whole list, order included, compares by content in one
// check; comparing the array's pointers would say nothing about the text.
std::vector<std::string> names_of(const PointerArray<char const> &names) {
    std::vector<std::string> out;
    for (int i = 0; i < names.count; i++) out.push_back(names[i]);
    return out;
}

// A directory of installed files and a manifest listing some names.
struct Installation {
    // Stays the first member: the initializer of manifest calls dir.file(), and members are
    // initialised in the order of their declaration.
    TempDir dir;
    std::string manifest = dir.file("update_manifest.lst");
    // Files go straight into dir, which most tests also pass as the directory of executables. A
    // failed ASSERT here ends this helper and not the test that called it.
    void install(const std::vector<std::string> &files) {
        for (const std::string &f : files) ASSERT_TRUE(write_file(dir.file(f), "image " + f + "\n"));
    }
    // Names are written in the order given, so a sorted result is the work of the code under test.
    // The size of 10 does not match the files install() writes ("image game_1" and its newline are
    // 13 bytes), so the expected lists hold only while size is not a condition for being listed.
    void list(const std::vector<std::string> &names) {
        std::string text = "# generated\n\n";
        for (const std::string &n : names) text += std::string(hash) + " 10 " + n + "\n";
        ASSERT_TRUE(write_file(manifest, text));
    }
};

}  // namespace

// The greater name sorts first, so the sign is the opposite of strcmp's. Digits are compared as
// bytes and not as numbers: "qorvex_2" comes before "qorvex_10" because '2' is greater than '1'. A
// longer name comes before its own prefix. The "\xff" case needs bytes taken as unsigned, since a
// signed comparison would put it after "a".
TEST(ExecutableFilenameCmp, ReversesByteOrder) {
    struct Case {
        const char *first;
        const char *second;
        int sign;
    } cases[] = {
        {"a", "b", 1}, {"b", "a", -1}, {"same", "same", 0}, {"qorvex_2", "qorvex_10", -1},
        {"game", "game_1", 1}, {"Z", "a", 1}, {"\xff", "a", -1},
    };
    for (const Case &c : cases) {
        int r = executable_filename_cmp(c.first, c.second);
        // The size of the result does not matter, so it is folded to its sign: r = -7 gives 0 - 1
        // = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.first << " " << c.second;
    }
}

// A name must be both listed and installed to appear, and with beta off it must not contain
// "beta". That match respects letter case: "game_Beta" stays in with beta off, and comes before
// "game_1" because 'B' is a greater byte than '1'.
TEST(BuildSortedExecutableList, OrderBetaAndPresence) {
    struct Case {
        const char *what;
        std::vector<std::string> installed;
        std::vector<std::string> listed;
        int beta;
        std::vector<std::string> expected;
    } cases[] = {
        {"byte order, newest first", {"qorvex_10", "qorvex_2", "qorvex_1"}, {"qorvex_1", "qorvex_10", "qorvex_2"}, 0,
         {"qorvex_2", "qorvex_10", "qorvex_1"}},
        {"names not installed are left out", {"game_1", "game_3"}, {"game_3", "game_2", "game_1"}, 0,
         {"game_3", "game_1"}},
        {"beta off skips beta names", {"game_1", "game_2_beta", "game_Beta"}, {"game_1", "game_2_beta", "game_Beta"},
         0, {"game_Beta", "game_1"}},
        {"beta on orders beta names with the others", {"game_1", "game_2_beta", "game_0_beta"},
         {"game_1", "game_2_beta", "game_0_beta"}, 1, {"game_2_beta", "game_1", "game_0_beta"}},
        {"only beta, beta off", {"beta_game"}, {"beta_game"}, 0, {}},
        {"nothing installed", {}, {"game_1"}, 0, {}},
        {"empty manifest", {"game_1"}, {}, 0, {}},
        {"names with spaces", {"game 2", "game 10"}, {"game 10", "game 2"}, 0, {"game 2", "game 10"}},
    };
    for (const Case &c : cases) {
        // Each case gets its own directory, because a file left by an earlier case would count as
        // installed in the next one.
        Installation inst;
        inst.install(c.installed);
        inst.list(c.listed);
        mzu_file_manifest manifest;
        PointerArray<char const> names;
        int appended =
            build_sorted_executable_list(&manifest, inst.manifest.c_str(), inst.dir.path().c_str(), c.beta, &names);
        EXPECT_EQ(names_of(names), c.expected) << c.what;
        // The return value counts the names appended, after absent and beta names are dropped, and
        // not the entries in the manifest.
        EXPECT_EQ(appended, (int)c.expected.size()) << c.what;
    }
}

// An installed image is not picked up by itself: without a usable entry in the manifest the list
// stays empty and the result is 0, although game_1 is there.
TEST(BuildSortedExecutableList, UnusableManifestGivesNoNames) {
    Installation inst;
    inst.install({"game_1"});
    struct Case {
        const char *what;
        const char *content;  // null: no manifest file
    } cases[] = {
        {"missing", nullptr},
        {"malformed first line", "not a manifest line\n"},
        {"comments only", "# nothing\n\n"},
    };
    for (const Case &c : cases) {
        // The cases share one Installation, so the manifest of the case before is removed first.
        // On the first round there is nothing to remove, and the result is ignored.
        unlink(inst.manifest.c_str());
        if (c.content) {
            ASSERT_TRUE(write_file(inst.manifest, c.content));
        }
        LogCapture log(1);
        mzu_file_manifest manifest;
        PointerArray<char const> names;
        EXPECT_EQ(build_sorted_executable_list(&manifest, inst.manifest.c_str(), inst.dir.path().c_str(), 1, &names),
                  0)
            << c.what;
        EXPECT_EQ(names.count, 0) << c.what;
    }
}

// Except for the absolute one, each listed name reaches a file that exists, so it is refused for
// its form or for where it leads and not for being absent.
TEST(BuildSortedExecutableList, NamesLeadingOutOfTheDirectoryAreSkipped) {
    Installation inst;
    ASSERT_EQ(mkdir(inst.dir.file("executables").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inst.dir.file("executables/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inst.dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(inst.dir.file("outside"), "x"));
    ASSERT_TRUE(write_file(inst.dir.file("elsewhere/game_3"), "x"));
    ASSERT_TRUE(write_file(inst.dir.file("executables/game_1"), "x"));
    ASSERT_TRUE(write_file(inst.dir.file("executables/sub/game_2"), "x"));
    ASSERT_TRUE(write_file(inst.dir.file("executables/lock.tmp"), ""));
    ASSERT_TRUE(write_file(inst.dir.file("executables/update_manifest.lst.tmp"), ""));
    // The name "linked/game_3" is plain in form, and following the link is what shows that the
    // file lies under elsewhere. That is why this case has a message of its own below, apart from
    // the names refused by manifest_name_problem.
    ASSERT_EQ(symlink(inst.dir.file("elsewhere").c_str(), inst.dir.file("executables/linked").c_str()), 0);
    std::string absolute = inst.dir.file("outside");
    inst.list({"game_1", "../outside", "sub/../../outside", absolute, "sub/game_2", "lock.tmp",
               "update_manifest.lst.tmp", "./game_1", "linked/game_3"});
    std::string dest = inst.dir.file("executables");
    LogCapture log(1);
    mzu_file_manifest manifest;
    PointerArray<char const> names;
    build_sorted_executable_list(&manifest, inst.manifest.c_str(), dest.c_str(), 0, &names);
    // A name in a real subdirectory is allowed. It comes first because 's' is greater than 'g'.
    EXPECT_EQ(names_of(names), (std::vector<std::string>{"sub/game_2", "game_1"}));
    // (The absolute name is already dropped as not installed: dest + "/" + it is no file.)
    for (std::string bad : {std::string("../outside"), std::string("sub/../../outside"), std::string("lock.tmp"), std::string("update_manifest.lst.tmp"), std::string("./game_1")})
        EXPECT_TRUE(log.contains("Skipping executable '" + bad + "', its name is not allowed (" +
                                 manifest_name_problem(bad.c_str()) + ").\n"))
            << log.text();
    EXPECT_TRUE(log.contains("Skipping executable 'linked/game_3', its name leads outside '" + dest + "'.\n"))
        << log.text();
}

// A damaged line ends the reading of the local manifest; the boot uses the entries before it
// rather than refusing the whole file.
TEST(BuildSortedExecutableList, ADamagedLineKeepsTheEntriesBeforeIt) {
    Installation inst;
    inst.install({"game_1", "game_2"});
    // The damaged line stands between two good ones. game_2 before it is kept, while game_1 after
    // it is lost although it is installed, so the count is 1.
    ASSERT_TRUE(write_file(inst.manifest, std::string(hash) + " 10 game_2\n" + "0123456789 damaged\n" +
                                              std::string(hash) + " 10 game_1\n"));
    LogCapture log(1);
    mzu_file_manifest manifest;
    PointerArray<char const> names;
    EXPECT_EQ(build_sorted_executable_list(&manifest, inst.manifest.c_str(), inst.dir.path().c_str(), 0, &names), 1);
    EXPECT_EQ(names_of(names), (std::vector<std::string>{"game_2"}));
    EXPECT_TRUE(log.contains("Local manifest '" + inst.manifest +
                             "' is damaged; using the entries read before the damage.\n"))
        << log.text();
}

// The name ends at the first line ending, and "\r\n" is taken off like "\n", but other blanks
// belong to the name: "with space \n" gives "with space ". An empty first line gives an empty name
// even when another line follows.
TEST(CrashDetectFile, ReadsTheFirstLine) {
    struct Case {
        const char *content;  // null: no file
        const char *expected;
    } cases[] = {
        {nullptr, ""},          {"", ""},           {"game_2\n", "game_2"}, {"game_2\r\n", "game_2"},
        {"game_2", "game_2"},   {"a\nb\n", "a"},    {"\ngame\n", ""},       {"with space \n", "with space "},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("bootname.txt");
        if (c.content) {
            ASSERT_TRUE(write_file(path, c.content));
        }
        Buffer name;
        // The earlier content must go in every case, also when there is no file; otherwise "stale"
        // would be taken for the name of the image that was started last.
        name.append("stale");
        read_crash_detect_name(path.c_str(), &name);
        EXPECT_STREQ(name.text, c.expected) << (c.content ? c.content : "(no file)");
    }
}

// The function takes its path from the global crash_detect_filename, which the test therefore
// sets, and clears at the end for the tests that follow. The old content is longer than the new,
// so anything left of it would show.
TEST(CrashDetectFile, WriteReplacesTheContent) {
    TempDir dir;
    std::string path = dir.file("bootname.txt");
    ASSERT_TRUE(write_file(path, "a much longer earlier name\nsecond line\n"));
    crash_detect_filename.clear();
    crash_detect_filename.append(path.c_str());
    LogCapture log(1);
    write_crash_detect_file("game_2");
    EXPECT_EQ(read_file(path), "game_2\n");
    EXPECT_EQ(log.text(), "");

    // The parent directory does not exist, so the file cannot be created. The call reports this in
    // the log and returns, so a boot can go on without the file.
    std::string unwritable = dir.file("no-such-dir/bootname.txt");
    crash_detect_filename.clear();
    crash_detect_filename.append(unwritable.c_str());
    write_crash_detect_file("game_2");
    EXPECT_EQ(log.text(), "write_crash_detect_file(), unable to open file '" + unwritable + "' for writing.\n");
    crash_detect_filename.clear();
}

// Runs boot_executable_list in a child that becomes the booted image (or ends with status 99 when
// none boots). The images record what they were started with into record.
class BootList : public ::testing::Test {
protected:
    // Comes first because the three paths after it are built from it.
    TempDir dir;
    std::string record = dir.file("record.txt");
    std::string bootname = dir.file("bootname.txt");
    std::string last_boot = dir.file("last_boot.txt");
    // Points at a manifest owned by the test, which must keep it alive during boot(). While this
    // is null, the "Booting build" line gives the name without size and digest.
    const mzu_file_manifest *manifest = nullptr;  // where the boot reads digests, when set

    // The boot finds both files through these globals. They are set before boot() forks, so the
    // child inherits them.
    void SetUp() override {
        crash_detect_filename.clear();
        crash_detect_filename.append(bootname.c_str());
        last_boot_filename.clear();
        last_boot_filename.append(last_boot.c_str());
    }
    // Empties the paths again, so that a later test does not write to files of this one.
    void TearDown() override {
        crash_detect_filename.clear();
        last_boot_filename.clear();
    }

    // Installs a shell script that replaces record with its own name and one "arg=" line for each
    // argument, so record shows which image ran and how it was called. The name and the path are
    // put into the script without escaping, so they must hold no quotes. Making the file
    // executable is left to the boot, which does a chmod before the exec.
    void game(const std::string &name) {
        std::string path = dir.file(name);
        ASSERT_TRUE(write_file(path, "#!/bin/sh\n{ echo \"image=" + name +
                                         "\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" + record + "'\n"));
    }
    // A text file without a "#!" line cannot be executed: exec fails with error code 8, ENOEXEC,
    // and control comes back to the launcher.
    void broken(const std::string &name) { ASSERT_TRUE(write_file(dir.file(name), "no interpreter here\n")); }

    // Exit status of the child: 0 when an image ran, 99 when boot_executable_list returned.
    int boot(const std::vector<std::string> &list, const std::string &crash_name) {
        PointerArray<char const> names;
        for (const std::string &n : list) names.push(n.c_str());
        // The result is not needed. The call stands before the fork so that whatever it sets up is
        // inherited by the child, whose messages the tests look for in the parent's LogCapture.
        xirr_client_get_debug_logfile_pointer();
        pid_t child = fork();
        if (child == 0) {
            boot_executable_list(names, crash_name.c_str(), dir.path().c_str(), manifest);
            // Reached when no image could be started, since a successful exec does not return.
            // _exit, unlike exit, does not run the test program's exit handlers or flush its
            // copied output buffers a second time.
            _exit(99);
        }
        int status = -1;
        waitpid(child, &status, 0);
        // A child ended by a signal gives -1, as does a failed waitpid that leaves status at -1,
        // so neither is mistaken for 0 or 99.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Both images work, but exec does not return after the first, so game_a is not reached. The
// crash-detect file holds the bare name, while the "Trying executable" line, looked for at log
// level 3, holds the full path.
TEST_F(BootList, BootsTheFirstNameWithItsArguments) {
    game("game_b");
    game("game_a");
    LogCapture log(3);
    EXPECT_EQ(boot({"game_b", "game_a"}, ""), 0);
    EXPECT_EQ(read_file(record), "image=game_b\narg=-l\narg=1.096-ruv-rc3\n");
    EXPECT_EQ(read_file(bootname), "game_b\n");
    EXPECT_TRUE(log.contains("Trying executable '" + dir.file("game_b") + "'.\n")) << log.text();
    EXPECT_FALSE(log.contains("Previous boot"));
}

// The name from the last boot equals the first in the list and there is another to try, so game_b
// is passed over without an attempt and the crash-detect file ends with game_a.
TEST_F(BootList, SkipsTheCrashedImageWhenOthersExist) {
    game("game_b");
    game("game_a");
    LogCapture log(1);
    EXPECT_EQ(boot({"game_b", "game_a"}, "game_b"), 0);
    EXPECT_EQ(read_file(record), "image=game_a\narg=-l\narg=1.096-ruv-rc3\n");
    EXPECT_EQ(read_file(bootname), "game_a\n");
    EXPECT_EQ(log.text(),
              "Previous boot of image 'game_b' failed.\nSkipping, will try older images.\nBooting build 'game_a'.\n");
}

// The crash-detect file names the image started last. Only the newest image is skipped for it: when
// the newest is broken, the older one named in the file is still tried (it may be the only one that
// works), and its own start is what the file records next.
TEST_F(BootList, OnlyTheFirstImageIsSkippedForTheCrashDetectName) {
    broken("game_c");
    game("game_a");
    LogCapture log(1);
    EXPECT_EQ(boot({"game_c", "game_a"}, "game_a"), 0);
    EXPECT_EQ(read_file(record), "image=game_a\narg=-l\narg=1.096-ruv-rc3\n") << log.text();
    EXPECT_EQ(read_file(bootname), "game_a\n");
    EXPECT_FALSE(log.contains("Previous boot of image 'game_a' failed.")) << log.text();
}

// A link planted at bootname.txt is replaced, never written through.
TEST_F(BootList, TheCrashDetectFileIsNeverWrittenThroughALink) {
    game("game_a");
    std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), bootname.c_str()), 0);
    EXPECT_EQ(boot({"game_a"}, ""), 0);
    EXPECT_EQ(read_file(victim), "precious");
    struct stat info;
    // lstat looks at the entry itself; stat would follow a link that was still there and report
    // the victim as a regular file.
    ASSERT_EQ(lstat(bootname.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read_file(bootname), "game_a\n");
}

// With a single name the failed last boot does not rule it out, because skipping it would leave
// nothing to start.
TEST_F(BootList, RetriesTheOnlyImage) {
    game("only");
    LogCapture log(1);
    EXPECT_EQ(boot({"only"}, "only"), 0);
    EXPECT_EQ(read_file(record), "image=only\narg=-l\narg=1.096-ruv-rc3\n");
    EXPECT_EQ(log.text(), "Previous boot of image 'only' failed.\nNo other images, retrying.\nBooting build 'only'.\n");
}

// A failed exec comes back to the loop, which goes on with the next name and writes that name over
// game_c in the crash-detect file. The log is compared whole, so the order of attempt, failure and
// next attempt counts too.
TEST_F(BootList, FailedImageFallsThroughAndKeepsItsNameUntilTheNextAttempt) {
    broken("game_c");
    game("game_a");
    LogCapture log(1);
    EXPECT_EQ(boot({"game_c", "game_a"}, ""), 0);
    EXPECT_EQ(read_file(record), "image=game_a\narg=-l\narg=1.096-ruv-rc3\n");
    std::string path = dir.file("game_c");
    EXPECT_EQ(log.text(), "Booting build 'game_c'.\nError in xirr_boot_exec(), exec failed.  Return code -1, error code 8. "
                          "Filename: " + path + "\nBoot exec for filename '" + path +
                              "' failed.\nTrying next in line.\nBooting build 'game_a'.\n");
}

// The two images fail at different steps: game_c exists and fails in exec, while game_missing has
// no file and fails earlier, in chmod. Failure does not clear the crash-detect file, so it still
// names the last image tried.
TEST_F(BootList, ReturnsWhenNothingBoots) {
    broken("game_c");
    LogCapture log(1);
    EXPECT_EQ(boot({"game_c", "game_missing"}, "game_x"), 99);
    EXPECT_EQ(read_file(record), "");
    EXPECT_EQ(read_file(bootname), "game_missing\n");
    EXPECT_TRUE(log.contains("Boot exec for filename '" + dir.file("game_missing") + "' failed.\n")) << log.text();
    EXPECT_TRUE(log.contains("Error in xirr_boot_exec(), chmod failed.")) << log.text();

    // The only image is tried again although it is named as failed, and when it fails once more
    // its name stays in the file.
    EXPECT_EQ(boot({"game_c"}, "game_c"), 99);
    EXPECT_EQ(read_file(bootname), "game_c\n");
}

// Each attempt is remembered in the launcher's own record and named in the log with the size and
// digest the local manifest gives, so that support reads which bytes were started.
TEST_F(BootList, EachAttemptIsRecordedAndItsBuildLogged) {
    const std::string digest(64, 'e');
    ASSERT_TRUE(write_file(dir.file("update_manifest.lst"),
                           "# local\n\n" + digest + " 4242 game_a\n" + std::string(64, 'c') + " 7 game_c\n"));
    mzu_file_manifest local;
    // load_file returns the number of entries read. game_untracked has no entry on purpose, so its
    // log line below must do without size and digest.
    ASSERT_EQ(local.load_file(dir.file("update_manifest.lst").c_str()), 2);
    manifest = &local;
    broken("game_c");
    game("game_a");
    LogCapture log(1);
    EXPECT_EQ(boot({"game_c", "game_untracked", "game_a"}, ""), 0);
    EXPECT_EQ(read_file(record), "image=game_a\narg=-l\narg=1.096-ruv-rc3\n");
    EXPECT_EQ(read_file(last_boot), "game_a\n");
    EXPECT_EQ(read_file(bootname), "game_a\n");
    // Size and digest come from the manifest and not from the file: the broken image is 20 bytes
    // long, yet 7 is logged.
    EXPECT_TRUE(log.contains("Booting build 'game_c', 7 bytes, SHA-256 " + std::string(64, 'c') + ".\n")) << log.text();
    EXPECT_TRUE(log.contains("Booting build 'game_untracked'.\n")) << log.text();
    EXPECT_TRUE(log.contains("Booting build 'game_a', 4242 bytes, SHA-256 " + digest + ".\n")) << log.text();
    // The record keeps the last attempt when nothing starts.
    EXPECT_EQ(boot({"game_c"}, ""), 99);
    EXPECT_EQ(read_file(last_boot), "game_c\n");
}

// Whatever its update run did (here nothing answers on the update server's address), the worker
// releases the updater lock and then reports the run over, so that the boot can follow.
TEST(ExecutableUpdaterWorker, ReleasesTheLockThenReportsFinished) {
    // The whole 127 block is loopback, so the update run does not leave this machine.
    testing_support::ScopedEnv host("VELDRITH_UPDATE_HOST", "127.6.6.6");
    TempDir dir;
    std::string lock = dir.file("lock.tmp");
    int fd = xirr_try_get_file_lock(lock.c_str());
    ASSERT_GE(fd, 0);
    // The worker gets the lock through this global. downloader_finished starts at 1, so unless
    // starting the worker sets it back first, the wait below ends at once and the checks on the
    // lock run too early.
    global_lock_fd.store(fd);
    downloader_finished.store(1);
    download_thread_started.store(false);
    start_executable_updater_worker(nullptr);
    EXPECT_TRUE(download_thread_started.load());
    // Looks every 10 ms for up to 500 rounds, about five seconds. The check after the loop tells a
    // finished worker from one that ran out of time.
    for (int i = 0; i < 500 && !downloader_finished.load(std::memory_order_acquire); i++) usleep(10000);
    ASSERT_EQ(downloader_finished.load(std::memory_order_acquire), 1);
    // Another process can take the lock now.
    pid_t child = fork();
    // The attempt is made from another process because some file locks, such as those of fcntl, do
    // not conflict within one process; an attempt from here could succeed with the lock still
    // held.
    if (child == 0) _exit(xirr_try_get_file_lock(lock.c_str()) >= 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the updater lock is still held";
    // F_GETFD fails on a descriptor that is not open. This says something only while no other file
    // has been opened under the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the lock's descriptor is closed";
    global_lock_fd.store(-1);
    download_thread_started.store(false);
}
