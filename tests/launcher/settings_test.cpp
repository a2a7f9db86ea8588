/*
 * Follows the launcher's settings from disk to memory and back: loading, rewriting a file that is
 * absent, damaged or names another version, saving on a change, and saves that fail. The fixture
 * gives every test a fresh HOME and can plant a launcher.cfg with an old time, which tells a file
 * left alone from one written again with the same text. The settings live in process-wide state,
 * so they are forgotten before a file is loaded for a new case, or values of the previous one
 * would pass for what was read. HOME has to be set before the configuration directory is set up,
 * because the path is derived from it.
 */
#include "launcher/system_config.h"

#include "base/notify.h"
#include "platform/config_directory.h"
#include "test_support.h"
#include "xml/xml_reader.h"

#include <cstring>

#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::settings_file_text;
using testing_support::TempDir;
using testing_support::write_file;

namespace {


// Must equal the version the launcher under test writes. A file that names any other text is
// rewritten on load, so with a wrong value here the tests for kept files would fail.
const std::string kVersion = "1.096-ruv-rc3";

// A fresh HOME with the launcher's configuration directory set up in it, and the settings as at
// process start.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME comes first, since the next call builds the directory under it. The settings are
        // forgotten as the last step, so the first load of a test depends on its file alone.
        env_ = std::make_unique<ScopedEnv>("HOME", home_.path().c_str());
        ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
        dir_ = home_.path() + "/Library/Veldrith";
        ASSERT_EQ(std::string(xirr_client_get_config_directory_path()), dir_);
        path_ = dir_ + "/launcher.cfg";
        config_forget_loaded_settings();
    }
    void TearDown() override { config_forget_loaded_settings(); }

    // The file with an old modification time, so that any rewrite shows in the time as well as in the
    // inode (a save replaces the file by renaming a new one over it).
    void put_file(const std::string &content) {
        ASSERT_TRUE(write_file(path_, content));
        // The time lies in 2001, far from the present. A rewrite within the same second as this
        // call therefore still changes st_mtime.
        struct utimbuf times = {1000000000, 1000000000};
        ASSERT_EQ(utime(path_.c_str(), &times), 0);
        // Taken after utime, so that the planted time is the one rewritten() compares with.
        ASSERT_EQ(stat(path_.c_str(), &before_), 0);
    }

    // Compares with the state at the last put_file, so it needs that call first and keeps
    // returning true after one rewrite. A file that is gone counts as rewritten. The content is
    // not looked at, so saving identical text shows as well.
    bool rewritten() {
        struct stat now;
        if (stat(path_.c_str(), &now) != 0) return true;
        return now.st_ino != before_.st_ino || now.st_mtime != before_.st_mtime;
    }

    // Lets a test check that a save, good or failed, left no temporary file beside launcher.cfg. A
    // directory that cannot be opened gives an empty set.
    std::set<std::string> directory_entries() {
        std::set<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    TempDir home_;
    // Declared after home_ and so destroyed before it: the changed HOME ends while the directory
    // object still exists.
    std::unique_ptr<ScopedEnv> env_;
    std::string dir_, path_;
    struct stat before_ = {};
};

}  // namespace

TEST_F(SettingsFile, FirstStartCreatesTheExactFile) {
    LogCapture log;
    load_system_config();
    EXPECT_EQ(config_get_beta_test_enable(), 0);
    // Still null although the file just created names a version, because this tells what was read
    // and not what was written.
    EXPECT_EQ(config_get_previous_launcher_version(), nullptr);
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "0"));
    EXPECT_EQ(log.text(), "Unable to load system config - cannot open config file '" + path_ + "'.\n");
    EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});  // no temporary file left
    // The player's own file: readable and writable by the player only, whatever the umask.
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The default capture in the test above sees just the error line; at level 3 the lines naming the
// file for load and save appear too.
TEST_F(SettingsFile, ProgressLinesAtLevelThree) {
    LogCapture log(3);
    load_system_config();
    EXPECT_TRUE(log.contains("load_system_config_file() - using core config file name '" + path_ + "'.\n"));
    EXPECT_TRUE(log.contains("Saving system config to file '" + path_ + "'.\n"));
}

