// The file updater's decisions and bookkeeping that need no server: what it fetches against a local
// manifest on disk, its result codes when a piece is missing, when it saves its manifest, and how it
// heals a local manifest that did not load whole or does not match what is installed.
#include "update/file_updater.h"

#include "base/buffer.h"
#include "file_updater_fixture.h"
#include "platform/clock.h"
#include "test_support.h"
#include "update/file_manifest.h"
#include "update/update_results.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using file_updater_testing::Entry;
using file_updater_testing::Fixture;
using file_updater_testing::kRoot;
using file_updater_testing::kServerAddress;
using file_updater_testing::LauncherRun;
using file_updater_testing::manifest_line;
using served_bytes::sha256_hex;
using testing_support::read_file;
using testing_support::write_file;

TEST(FileUpdaterDecisions, ARemoteEntryIsFetchedWhenTheLocalManifestDiffers) {
    const std::string h = sha256_hex(std::string(100, 'x'));  // the installed client-1 below is what its record says
    std::string upper = h;
    for (char &c : upper) c = (char)toupper(c);
    struct Case {
        const char *what;
        Entry remote;
        int filter;  // -1 none, 0 refuse, 1 accept
        xirr_update_choice based_on_manifest, should;
    };
    const xirr_update_choice up_to_date = XIRR_CHOICE_UP_TO_DATE, fetch = XIRR_CHOICE_FETCH;
    Case cases[] = {
        {"same name, size and hash", Entry("client-1", h, 100), -1, up_to_date, up_to_date},
        {"missing name", Entry("client-2", h, 100), -1, fetch, fetch},
        {"other size", Entry("client-1", h, 101), -1, fetch, fetch},
        {"hash differing only in letter case", Entry("client-1", upper, 100), -1, fetch, fetch},
        {"name differing in case", Entry("Client-1", h, 100), -1, fetch, fetch},
        {"missing, filter refuses", Entry("client-2", h, 100), 0, fetch, up_to_date},
        {"missing, filter accepts", Entry("client-2", h, 100), 1, fetch, fetch},
        {"same, filter accepts", Entry("client-1", h, 100), 1, up_to_date, up_to_date},
    };
    for (Case &c : cases) {
        Fixture f;
        f.updater.verbose = 1;
        mkdir(f.dest.c_str(), 0700);
        ASSERT_TRUE(write_file(f.dest + "/client-1", std::string(100, 'x')));
        f.set_up(manifest_line(h, 100, "client-1"));
        if (c.filter == 0) f.updater.filter_callback = [](const char *) { return 0; };
        if (c.filter == 1) f.updater.filter_callback = [](const char *) { return 1; };
        EXPECT_EQ(f.updater.should_update_based_on_manifest_entry(&c.remote.e), c.based_on_manifest) << c.what;
        EXPECT_EQ(f.updater.should_update(&c.remote.e), c.should) << c.what;
    }
    Fixture f;
    f.updater.verbose = 1;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/client-1", std::string(100, 'x')));
    f.set_up(manifest_line(h, 100, "client-1"));
    Entry other("client-1", h, 7);
    f.updater.should_update_based_on_manifest_entry(&other.e);
    Entry missing("client-9", h, 7);
    f.updater.should_update_based_on_manifest_entry(&missing.e);
    EXPECT_TRUE(f.said("Expected        7, " + h)) << f.all_status();
    EXPECT_TRUE(f.said("Previous      100, " + h + " - file 'client-1'")) << f.all_status();
    EXPECT_TRUE(f.said("File 'client-9' missing, should update.")) << f.all_status();
}

TEST(FileUpdaterSetup, LocalManifestEntriesOfDeletedFilesAreForgotten) {
    Fixture f;
    f.updater.verbose = 1;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/present", "p"));
    std::string text = manifest_line(sha256_hex("p"), 1, "present") + manifest_line(sha256_hex("g"), 1, "gone");
    f.set_up(text);
    EXPECT_EQ(f.updater.entries_loaded, 2);
    EXPECT_EQ(f.updater.entries_remaining, 1);
    EXPECT_TRUE(f.said("Some files were deleted.  Only 1 entries remain.")) << f.all_status();

    Fixture missing;
    mkdir(missing.dest.c_str(), 0700);
    EXPECT_EQ(missing.updater.use_local_manifest(missing.manifest.c_str()), 0);
    ASSERT_NE(missing.updater.local_manifest_filename, nullptr) << "kept so that the manifest is saved there later";
    EXPECT_EQ(std::string(missing.updater.local_manifest_filename), missing.manifest);

    Fixture blocked;
    ASSERT_TRUE(write_file(blocked.dir.file("plain-file"), "x"));
    EXPECT_EQ(blocked.updater.set_download_tmp_filename(blocked.dir.file("plain-file/download.tmp").c_str()), 0);
    EXPECT_EQ(blocked.updater.set_download_target_directory(blocked.dir.file("plain-file/dest").c_str()), 0);
}

