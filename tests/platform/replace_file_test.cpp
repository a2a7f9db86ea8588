// xirr_replace_file: the one atomic replace of a small file, under the faults that can meet it.
#include "platform/files.h"

#include "child_process.h"
#include "test_support.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// fputs gives a non-negative number on success and EOF, which is negative, on failure; the
// comparison turns that into the 1 or 0 a writer returns. text is the pointer handed to
// xirr_replace_file as its last argument.
int write_text(FILE *file, void *text) { return fputs((const char *)text, file) >= 0; }
// Stands for a writer that gives up: it returns 0 with nothing written, and the table expects
// xirr_replace_not_written for it.
int write_nothing_and_fail(FILE *file, void *) { return 0; }

// lstat does not follow links, so even a dangling link left at the temporary name counts as
// existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Because of lstat, a link to a regular file is not regular here. That is how the link case shows
// that the link itself was replaced.
bool is_regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs call with the file size limit below the length of the content, as a full disk would make
// the writes fail part-way; the signal of a write past the limit is ignored so that write fails.
int with_full_disk(const std::function<int()> &call) {
    struct rlimit old_limit;
    if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return -100;
    // The signal has to be ignored before the limit drops: by default SIGXFSZ ends the process,
    // and only when it is ignored does the write return an error.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again without privileges. With
    // 100 bytes allowed, the 4096 bytes of the full disk case cannot fit.
    small.rlim_cur = 100;
    int result = setrlimit(RLIMIT_FSIZE, &small) == 0 ? call() : -100;
    // The limit covers the whole process, so it is put back before the caller checks anything, and
    // before the signal gets its old handler again.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    return result;
}

}  // namespace

TEST(ReplaceFile, FaultsLeaveTheOldFileAndNoTemporary) {
    static const std::string big(4096, 'x');
    struct Case {
        const char *name;
        // Prepares the directory (the target "file" already holds "old") and returns the path to
        // replace; sets *elsewhere to a file that must keep its content, when there is one.
        std::function<std::string(TempDir &, std::string *elsewhere)> setup;
        int (*writer)(FILE *, void *);
        const char *content;
        bool full_disk;
        int expected;
    };
    const std::string none;
    const Case cases[] = {
        {"plain replace", [](TempDir &d, std::string *) { return d.file("file"); }, write_text, "new\n", false,
         xirr_replace_done},
        {"no file yet", [](TempDir &d, std::string *) { return d.file("fresh"); }, write_text, "new\n", false,
         xirr_replace_done},
        {"link at the target is replaced, not followed",
         [](TempDir &d, std::string *elsewhere) {
             *elsewhere = d.file("elsewhere");
             write_file(*elsewhere, "keep");
             // The target is the link itself, while its destination holds "keep": a replace that
             // wrote through the link would change that file.
             symlink(elsewhere->c_str(), d.file("link").c_str());
             return d.file("link");
         },
         write_text, "new\n", false, xirr_replace_done},
        {"link planted at the temporary is removed, not followed",
         [](TempDir &d, std::string *elsewhere) {
             *elsewhere = d.file("elsewhere");
             write_file(*elsewhere, "keep");
             // The link sits at the target's name plus ".tmp", the name the loop below also checks
             // for leftovers. Opening it without care would write into the linked file.
             symlink(elsewhere->c_str(), d.file("file.tmp").c_str());
             return d.file("file");
         },
         write_text, "new\n", false, xirr_replace_done},
        {"the writer fails", [](TempDir &d, std::string *) { return d.file("file"); }, write_nothing_and_fail, "",
         false, xirr_replace_not_written},
        {"full disk", [](TempDir &d, std::string *) { return d.file("file"); }, write_text, big.c_str(), true,
         xirr_replace_not_written},
        {"a directory at the target",
         [](TempDir &d, std::string *) {
             // A file cannot be renamed over a directory, so this replace has to fail, and the
             // expected result is the one for not written rather than not created.
             mkdir(d.file("dir").c_str(), 0700);
             write_file(d.file("dir/inside"), "old");
             return d.file("dir");
         },
         write_text, "new\n", false, xirr_replace_not_written},
        {"missing directory", [](TempDir &d, std::string *) { return d.file("missing/file"); }, write_text,
         "new\n", false, xirr_replace_not_created},
        {"path too long for the temporary name",
         [](TempDir &d, std::string *) { return d.file(std::string(6000, 'a')); }, write_text, "new\n", false,
         xirr_replace_not_created},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets its own directory with a fresh old file, so nothing carries over from the
        // case before.
        ASSERT_TRUE(write_file(dir.file("file"), "old"));
        std::string elsewhere;
        std::string path = c.setup(dir, &elsewhere);
        auto call = [&] { return xirr_replace_file(path.c_str(), c.writer, (void *)c.content); };
        // Only the replace runs under the small limit; the setup above and the checks below do
        // their file work without it.
        int result = c.full_disk ? with_full_disk(call) : call();
        EXPECT_EQ(result, c.expected);
        // Checked after success and failure alike, since neither may leave the temporary name in
        // the directory.
        EXPECT_FALSE(exists(path + ".tmp")) << "the temporary file was left behind";
        if (!elsewhere.empty()) {
            EXPECT_EQ(read_file(elsewhere), "keep");
        }
        if (c.expected == xirr_replace_done) {
            // Comes before the content check, as reading through a link that was still there could
            // also give the new text.
            EXPECT_TRUE(is_regular(path));
            EXPECT_EQ(read_file(path), c.content);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // The mask 07777 keeps the set-id and sticky bits as well, so the mode must be exactly
            // 0600 with none of them set.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else if (path == dir.file("file")) {
            // Holds only for the cases aimed at the prepared file, here the failing writer and the
            // full disk; the other failing targets have no old content at their path.
            EXPECT_EQ(read_file(path), "old");
        }
    }
}

TEST(ReplaceFile, NullPathIsNotCreated) {
    EXPECT_EQ(xirr_replace_file(nullptr, write_text, (void *)"new\n"), xirr_replace_not_created);
}

TEST(ReplaceFile, UnwritableDirectoryKeepsTheOldFile) {
    // Permission bits do not stop root: the attempt runs in a child that has given up its privileges.
    TempDir dir;
    // The child runs as another user and must be able to pass through the temporary directory to
    // reach the one under test.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    const std::string path = ro + "/file";
    ASSERT_TRUE(write_file(path, "old"));
    // The file itself is writable by everybody, so only the directory's mode stands in the way. A
    // replace that fell back to writing in place would succeed and be noticed.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Done last, because the old file has to be created while the directory is still writable.
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    int status = child_process::run(
        [&] { return xirr_replace_file(path.c_str(), write_text, (void *)"new\n") == xirr_replace_not_created ? 0 : 1; },
        true);
    // Write permission returns before any check can leave the test, so that the directory's
    // content can be removed by a user other than root too.
    chmod(ro.c_str(), 0700);
    if (status == child_process::cannot_drop_privileges) GTEST_SKIP() << "cannot run a child without privileges";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_FALSE(exists(path + ".tmp"));
}
