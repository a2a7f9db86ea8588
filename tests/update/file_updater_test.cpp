// The file updater's whole update runs against a scripted server on port 80 of a loopback address of
// its own, with real files in a temporary directory. Its decisions and bookkeeping that need no
// server are in file_updater_local_test.cpp, which runs without the port's lock.
#include "update/file_updater.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "update/content_digest.h"
#include "update/manifest_name.h"
#include "update/rollback_serial.h"
#include "file_updater_fixture.h"
#include "scripted_server.h"
#include "served_bytes.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using file_updater_testing::Entry;
using file_updater_testing::Fixture;
using file_updater_testing::kRoot;
using file_updater_testing::kServerAddress;
using file_updater_testing::manifest_line;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedServer;
using served_bytes::ok_response;
using served_bytes::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;

// Runs one entry through the whole path: request, temporary file, digest check, rename over the
// old client-2, record in the local manifest, final save. Each stage leaves its own trace
// (counters, files on disk, saved text, progress reports, request line), so a failing expectation
// shows which stage went wrong.
TEST(FileUpdaterRun, AGoodFileIsInstalledRecordedAndSaved) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    std::string content(300000, 'q');
    // Every seventh byte is overwritten with a value that follows its position, so blocks of the
    // body differ from each other and a repeated or misplaced block changes the content.
    for (size_t i = 0; i < content.size(); i += 7) content[i] = (char)(i % 251);
    ScriptedServer::Case c;
    c.response = ok_response(content);
    c.piece = 50000;  // several progress reports while the file arrives
    server.add_case(c);

    Fixture f;
    f.set_up();
    // set_up has to come first, because it makes the destination directory this file is written
    // into. A test that needs a file in place while the manifest loads calls mkdir itself
    // beforehand.
    ASSERT_TRUE(write_file(f.dest + "/client-2", "the old version"));
    Entry e = Entry::of("client-2", content);
    EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE);

    EXPECT_EQ(read_file(f.dest + "/client-2"), content);
    EXPECT_EQ(f.updater.files_updated, 1);
    EXPECT_EQ(f.updater.downloads_failed, 0);
    EXPECT_EQ(f.updater.files_failed, 0);
    EXPECT_EQ(f.updater.files_to_update, 1);
    // Byte counts are kept as doubles; whole numbers of this size are held exactly, so comparing
    // for equality is sound.
    EXPECT_EQ(f.updater.bytes_total, 300000.0);
    EXPECT_EQ(f.updater.bytes_updated, 300000.0);
    EXPECT_NE(access(f.tmp.c_str(), F_OK), 0) << "the temporary file became the installed file";
    std::string saved = read_file(f.manifest);
    EXPECT_NE(saved.find(manifest_line(e.e.hash, 300000, "client-2")), std::string::npos) << saved;
    // This must stop the test when it fails: front() and back() on an empty list are undefined,
    // and with a single report both would be the same value, which cannot be below 100 and equal
    // to 100.
    ASSERT_GE(f.overall.size(), 2u);
    EXPECT_LT(f.overall.front(), 100.0) << "progress is reported while the file arrives";
    EXPECT_EQ(f.overall.back(), 100.0);
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the very start, so 0u means the request begins with
    // this line; a match further on would give npos.
    EXPECT_EQ(server.requests()[0].rfind("GET /downloads/qorvex_v3/client-2 HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0];
}

// The overall progress ends at 100 % and never passes it, whether the server sends the file with a
// length, in chunks, or framed by the end of the connection (no length: the downloader then never
// reports a received count equal to the expected one).
TEST(FileUpdaterRun, ProgressNeverPassesOneHundredPercentWhateverTheFraming) {
    // The content is 120000 bytes, sent in the chunked form as three chunks of 40000, each
    // introduced by its size in hexadecimal, "9c40".
    std::string content(120000, 'p');
    for (size_t i = 0; i < content.size(); i += 5) content[i] = (char)(i % 253);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t pos = 0; pos < content.size(); pos += 40000) {
        char size_line[16];
        snprintf(size_line, sizeof size_line, "%zx\r\n", std::min<size_t>(40000, content.size() - pos));
        chunked += size_line + content.substr(pos, 40000) + "\r\n";
    }
    // A chunk of size zero ends a chunked body, and the empty line after it ends the message.
    // Without them the client would still be waiting for more.
    chunked += "0\r\n\r\n";
    struct {
        const char *name;
        std::string response;
    } cases[] = {
        {"with a length", ok_response(content)},
        {"chunked", chunked},
        {"framed by the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + content},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(kServerAddress, 80);
        ASSERT_TRUE(server.ok());
        // One response for each of the two files. With two equal files the overall figure has to
        // carry over from the first to the second, which is where counting bytes twice would push
        // it past 100.
        for (int i = 0; i < 2; i++) {
            ScriptedServer::Case sc;
            sc.response = c.response;
            sc.piece = 30000;
            server.add_case(sc);
        }
        Fixture f;
        f.set_up();
        Entry first = Entry::of("client-1", content);
        Entry second = Entry::of("client-2", content);
        EXPECT_EQ(f.run({&first, &second}), XIRR_UPDATE_DONE);
        EXPECT_EQ(f.updater.files_updated, 2) << f.all_status();
        // max_element of an empty list returns end(), which must not be dereferenced, so an empty
        // list stops the test here.
        ASSERT_FALSE(f.overall.empty());
        EXPECT_LE(*std::max_element(f.overall.begin(), f.overall.end()), 100.0);
        EXPECT_EQ(f.overall.back(), 100.0);
    }
}

// The digest that follows the file while it is written is the one the check uses, whatever the
// framing and the pieces the body comes in: the file is never read a second time for it.
TEST(FileUpdaterRun, TheDigestTakenWhileTheFileIsWrittenIsTheOneChecked) {
    // The 77 bytes beyond 3 MiB keep the size off any round block boundary, so the last block the
    // digest takes in is a partial one.
    std::string content(3 * 1024 * 1024 + 77, 'd');
    for (size_t i = 0; i < content.size(); i += 3) content[i] = (char)(i % 249);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes run 1, 4, 13, 40, 121, 364 and so on. The remainder keeps a step at 70001 or
    // below, and the added 1 keeps it above zero, so the loop always advances. The last step may
    // carry pos past the end; n is what limits the bytes actually taken.
    for (size_t pos = 0, step = 1; pos < content.size(); pos += step, step = step * 3 % 70001 + 1) {
        size_t n = std::min(step, content.size() - pos);
        char size_line[16];
        snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        chunked += size_line + content.substr(pos, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct {
        const char *name;
        std::string response;
        // Bytes the server sends in one write; 0 sends the whole response at once. The sizes are
        // unrelated to the chunk sizes, so chunk headers get split across writes as well.
        size_t piece;
    } cases[] = {
        {"with a length, whole", ok_response(content), 0},
        {"with a length, in pieces of 1000", ok_response(content), 1000},
        {"chunked, chunks of every size", chunked, 8192},
        {"framed by the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + content, 65536},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(kServerAddress, 80);
        ASSERT_TRUE(server.ok());
        ScriptedServer::Case sc;
        sc.response = c.response;
        sc.piece = c.piece;
        server.add_case(sc);
        Fixture f;
        f.set_up();
        Entry e = Entry::of("client-3", content);
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE);
        EXPECT_EQ(f.updater.files_updated, 1) << f.all_status();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of three
        // megabytes each.
        EXPECT_TRUE(read_file(f.dest + "/client-3") == content);
        // This is the actual proof: a correct file could also come from reading it back after the
        // download, and only this counter tells the two apart.
        EXPECT_EQ(f.updater.files_digested_again, 0);
    }
}

// Each response fails in a different way: right size with a wrong digest, too long, too short, an
// error status, and a body cut off after the 9 bytes "the bytes". All must end alike, with the old
// file and its record untouched and the failure counted.
TEST(FileUpdaterRun, AFileThatDoesNotMatchItsEntryIsNotInstalled) {
    const std::string good = "the bytes the manifest describes, 40 long";
    struct Case {
        const char *what;
        std::string response;
    } cases[] = {
        {"same size, other bytes", ok_response(std::string(good.size(), 'z'))},
        {"longer", ok_response(good + "!")},
        {"shorter", ok_response(good.substr(1))},
        {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"connection closed inside the body",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\nthe bytes"},
    };
    for (const Case &c : cases) {
        ScriptedServer server(kServerAddress, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(c.response);
        Fixture f;
        std::string old_line = manifest_line(sha256_hex("old"), 3, "client-1");
        f.set_up(old_line);
        ASSERT_TRUE(write_file(f.dest + "/client-1", "old"));
        Entry e = Entry::of("client-1", good);
        // A failed file does not fail the run: the result code speaks of the run as a whole, and
        // single failures are found in the counters and status lines.
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE) << c.what;
        EXPECT_EQ(read_file(f.dest + "/client-1"), "old") << c.what;
        // The whole text is compared, not searched, so an added, dropped or reordered line would
        // also show.
        EXPECT_EQ(read_file(f.manifest), old_line) << "the manifest is not rewritten: " << c.what;
        EXPECT_EQ(f.updater.downloads_failed, 1) << c.what;
        EXPECT_EQ(f.updater.files_updated, 0) << c.what;
        // The bytes of a failed entry are added at their full expected size, even where fewer
        // arrived or none did; otherwise the progress of a run with failures would stop short of
        // its total.
        EXPECT_EQ(f.updater.bytes_done, (double)good.size()) << "failed entries count as done: " << c.what;
        EXPECT_TRUE(f.said("Unable to update file 'client-1' - download failed.")) << c.what << "\n" << f.all_status();
    }
}

// The refusal goes by the form of the name, not by where it would end up: "a/../x" would resolve
// to a place inside the destination and is refused all the same. The refusal is reported as a
// directory that cannot be created and counted in files_failed, since no download was begun.
TEST(FileUpdaterRun, NamesThatCouldLeaveTheDestinationAreRefusedWithoutARequest) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    // Queued but meant to stay unused: if a request did slip through it would be answered and
    // could install a file, so the checks below would notice.
    server.add_response(ok_response("x"));
    for (const char *name : {"../x", "a/../x", "a/..", "..", "", "/x", "./x", "a\\..\\..\\x"}) {
        Fixture f;
        f.set_up();
        Entry e = Entry::of(name, "x");
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE) << name;
        EXPECT_EQ(f.updater.files_failed, 1) << name;
        EXPECT_TRUE(f.said(std::string("Unable to update file '") + name + "' - cannot create directory.")) << name;
        EXPECT_NE(access(f.dir.file("x").c_str(), F_OK), 0) << name;
    }
    // Checked once after the loop, because one server is shared by all the names; a single
    // connection for any of them fails the test.
    EXPECT_EQ(server.connection_count(), 0);
}

TEST(FileUpdaterRun, SubdirectoriesAreCreatedAndTheRootPathIsJoinedWithOneSlash) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    // Responses are handed out in the order they were added, so they must follow the order of the
    // entries passed to run.
    server.add_response(ok_response("deep"));
    server.add_response(ok_response("top"));
    Fixture f;
    f.set_up();
    Entry deep = Entry::of("lib/sub/deep.dat", "deep");
    Entry top = Entry::of("top.dat", "top");
    EXPECT_EQ(f.run({&deep, &top}), XIRR_UPDATE_DONE);
    EXPECT_EQ(read_file(f.dest + "/lib/sub/deep.dat"), "deep");
    EXPECT_EQ(read_file(f.dest + "/top.dat"), "top");
    struct stat info;
    ASSERT_EQ(stat((f.dest + "/lib/sub").c_str(), &info), 0);
    // The mask drops the file type bits. Directories made on the way are for the owner alone, the
    // inner one included.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /downloads/qorvex_v3/lib/sub/deep.dat HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /downloads/qorvex_v3/top.dat HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(f.updater.files_updated, 2);
}

// The download itself succeeds and only the last step, the rename, fails. The failure is therefore
// counted in files_failed and not in downloads_failed, and the entry must not be recorded, or the
// next run would take the file for installed.
TEST(FileUpdaterRun, AFailedMoveKeepsWhatWasInstalled) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("new"));
    Fixture f;
    f.set_up();
    // A non-empty directory where the file should go: rename cannot replace it.
    ASSERT_EQ(mkdir((f.dest + "/client-1").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(f.dest + "/client-1/keep", "kept"));
    Entry e = Entry::of("client-1", "new");
    EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE);
    EXPECT_TRUE(f.said("Unable to update file 'client-1' - cannot write new version.")) << f.all_status();
    EXPECT_EQ(f.updater.files_failed, 1);
    EXPECT_EQ(read_file(f.dest + "/client-1/keep"), "kept");
    EXPECT_NE(access(f.manifest.c_str(), F_OK), 0) << "nothing recorded, nothing saved";
}