TEST(FileUpdaterRun, ResultCodesTellTheMissingPiecesApart) {
    Entry e = Entry::of("a", "a");
    {
        Fixture f;
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_NO_TEMPORARY_FILE);
        EXPECT_TRUE(f.said("No temporary download filename set."));
    }
    {
        Fixture f;
        f.updater.set_download_tmp_filename(f.tmp.c_str());
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_NO_DESTINATION);
        EXPECT_TRUE(f.said("No destination path set to store downloaded files."));
    }
    {
        Fixture f;
        ASSERT_TRUE(write_file(f.dir.file("plain-file"), "x"));
        f.updater.set_download_tmp_filename(f.dir.file("plain-file/download.tmp").c_str());
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_NOT_WRITABLE);
        EXPECT_TRUE(f.said("Temporary file unwriteable."));
    }
    {
        Fixture f;
        ASSERT_TRUE(write_file(f.dir.file("plain-file"), "x"));
        f.updater.set_download_tmp_filename(f.tmp.c_str());
        f.updater.set_download_target_directory(f.dir.file("plain-file/dest").c_str());
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_NOT_WRITABLE);
        EXPECT_TRUE(f.said("Download base path appears to be unwriteable."));
    }
    {
        Fixture f;
        EXPECT_EQ(f.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"),
                  XIRR_UPDATE_NO_LOCAL_MANIFEST);
        EXPECT_TRUE(f.said("No manifest filename set."));
    }
}

TEST(FileUpdaterSaving, TheManifestIsSavedOnlyWhenDirtyAndMoreThanTenSecondsHavePassed) {
    struct Case {
        const char *what;
        int dirty;
        int age;  // seconds since last_save_time
        bool saved;
    } cases[] = {
        {"clean", 0, 60, false},
        {"dirty, saved 10 s ago", 1, 10, false},
        {"dirty, saved 11 s ago", 1, 11, true},
        {"dirty, saved long ago", 1, 1000, true},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.set_up();
        f.updater.verbose = 1;
        Entry e = Entry::of("a", "a");
        f.updater.local_manifest.update_entry(&e.e);
        f.updater.manifest_dirty = c.dirty;
        int before = (int)monotonic_seconds() - c.age;
        f.updater.last_save_time = before;
        f.updater.try_file_save();
        EXPECT_EQ(access(f.manifest.c_str(), F_OK) == 0, c.saved) << c.what;
        EXPECT_EQ(f.said("Saving file manifest."), c.saved) << c.what;
        EXPECT_EQ(f.updater.manifest_dirty, c.saved ? 0 : c.dirty) << c.what;
        if (c.dirty && !c.saved)
            EXPECT_EQ(f.updater.last_save_time, before) << c.what;
        else
            EXPECT_GE(f.updater.last_save_time, before + c.age) << c.what;
    }
    Fixture f;
    f.set_up();
    f.updater.finish_file_save();
    EXPECT_NE(access(f.manifest.c_str(), F_OK), 0) << "a clean manifest is not written";
    f.updater.manifest_dirty = 1;
    f.updater.finish_file_save();
    EXPECT_EQ(access(f.manifest.c_str(), F_OK), 0);
    EXPECT_EQ(f.updater.manifest_dirty, 0);
}

// A fixture with changes to save and a local manifest path where nothing can be saved.
static void set_up_unsavable(Fixture *f) {
    f->set_up();
    f->updater.manifest_dirty = 1;
    xirr_string_free(&f->updater.local_manifest_filename);
    f->updater.local_manifest_filename = xirr_string_dup(f->dir.file("no/such/dir/update_manifest.lst").c_str());
}

