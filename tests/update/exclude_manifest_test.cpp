// The exclude manifest file and its exact name matching.
#include "update/exclude_manifest.h"

#include "base/buffer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Loads exclude lists from a temporary directory and checks which names the manifest keeps and
// matches. The manifest is asked with an entry, not a string, so this helper wraps the name in
// one.
int contains(const mzu_exclude_manifest &m, const char *name) {
    mzu_file_manifest_entry key;
    key.name = xirr_string_dup(name);
    return m.contains(&key);
}

}  // namespace

TEST(ExcludeManifest, LoadSkipsCommentsAndKeepsTheRestOfTheLine) {
    TempDir dir;
    std::string path = dir.file("exclude.lst");
    // Seven lines give three names: indented comments and blank lines drop out, leading blanks and
    // the carriage return go, trailing spaces stay, and the last line needs no newline.
    ASSERT_TRUE(write_file(path, "  # x\n a b \n\n\t\t\nplain\r\n#y\n\tlast"));
    mzu_exclude_manifest m;
    EXPECT_EQ(m.load_file(path.c_str()), 3);
    std::vector<std::string> names;
    for (const mzu_file_manifest_entry *e = m.entry_list; e; e = e->next) {
        names.push_back(e->name);
        EXPECT_EQ(e->hash, nullptr);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a b ", "plain", "last"}));

    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"a b ", 1}, {"a b", 0}, {" a b ", 0}, {"plain", 1}, {"PLAIN", 0}, {"last", 1}, {"# x", 0}, {"x", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(contains(m, c.name), c.expected) << c.name;
}

TEST(ExcludeManifest, MissingFileAndNullEntry) {
    TempDir dir;
    mzu_exclude_manifest m;
    // A file that can't be opened gives -1, not a count, and the list stays null.
    EXPECT_EQ(m.load_file(dir.file("absent").c_str()), -1);
    EXPECT_EQ(m.entry_list, nullptr);
    EXPECT_EQ(m.contains(nullptr), 0);
    mzu_file_manifest_entry unnamed;
    EXPECT_EQ(m.contains(&unnamed), 0);
}
