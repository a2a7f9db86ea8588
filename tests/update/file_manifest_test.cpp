// The manifest line format, the local manifest file and the manifest's list and index.
#include "update/file_manifest.h"

#include "base/notify.h"
#include "base/buffer.h"
#include "manifest_rows.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using manifest_rows::manifest_line;
using manifest_rows::Row;
using manifest_rows::rows;

namespace {

// A saved manifest starts with exactly this text, so the tests compare whole files against it. The
// loader passes over it because its lines are comments or blank.
const char kHeader[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// 32 characters long, the length that save_file() writes without a report; a hash of 10 is
// reported as short.
const char kHashA[] = "0123456789abcdef0123456789abcdef";
// The digits of kHashA reversed, so a test can tell which of two records it got back.
const char kHashB[] = "fedcba9876543210fedcba9876543210";

// An entry built by hand, as the updater passes them in.
struct OwnedEntry {
    // The constructor duplicates both strings, so the entry does not point into the caller's
    // literals or temporaries. A null hash may be passed on purpose, to build an entry without
    // one.
    mzu_file_manifest_entry entry;
    OwnedEntry(const char *hash, int size, const char *name) {
        entry.hash = xirr_string_dup(hash);
        entry.name = xirr_string_dup(name);
        entry.size = size;
    }
};

// Finds an entry by name alone: the key has an empty hash and size 0, and get() must ignore both.
// The key is gone on return, so the result has to be the manifest's own entry, or null when the
// name is not listed.
mzu_file_manifest_entry *lookup(mzu_file_manifest &m, const char *name) {
    OwnedEntry key("", 0, name);
    return m.get(&key.entry);
}

}  // namespace

// The fields are checked in the order hash, size, name, and the first bad one is reported. A hash
// needs ten lowercase hex digits at its start and may then hold other characters: "abcdef0123XYZ"
// passes, "012345678g" does not. A size may have trailing letters, so "12abc" gives 12, while
// "x12" is an error. The name is the rest of the line, inner and trailing blanks included.
TEST(ParseManifestEntry, LineFormat) {
    const char *hash_error = "Syntax error in file manifest - bad or missing hash field for line:\n";
    const char *size_error = "Syntax error in file manifest - bad or missing file size for line:\n";
    const char *name_error = "Syntax error in file manifest - missing file name for line:\n";
    struct Case {
        const char *line;
        // 1 also covers blank and comment lines, which are valid but hold no record; 0 means a
        // syntax error.
        int result;
        // Tells the two kinds of success apart: a record was made, or the line was validly
        // skipped.
        bool entry;
        const char *hash;
        int size;
        const char *name;
        const char *error;  // the first report; the line follows it
    } cases[] = {
        {"", 1, false, nullptr, 0, nullptr, nullptr},
        {"    ", 1, false, nullptr, 0, nullptr, nullptr},
        {"  \t# comment 123", 1, false, nullptr, 0, nullptr, nullptr},
        {"#0123456789 5 f", 1, false, nullptr, 0, nullptr, nullptr},
        {"0123456789abcdef 1234 bin/tool name.dat", 1, true, "0123456789abcdef", 1234, "bin/tool name.dat", nullptr},
        {" \tabcdef0123XYZ 5 f", 1, true, "abcdef0123XYZ", 5, "f", nullptr},
        {"abcdef0123 5 inner  spaces and trailing  ", 1, true, "abcdef0123", 5, "inner  spaces and trailing  ",
         nullptr},
        {"abcdef0123 5 name\r", 1, true, "abcdef0123", 5, "name\r", nullptr},
        {"abcdef0123\r 5 f", 1, true, "abcdef0123\r", 5, "f", nullptr},
        {"abcdef0123\t\t77 \t name", 1, true, "abcdef0123", 77, "name", nullptr},
        {"abcdef0123 + f", 1, true, "abcdef0123", 0, "f", nullptr},
        {"abcdef0123 -7 f", 1, true, "abcdef0123", -7, "f", nullptr},
        {"abcdef0123 12abc f", 1, true, "abcdef0123", 12, "f", nullptr},
        {"abcdef0123 5 #not a comment", 1, true, "abcdef0123", 5, "#not a comment", nullptr},
        {"012345678g 5 f", 0, false, nullptr, 0, nullptr, hash_error},
        {"012345678A 5 f", 0, false, nullptr, 0, nullptr, hash_error},
        {"ABCDEF0123 5 f", 0, false, nullptr, 0, nullptr, hash_error},
        {"012345678", 0, false, nullptr, 0, nullptr, hash_error},
        {"01234 6789 5 f", 0, false, nullptr, 0, nullptr, hash_error},
        {"0123456789abcdef 5", 0, false, nullptr, 0, nullptr, name_error},
        {"0123456789abcdef 5   ", 0, false, nullptr, 0, nullptr, name_error},
        {"0123456789abcdef x12 f", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef -x f", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef ", 0, false, nullptr, 0, nullptr, size_error},
        // Sizes are read exactly: beyond the range of int is a size error, never a wrapped value
        // (4294967396 was recorded as 100).
        {"0123456789abcdef 4294967396 f", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef 2147483648 f", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef -2147483649 f", 0, false, nullptr, 0, nullptr, size_error},
        {"0123456789abcdef 2147483647 f", 1, true, "0123456789abcdef", 2147483647, "f", nullptr},
        {"0123456789abcdef -2147483648 f", 1, true, "0123456789abcdef", -2147483647 - 1, "f", nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log(1);
        // Starts as a non-null marker, so the check below proves that the parser itself sets the
        // pointer to null for skipped and refused lines.
        mzu_file_manifest_entry *entry = reinterpret_cast<mzu_file_manifest_entry *>(1);
        EXPECT_EQ(parse_manifest_entry("file manifest", c.line, &entry), c.result) << c.line;
        // An ASSERT, because the fields are read through this pointer next; a mismatch has to end
        // the test here.
        ASSERT_EQ(entry != nullptr, c.entry) << c.line;
        if (entry) {
            EXPECT_STREQ(entry->hash, c.hash) << c.line;
            EXPECT_EQ(entry->size, c.size) << c.line;
            EXPECT_STREQ(entry->name, c.name) << c.line;
            // A parsed entry is not linked into a list yet.
            EXPECT_EQ(entry->next, nullptr);
            // The parser hands the entry over to its caller, who deletes it.
            delete entry;
        }
        // The report repeats the line unchanged. For accepted lines the expected text is empty, so
        // blank and comment lines must be silent as well.
        std::string expected = c.error ? std::string(c.error) + c.line + "\n" : "";
        EXPECT_EQ(log.text(), expected) << c.line;
    }
}

// The source name is just text for the report, and a null one is printed as "(null)". "xyz" is too
// short for a hash, so parsing stops at the first field.
TEST(ParseManifestEntry, SourceNameInReports) {
    struct Case {
        const char *source;
        const char *expected;
    } cases[] = {
        {"downloaded data", "Syntax error in downloaded data - bad or missing hash field for line:\nxyz\n"},
        {nullptr, "Syntax error in (null) - bad or missing hash field for line:\nxyz\n"},
    };
    for (const Case &c : cases) {
        LogCapture log(1);
        mzu_file_manifest_entry *entry = nullptr;
        EXPECT_EQ(parse_manifest_entry(c.source, "xyz", &entry), 0);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(log.text(), c.expected);
    }
}

TEST(FileManifest, SaveWritesHeaderAndAlignedLines) {
    TempDir dir;
    std::string path = dir.file("update_manifest.lst");
    // The extra comment line is lost on saving: the file is written from the header and the
    // entries, not from the text that was loaded.
    std::string source = std::string(kHeader) + "  # a comment the loader skips\n" + kHashA + " 12 first file\n" +
                         kHashB + " -3 second  \n" + kHashA + " 1234567890 third\n";
    ASSERT_TRUE(write_file(path, source));
    mzu_file_manifest m;
    // The result counts entries; the header and comment lines are not included.
    ASSERT_EQ(m.load_file(path.c_str()), 3);
    std::vector<Row> expected = {{kHashA, 12, "first file"}, {kHashB, -3, "second  "}, {kHashA, 1234567890, "third"}};
    EXPECT_EQ(rows(m), expected);

    std::string out = dir.file("saved.lst");
    LogCapture log(1);
    ASSERT_EQ(m.save_file(out.c_str()), 1);
    // Sizes are right-aligned in ten columns after one separating space: "12" gets eight blanks of
    // padding, so nine spaces stand before it, while "1234567890" fills the columns and keeps just
    // the separator.
    EXPECT_EQ(read_file(out), std::string(kHeader) + kHashA + "         12 first file\n" + kHashB +
                                  "         -3 second  \n" + kHashA + " 1234567890 third\n");
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(testing_support::read_file(out + ".tmp").size() > 0);
    // The temporary file beside the target must be gone after a successful save. An empty leftover
    // would pass the size check above but not this one.
    EXPECT_NE(access((out + ".tmp").c_str(), F_OK), 0);

    // Loading the saved file again shows that the padding is read as a separator and that the
    // trailing blanks of "second  " survive the round trip.
    mzu_file_manifest again;
    EXPECT_EQ(again.load_file(out.c_str()), 3);
    EXPECT_EQ(rows(again), expected);
}

TEST(FileManifest, LoadFailures) {
    TempDir dir;
    mzu_file_manifest missing;
    // A file that cannot be opened gives -1, which a caller can tell from the 0 of a file without
    // entries.
    EXPECT_EQ(missing.load_file(dir.file("absent.lst").c_str()), -1);
    EXPECT_EQ(missing.entry_list, nullptr);

    std::string path = dir.file("bad.lst");
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 1 one\n" + kHashB + " 2 two\nNOT A HASH 3 three\n" +
                                     kHashA + " 4 four\n"));
    LogCapture log(1);
    mzu_file_manifest m;
    // A bad line stops the load with -1, but the entries before it stay, in the list and in the
    // index. After a failure the manifest is therefore not necessarily empty, and lines after the
    // bad one are not read.
    EXPECT_EQ(m.load_file(path.c_str()), -1);
    std::vector<Row> kept = {{kHashA, 1, "one"}, {kHashB, 2, "two"}};
    EXPECT_EQ(rows(m), kept);
    EXPECT_NE(lookup(m, "two"), nullptr);
    EXPECT_EQ(lookup(m, "four"), nullptr);
    EXPECT_EQ(log.text(),
              "Syntax error in file manifest - bad or missing hash field for line:\nNOT A HASH 3 three\n");
}