// Naming the current version is enough for a file to stay untouched, even with upper-case tags,
// another order, unknown tags or a bad beta value. The beta setting is kept as the number read, so
// 7 stays 7. An unknown tag beside launcher_config is logged, while the unknown window element
// inside it is skipped silently.
TEST_F(SettingsFile, FilesThatAreKeptAsTheyAre) {
    struct KeptCase {
        const char *name;
        std::string content;
        int beta;
        std::string log;
    } cases[] = {
        {"current version with beta on", settings_file_text(kVersion, "1"), 1, ""},
        {"current version with beta off", settings_file_text(kVersion, "0"), 0, ""},
        {"seven counts as on", settings_file_text(kVersion, "7"), 7, ""},
        {"upper-case tags",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<LAUNCHER_CONFIG>\n  <LAUNCHER_VERSION>" + kVersion +
             "</LAUNCHER_VERSION>\n  <Beta_Test_Enable>1</Beta_Test_Enable>\n</LAUNCHER_CONFIG>\n\n",
         1, ""},
        {"settings in the other order, unknown tags skipped",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<notes><a>x</a></notes>\n<launcher_config>\n"
         "<window><x>5</x></window><beta_test_enable>1</beta_test_enable>\n<launcher_version>" +
             kVersion + "</launcher_version></launcher_config>\n",
         1, "load_system_config_file() got unknown tag 'notes'\n"},
        {"a beta value that is not a number leaves the setting off", settings_file_text(kVersion, "yes"), 0,
         "Warning in xirr_xml_reader::read_data(int) - got non-number'yes'.\n"},
    };
    for (const KeptCase &c : cases) {
        SCOPED_TRACE(c.name);
        config_forget_loaded_settings();
        put_file(c.content);
        LogCapture log;
        load_system_config();
        EXPECT_EQ(config_get_beta_test_enable(), c.beta);
        ASSERT_NE(config_get_previous_launcher_version(), nullptr);
        EXPECT_EQ(std::string(config_get_previous_launcher_version()), kVersion);
        EXPECT_FALSE(rewritten());
        EXPECT_EQ(read_file(path_), c.content);
        EXPECT_EQ(log.text(), c.log);
    }
}

// A file that can be read keeps its beta value and gives its old version, or null if it names
// none; one with a bad header or cut short falls back to 0 and null. Versions are compared
// exactly, so a newer one or one in other letter case also leads to a rewrite. substr(44) cuts off
// the XML header line: 43 characters and the newline.
TEST_F(SettingsFile, FilesThatAreRewritten) {
    const std::string bad_header = "Warning in load_system_config_file() - bad XML header, bailing.\n";
    struct RewrittenCase {
        const char *name;
        std::string content;
        int beta;                  // the setting afterwards, also in the new file
        const char *old_version;   // what the file named, or null
        std::string log;
    } cases[] = {
        {"older version keeps its setting", settings_file_text("1.095-ruv", "1"), 1, "1.095-ruv", ""},
        {"newer version keeps its setting", settings_file_text("1.100", "0"), 0, "1.100", ""},
        {"version differing only in case", settings_file_text("1.096-RUV-RC3", "1"), 1, "1.096-RUV-RC3", ""},
        {"no version", "<?xml version=\"1.0\" encoding=\"x\"?>\n<launcher_config><beta_test_enable>1"
                       "</beta_test_enable></launcher_config>\n",
         1, nullptr, ""},
        {"header without encoding", "<?xml version=\"1.0\"?>\n" + settings_file_text(kVersion, "1").substr(44), 0,
         nullptr,
         "Warning in xirr_xml_reader::check_xml_header_string(), didn't get encoding.\n" + bad_header},
        {"no header line", settings_file_text(kVersion, "1").substr(44), 0, nullptr,
         "Warning in xirr_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.\n" + bad_header},
        {"empty file", "", 0, nullptr,
         "Warning in xirr_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.\n" + bad_header},
        {"truncated file", settings_file_text(kVersion, "1").substr(0, 90), 0, nullptr,
         "Warning in xirr_xml_reader::read_block(), file corruption - got EOF before trailing bracket.\n"},
    };
    for (const RewrittenCase &c : cases) {
        SCOPED_TRACE(c.name);
        config_forget_loaded_settings();
        put_file(c.content);
        LogCapture log;
        load_system_config();
        EXPECT_EQ(config_get_beta_test_enable(), c.beta);
        if (c.old_version) {
            ASSERT_NE(config_get_previous_launcher_version(), nullptr);
            EXPECT_EQ(std::string(config_get_previous_launcher_version()), c.old_version);
        } else {
            EXPECT_EQ(config_get_previous_launcher_version(), nullptr);
        }
        EXPECT_TRUE(rewritten());
        // The new file names the running version instead of the old one and carries over the beta
        // value, or the default where nothing could be read.
        EXPECT_EQ(read_file(path_), settings_file_text(kVersion, std::to_string(c.beta)));
        EXPECT_EQ(log.text(), c.log);
        EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});
    }
}

