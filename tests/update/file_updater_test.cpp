// The file updater: its decisions against a local manifest on disk, and whole update runs against a
// scripted server on port 80 of a loopback address of its own, with real files in a temporary
// directory.
#include "update/file_updater.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "update/content_digest.h"
#include "update/manifest_name.h"
#include "update/rollback_serial.h"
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

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedServer;
using served_bytes::ok_response;
using served_bytes::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The updater always talks to port 80; this address is used by no other test binary.
const char kServerAddress[] = "127.0.9.1";
const char kRoot[] = "/downloads/qorvex_v3";

// An entry owned by the test.
struct Entry {
    mzu_file_manifest_entry e;
    Entry(const std::string &name, const std::string &hash, int size) {
        e.name = xirr_string_dup(name.c_str());
        e.hash = xirr_string_dup(hash.c_str());
        e.size = size;
    }
    static Entry of(const std::string &name, const std::string &content) {
        return Entry(name, sha256_hex(content), (int)content.size());
    }
    Entry(Entry &&o) {
        e.name = o.e.name;
        e.hash = o.e.hash;
        e.size = o.e.size;
        o.e.name = o.e.hash = nullptr;
    }
};

std::string manifest_line(const std::string &hash, int size, const std::string &name) {
    char padded[16];
    snprintf(padded, sizeof padded, "%10d", size);
    return hash + " " + padded + " " + name + "\n";
}

// A destination directory, a temporary file and a local manifest path in a fresh directory, and an
// updater whose status lines are collected.
struct Fixture {
    TempDir dir;
    std::string dest = dir.file("executables");
    std::string tmp = dir.file("executables/download.tmp");
    std::string manifest = dir.file("executables/update_manifest.lst");
    xirr_file_updater updater;
    std::vector<std::string> status;
    std::vector<double> overall;  // every overall progress value, in percent of the total

    Fixture() {
        updater.user_data = this;
        updater.status_callback = [](void *self, const char *text) { ((Fixture *)self)->status.push_back(text); };
        updater.overall_progress_callback = [](void *self, double done, double total) {
            ((Fixture *)self)->overall.push_back(total > 0 ? done * 100.0 / total : -1);
        };
    }
    // Sets the updater up the way the launcher does.
    void set_up(const std::string &local_manifest_text = "") {
        mkdir(dest.c_str(), 0700);
        if (!local_manifest_text.empty()) {
            ASSERT_TRUE(write_file(manifest, local_manifest_text));
        }
        ASSERT_EQ(updater.set_download_target_directory(dest.c_str()), 1);
        ASSERT_EQ(updater.set_download_tmp_filename(tmp.c_str()), 1);
        updater.use_local_manifest(manifest.c_str());
    }
    int run(const std::vector<const Entry *> &entries) {
        PointerArray<mzu_file_manifest_entry const> array;
        for (const Entry *e : entries) array.push(&e->e);
        return updater.update(kServerAddress, kRoot, array);
    }
    bool said(const std::string &line) const {
        for (const std::string &s : status)
            if (s == line) return true;
        return false;
    }
    std::string all_status() const {
        std::string out;
        for (const std::string &s : status) out += s + "\n";
        return out;
    }
};

}  // namespace

TEST(FileUpdaterDigest, KnownSha256Values) {
    TempDir dir;
    struct Case {
        std::string content, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(dir.file("f"), c.content));
        char hex[content_digest_hex_length + 1];
        int64_t size = -1;
        ASSERT_EQ(content_digest_of_file(dir.file("f").c_str(), hex, &size), 1);
        EXPECT_EQ(std::string(hex), c.hex);
        EXPECT_EQ(size, (int64_t)c.content.size());
    }
    char hex[content_digest_hex_length + 1];
    int64_t size;
    EXPECT_EQ(content_digest_of_file(dir.file("missing").c_str(), hex, &size), 0);
}