TEST(FileManifest, CrLfLinesAndEmptyFile) {
    TempDir dir;
    std::string path = dir.file("crlf.lst");
    // The loader drops the carriage return before parsing; parse_manifest_entry() on its own would
    // keep it as part of the name. The last line has no newline and must still count.
    ASSERT_TRUE(write_file(path, std::string("# header\r\n\r\n") + kHashA + " 5 dos name\r\n" + kHashB + " 6 last"));
    mzu_file_manifest m;
    EXPECT_EQ(m.load_file(path.c_str()), 2);
    std::vector<Row> expected = {{kHashA, 5, "dos name"}, {kHashB, 6, "last"}};
    EXPECT_EQ(rows(m), expected);

    std::string empty = dir.file("empty.lst");
    ASSERT_TRUE(write_file(empty, kHeader));
    mzu_file_manifest none;
    // A header without entries is a valid manifest, not a failure.
    EXPECT_EQ(none.load_file(empty.c_str()), 0);
}

TEST(FileManifest, LongLineIsCutAtTheReadArray) {
    TempDir dir;
    std::string path = dir.file("long.lst");
    std::string name(1500, 'n');
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 9 " + name + "\n" + kHashB + " 8 next\n"));
    LogCapture log(1);
    mzu_file_manifest m;
    EXPECT_EQ(m.load_file(path.c_str()), 2);
    // 1023 characters of the line are kept. The hash takes 32 and " 9 " takes 3, which leaves 988
    // for the name. The remainder is discarded rather than read as a line of its own, so the next
    // entry still loads.
    std::vector<Row> expected = {{kHashA, 9, std::string(1023 - 32 - 3, 'n')}, {kHashB, 8, "next"}};
    EXPECT_EQ(rows(m), expected);
    EXPECT_TRUE(log.contains("Warning in fget_line(), string overflow."));
}