// With no entries nothing marks the manifest dirty, so even the save at the end of the run leaves
// no file behind.
TEST(FileUpdaterRun, AnEmptyListDownloadsAndSavesNothing) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    Fixture f;
    f.set_up();
    EXPECT_EQ(f.run({}), XIRR_UPDATE_DONE);
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_NE(access(f.manifest.c_str(), F_OK), 0);
}

// Three remote records take the three possible ways: "same" matches its local record, "new" has
// none and is fetched, and "private.cfg" is excluded by name. Hence 3 retrieved, 1 skipped and 1
// to update.
TEST(FileUpdaterRun, TheManifestFormFetchesSkipsExcludedNamesAndUpdatesWhatDiffers) {
    const std::string keep = "unchanged", fresh = "fresh bytes", excluded = "excluded";
    std::string remote = manifest_line(sha256_hex(keep), (int)keep.size(), "same") +
                         manifest_line(sha256_hex(fresh), (int)fresh.size(), "new") +
                         manifest_line(sha256_hex(excluded), (int)excluded.size(), "private.cfg");
    // The zlib wrapper this time: the fetch accepts it as well as gzip.
    std::string gz = served_bytes::compress(remote, served_bytes::ZLIB);

    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    // The first request is for the manifest, the second for "new". There is no third response,
    // since neither "same" nor "private.cfg" may be requested.
    server.add_response(ok_response(gz));
    server.add_response(ok_response(fresh));
    Fixture f;
    // The file "same" must exist before set_up loads the local manifest, because loading forgets
    // the records of files that are not there.
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/same", keep));
    f.set_up(manifest_line(sha256_hex(keep), (int)keep.size(), "same"));
    // The exclude list carries a comment line and an indented name; the entry must still match
    // "private.cfg" without the leading spaces.
    ASSERT_TRUE(write_file(f.dir.file("exclude.lst"), "# never touch\n  private.cfg\n"));
    ASSERT_EQ(f.updater.use_local_exclude_manifest(f.dir.file("exclude.lst").c_str()), 1);
    EXPECT_EQ(f.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"), XIRR_UPDATE_DONE)
        << f.all_status();
    EXPECT_EQ(f.updater.records_retrieved, 3);
    EXPECT_EQ(f.updater.files_skipped, 1);
    EXPECT_EQ(f.updater.files_to_update, 1);
    EXPECT_EQ(f.updater.files_updated, 1);
    EXPECT_TRUE(f.said("Skipping file 'private.cfg'."));
    EXPECT_TRUE(f.said("One file to update."));
    EXPECT_EQ(read_file(f.dest + "/new"), fresh);
    EXPECT_NE(access((f.dest + "/private.cfg").c_str(), F_OK), 0);

    // A second fixture uses the same server. Unlike a single file that fails, a manifest that
    // cannot be fetched ends the run with a result of its own, because there is nothing to choose
    // files from.
    server.add_response("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
    Fixture g;
    g.set_up();
    EXPECT_EQ(g.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"),
              XIRR_UPDATE_MANIFEST_NOT_FETCHED);
    EXPECT_TRUE(g.said("Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, "
                       "aborting update."));
}

// A long download saves what was installed before it, without waiting for the end of the run.
TEST(FileUpdaterSaving, AFileInstalledEarlierIsSavedWhileALaterOneStillArrives) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    // 26000 bytes in pieces of 1000, half a second apart, take about 13 seconds. That has to stay
    // well above the ten seconds that must pass between saves, or the run would end before a save
    // in the middle of it could happen.
    const std::string first = "the first file", second(26000, 's');
    server.add_response(ok_response(first));
    ScriptedServer::Case slow;
    slow.response = ok_response(second);
    slow.piece = 1000;
    slow.piece_delay_ms = 500;  // about thirteen seconds in all
    server.add_case(slow);

    Fixture f;
    f.set_up();
    Entry one = Entry::of("first", first), two = Entry::of("second", second);
    // Atomic because the run's thread sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread run([&] {
        f.run({&one, &two});
        done = true;
    });
    std::string seen;
    long long waited = 0;
    // Polls ten times a second and stops at the first manifest text seen, at the end of the run,
    // or after 20 seconds, so a run that hangs cannot keep the loop going.
    while (!done && seen.empty() && waited < 20000) {
        usleep(100000);
        waited += 100;
        seen = read_file(f.manifest);
    }
    // The run may have finished between the last read and this line, in which case the text could
    // come from the final save; done is therefore looked at again.
    bool saved_during_run = !seen.empty() && !done;
    // Joined before the expectations, since f.updater belongs to the other thread until then, and
    // a thread destroyed while still joinable ends the process.
    run.join();
    EXPECT_TRUE(saved_during_run) << "no save while the second file arrived";
    EXPECT_NE(seen.find(" first\n"), std::string::npos) << seen;
    // The first save must hold only what was installed by then; a record of the second file here
    // would claim a file that was still arriving.
    EXPECT_EQ(seen.find(" second\n"), std::string::npos) << seen;
    EXPECT_GE(waited, 10000) << "not saved before ten seconds had passed";
    std::string at_end = read_file(f.manifest);
    EXPECT_NE(at_end.find(" second\n"), std::string::npos) << "the final save records the last file";
    EXPECT_EQ(f.updater.files_updated, 2);
}