TEST(FileUpdaterDigest, TheStreamDigestFedInPiecesEqualsTheFileDigest) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; i++) content.push_back((char)(i * 131 + i / 7));
    ASSERT_TRUE(write_file(dir.file("f"), content));
    char file_hex[content_digest_hex_length + 1];
    int64_t size = -1;
    ASSERT_EQ(content_digest_of_file(dir.file("f").c_str(), file_hex, &size), 1);
    content_digest_stream stream;
    for (size_t piece : {(size_t)1, (size_t)7, (size_t)8192, (size_t)65536, content.size()}) {
        ASSERT_EQ(stream.begin(), 1);
        for (size_t at = 0; at < content.size(); at += piece)
            stream.update(content.data() + at, std::min(piece, content.size() - at));
        char hex[content_digest_hex_length + 1];
        ASSERT_EQ(stream.finish(hex), 1) << piece;
        EXPECT_STREQ(hex, file_hex) << piece;
        EXPECT_EQ(stream.bytes, (int64_t)content.size()) << piece;
        // A finished digest is not finished again without a new begin().
        EXPECT_EQ(stream.finish(hex), 0);
    }
    ASSERT_EQ(stream.begin(), 1);
    char hex[content_digest_hex_length + 1];
    ASSERT_EQ(stream.finish(hex), 1);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileUpdaterDecisions, ARemoteEntryIsFetchedWhenTheLocalManifestDiffers) {
    const std::string h = sha256_hex("x");
    std::string upper = h;
    for (char &c : upper) c = (char)toupper(c);
    struct Case {
        const char *what;
        Entry remote;
        int filter;  // -1 none, 0 refuse, 1 accept
        int based_on_manifest, should;
    };
    Case cases[] = {
        {"same name, size and hash", Entry("client-1", h, 100), -1, 0, 0},
        {"missing name", Entry("client-2", h, 100), -1, 1, 1},
        {"other size", Entry("client-1", h, 101), -1, 1, 1},
        {"hash differing only in letter case", Entry("client-1", upper, 100), -1, 1, 1},
        {"name differing in case", Entry("Client-1", h, 100), -1, 1, 1},
        {"missing, filter refuses", Entry("client-2", h, 100), 0, 1, 0},
        {"missing, filter accepts", Entry("client-2", h, 100), 1, 1, 1},
        {"same, filter accepts", Entry("client-1", h, 100), 1, 0, 0},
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

TEST(FileUpdaterRun, AGoodFileIsInstalledRecordedAndSaved) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    std::string content(300000, 'q');
    for (size_t i = 0; i < content.size(); i += 7) content[i] = (char)(i % 251);
    ScriptedServer::Case c;
    c.response = ok_response(content);
    c.piece = 50000;  // several progress reports while the file arrives
    server.add_case(c);

    Fixture f;
    f.set_up();
    ASSERT_TRUE(write_file(f.dest + "/client-2", "the old version"));
    Entry e = Entry::of("client-2", content);
    EXPECT_EQ(f.run({&e}), 0);

    EXPECT_EQ(read_file(f.dest + "/client-2"), content);
    EXPECT_EQ(f.updater.files_updated, 1);
    EXPECT_EQ(f.updater.downloads_failed, 0);
    EXPECT_EQ(f.updater.files_failed, 0);
    EXPECT_EQ(f.updater.files_to_update, 1);
    EXPECT_EQ(f.updater.bytes_total, 300000.0);
    EXPECT_EQ(f.updater.bytes_updated, 300000.0);
    EXPECT_NE(access(f.tmp.c_str(), F_OK), 0) << "the temporary file became the installed file";
    std::string saved = read_file(f.manifest);
    EXPECT_NE(saved.find(manifest_line(e.e.hash, 300000, "client-2")), std::string::npos) << saved;
    ASSERT_GE(f.overall.size(), 2u);
    EXPECT_LT(f.overall.front(), 100.0) << "progress is reported while the file arrives";
    EXPECT_EQ(f.overall.back(), 100.0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /downloads/qorvex_v3/client-2 HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0];
}

// The overall progress ends at 100 % and never passes it, whether the server sends the file with a
// length, in chunks, or framed by the end of the connection (no length: the downloader then never
// reports a received count equal to the expected one).
TEST(FileUpdaterRun, ProgressNeverPassesOneHundredPercentWhateverTheFraming) {
    std::string content(120000, 'p');
    for (size_t i = 0; i < content.size(); i += 5) content[i] = (char)(i % 253);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t pos = 0; pos < content.size(); pos += 40000) {
        char size_line[16];
        snprintf(size_line, sizeof size_line, "%zx\r\n", std::min<size_t>(40000, content.size() - pos));
        chunked += size_line + content.substr(pos, 40000) + "\r\n";
    }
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
        EXPECT_EQ(f.run({&first, &second}), 0);
        EXPECT_EQ(f.updater.files_updated, 2) << f.all_status();
        ASSERT_FALSE(f.overall.empty());
        EXPECT_LE(*std::max_element(f.overall.begin(), f.overall.end()), 100.0);
        EXPECT_EQ(f.overall.back(), 100.0);
    }
}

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
        EXPECT_EQ(f.run({&e}), 0) << c.what;
        EXPECT_EQ(read_file(f.dest + "/client-1"), "old") << c.what;
        EXPECT_EQ(read_file(f.manifest), old_line) << "the manifest is not rewritten: " << c.what;
        EXPECT_EQ(f.updater.downloads_failed, 1) << c.what;
        EXPECT_EQ(f.updater.files_updated, 0) << c.what;
        EXPECT_EQ(f.updater.bytes_done, (double)good.size()) << "failed entries count as done: " << c.what;
        EXPECT_TRUE(f.said("Unable to update file 'client-1' - download failed.")) << c.what << "\n" << f.all_status();
    }
}

