// The one rule for names from a manifest: a table of names and whether each may be used below the
// executables directory.
#include "update/manifest_name.h"

#include <gtest/gtest.h>

#include <string>

TEST(ManifestName, TheRuleOnATableOfNames) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"veldrith-1.000", true},
        {"bin/tool name.dat", true},
        {"a b ", true},
        {".hidden", true},
        {"..x", true},
        {"x..", true},
        {"sub/update_manifest.lst", true},  // only the top level holds the launcher's files
        {"sub/download.tmp", true},
        {"my_update_manifest.lst", true},
        {"tmp", true},
        {"\xc3\xa9t\xc3\xa9", true},  // bytes above 0x7f (UTF-8) are ordinary
        {"~", true},

        {"", false},
        {"/etc/passwd", false},
        {"/", false},
        {".", false},
        {"..", false},
        {"./x", false},
        {"a/./x", false},
        {"a/..", false},
        {"a/../../x", false},
        {"a//b", false},
        {"a/", false},
        {"a\\..\\..\\x", false},
        {"a\rb", false},
        {"a\nb", false},
        {"a\tb", false},
        {std::string("a\x01", 2), false},
        {std::string("a\x1f", 2), false},
        {"a\x7f", false},

        {"update_manifest.lst", false},
        {"update_manifest.lst.serial", false},
        {"update_manifest.lst.tmp", false},
        {"update_manifest.lst.serial.tmp", false},
        {"Update_Manifest.LST", false},
        {"update_manifest.lst/x", false},
        {"download.tmp", false},
        {"DOWNLOAD.TMP", false},
        {"download.resume", false},
        {"lock.tmp", false},
        {"xx-rw-test.qqq", false},
        {"anything.tmp", false},
        {"launcher.transfers", false},
        {"Launcher.resume", false},
    };
    for (const Case &c : cases) {
        const char *problem = manifest_name_problem(c.name.c_str());
        EXPECT_EQ(problem == nullptr, c.safe) << "'" << c.name << "': " << (problem ? problem : "safe");
        EXPECT_EQ(manifest_name_is_safe(c.name.c_str()), c.safe ? 1 : 0) << "'" << c.name << "'";
    }
    EXPECT_NE(manifest_name_problem(nullptr), nullptr);
    EXPECT_EQ(manifest_name_is_safe(nullptr), 0);
}

// Files a later feature keeps in the executables directory take the reserved prefix.
TEST(ManifestName, TheReservedPrefixIsRefused) {
    std::string name = std::string(launcher_reserved_prefix) + "anything";
    EXPECT_EQ(manifest_name_is_safe(name.c_str()), 0);
}