// ---------------------------------------------------------------------------------------------
// The names and files the updater keeps for itself

// A manifest entry may not name the updater's own files, whatever the rest of it says: it is
// skipped with its reason, never requested, installed or recorded.
TEST(FileUpdaterOwnFiles, EntriesNamingTheUpdatersOwnFilesAreNeverRequested) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("x"));
    // "Lock.TMP" shows that letter case does not get a name past the rule. The last two names hold
    // control characters and are refused by the same rule, though they name none of the updater's
    // files.
    for (const char *name : {"update_manifest.lst", "update_manifest.lst.serial", "update_manifest.lst.tmp",
                             "download.tmp", "lock.tmp", "Lock.TMP", "launcher.transfers", "a\rb", "a\x7f"}) {
        Fixture f;
        std::string recorded = manifest_line(sha256_hex("old"), 3, "client-1");
        f.set_up(recorded);
        ASSERT_TRUE(write_file(f.dest + "/client-1", "old"));
        ASSERT_TRUE(write_file(f.dest + "/lock.tmp", ""));
        Entry e = Entry::of(name, "x");
        // The rule holds in two places: should_update never chooses such an entry, and the run
        // below, which is handed the entry directly, refuses it again.
        EXPECT_EQ(f.updater.should_update(&e.e), XIRR_CHOICE_UP_TO_DATE) << name;
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE) << name;
        EXPECT_EQ(f.updater.files_failed, 1) << name;
        EXPECT_EQ(f.updater.files_updated, 0) << name;
        EXPECT_TRUE(f.said(std::string("Skipping file '") + name + "', its name is not allowed (" +
                           manifest_name_problem(name) + ")."))
            << name << "\n" << f.all_status();
        // Neither the refused name nor any other change reaches the manifest: client-1 keeps its
        // line and nothing is added.
        EXPECT_EQ(read_file(f.manifest), recorded) << name;
        EXPECT_EQ(read_file(f.dest + "/lock.tmp"), "") << name;
    }
    EXPECT_EQ(server.connection_count(), 0);
}