// A second load replaces the first one's entries in both the list and the name index; a stale
// index would still find "only-in-a".
TEST(FileManifest, ReloadStartsAFreshList) {
    TempDir dir;
    std::string a = dir.file("a.lst"), b = dir.file("b.lst");
    ASSERT_TRUE(write_file(a, std::string(kHashA) + " 1 only-in-a\n"));
    ASSERT_TRUE(write_file(b, std::string(kHashB) + " 2 only-in-b\n"));
    mzu_file_manifest m;
    ASSERT_EQ(m.load_file(a.c_str()), 1);
    ASSERT_EQ(m.load_file(b.c_str()), 1);
    std::vector<Row> expected = {{kHashB, 2, "only-in-b"}};
    EXPECT_EQ(rows(m), expected);
    EXPECT_EQ(lookup(m, "only-in-a"), nullptr);
}

// Duplicate names are not merged: all three lines count as entries, and the index answers with the
// later "same", of size 2. Names are case-sensitive, so "Same" is a separate entry and "SAME" is
// not found.
TEST(FileManifest, DuplicateNamesLookupFindsTheLater) {
    TempDir dir;
    std::string path = dir.file("dup.lst");
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 1 same\n" + kHashB + " 2 same\n" + kHashA + " 3 Same\n"));
    mzu_file_manifest m;
    ASSERT_EQ(m.load_file(path.c_str()), 3);
    mzu_file_manifest_entry *found = lookup(m, "same");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 2);
    EXPECT_STREQ(found->hash, kHashB);
    ASSERT_NE(lookup(m, "Same"), nullptr);
    EXPECT_EQ(lookup(m, "Same")->size, 3);
    EXPECT_EQ(lookup(m, "SAME"), nullptr);
}