// The library never ends the process itself: it reports, returns the fatal result and lets its owner
// (the launcher, see the update driver's tests) end with status 1.
TEST(FileUpdaterSaving, AManifestThatCannotBeSavedIsAFatalResultForTheOwner) {
    Fixture f;
    set_up_unsavable(&f);
    EXPECT_EQ(f.updater.finish_file_save(), 0);
    EXPECT_EQ(f.updater.manifest_not_saved, 1);
    EXPECT_TRUE(f.said("Error - unable to save manifest file.  Bailing out."));
    // A later save in the same run is not tried again: the run is over.
    EXPECT_EQ(f.updater.try_file_save(), 0);
}

// A run whose changes cannot be saved (a record healed while choosing, nothing left to fetch) ends with
// the named fatal result, whose number older owners compare against.
TEST(FileUpdaterSaving, ARunThatCannotSaveItsManifestReturnsTheNamedFatalResult) {
    Fixture f;
    set_up_unsavable(&f);
    xirr_update_result result = f.run({});
    EXPECT_EQ(result, XIRR_UPDATE_MANIFEST_NOT_SAVED) << xirr_update_result_text(result);
    EXPECT_EQ((int)result, 6);
    EXPECT_EQ(xirr_file_updater::update_manifest_not_saved, XIRR_UPDATE_MANIFEST_NOT_SAVED);
    EXPECT_STREQ(xirr_update_result_text(result), "the local manifest could not be saved");
    EXPECT_TRUE(f.said("Error - unable to save manifest file.  Bailing out.")) << f.all_status();
}

// The named results keep the numbers callers compare against, and every number of a list has a text
// of its own.
// A verbose run with no server to answer says each step in its own words, quoting the names it
// works on (the log is read by players and support, and tests elsewhere look for these lines).
TEST(FileUpdaterRun, AVerboseRunSaysEachStepInItsOwnWords) {
    Fixture f;
    f.updater.verbose = 1;
    f.updater.transfers_list_file = "transfers.txt";
    f.updater.transfers_plain_max_size = 4;
    f.set_up(manifest_line(sha256_hex("old"), 3, "client-1"));
    Entry e = Entry::of("client-1", "the new release");
    f.run({&e});
    const std::string lines[] = {
        "Loaded 1 entries from current manifest file '" + f.manifest + "'.",
        "Some files were deleted.  Only 0 entries remain.",
        "Updating file 'client-1'.",
        "Starting download of file '/downloads/qorvex_v3/client-1'.",
        "Unable to update file 'client-1' - download failed.",
    };
    for (const std::string &line : lines) EXPECT_TRUE(f.said(line)) << line << "\n" << f.all_status();
    const std::string not_used = "Transfers list 'transfers.txt' not used (";
    const std::string whole = "); files are fetched whole.";
    int found = 0;
    for (const std::string &said : f.status) {
        if (said.compare(0, not_used.size(), not_used) == 0 && said.size() > not_used.size() + whole.size() &&
            said.compare(said.size() - whole.size(), whole.size(), whole) == 0)
            found++;
    }
    EXPECT_EQ(found, 1) << f.all_status();
}