TEST(FileUpdaterRun, NamesThatCouldLeaveTheDestinationAreRefusedWithoutARequest) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("x"));
    for (const char *name : {"../x", "a/../x", "a/..", "..", "", "/x", "./x", "a\\..\\..\\x"}) {
        Fixture f;
        f.set_up();
        Entry e = Entry::of(name, "x");
        EXPECT_EQ(f.run({&e}), 0) << name;
        EXPECT_EQ(f.updater.files_failed, 1) << name;
        EXPECT_TRUE(f.said(std::string("Unable to update file '") + name + "' - cannot create directory.")) << name;
        EXPECT_NE(access(f.dir.file("x").c_str(), F_OK), 0) << name;
    }
    EXPECT_EQ(server.connection_count(), 0);
}

TEST(FileUpdaterRun, SubdirectoriesAreCreatedAndTheRootPathIsJoinedWithOneSlash) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("deep"));
    server.add_response(ok_response("top"));
    Fixture f;
    f.set_up();
    Entry deep = Entry::of("lib/sub/deep.dat", "deep");
    Entry top = Entry::of("top.dat", "top");
    EXPECT_EQ(f.run({&deep, &top}), 0);
    EXPECT_EQ(read_file(f.dest + "/lib/sub/deep.dat"), "deep");
    EXPECT_EQ(read_file(f.dest + "/top.dat"), "top");
    struct stat info;
    ASSERT_EQ(stat((f.dest + "/lib/sub").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /downloads/qorvex_v3/lib/sub/deep.dat HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /downloads/qorvex_v3/top.dat HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(f.updater.files_updated, 2);
}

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
    EXPECT_EQ(f.run({&e}), 0);
    EXPECT_TRUE(f.said("Unable to update file 'client-1' - cannot write new version.")) << f.all_status();
    EXPECT_EQ(f.updater.files_failed, 1);
    EXPECT_EQ(read_file(f.dest + "/client-1/keep"), "kept");
    EXPECT_NE(access(f.manifest.c_str(), F_OK), 0) << "nothing recorded, nothing saved";
}