TEST(FileManifest, UpdateEntryReplacesOrPutsNewNamesFirst) {
    TempDir dir;
    std::string path = dir.file("m.lst");
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 10 old one\n" + kHashA + " 20 old two\n"));
    mzu_file_manifest m;
    ASSERT_EQ(m.load_file(path.c_str()), 2);

    // A known name is replaced where it stands, so "old two" stays last with its new hash and
    // size, while a new name goes to the front of the list. The saved file below shows both.
    OwnedEntry changed(kHashB, 21, "old two");
    m.update_entry(&changed.entry);
    OwnedEntry added(kHashB, 5, "new file");
    m.update_entry(&added.entry);
    // The manifest took copies: the caller's entries stay its own.
    EXPECT_NE(lookup(m, "new file"), &added.entry);
    EXPECT_NE(lookup(m, "new file")->name, added.entry.name);

    ASSERT_EQ(m.save_file(path.c_str()), 1);
    EXPECT_EQ(read_file(path), std::string(kHeader) + manifest_line(kHashB, 5, "new file") +
                                   manifest_line(kHashA, 10, "old one") + manifest_line(kHashB, 21, "old two"));
    // A null hash replaces the old one and is stored as null, not as an empty string. This comes
    // after the save, so no null hash is written here.
    OwnedEntry null_hash(nullptr, 1, "old one");
    m.update_entry(&null_hash.entry);
    EXPECT_EQ(lookup(m, "old one")->hash, nullptr);
    EXPECT_EQ(lookup(m, "old one")->size, 1);
}

// A hash shorter than expected is reported but does not fail the save: the result is still 1 and
// the line is written with the hash as it is.
TEST(FileManifest, ShortHashIsReportedAndStillWritten) {
    TempDir dir;
    std::string path = dir.file("m.lst");
    mzu_file_manifest m;
    OwnedEntry short_hash("abcdef0123", 7, "short");
    m.update_entry(&short_hash.entry);
    LogCapture log(1);
    ASSERT_EQ(m.save_file(path.c_str()), 1);
    EXPECT_EQ(log.text(), "Error in mzu_file_manifest::save_file(), file 'short' had short hash len of 10.\n\n");
    EXPECT_EQ(read_file(path), std::string(kHeader) + "abcdef0123          7 short\n");
}