// A save depends on the value and not on the call: setting 7 over 7 leaves the file alone, while 7
// to 0 writes it.
TEST_F(SettingsFile, ChangingTheSettingWritesOnlyOnChange) {
    put_file(settings_file_text(kVersion, "7"));
    load_system_config();
    ASSERT_FALSE(rewritten());

    config_set_beta_test_enable(7);  // same value: nothing written
    EXPECT_FALSE(rewritten());

    // The B key stores the logical negation: 7 becomes 0.
    config_set_beta_test_enable(!config_get_beta_test_enable());
    EXPECT_EQ(config_get_beta_test_enable(), 0);
    EXPECT_TRUE(rewritten());
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "0"));

    config_set_beta_test_enable(1);
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "1"));
    // The setting is a plain int, so a negative number is stored and written as it is.
    config_set_beta_test_enable(-3);
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "-3"));
    EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});
}

TEST_F(SettingsFile, ReplacesASymlinkRatherThanWritingThroughIt) {
    // The new file is renamed into place, so a link at launcher.cfg is replaced, never followed.
    const std::string target = home_.file("elsewhere.txt");
    ASSERT_TRUE(write_file(target, "keep me"));
    // The linked text is no settings file, so the load falls back to the defaults and saves them.
    // That save is what puts a regular file in the place of the link.
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    LogCapture log;
    load_system_config();
    EXPECT_EQ(read_file(target), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "0"));
}

TEST_F(SettingsFile, UnwritableDirectoryKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    // Version 1.0 differs from the running one, so the load wants to save. With mode 0500 on the
    // directory no new file can be created there, and the old one must stay as it was.
    put_file(settings_file_text("1.0", "1"));
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    LogCapture log;
    load_system_config();
    // Write permission comes back before the checks, so the directory can be removed even if one
    // of them fails.
    chmod(dir_.c_str(), 0700);
    // The value read from the file holds in memory although the save failed.
    EXPECT_EQ(config_get_beta_test_enable(), 1);
    EXPECT_EQ(log.text(), "Unable to save system config - cannot open config file '" + path_ + "'.\n");
    EXPECT_EQ(read_file(path_), settings_file_text("1.0", "1"));
    EXPECT_FALSE(rewritten());
    EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});
}

TEST_F(SettingsFile, MissingDirectoryAtSaveTimeIsReported) {
    put_file(settings_file_text(kVersion, "0"));
    load_system_config();
    const std::string moved = home_.file("moved");
    // Moving the directory away after the load makes the path of the save invalid. The new value
    // counts in memory, while the moved file keeps the old one.
    ASSERT_EQ(rename(dir_.c_str(), moved.c_str()), 0);
    LogCapture log;
    config_set_beta_test_enable(1);
    EXPECT_EQ(config_get_beta_test_enable(), 1);
    EXPECT_EQ(log.text(), "Unable to save system config - cannot open config file '" + path_ + "'.\n");
    EXPECT_EQ(read_file(moved + "/launcher.cfg"), settings_file_text(kVersion, "0"));
    // Moved back under its old name, so that directory_entries() looks at the real directory and
    // would show a leftover temporary file.
    ASSERT_EQ(rename(moved.c_str(), dir_.c_str()), 0);
    EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});
}

TEST_F(SettingsFile, FailedWriteLeavesTheOldFileWhole) {
    // A file size limit makes the save's writes fail part-way, as a full disk would. The limit is
    // above the length of the error line and below that of the settings file.
    put_file(settings_file_text(kVersion, "0"));
    load_system_config();
    ASSERT_FALSE(rewritten());
    LogCapture log;
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, which the save can then report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 160;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    config_set_beta_test_enable(1);
    // Lifted before the checks, so that the test program's own output is not cut by the limit.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    // The failed save does not roll the setting back: memory has 1 while the file still says 0.
    EXPECT_EQ(config_get_beta_test_enable(), 1);
    EXPECT_TRUE(log.contains("Error in save_system_config_file(), unable to write to system config file '"));
    EXPECT_EQ(read_file(path_), settings_file_text(kVersion, "0"));
    EXPECT_FALSE(rewritten());
    EXPECT_EQ(directory_entries(), std::set<std::string>{"launcher.cfg"});
}

TEST_F(SettingsFile, WithoutAConfigurationDirectoryNothingIsReadOrWritten) {
    const char *saved = xirr_client_config_directory_path;
    xirr_client_config_directory_path = nullptr;
    LogCapture log;
    load_system_config();
    config_set_beta_test_enable(1);
    // Put back before the first check, with no ASSERT in between that could leave the test early
    // and the global null.
    xirr_client_config_directory_path = saved;
    // One line comes from the load and one from the change of the setting: without a directory the
    // load does not go on to save defaults, as it does when just the file is absent.
    EXPECT_EQ(log.text(),
              "Unable to load system config - no config file directory.\n"
              "Unable to save system config - no config file directory.\n");
    EXPECT_EQ(config_get_beta_test_enable(), 1);
    EXPECT_EQ(directory_entries(), std::set<std::string>{});
}