TEST(FileUpdaterRun, NamedResultsKeepTheirNumbers) {
    struct Case {
        const char *list;
        int named, number;
        const char *text;
    } cases[] = {
#define NAMED(list, name, number) {#list, (int)name, number, xirr_update_##list##_text(name)}
        NAMED(result, XIRR_UPDATE_DONE, 0),
        NAMED(result, XIRR_UPDATE_NO_TEMPORARY_FILE, 1),
        NAMED(result, XIRR_UPDATE_NO_DESTINATION, 2),
        NAMED(result, XIRR_UPDATE_NO_LOCAL_MANIFEST, 3),
        NAMED(result, XIRR_UPDATE_MANIFEST_NOT_FETCHED, 4),
        NAMED(result, XIRR_UPDATE_NOT_WRITABLE, 5),
        NAMED(result, XIRR_UPDATE_MANIFEST_NOT_SAVED, 6),
        NAMED(choice, XIRR_CHOICE_UP_TO_DATE, 0),
        NAMED(choice, XIRR_CHOICE_FETCH, 1),
        NAMED(choice, XIRR_CHOICE_FOUND_UNVERIFIED, 2),
        NAMED(install, XIRR_INSTALL_NOT_MOVED, -1),
        NAMED(install, XIRR_INSTALL_NOT_INSTALLED, 0),
        NAMED(install, XIRR_INSTALL_INSTALLED, 1),
        NAMED(run, XIRR_RUN_STOPPED_EARLY, 0),
        NAMED(run, XIRR_RUN_FILES_CHOSEN, 1),
#undef NAMED
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.named, c.number) << c.list << ": " << c.text;
        EXPECT_STRNE(c.text, "unknown result") << c.list << " " << c.number;
        for (const Case &other : cases) {
            if (strcmp(other.list, c.list) == 0 && other.number != c.number) {
                EXPECT_STRNE(c.text, other.text);
            }
        }
    }
    EXPECT_STREQ(xirr_update_result_text((xirr_update_result)99), "unknown result");
    EXPECT_STREQ(xirr_update_choice_text((xirr_update_choice)99), "unknown result");
    EXPECT_STREQ(xirr_update_install_text((xirr_update_install)99), "unknown result");
    EXPECT_STREQ(xirr_update_run_text((xirr_update_run)99), "unknown result");
    EXPECT_EQ(xirr_file_updater::found_unverified, XIRR_CHOICE_FOUND_UNVERIFIED);
}

// Entries of the local manifest that no longer pass the rule (recorded by an older launcher) are
// forgotten, and the file is written again without them.
TEST(FileUpdaterOwnFiles, UnsafeLocalEntriesAreForgottenAndTheManifestRewritten) {
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/client-1", "p"));
    ASSERT_TRUE(write_file(f.dest + "/download.tmp", "d"));
    std::string good = manifest_line(sha256_hex("p"), 1, "client-1");
    ASSERT_TRUE(write_file(f.manifest, manifest_line(sha256_hex("d"), 1, "download.tmp") + good));
    {
        LauncherRun run(f);
        ASSERT_NE(run.updater.local_manifest.entry_list, nullptr);
        EXPECT_STREQ(run.updater.local_manifest.entry_list->name, "client-1");
        EXPECT_EQ(run.updater.local_manifest.entry_list->next, nullptr);
        run.updater.finish_file_save();  // as the update driver does when nothing needs fetching
    }
    EXPECT_TRUE(f.said("Skipping file 'download.tmp', its name is not allowed (a name the launcher keeps for its "
                       "own files)."))
        << f.all_status();
    std::string saved = read_file(f.manifest);
    EXPECT_EQ(saved.find("download.tmp"), std::string::npos) << saved;
    EXPECT_NE(saved.find(good), std::string::npos) << saved;
}

// One damaged line: the entries before it are kept, and the file is written again in this run
// even when nothing is downloaded, so that it loads whole next time.
TEST(FileUpdaterHealing, ALocalManifestThatDidNotLoadWholeIsWrittenAgain) {
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/client-2", "two"));
    ASSERT_TRUE(write_file(f.dest + "/client-1", "one"));
    std::string newest = manifest_line(sha256_hex("two"), 3, "client-2");
    std::string older = manifest_line(sha256_hex("one"), 3, "client-1");
    ASSERT_TRUE(write_file(f.manifest, newest + "0123456789 damaged\n" + older));
    {
        LauncherRun run(f);
        Entry remote_newest = Entry::of("client-2", "two");
        EXPECT_EQ(run.updater.should_update(&remote_newest.e), XIRR_CHOICE_UP_TO_DATE)
            << "the newest file is up to date";
        Entry remote_older = Entry::of("client-1", "one");
        EXPECT_EQ(run.updater.should_update(&remote_older.e), XIRR_CHOICE_UP_TO_DATE)
            << "the older file is found in place";
        run.updater.finish_file_save();  // as the update driver does when nothing needs fetching
    }
    EXPECT_TRUE(f.said("Local manifest '" + f.manifest + "' did not load whole; it will be written again."))
        << f.all_status();
    mzu_file_manifest reread;
    EXPECT_EQ(reread.load_file(f.manifest.c_str()), 2) << read_file(f.manifest);
    EXPECT_NE(read_file(f.manifest).find(newest), std::string::npos);
    EXPECT_NE(read_file(f.manifest).find(older), std::string::npos);
}

