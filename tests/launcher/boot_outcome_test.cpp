// The last boot's outcome as the manifest request tells it: the launcher's record against the
// crash-detect file, and the names that may never be told because they could break the header.
#include "launcher/boot_outcome.h"

#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char *const missing = nullptr;  // the file is not there

struct Files {
    TempDir dir;
    std::string record = dir.file("last_boot.txt");
    std::string crash = dir.file("bootname.txt");
    void put(const std::string &path, const char *content) {
        if (content) {
            ASSERT_TRUE(write_file(path, content));
        }
    }
};

}  // namespace

TEST(BootOutcome, TheRecordAgainstTheCrashDetectFile) {
    struct Case {
        const char *record, *crash;
        boot_outcome_kind outcome;
        std::string name;
    } cases[] = {
        {missing, missing, boot_outcome_none, ""},        // never booted
        {missing, "game_b\n", boot_outcome_none, ""},     // an older launcher booted: nothing known
        {"", "", boot_outcome_none, ""},
        {"game_b\n", "game_b\n", boot_outcome_failed, "game_b"},  // the game never cleared it
        {"game_b\n", "game_b\r\n", boot_outcome_failed, "game_b"},
        {"game_b\n", "game_b", boot_outcome_failed, "game_b"},
        {"game_b\n", "", boot_outcome_ok, "game_b"},       // cleared as a game does
        {"game_b\n", "\n", boot_outcome_ok, "game_b"},
        {"game_b\n", missing, boot_outcome_ok, "game_b"},  // removed
        {"game_b\n", "game_a\n", boot_outcome_ok, "game_b"},
        {"game_b\n", "game_bb\n", boot_outcome_ok, "game_b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("record '") + (c.record ? c.record : "(none)") + "', crash-detect file '" +
                     (c.crash ? c.crash : "(none)") + "'");
        Files f;
        f.put(f.record, c.record);
        f.put(f.crash, c.crash);
        Buffer name;
        EXPECT_EQ(read_boot_outcome(f.record.c_str(), f.crash.c_str(), &name), c.outcome);
        EXPECT_EQ(std::string(name.text), c.name);
    }
}

TEST(BootOutcome, OnlyPlainNamesAreTold) {
    struct Case {
        std::string name;
        bool told;
    } cases[] = {
        {"veldrith-client-1.0", true},
        {"sub/veldrith_1.2+beta~rc", true},
        {std::string(boot_outcome_max_name, 'n'), true},
        {std::string(boot_outcome_max_name + 1, 'n'), false},
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"paren)", false},
        {"(paren", false},
        {"back\\slash", false},
        {"x) \r\nX-Injected: 1", false},
        {"line\nfeed", false},
        {"del\x7f", false},
        {"caf\xc3\xa9", false},
        {"../outside", false},  // not a safe manifest name
        {"/absolute", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        EXPECT_EQ(boot_outcome_name_is_plain(c.name.c_str()), c.told ? 1 : 0);
        Buffer ok, failed;
        boot_outcome_comment(boot_outcome_ok, c.name.c_str(), &ok);
        boot_outcome_comment(boot_outcome_failed, c.name.c_str(), &failed);
        EXPECT_EQ(std::string(ok.text), c.told ? "boot " + c.name + " ok" : "");
        EXPECT_EQ(std::string(failed.text), c.told ? "boot " + c.name + " failed" : "");
    }
    Buffer none;
    boot_outcome_comment(boot_outcome_none, "game", &none);
    EXPECT_EQ(std::string(none.text), "");
}

// The comment for the manifest request comes from the launcher's own paths and respects the setting.
TEST(BootOutcome, TheLaunchersCommentFollowsItsFilesAndTheSetting) {
    Files f;
    f.put(f.record, "game_b\n");
    f.put(f.crash, "game_b\n");
    config_forget_loaded_settings();
    Buffer comment;
    launcher_boot_outcome_comment(&comment);
    EXPECT_EQ(std::string(comment.text), "") << "no paths yet: nothing is read";

    last_boot_filename.append(f.record.c_str());
    crash_detect_filename.append(f.crash.c_str());
    launcher_boot_outcome_comment(&comment);
    EXPECT_EQ(std::string(comment.text), "boot game_b failed");

    // A hostile name planted in the record is not told.
    f.put(f.record, "game)\r\nX: 1\n");
    f.put(f.crash, "");
    launcher_boot_outcome_comment(&comment);
    EXPECT_EQ(std::string(comment.text), "");

    write_last_boot_file("game_c");
    EXPECT_EQ(testing_support::read_file(f.record), "game_c\n");
    launcher_boot_outcome_comment(&comment);
    EXPECT_EQ(std::string(comment.text), "boot game_c ok");
    last_boot_filename.clear();
    crash_detect_filename.clear();
}