// Links planted where the updater creates its files are replaced, never written through.
TEST(FileUpdaterOwnFiles, LinksPlantedAtTheTemporaryFilesAreNotFollowed) {
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    std::string victim = f.dir.file("victim");
    ASSERT_TRUE(write_file(victim, "precious"));
    // The links are planted before set_up because set_download_tmp_filename already creates the
    // temporary file; the manifest's link is met later, when save_file writes under the ".tmp"
    // name.
    ASSERT_EQ(symlink(victim.c_str(), f.tmp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (f.manifest + ".tmp").c_str()), 0);
    f.set_up();
    EXPECT_EQ(read_file(victim), "precious") << "set_download_tmp_filename wrote through the link";
    struct stat info;
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // victim, which is a regular file too.
    ASSERT_EQ(lstat(f.tmp.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

    // The entry gives the manifest something to write. save_file is called directly, so neither
    // the dirty flag nor the time since the last save plays a part.
    Entry e = Entry::of("client-1", "one");
    f.updater.local_manifest.update_entry(&e.e);
    EXPECT_EQ(f.updater.local_manifest.save_file(f.manifest.c_str()), 1);
    EXPECT_EQ(read_file(victim), "precious") << "the manifest save wrote through the link";
    EXPECT_NE(read_file(f.manifest).find(manifest_line(e.e.hash, 3, "client-1")), std::string::npos);
    ASSERT_EQ(symlink(victim.c_str(), (f.manifest + ".serial.tmp").c_str()), 0);
    EXPECT_EQ(rollback_serial_store((f.manifest + ".serial").c_str(), 7), 1);
    EXPECT_EQ(read_file(victim), "precious") << "the serial save wrote through the link";
    EXPECT_EQ(read_file(f.manifest + ".serial"), "7\n");

    // A link planted after the set-up is replaced by the download too.
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("two"));
    // set_up left a regular file at this name, and symlink fails when the name exists, so the file
    // has to go first.
    ASSERT_EQ(unlink(f.tmp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), f.tmp.c_str()), 0);
    // download_file only fills the temporary file; moving it into place is a later step of a run,
    // so the content is looked for at f.tmp.
    EXPECT_EQ(f.updater.download_file(kServerAddress, kRoot, "client-2"), 1);
    EXPECT_EQ(read_file(victim), "precious") << "the download wrote through the link";
    EXPECT_EQ(read_file(f.tmp), "two");
}