TEST(FileUpdaterRun, AnEmptyListDownloadsAndSavesNothing) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    Fixture f;
    f.set_up();
    EXPECT_EQ(f.run({}), 0);
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_NE(access(f.manifest.c_str(), F_OK), 0);
}

TEST(FileUpdaterRun, ResultCodesTellTheMissingPiecesApart) {
    Entry e = Entry::of("a", "a");
    {
        Fixture f;
        EXPECT_EQ(f.run({&e}), 1);
        EXPECT_TRUE(f.said("No temporary download filename set."));
    }
    {
        Fixture f;
        f.updater.set_download_tmp_filename(f.tmp.c_str());
        EXPECT_EQ(f.run({&e}), 2);
        EXPECT_TRUE(f.said("No destination path set to store downloaded files."));
    }
    {
        Fixture f;
        ASSERT_TRUE(write_file(f.dir.file("plain-file"), "x"));
        f.updater.set_download_tmp_filename(f.dir.file("plain-file/download.tmp").c_str());
        EXPECT_EQ(f.run({&e}), 5);
        EXPECT_TRUE(f.said("Temporary file unwriteable."));
    }
    {
        Fixture f;
        ASSERT_TRUE(write_file(f.dir.file("plain-file"), "x"));
        f.updater.set_download_tmp_filename(f.tmp.c_str());
        f.updater.set_download_target_directory(f.dir.file("plain-file/dest").c_str());
        EXPECT_EQ(f.run({&e}), 5);
        EXPECT_TRUE(f.said("Download base path appears to be unwriteable."));
    }
    {
        Fixture f;
        EXPECT_EQ(f.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"), 3);
        EXPECT_TRUE(f.said("No manifest filename set."));
    }
}

TEST(FileUpdaterRun, TheManifestFormFetchesSkipsExcludedNamesAndUpdatesWhatDiffers) {
    const std::string keep = "unchanged", fresh = "fresh bytes", excluded = "excluded";
    std::string remote = manifest_line(sha256_hex(keep), (int)keep.size(), "same") +
                         manifest_line(sha256_hex(fresh), (int)fresh.size(), "new") +
                         manifest_line(sha256_hex(excluded), (int)excluded.size(), "private.cfg");
    // The zlib wrapper this time: the fetch accepts it as well as gzip.
    std::string gz = served_bytes::compress(remote, served_bytes::ZLIB);

    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response(gz));
    server.add_response(ok_response(fresh));
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    ASSERT_TRUE(write_file(f.dest + "/same", keep));
    f.set_up(manifest_line(sha256_hex(keep), (int)keep.size(), "same"));
    ASSERT_TRUE(write_file(f.dir.file("exclude.lst"), "# never touch\n  private.cfg\n"));
    ASSERT_EQ(f.updater.use_local_exclude_manifest(f.dir.file("exclude.lst").c_str()), 1);
    EXPECT_EQ(f.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"), 0) << f.all_status();
    EXPECT_EQ(f.updater.records_retrieved, 3);
    EXPECT_EQ(f.updater.files_skipped, 1);
    EXPECT_EQ(f.updater.files_to_update, 1);
    EXPECT_EQ(f.updater.files_updated, 1);
    EXPECT_TRUE(f.said("Skipping file 'private.cfg'."));
    EXPECT_TRUE(f.said("One file to update."));
    EXPECT_EQ(read_file(f.dest + "/new"), fresh);
    EXPECT_NE(access((f.dest + "/private.cfg").c_str(), F_OK), 0);

    server.add_response("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
    Fixture g;
    g.set_up();
    EXPECT_EQ(g.updater.update(kServerAddress, kRoot, "manifest_macos_executables.txt.gz"), 4);
    EXPECT_TRUE(g.said("Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, "
                       "aborting update."));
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
        int before = (int)time(nullptr) - c.age;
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

TEST(FileUpdaterSavingDeathTest, AManifestThatCannotBeSavedEndsTheProcessWithStatusOne) {
    Fixture f;
    f.set_up();
    f.updater.manifest_dirty = 1;
    xirr_string_free(&f.updater.local_manifest_filename);
    f.updater.local_manifest_filename = xirr_string_dup(f.dir.file("no/such/dir/update_manifest.lst").c_str());
    f.updater.status_callback = [](void *, const char *text) { fprintf(stderr, "status: %s\n", text); };
    EXPECT_EXIT(f.updater.finish_file_save(), ::testing::ExitedWithCode(1),
                "status: Error - unable to save manifest file.  Bailing out.");
}

// A long download saves what was installed before it, without waiting for the end of the run.
TEST(FileUpdaterSaving, AFileInstalledEarlierIsSavedWhileALaterOneStillArrives) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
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
    std::atomic<bool> done{false};
    std::thread run([&] {
        f.run({&one, &two});
        done = true;
    });
    std::string seen;
    long long waited = 0;
    while (!done && seen.empty() && waited < 20000) {
        usleep(100000);
        waited += 100;
        seen = read_file(f.manifest);
    }
    bool saved_during_run = !seen.empty() && !done;
    run.join();
    EXPECT_TRUE(saved_during_run) << "no save while the second file arrived";
    EXPECT_NE(seen.find(" first\n"), std::string::npos) << seen;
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
    for (const char *name : {"update_manifest.lst", "update_manifest.lst.serial", "update_manifest.lst.tmp",
                             "download.tmp", "lock.tmp", "Lock.TMP", "launcher.transfers", "a\rb", "a\x7f"}) {
        Fixture f;
        std::string recorded = manifest_line(sha256_hex("old"), 3, "client-1");
        f.set_up(recorded);
        ASSERT_TRUE(write_file(f.dest + "/client-1", "old"));
        ASSERT_TRUE(write_file(f.dest + "/lock.tmp", ""));
        Entry e = Entry::of(name, "x");
        EXPECT_EQ(f.updater.should_update(&e.e), 0) << name;
        EXPECT_EQ(f.run({&e}), 0) << name;
        EXPECT_EQ(f.updater.files_failed, 1) << name;
        EXPECT_EQ(f.updater.files_updated, 0) << name;
        EXPECT_TRUE(f.said(std::string("Skipping file '") + name + "', its name is not allowed (" +
                           manifest_name_problem(name) + ")."))
            << name << "\n" << f.all_status();
        EXPECT_EQ(read_file(f.manifest), recorded) << name;
        EXPECT_EQ(read_file(f.dest + "/lock.tmp"), "") << name;
    }
    EXPECT_EQ(server.connection_count(), 0);
}

// An updater set up on f's paths the way the launcher does, whose status lines go to f. The launcher
// ends one without an update run when nothing needs fetching; what it changed is saved then.
struct LauncherRun {
    xirr_file_updater updater;
    explicit LauncherRun(Fixture &f) {
        updater.user_data = &f;
        updater.status_callback = [](void *self, const char *text) { ((Fixture *)self)->status.push_back(text); };
        mkdir(f.dest.c_str(), 0700);
        updater.set_download_target_directory(f.dest.c_str());
        updater.set_download_tmp_filename(f.tmp.c_str());
        updater.use_local_manifest(f.manifest.c_str());
    }
};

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
    }
    EXPECT_TRUE(f.said("Skipping file 'download.tmp', its name is not allowed (a name the launcher keeps for its "
                       "own files)."))
        << f.all_status();
    std::string saved = read_file(f.manifest);
    EXPECT_EQ(saved.find("download.tmp"), std::string::npos) << saved;
    EXPECT_NE(saved.find(good), std::string::npos) << saved;
}

