// Endless data met by the real launcher binary: a scripted server on port 80 of a loopback address of
// each test's own answers with a gzip bomb as the remote manifest, or with a file body that goes on far
// past the size its manifest entry gives. The launcher must stop at its cap with a clear notice in its
// log, install nothing, leave the installed game and the local manifest as they were, boot the
// installed game, and keep its memory (and the temporary download) bounded while doing so.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"

#include "update/content_digest.h"
#include "update/remote_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using testing_support::kFetchError;
using testing_support::file_size;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::now_ms;
using testing_support::read_file;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kFailedDownload = "Unable to update file 'veldrith-1.001' - download failed.\n";
// The bound on the launcher's peak resident memory while it meets endless data.
const long long kMemoryBoundKib = 200 * 1024;

// gzip of count copies of unit, built block by block so that the inflated text is never held whole.
std::string gzip_repeated(const std::string &unit, long long count) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string block;
    long long per_block = std::max<long long>(1, (1 << 20) / (long long)unit.size());
    for (long long i = 0; i < per_block; i++) block += unit;
    std::string out;
    unsigned char area[65536];
    for (long long done = 0; done < count;) {
        long long n = std::min(per_block, count - done);
        done += n;
        stream.next_in = (Bytef *)block.data();
        stream.avail_in = (uInt)(n * (long long)unit.size());
        int flush = done == count ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = area;
            stream.avail_out = sizeof area;
            deflate(&stream, flush);
            out.append((const char *)area, sizeof area - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string http_200(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// A field of /proc/<pid>/status in KiB (VmHWM, VmRSS), 0 when it cannot be read.
long long status_kib(pid_t pid, const char *field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos) return 0;
    return atoll(status.c_str() + at + strlen(field) + 1);
}

class LauncherCaps : public ::testing::Test, protected LauncherHome {
protected:
    std::string game;                // the installed veldrith-1.000
    std::string installed_manifest;  // the local manifest naming it

    // What a watched run saw: its outcome, the launcher's peak memory, the largest download.tmp.
    struct Watched {
        LauncherResult result;
        long long peak_kib = 0;
        long long largest_temporary = -1;
        long long took_ms = 0;
    };

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        // The installed game, recorded in the local manifest as an earlier run would have left it.
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        game = game_script("veldrith-1.000");
        ASSERT_TRUE(write_file(installed("veldrith-1.000"), game));
        installed_manifest = manifest_line(installed("veldrith-1.000"), "veldrith-1.000");
        ASSERT_TRUE(write_file(local_manifest, installed_manifest));
    }

    std::string installed(const std::string &name) const { return executables + "/" + name; }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    std::string boot_record() const { return installed("veldrith-1.000") + "\n-l\n1.096-ruv-rc3\n"; }

    // "<digest> <size> <name>\n" for the file at path.
    static std::string manifest_line(const std::string &path, const std::string &name) {
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        if (!content_digest_of_file(path.c_str(), hex, &size)) return "";
        return std::string(hex) + " " + std::to_string(size) + " " + name + "\n";
    }

    // Runs the launcher against address, sampling its peak memory and the temporary download's size
    // while it runs.
    Watched watch(const std::string &address) {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", address}};
        o.unset_env = {"VELDRITH_MANIFEST_PUBKEY"};
        o.timeout_ms = 120000;
        Watched w;
        long long start = now_ms();
        LauncherProcess launcher(o);
        EXPECT_TRUE(launcher.started());
        while (launcher.started() && !launcher.wait(20)) {
            w.peak_kib = std::max(w.peak_kib, status_kib(launcher.pid(), "VmHWM"));
            w.largest_temporary = std::max(w.largest_temporary, file_size(temporary));
            if (now_ms() - start > o.timeout_ms) {
                launcher.kill();
                break;
            }
        }
        w.took_ms = now_ms() - start;
        w.largest_temporary = std::max(w.largest_temporary, file_size(temporary));
        w.result = launcher.result();
        return w;
    }

    // Nothing installed, the installed game and its manifest byte for byte as before, and the
    // installed game booted.
    void expect_untouched_and_booted(const Watched &w) {
        EXPECT_FALSE(w.result.killed) << "the launcher did not end";
        EXPECT_EQ(w.result.exit_status, 0) << log();
        EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0) << "something was installed";
        EXPECT_EQ(read_file(installed("veldrith-1.000")), game);
        EXPECT_EQ(read_file(local_manifest), installed_manifest);
        EXPECT_EQ(read_file(runs), boot_record()) << log();
        EXPECT_GT(w.peak_kib, 0) << "the launcher's memory was never sampled";
        EXPECT_LT(w.peak_kib, kMemoryBoundKib) << "peak resident memory in KiB";
    }

    void reset_run_files() {
        unlink(runs.c_str());
        unlink((config + "/qorvex_launcher_log.txt").c_str());
    }
};