TEST(FileManifest, RemoveEntriesForDeletedFiles) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("present"), "x"));
    ASSERT_TRUE(write_file(dir.file("with space "), "x"));
    // A directory does not count as an installed file, although its name exists. Links are judged
    // by what they point to, so "link" stays and "dangling" goes.
    ASSERT_EQ(mkdir(dir.file("a directory").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("present").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    std::string path = dir.file("m.lst");
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 1 gone\n" + kHashA + " 1 present\n" + kHashA +
                                     " 1 a directory\n" + kHashA + " 1 with space \n" + kHashA + " 1 link\n" +
                                     kHashA + " 1 dangling\n" + kHashA + " 1 also gone\n"));
    mzu_file_manifest m;
    ASSERT_EQ(m.load_file(path.c_str()), 7);
    // The result is the number of entries kept, 3 of the 7, not the number removed.
    EXPECT_EQ(m.remove_entries_for_deleted_files(dir.path().c_str()), 3);
    std::vector<Row> expected = {{kHashA, 1, "present"}, {kHashA, 1, "with space "}, {kHashA, 1, "link"}};
    EXPECT_EQ(rows(m), expected);
    // Removed entries must leave the index too, or a lookup would still return them.
    for (const char *name : {"gone", "a directory", "dangling", "also gone"}) EXPECT_EQ(lookup(m, name), nullptr);
    EXPECT_NE(lookup(m, "link"), nullptr);

    mzu_file_manifest empty;
    EXPECT_EQ(empty.remove_entries_for_deleted_files(dir.path().c_str()), 0);
}

TEST(FileManifest, RemoveWithEmptyBaseTestsBareNames) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("here"), "x"));
    std::string path = dir.file("m.lst");
    ASSERT_TRUE(write_file(path, std::string(kHashA) + " 1 here\n" + kHashA + " 1 elsewhere\n"));
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The cast gives both list elements the same type, which the loop needs to deduce it. An empty
    // and a null base must behave alike.
    for (const char *base : {"", static_cast<const char *>(nullptr)}) {
        mzu_file_manifest m;
        ASSERT_EQ(m.load_file(path.c_str()), 2);
        // Without a base the names are resolved against the current directory, so the test moves
        // into the directory that holds "here".
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        int kept = m.remove_entries_for_deleted_files(base);
        // Moved back before the results are checked, so that a failed check does not leave later
        // tests in a directory that is about to be removed.
        ASSERT_EQ(chdir(old_cwd), 0);
        EXPECT_EQ(kept, 1);
        std::vector<Row> expected = {{kHashA, 1, "here"}};
        EXPECT_EQ(rows(m), expected);
    }
}

// The parent directory is missing, so nothing can be created. The report names the path the caller
// asked for, not the temporary file.
TEST(FileManifest, SaveToUnwritablePlaceIsReported) {
    TempDir dir;
    std::string path = dir.file("no-such-dir/update_manifest.lst");
    mzu_file_manifest m;
    OwnedEntry e(kHashA, 1, "f");
    m.update_entry(&e.entry);
    LogCapture log(1);
    EXPECT_EQ(m.save_file(path.c_str()), 0);
    EXPECT_EQ(log.text(), "Error in mzu_file_manifest::save_file() - unable to save file '" + path + "'.\n");
}

// A save that fails part-way (here: the file size limit is hit) reports the failure and leaves the
// previous manifest whole; no temporary file remains.
TEST(FileManifest, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    std::string path = dir.file("update_manifest.lst");
    mzu_file_manifest small;
    OwnedEntry e(kHashA, 1, "installed");
    small.update_entry(&e.entry);
    ASSERT_EQ(small.save_file(path.c_str()), 1);
    std::string before = read_file(path);

    // Each line takes at least 58 bytes, so 200 entries need over 11,000 and are sure to pass the
    // limit of 2048 set below.
    mzu_file_manifest big;
    for (int i = 0; i < 200; i++) {
        std::string name = "file number " + std::to_string(i);
        OwnedEntry entry(kHashB, i, name.c_str());
        big.update_entry(&entry.entry);
    }
    LogCapture log(1);
    xirr_client_get_debug_logfile_pointer();  // opened before the limit applies
    // The limit is set in a child process because it holds for the whole process, and a lowered
    // hard limit cannot be raised again without privileges.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write fails with an error that save_file() can handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The exit status is 0 when save_file() reported the failure. _exit() skips the exit
        // handlers inherited from the parent, and the child's copy of TempDir is not destroyed, so
        // the directory stays for the checks below.
        _exit(big.save_file(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Separates a child that was killed by a signal from one that returned a status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save_file reported success";
    // The old manifest must be unchanged byte for byte: the partial output went to the temporary
    // file, which is not moved into place after a failed write.
    EXPECT_EQ(read_file(path), before);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(log.text(), "Error in mzu_file_manifest::save_file() - unable to save file '" + path + "'.\n");
}