// Links planted where the updater creates its files are replaced, never written through.
TEST(FileUpdaterOwnFiles, LinksPlantedAtTheTemporaryFilesAreNotFollowed) {
    Fixture f;
    mkdir(f.dest.c_str(), 0700);
    std::string victim = f.dir.file("victim");
    ASSERT_TRUE(write_file(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), f.tmp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (f.manifest + ".tmp").c_str()), 0);
    f.set_up();
    EXPECT_EQ(read_file(victim), "precious") << "set_download_tmp_filename wrote through the link";
    struct stat info;
    ASSERT_EQ(lstat(f.tmp.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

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
    ASSERT_EQ(unlink(f.tmp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), f.tmp.c_str()), 0);
    EXPECT_EQ(f.updater.download_file(kServerAddress, kRoot, "client-2"), 1);
    EXPECT_EQ(read_file(victim), "precious") << "the download wrote through the link";
    EXPECT_EQ(read_file(f.tmp), "two");
}

// A name whose directory part is a link (planted, or left by anything else) is not installed: the
// file would land wherever the link points.
TEST(FileUpdaterOwnFiles, ANameWhoseDirectoryPartIsALinkIsNotInstalled) {
    ScriptedServer server(kServerAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(ok_response("x"));
    Fixture f;
    f.set_up();
    std::string outside = f.dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (f.dest + "/lib").c_str()), 0);
    Entry e = Entry::of("lib/game.dat", "x");
    EXPECT_EQ(f.run({&e}), 0);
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
        EXPECT_EQ(f.run({&e}), 0) << c.what;
        std::string installed = read_file(f.dest + "/client-1");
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