// Gzip bombs of a few hundred KiB at most as the remote manifest: whatever the inflated text holds
// (one endless line, endless comment lines, endless small entries), the fetch stops at its cap, the
// manifest is refused as a whole, no file is requested, and the installed game boots.
TEST_F(LauncherCaps, AGzipBombAsTheManifestIsRefusedAtItsCapWithBoundedMemory) {
    const std::string address = "127.0.0.60";
    const std::string inflated_cap = "the inflated manifest passes its cap of " +
                                     std::to_string(remote_manifest_max_inflated_bytes) +
                                     " bytes; the manifest is refused.";
    const std::string entries_cap = "the manifest passes its cap of " + std::to_string(remote_manifest_max_entries) +
                                    " entries; the manifest is refused.";
    struct Case {
        const char *what;
        std::string unit;  // repeated to twice the inflated cap (or more), or to twice the entry cap
        long long count;
        std::string notice;
    };
    const std::string comment = "#" + std::string(62, 'x') + "\n";
    const std::string entry = "0123456789 1 f\n";
    Case cases[] = {
        {"one endless line of zero bytes", std::string(1, '\0'), 4 * remote_manifest_max_inflated_bytes, inflated_cap},
        {"endless comment lines", comment, 2 * remote_manifest_max_inflated_bytes / (long long)comment.size(),
         inflated_cap},
        {"endless small entries", entry, 2LL * remote_manifest_max_entries, entries_cap},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run_files();
        std::string bomb = gzip_repeated(c.unit, c.count);
        ASSERT_FALSE(bomb.empty());
        ASSERT_LT(bomb.size(), 512u * 1024) << "not a bomb";
        ScriptedServer server(address, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(http_200(bomb));

        Watched w = watch(address);
        expect_untouched_and_booted(w);
        std::string text = log();
        EXPECT_NE(text.find(c.notice), std::string::npos) << text;
        EXPECT_NE(text.find(kFetchError), std::string::npos) << text;
        EXPECT_EQ(server.connection_count(), 1) << "a file was requested after a refused manifest";
        EXPECT_NE(access(temporary.c_str(), F_OK), 0);
        printf("[ caps     ] %s: %zu bytes of gzip, launcher peak %lld KiB, %lld ms\n", c.what, bomb.size(),
               w.peak_kib, w.took_ms);
    }
}

// A new release whose body never ends (a huge Content-Length, chunks without a last one, a
// close-framed body), sent far past the size its manifest entry gives and then held open: the
// download is cut off at the entry's size, with the notice, long before the stall bound; download.tmp
// never grows past the entry's size; nothing is installed and the installed game boots.
TEST_F(LauncherCaps, AFileBodyThatNeverEndsIsCutOffAtItsEntrysSize) {
    const std::string address = "127.0.0.61";
    TempDir client;
    const size_t release_size = 64 * 1024;
    ASSERT_TRUE(write_file(client.file("veldrith-1.001"), game_script("veldrith-1.001", release_size)));
    const std::string release_line = manifest_line(client.file("veldrith-1.001"), "veldrith-1.001");
    const long long entry_size = file_size(client.file("veldrith-1.001"));
    ASSERT_GE(entry_size, (long long)release_size);
    // Newest first, as releases are listed: only the first release in the list is fetched.
    const std::string manifest_gz = gzip_repeated(release_line + installed_manifest, 1);
    const std::string notice = "the body is longer than the expected " + std::to_string(entry_size) +
                               " bytes.  Aborting download.";

    // 32 MiB of the release's first bytes over and over: five hundred times its entry's size.
    const size_t sent = 32u << 20;
    std::string endless = read_file(client.file("veldrith-1.001"));
    while (endless.size() < sent) endless += endless;
    endless.resize(sent);
    std::string chunked;
    for (size_t at = 0; at < sent; at += 1 << 20) {
        char head[32];
        snprintf(head, sizeof head, "%x\r\n", 1 << 20);
        chunked += head + endless.substr(at, 1 << 20) + "\r\n";
    }
    struct Case {
        const char *what;
        std::string head;
        const std::string *body;
    };
    Case cases[] = {
        {"a Content-Length of a gigabyte", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", &endless},
        {"chunks without a last one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", &chunked},
        {"a body framed by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", &endless},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run_files();
        unlink(temporary.c_str());
        ScriptedServer server(address, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(http_200(manifest_gz));
        ScriptedServer::Case file;
        file.response = c.head + *c.body;
        // Held open afterwards, as if the rest were still to come.
        file.ending = ScriptedServer::STALL;
        file.stall_ms = 90000;
        server.add_case(file);

        Watched w = watch(address);
        expect_untouched_and_booted(w);
        std::string text = log();
        EXPECT_NE(text.find(notice), std::string::npos) << text;
        EXPECT_NE(text.find(kFailedDownload), std::string::npos) << text;
        EXPECT_EQ(text.find("no progress for"), std::string::npos) << "cut off by the stall bound, not the cap";
        EXPECT_LT(w.took_ms, 25000);
        EXPECT_EQ(server.connection_count(), 2);
        EXPECT_LE(w.largest_temporary, entry_size) << "download.tmp grew past the entry's size";
        printf("[ caps     ] %s: launcher peak %lld KiB, largest download.tmp %lld bytes, %lld ms\n", c.what,
               w.peak_kib, w.largest_temporary, w.took_ms);
    }
}

}  // namespace