// A name whose directory part is a link (planted, or left by anything else) is not installed: the
// file would land wherever the link points.
TEST(FileUpdaterOwnFiles, ANameWhoseDirectoryPartIsALinkIsNotInstalled) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    // This response must stay unused: the directory part is examined before anything is requested,
    // as the connection count at the end confirms.
    server.add_response(ok_response("x"));
    Fixture f;
    f.set_up();
    std::string outside = f.dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (f.dest + "/lib").c_str()), 0);
    Entry e = Entry::of("lib/game.dat", "x");
    EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE);
    EXPECT_EQ(f.updater.files_failed, 1);
    EXPECT_EQ(f.updater.files_updated, 0);
    EXPECT_NE(access((outside + "/game.dat").c_str(), F_OK), 0);
    EXPECT_TRUE(f.said("Unable to update file 'lib/game.dat' - cannot create directory.")) << f.all_status();
    EXPECT_EQ(server.connection_count(), 0);
}

// ---------------------------------------------------------------------------------------------
// The installed file is the checked file

// The server answers one request with two complete responses whose bodies together are the real
// file. Whatever the client makes of the second, the file put in place is the real one or none,
// and a cut-down file is never recorded as up to date.
TEST(FileUpdaterInstall, TwoResponsesToOneRequestNeverInstallACutDownFile) {
    // 68 bytes, cut after 20 into parts of 20 and 48. Each part travels with a correct
    // Content-Length of its own, so neither response looks damaged by itself; only the entry's
    // size and digest can tell a part from the whole.
    const std::string real = "#!/bin/sh\necho the real client, long enough to be cut in two places\n";
    const std::string decoy(real.size(), 'z');
    struct Case {
        const char *what;
        std::string first, second;
        size_t piece;  // 0: both responses in one write
    } cases[] = {
        {"two halves, one write", real.substr(0, 20), real.substr(20), 0},
        {"two halves, two writes", real.substr(0, 20), real.substr(20), 1},
        {"a decoy of the right size, then the real file", decoy, real, 0},
        {"the real file, then a decoy", real, decoy, 0},
    };
    for (const Case &c : cases) {
        ScriptedServer server(kServerAddress, 80);
        ASSERT_TRUE(server.ok());
        ScriptedServer::Case answer;
        std::string first = ok_response(c.first);
        answer.response = first + ok_response(c.second);
        // A non-zero piece serves only as a switch. The size used is that of the first response,
        // headers included, so the first write ends exactly where that response does and the rest
        // follows after a pause.
        if (c.piece) {
            answer.piece = first.size();
            answer.piece_delay_ms = 200;
        }
        server.add_case(answer);
        Fixture f;
        std::string old_line = manifest_line(sha256_hex("old"), 3, "client-1");
        f.set_up(old_line);
        ASSERT_TRUE(write_file(f.dest + "/client-1", "old"));
        Entry e = Entry::of("client-1", real);
        EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE) << c.what;
        std::string installed = read_file(f.dest + "/client-1");
        // Both outcomes are accepted, since the test does not settle what the client does with
        // bytes after the first response. What must hold is that the file is complete, and that
        // the manifest agrees with whichever file is in place.
        EXPECT_TRUE(installed == real || installed == "old") << c.what << ": installed '" << installed << "'";
        std::string recorded = read_file(f.manifest);
        if (installed == real) {
            EXPECT_NE(recorded.find(manifest_line(e.e.hash, (int)real.size(), "client-1")), std::string::npos)
                << c.what;
        } else {
            EXPECT_EQ(recorded, old_line) << c.what;
            EXPECT_EQ(f.updater.downloads_failed, 1) << c.what;
        }
    }
}