TEST(SettingsXml, ChildrenAreReadUpToTheClosingTag) {
    // load_xml_system_config stops at launcher_config's closing tag and leaves what follows unread.
    TempDir dir;
    const std::string path = dir.file("part.xml");
    ASSERT_TRUE(write_file(path, "<launcher_config><other>1</other><BETA_TEST_ENABLE>+4</BETA_TEST_ENABLE>"
                                 "<launcher_version>v9</launcher_version></launcher_config><after>"));
    config_forget_loaded_settings();
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    {
        // The inner block ends the reader before f, which it reads from, is closed.
        xirr_xml_file_reader reader(f);
        char tag[100];
        // The opening launcher_config tag is read here, because load_xml_system_config starts with
        // the children.
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        load_xml_system_config(&reader);
        // An empty tag stack means that the closing tag was consumed too. The next tag read is
        // then "after", which shows that nothing beyond it was taken.
        EXPECT_EQ(reader.tag_stack, nullptr);
        EXPECT_EQ(reader.read_tag(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "after");
    }
    fclose(f);
    // The value was written as "+4" in an upper-case tag, so a leading plus sign and letter case
    // make no difference.
    EXPECT_EQ(config_get_beta_test_enable(), 4);
    ASSERT_NE(config_get_previous_launcher_version(), nullptr);
    EXPECT_STREQ(config_get_previous_launcher_version(), "v9");
    config_forget_loaded_settings();
    EXPECT_EQ(config_get_previous_launcher_version(), nullptr);
    load_xml_system_config(nullptr);  // nothing to read, nothing changed
    EXPECT_EQ(config_get_beta_test_enable(), 0);
}

// settings_file_text with <report_boot_outcome>value</report_boot_outcome> as its last setting.
static std::string with_report_setting(const std::string &beta, const std::string &value) {
    std::string text = settings_file_text(kVersion, beta);
    // Placed just before the closing tag with two blanks of indent, exactly where a save writes
    // it, since the results are compared as whole text. If the closing tag were not found, insert
    // would throw.
    text.insert(text.find("</launcher_config>"), "  <report_boot_outcome>" + value + "</report_boot_outcome>\n");
    return text;
}

// The optional element that turns the boot outcome report off: read in any place and letter case,
// kept by every save, and never added to a file that did not hold it.
TEST_F(SettingsFile, TheBootOutcomeSettingIsReadAndKeptByEverySave) {
    // Any number but 0 is read as 1 and saved as 1, so "5" becomes "1" in the file, unlike the
    // beta setting, which keeps its number. A file without the element counts as on and stays
    // without it.
    struct Case {
        const char *name;
        std::string content;
        int report;
        std::string after_save;  // the file once the B key has saved it
    } cases[] = {
        {"absent: on, and not added", settings_file_text(kVersion, "0"), 1, settings_file_text(kVersion, "1")},
        {"off", with_report_setting("0", "0"), 0, with_report_setting("1", "0")},
        {"on, written out", with_report_setting("0", "1"), 1, with_report_setting("1", "1")},
        {"any other number is on", with_report_setting("0", "5"), 1, with_report_setting("1", "1")},
        {"upper case, before the version",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config><REPORT_BOOT_OUTCOME>0</REPORT_BOOT_OUTCOME>"
         "<launcher_version>" + kVersion + "</launcher_version><beta_test_enable>0</beta_test_enable></launcher_config>\n",
         0, with_report_setting("1", "0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config_forget_loaded_settings();
        put_file(c.content);
        LogCapture log;
        load_system_config();
        EXPECT_EQ(config_get_report_boot_outcome(), c.report);
        EXPECT_FALSE(rewritten());
        EXPECT_EQ(log.text(), "");
        // Every case starts with beta 0, so this is a real change and forces a save. The last case
        // also shows that the save writes the elements in its own order and in lower case.
        config_set_beta_test_enable(1);
        EXPECT_EQ(read_file(path_), c.after_save);
        // What the save wrote reads back the same.
        config_forget_loaded_settings();
        // The settings were forgotten just before, so both values must come from the saved file
        // and not from memory.
        load_system_config();
        EXPECT_EQ(config_get_report_boot_outcome(), c.report);
        EXPECT_EQ(config_get_beta_test_enable(), 1);
    }
}