// A run killed between a rename and the next save leaves the installed file with its old record (or
// none). The next run digests the file it finds in place and records it when it is the entry's file,
// instead of fetching it again. A file of the right size with other bytes is never recorded (the boot
// starts only recorded files): a record of the name that does not describe it is dropped, and the
// entry is to be fetched wherever it stands (found_unverified).
TEST(FileUpdaterHealing, AnInstalledFileIsRecordedOnlyWhenItsDigestIsTheEntrys) {
    const std::string now_installed = "the new release, renamed into place";
    const std::string altered(now_installed.size(), 'x');
    const std::string old_of_same_size(now_installed.size(), 'o');
    struct Case {
        const char *what;
        std::string record;   // the local manifest's text
        std::string on_disk;  // client-2 as installed
        xirr_update_choice should;
        const char *said;      // the status line expected
        std::string kept;      // the record of client-2 afterwards; empty for none
    } cases[] = {
        {"the old record of the new file", manifest_line(sha256_hex("old"), 3, "client-2"), now_installed,
         XIRR_CHOICE_UP_TO_DATE, "File 'client-2' is installed but its record was not; recorded as found.",
         manifest_line(sha256_hex(now_installed), (int)now_installed.size(), "client-2")},
        {"no record of the new file", "", now_installed, XIRR_CHOICE_UP_TO_DATE,
         "File 'client-2' is installed but its record was not; recorded as found.",
         manifest_line(sha256_hex(now_installed), (int)now_installed.size(), "client-2")},
        {"an old record of the same size",
         manifest_line(sha256_hex(old_of_same_size), (int)now_installed.size(), "client-2"), now_installed,
         XIRR_CHOICE_UP_TO_DATE, "File 'client-2' is installed but its record was not; recorded as found.",
         manifest_line(sha256_hex(now_installed), (int)now_installed.size(), "client-2")},
        {"other bytes of the right size, no record", "", altered, xirr_file_updater::found_unverified,
         "File 'client-2' is installed without a record and its digest is not the manifest's; not recorded, it is "
         "replaced by the checked download.",
         ""},
        {"other bytes of the right size under an old record", manifest_line(sha256_hex("old"), 3, "client-2"), altered,
         xirr_file_updater::found_unverified,
         "File 'client-2' is installed without a record and its digest is not the manifest's; not recorded, it is "
         "replaced by the checked download.",
         ""},
    };
    for (const Case &c : cases) {
        Fixture f;
        mkdir(f.dest.c_str(), 0700);
        ASSERT_TRUE(write_file(f.dest + "/client-2", c.on_disk));
        if (!c.record.empty()) {
            ASSERT_TRUE(write_file(f.manifest, c.record));
        }
        {
            LauncherRun run(f);
            Entry remote = Entry::of("client-2", now_installed);
            EXPECT_EQ(run.updater.should_update(&remote.e), c.should) << c.what;
            run.updater.finish_file_save();
        }
        EXPECT_TRUE(f.said(c.said)) << c.what << "\n" << f.all_status();
        std::string saved = read_file(f.manifest);
        if (c.kept.empty()) {
            EXPECT_EQ(saved.find("client-2"), std::string::npos) << c.what << "\n" << saved;
        } else {
            EXPECT_NE(saved.find(c.kept), std::string::npos) << c.what << "\n" << saved;
        }
    }
}

// An older release that its record truly describes is not a found file: it is compared as before and
// keeps its record, so the boot can still fall back to it.
TEST(FileUpdaterHealing, AnOlderReleaseTrulyRecordedKeepsItsRecord) {
    const std::string older(20, 'o');
    const std::string newer(20, 'n');
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/client-2", older));
    std::string record = manifest_line(sha256_hex(older), 20, "client-2");
    ASSERT_TRUE(write_file(f.manifest, record));
    {
        LauncherRun run(f);
        Entry remote = Entry::of("client-2", newer);
        EXPECT_EQ(run.updater.should_update(&remote.e), XIRR_CHOICE_FETCH) << f.all_status();
        run.updater.finish_file_save();
    }
    EXPECT_NE(read_file(f.manifest).find(record), std::string::npos) << read_file(f.manifest);
    EXPECT_EQ(f.all_status().find("not recorded"), std::string::npos) << f.all_status();
}