// A file of the right size put at the temporary file's name while the download is under way (the
// downloader keeps writing the file the updater holds): the digest is of the held file, but the name
// no longer leads to it, so nothing is installed (the planted file is never renamed into place).
TEST(FileUpdaterInstall, AFileSwappedInDuringTheDownloadIsCheckedItselfAndNotInstalled) {
    std::string content(300000, 'r');
    for (size_t i = 0; i < content.size(); i += 11) content[i] = (char)(i % 241);
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    ScriptedServer::Case c;
    c.response = ok_response(content);
    c.piece = 50000;
    server.add_case(c);
    // The fixture's own callbacks read user_data as the fixture, so the swap's state lives in one.
    struct SwapFixture : Fixture {
        bool done = false;
    } f;
    f.set_up();
    // Replaces the fixture's progress callback after set_up. The lambda captures nothing, so that
    // it can be a plain function pointer, and reaches its state through self.
    f.updater.overall_progress_callback = [](void *self, double done, double) {
        // The pointer was stored as a Fixture, so it is first turned back into one and only then
        // into the derived type; a direct cast from void would rely on both having the same
        // address.
        SwapFixture *s = static_cast<SwapFixture *>(static_cast<Fixture *>(self));
        // Waits until some of the body has arrived, so the updater already holds its file, and
        // then acts only once.
        if (s->done || done <= 0) return;
        s->done = true;
        std::string planted = s->dir.file("planted");
        // The planted file has exactly the expected 300000 bytes, so a check of the size alone
        // would not notice the swap.
        ASSERT_TRUE(write_file(planted, std::string(300000, 'p')));
        // rename gives the name to another file, while the one already open stays as it is and
        // keeps receiving the download.
        ASSERT_EQ(rename(planted.c_str(), s->tmp.c_str()), 0);
    };
    Entry e = Entry::of("client-4", content);
    EXPECT_EQ(f.run({&e}), XIRR_UPDATE_DONE);
    // Without this the test could pass for the wrong reason, with the swap never having taken
    // place.
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.updater.files_updated, 0);
    EXPECT_EQ(f.updater.downloads_failed, 1);
    // The digest followed the held file itself: nothing had to be read again.
    EXPECT_EQ(f.updater.files_digested_again, 0);
    EXPECT_NE(access((f.dest + "/client-4").c_str(), F_OK), 0) << "nothing is installed";
}