// ---------------------------------------------------------------------------------------------
// Damaged local state heals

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
        EXPECT_EQ(run.updater.should_update(&remote_newest.e), 0) << "the newest file is up to date";
        Entry remote_older = Entry::of("client-1", "one");
        EXPECT_EQ(run.updater.should_update(&remote_older.e), 0) << "the older file is found in place";
    }
    EXPECT_TRUE(f.said("Local manifest '" + f.manifest + "' did not load whole; it will be written again."))
        << f.all_status();
    mzu_file_manifest reread;
    EXPECT_EQ(reread.load_file(f.manifest.c_str()), 2) << read_file(f.manifest);
    EXPECT_NE(read_file(f.manifest).find(newest), std::string::npos);
    EXPECT_NE(read_file(f.manifest).find(older), std::string::npos);
}

// A run killed between a rename and the next save leaves the installed file with its old record (or
// none). The next run digests the file it finds in place and records it as it is, instead of
// fetching it again; a file of the right size with other bytes is recorded as found and fetched.
TEST(FileUpdaterHealing, AnInstalledFileWhoseRecordDiffersIsDigestedAndRecordedAsItIs) {
    const std::string now_installed = "the new release, renamed into place";
    struct Case {
        const char *what;
        std::string record;   // the local manifest's text
        std::string on_disk;  // client-2 as installed
        int should;
    } cases[] = {
        {"the old record of the new file", manifest_line(sha256_hex("old"), 3, "client-2"), now_installed, 0},
        {"no record of the new file", "", now_installed, 0},
        {"an old record of the same size",
         manifest_line(sha256_hex(std::string(now_installed.size(), 'o')), (int)now_installed.size(), "client-2"),
         now_installed, 0},
        {"other bytes of the right size", "", std::string(now_installed.size(), 'x'), 1},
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
        }
        EXPECT_TRUE(f.said("File 'client-2' is installed but its record was not; recorded as found."))
            << c.what << "\n" << f.all_status();
        std::string expected = manifest_line(sha256_hex(c.on_disk), (int)c.on_disk.size(), "client-2");
        EXPECT_NE(read_file(f.manifest).find(expected), std::string::npos) << c.what << "\n" << read_file(f.manifest);
    }
}