// The cap on a file body that does not stop at its entry's size. Its server is on port 80 of an
// address of its own.
TEST(FileBodyCap, ABodyLongerThanItsEntryIsStoppedAndNothingIsInstalled) {
    const char kBodyCapAddress[] = "127.0.9.131";
    std::string content = "the real client";
    // 4 MiB, far more than the 15 bytes of content, so a cap that fails to act shows clearly in
    // the temporary file's size.
    std::string endless(4 << 20, 'x');
    struct BodyCase {
        const char *what;
        std::string response;
    };
    BodyCase cases[] = {
        // Framed by the end of the connection: the body would go on for 4 MiB.
        {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content + endless},
        {"a larger Content-Length", ok_response(content + endless)},
        {"one byte too many", ok_response(content + "!")},
    };
    for (const BodyCase &c : cases) {
        ScriptedServer server(kBodyCapAddress, 80);
        ASSERT_TRUE(server.ok()) << "cannot listen on port 80 of " << kBodyCapAddress;
        ScriptedServer::Case sc;
        sc.response = c.response;
        // The first write already holds more than the 15 allowed bytes in two of the cases, so the
        // cap has to cut inside a received block and not merely stop before the next one.
        sc.piece = 65536;
        server.add_case(sc);
        TempDir dir;
        LogCapture log;
        xirr_file_updater updater;
        ASSERT_TRUE(updater.set_download_target_directory(dir.file("client").c_str()));
        ASSERT_TRUE(updater.set_download_tmp_filename(dir.file("download.tmp").c_str()));
        // The result is not checked: the file does not exist yet, so nothing is loaded, but its
        // name is kept, and a run needs one to save to.
        updater.use_local_manifest(dir.file("manifest.txt").c_str());
        mzu_file_manifest_entry entry;
        entry.name = xirr_string_dup("client-1.097");
        entry.hash = xirr_string_dup(sha256_hex(content).c_str());
        entry.size = (int)content.size();
        // The list holds a pointer to entry, which therefore has to stay alive until update
        // returns.
        PointerArray<mzu_file_manifest_entry const> list;
        list.push(&entry);
        EXPECT_EQ(updater.update(kBodyCapAddress, "/downloads/qorvex_v3", list), XIRR_UPDATE_DONE) << c.what;
        EXPECT_EQ(updater.downloads_failed, 1) << c.what;
        EXPECT_EQ(updater.files_updated, 0) << c.what;
        EXPECT_NE(access(dir.file("client/client-1.097").c_str(), F_OK), 0) << c.what;
        struct stat info;
        // The temporary file may be gone or still there after a failure; both are accepted, but
        // what is left may not exceed the entry's size.
        if (stat(dir.file("download.tmp").c_str(), &info) == 0) {
            EXPECT_LE(info.st_size, (off_t)content.size()) << c.what << ": bytes past the entry's size were written";
        }
        // The 15 is the length of "the real client", so this text must change together with
        // content.
        EXPECT_TRUE(log.contains("the body is longer than the expected 15 bytes")) << c.what << "\n" << log.text();
    }
}
