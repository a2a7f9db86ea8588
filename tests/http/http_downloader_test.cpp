// The HTTP downloader against the scripted loopback server: the exact request, both modes, bodies by
// length, chunks and close, redirects followed and refused, failures (404, short body, stall, reset, early close) and the rule
// that download() never returns with its output file open.
#include "http/http_downloader.h"
#include "http/http_results.h"

#include "downloader_fixture.h"
#include "e2e_helpers.h"
#include "http/dns_lookup.h"
#include "scripted_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>
#include <zlib.h>

using testing_support::LogCapture;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::read_file;

namespace {

// The fields that close each plain request here, up to the blank line. Connection: close appears
// because no kept connection is lent to the downloader, and identity asks for the body without a
// content coding.
const std::string kRequestTail = "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";

// Only the head is built, so a test can add a body of another size, and its size() serves to work
// out where a cut has to fall.
std::string ok_head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Builds a chunked response, taking the chunk sizes from the list in turn and starting over at its
// end; the last chunk is cut to what is left. The list must not be empty, and a zero in it would
// be written as the closing chunk too early.
std::string chunked(const std::string &body, const std::vector<size_t> &sizes) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t pos = 0;
    for (size_t i = 0; pos < body.size(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], body.size() - pos);
        char line[32];
        // Chunk sizes are hexadecimal without a prefix, so 4095 goes out as fff.
        snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + body.substr(pos, n) + "\r\n";
        pos += n;
    }
    return out + "0\r\n\r\n";
}

// Members are built in the order written, so dir exists before out asks it for a path. Each test
// gets a new server, downloader and recorder.
struct Fixture : ::testing::Test {
    TempDir dir;
    ScriptedServer server;
    xirr_http_downloader d;
    DownloadRecorder rec;
    std::string out = dir.file("out.bin");

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
    }
    bool out_exists() const {
        struct stat st;
        return stat(out.c_str(), &st) == 0;
    }
};

using HttpDownloader = Fixture;

TEST_F(HttpDownloader, FileModeSendsTheExactRequestAndWritesTheBody) {
    std::string body = test_bytes(30000);
    server.add_response(ok_head(body.size()) + body);
    // With false the recorder takes progress reports only; with true it also sets the data
    // callback, which would make the file download below be refused.
    rec.attach(d, false);
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/files/a b.bin", out.c_str()));
    ASSERT_EQ(1u, server.requests().size());
    // The port is not the scheme's default, so the Host field names it.
    EXPECT_EQ("GET /files/a%20b.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
                  kRequestTail,
              server.requests()[0]);
    EXPECT_EQ(body, read_file(out));
    EXPECT_FALSE(file_is_open_in_this_process(out));
    EXPECT_TRUE(rec.progress_is_well_formed(30000, 30000));
    EXPECT_EQ(30000, d.last().received_length);
    EXPECT_EQ(30000, d.last().expected_length);
    EXPECT_EQ(xirr_tcp_socket::state_unconnected, d.socket.state);
}

TEST_F(HttpDownloader, BodiesInAnySizeOfPiecesReachTheDataCallbackUnchanged) {
    std::string body = test_bytes(100000, 7);
    // A piece of 0 sends the response whole. expected is the length reported with the progress:
    // only a Content-Length gives it beforehand, so chunked and close-framed bodies report -1.
    struct {
        const char *name;
        std::string response;
        size_t piece;
        int expected;
    } cases[] = {
        {"length, whole", ok_head(body.size()) + body, 0, 100000},
        {"length, in pieces of one byte", ok_head(body.size()) + body, 1, 100000},
        {"length, pieces of 4093", ok_head(body.size()) + body, 4093, 100000},
        {"chunked, odd chunk sizes", chunked(body, {1, 7, 4095, 8193, 3, 65536}), 777, -1},
        {"chunked, one chunk", chunked(body, {100000}), 0, -1},
        {"close-framed", "HTTP/1.0 200 OK\r\n\r\n" + body, 5000, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        s.add_response(c.response, c.piece);
        xirr_http_downloader dl;
        DownloadRecorder r;
        r.attach(dl, true);
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        EXPECT_EQ(xirr_http_result::OK, dl.download("/manifest.gz"));
        EXPECT_EQ(body.size(), r.data.size());
        EXPECT_TRUE(r.data == body);
        EXPECT_TRUE(r.progress_is_well_formed(100000, c.expected));
    }
}

// The lengths a file-mode download declares as written, each with the file's size at that moment.
struct DeclaredLengths {
    std::string path;
    std::vector<std::pair<long long, long long>> seen;  // declared, size on disk
    // Called through a plain function pointer, so the object comes in as owner. The file size is
    // taken at the moment of the call, which is what allows a length declared ahead of the data to
    // be caught; -1 stands for a missing file.
    static void record(void *owner, long long length) {
        DeclaredLengths *self = static_cast<DeclaredLengths *>(owner);
        struct stat st;
        long long size = stat(self->path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
        self->seen.push_back({length, size});
    }
};

TEST_F(HttpDownloader, TheFileHoldsTheBodyWhateverItsPiecesAndEveryDeclaredLengthIsInIt) {
    std::string body = test_bytes(300000, 11);
    // Small and large pieces follow each other in the odd-sized case, so any bytes held back from
    // a small one must reach the file before a large one is written, or the order would break.
    struct {
        const char *name;
        std::string response;
        size_t piece;
    } cases[] = {
        {"length, whole", ok_head(body.size()) + body, 0},
        {"length, in pieces of one byte", ok_head(body.size()) + body, 1},
        {"length, pieces of 4093", ok_head(body.size()) + body, 4093},
        {"length, pieces just above and below the direct-write size", ok_head(body.size()) + body, 16383},
        {"chunked, odd chunk sizes", chunked(body, {1, 7, 4095, 16384, 3, 65536, 70001}), 777},
        {"chunked, one chunk", chunked(body, {300000}), 0},
        {"close-framed", "HTTP/1.0 200 OK\r\n\r\n" + body, 5000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        s.add_response(c.response, c.piece);
        // Without this, a case that wrote nothing could pass on the file left by the one before
        // it.
        unlink(out.c_str());
        xirr_http_downloader dl;
        DeclaredLengths declared;
        declared.path = out;
        dl.callback_owner = &declared;
        dl.file_length_callback = DeclaredLengths::record;
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        ASSERT_EQ(xirr_http_result::OK, dl.download_to("/big", out.c_str()));
        EXPECT_TRUE(read_file(out) == body);
        EXPECT_FALSE(file_is_open_in_this_process(out));
        // Opened empty, never shrinking, never ahead of the file, and the whole body at the end.
        ASSERT_FALSE(declared.seen.empty());
        EXPECT_EQ(0, declared.seen.front().first);
        EXPECT_EQ((long long)body.size(), declared.seen.back().first);
        for (size_t i = 0; i < declared.seen.size(); i++) {
            // A reader that relies on a declared length must find that many bytes on disk already,
            // so data still held in memory may not be counted.
            EXPECT_LE(declared.seen[i].first, declared.seen[i].second) << i;
            if (i > 0) {
                EXPECT_GE(declared.seen[i].first, declared.seen[i - 1].first) << i;
            }
        }
    }
}

TEST_F(HttpDownloader, ALinkAtTheOutputNameIsNotWrittenThrough) {
    LogCapture log;
    std::string target = dir.file("elsewhere");
    testing_support::write_file(target, "keep");
    // The output name is a link to another file. The open must refuse it, or the download would
    // overwrite a file outside its own name.
    ASSERT_EQ(0, symlink(target.c_str(), out.c_str()));
    server.add_response(ok_head(3) + "new");
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/f", out.c_str()));
    EXPECT_EQ("keep", read_file(target));
    EXPECT_TRUE(log.contains("unable to open output file '" + out + "'.  Aborting download."));
}

TEST_F(HttpDownloader, NotFoundCreatesNoFile) {
    LogCapture log;
    server.add_response("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/missing", out.c_str()));
    // The output is opened only after the answer's status is accepted, so a 404 leaves no empty
    // file behind.
    EXPECT_FALSE(out_exists());
    EXPECT_TRUE(log.contains("Warning in xirr_http_downloader::callback_message_received(), download failed for file '" +
                             out + "'.  Aborting download."));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), http data fetch failed."));
    // Beside the lines above, one that support can act on: the URL and the answer's status.
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), GET 'http://127.0.0.1:" +
                             std::to_string(server.port()) + "/missing' failed, the answer's status was 404.\n"))
        << log.text();
    EXPECT_FALSE(log.contains("socket not closed"));
}

// The declared length of 0 marks the answer as complete without relying on the server's close.
std::string redirect(int status, const std::string &location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(HttpDownloader, EveryRedirectStatusIsFollowedToItsResolvedLocation) {
    std::string port = std::to_string(server.port());
    // Locations are resolved against /dir/file.bin: other.bin stays in /dir, ../up leaves it, and
    // a fragment is not sent. The status makes no difference, as each of the five leads to a
    // second GET.
    struct {
        int status;
        std::string location;
        std::string second_request_line;
    } cases[] = {
        {301, "/elsewhere/file.bin", "GET /elsewhere/file.bin HTTP/1.1"},
        {302, "other.bin", "GET /dir/other.bin HTTP/1.1"},
        {303, "../up/file.bin?sig=abc", "GET /up/file.bin?sig=abc HTTP/1.1"},
        {307, "http://127.0.0.1:" + port + "/abs", "GET /abs HTTP/1.1"},
        {308, "//127.0.0.1:" + port + "/scheme-relative#frag", "GET /scheme-relative HTTP/1.1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer s;
        ASSERT_TRUE(s.ok());
        std::string location = c.location;
        // The table was written with the port of the fixture's server, while each case runs its
        // own; the absolute and scheme-relative locations are given the right port here.
        size_t at = location.find(port);
        if (at != std::string::npos) location.replace(at, port.size(), std::to_string(s.port()));
        s.add_response(redirect(c.status, location));
        s.add_response(ok_head(4) + "data");
        xirr_http_downloader dl;
        DownloadRecorder r;
        r.attach(dl, true);
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        EXPECT_EQ(xirr_http_result::OK, dl.download("/dir/file.bin"));
        EXPECT_EQ("data", r.data);
        ASSERT_EQ(2u, s.requests().size());
        // Position 0 means the second request starts with the expected line, not merely that it
        // contains it.
        EXPECT_EQ(0u, s.requests()[1].find(c.second_request_line + "\r\n")) << s.requests()[1];
    }
}

TEST_F(HttpDownloader, RedirectToAnotherHostConnectsThereAndLogsTheHopWhenVerbose) {
    // A second loopback address acts as another host, so a downloader that went back to the first
    // server would leave no request here.
    ScriptedServer other("127.0.0.2", 0);
    ASSERT_TRUE(other.ok());
    other.add_response(ok_head(5) + "moved");
    std::string target = "http://127.0.0.2:" + std::to_string(other.port()) + "/signed/file.bin?t=1";
    server.add_response(redirect(302, target));
    LogCapture log;
    d.verbose = 1;
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/file.bin", out.c_str()));
    EXPECT_EQ("moved", read_file(out));
    ASSERT_EQ(1u, other.requests().size());
    // Host must follow the redirect to the new address and port, or a server with several names
    // could pick the wrong site.
    EXPECT_EQ("GET /signed/file.bin?t=1 HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(other.port()) + "\r\n" +
                  kRequestTail,
              other.requests()[0]);
    EXPECT_TRUE(log.contains("Redirect 302 from 'http://127.0.0.1:" + std::to_string(server.port()) +
                             "/file.bin' to '" + target + "'.\n"));
}

// A signed URL in a Location can be long: up to 16 KiB it is followed whole (the server sees every
// byte of the target), beyond that the redirect is refused with a line naming the length and the limit.
TEST_F(HttpDownloader, LongLocationsAreFollowedWholeUpToTheirLimit) {
    struct {
        const char *name;
        bool absolute;
        size_t location_length;
        bool followed;
    } cases[] = {
        {"3,000 bytes, relative", false, 3000, true},
        {"16 KiB, absolute", true, 16 * 1024, true},
        {"17 KiB, absolute", true, 17 * 1024, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        ASSERT_TRUE(s.ok());
        std::string prefix = c.absolute ? "http://127.0.0.1:" + std::to_string(s.port()) + "/signed/file.bin?sig="
                                        : "signed/file.bin?sig=";
        // Filled with x up to exactly location_length bytes, so the 16384 case sits on the limit
        // itself and not merely near it.
        std::string location = prefix + std::string(c.location_length - prefix.size(), 'x');
        // The target the second request must carry, exactly.
        std::string target = (c.absolute ? "" : "/dir/") + location.substr(location.find("signed/"));
        // The absolute form has a slash before signed/ that was lost by cutting at that word; the
        // relative one is taken from the folder of /dir/file.bin.
        if (c.absolute) target = "/" + target;
        s.add_response(redirect(302, location));
        s.add_response(ok_head(4) + "data");
        xirr_http_downloader dl;
        DownloadRecorder r;
        r.attach(dl, true);
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        LogCapture log;
        EXPECT_EQ(c.followed ? xirr_http_result::OK : xirr_http_result::FAILED, dl.download("/dir/file.bin"));
        if (c.followed) {
            EXPECT_EQ("data", r.data);
            ASSERT_EQ(2u, s.requests().size());
            EXPECT_EQ("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n" +
                          kRequestTail,
                      s.requests()[1]);
        } else {
            // One connection means the refusal came before contacting the target; a location cut
            // to the limit and followed would show up as a second.
            EXPECT_EQ(1, s.connection_count());
            EXPECT_TRUE(r.data.empty());
            EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), redirect from 'http://127.0.0.1:" +
                                     std::to_string(s.port()) + "/dir/file.bin' refused: its Location is " +
                                     std::to_string(c.location_length) + " bytes long, more than the 16384 followed.\n"))
                << log.text().substr(0, 400);
        }
    }
}

TEST_F(HttpDownloader, RedirectsThatCannotBeFollowedFail) {
    // The loop has one scripted answer, which the server repeats for each connection: the first
    // request and five followed redirects make 6, and the sixth redirect is refused. In the other
    // cases the first answer ends it. A 300 is treated as a plain failure even though it has a
    // Location.
    struct {
        const char *name;
        std::vector<std::string> responses;
        int requests;
        std::string log_line;
    } cases[] = {
        {"a loop", {redirect(302, "/a")}, 6, "more than 5 redirects from '"},
        {"no Location", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, 1, "a redirect without a Location."},
        {"another scheme", {redirect(301, "ftp://127.0.0.1/x")}, 1, "' refused: not an http:// or https:// location."},
        {"a bad port", {redirect(301, "http://127.0.0.1:99999/x")}, 1,
         "' refused: the port is not a number from 1 to 65535."},
        {"300 is no redirect", {"HTTP/1.1 300 Multiple Choices\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n"}, 1,
         "download failed in callback mode."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        for (auto &r : c.responses) s.add_response(r);
        xirr_http_downloader dl;
        DownloadRecorder rec_;
        rec_.attach(dl, true);
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        LogCapture log;
        EXPECT_EQ(xirr_http_result::FAILED, dl.download("/a"));
        EXPECT_EQ(c.requests, s.connection_count());
        EXPECT_TRUE(log.contains(c.log_line)) << log.text();
        EXPECT_TRUE(rec_.data.empty());
    }
}

TEST_F(HttpDownloader, EmptyBodyGivesAnEmptyClosedFile) {
    server.add_response(ok_head(0));
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/empty", out.c_str()));
    // No body byte arrives here, so the file has to be created on the strength of the head alone.
    EXPECT_TRUE(out_exists());
    EXPECT_EQ("", read_file(out));
    EXPECT_FALSE(file_is_open_in_this_process(out));
}

TEST_F(HttpDownloader, ExistingFileIsReplaced) {
    // The old file is longer than the new body, so leftovers of it would show if it were
    // overwritten without being emptied first.
    testing_support::write_file(out, std::string(5000, 'o'));
    server.add_response(ok_head(3) + "new");
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/f", out.c_str()));
    EXPECT_EQ("new", read_file(out));
}

TEST_F(HttpDownloader, ShortBodyFailsAndLeavesTheFileClosed) {
    LogCapture log;
    std::string body = test_bytes(100);
    ScriptedServer::Case c;
    c.response = ok_head(100) + body;
    c.send_limit = ok_head(100).size() + 40;
    server.add_case(c);
    rec.attach(d, false);
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/short", out.c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), connection closed after 40 of 100 body bytes."));
    // The part that came is kept on disk, down to its last byte, although the download failed.
    EXPECT_EQ(body.substr(0, 40), read_file(out));
    EXPECT_FALSE(file_is_open_in_this_process(out));
}

TEST_F(HttpDownloader, ChunkedBodyCutBeforeItsLastChunkFails) {
    LogCapture log;
    std::string full = chunked(test_bytes(50), {10});
    ScriptedServer::Case c;
    c.response = full;
    // All five data chunks arrive; what is lacking is the zero-size chunk, and without it a full
    // body cannot be told from a cut one.
    c.send_limit = full.size() - 5;  // without "0\r\n\r\n"
    server.add_case(c);
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/cut", out.c_str()));
    EXPECT_TRUE(log.contains("connection closed before the response was complete."));
    EXPECT_FALSE(file_is_open_in_this_process(out));
}

TEST_F(HttpDownloader, CloseBeforeAnyResponseFails) {
    LogCapture log;
    // An empty script makes the server close without sending a byte, which gives its own log line
    // since there is no status to report.
    server.add_response("");
    rec.attach(d, true);
    EXPECT_EQ(xirr_http_result::FAILED, d.download("/nothing"));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_downloader::download(), connection closed before the response was complete."));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), GET 'http://127.0.0.1:" +
                             std::to_string(server.port()) + "/nothing' failed before an answer came.\n"))
        << log.text();
    EXPECT_TRUE(rec.progress.empty());
}

TEST_F(HttpDownloader, CloseFramedBodyCompletesAndClosesTheFile) {
    std::string body = test_bytes(20000, 3);
    ScriptedServer::Case c;
    // With neither a length nor chunks, the close of the connection is the end of the body, so
    // here it means success where elsewhere it means a cut.
    c.response = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    c.piece = 3000;
    server.add_case(c);
    rec.attach(d, false);
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/stream", out.c_str()));
    EXPECT_EQ(body, read_file(out));
    EXPECT_FALSE(file_is_open_in_this_process(out));
    EXPECT_EQ(1, d.last().response_complete);
    EXPECT_TRUE(rec.progress_is_well_formed(20000, -1));
}

TEST_F(HttpDownloader, CloseFramedEmptyBodyGivesAnEmptyFile) {
    // No body byte and no length come, so the close alone decides that the empty body is complete.
    server.add_response("HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/stream", out.c_str()));
    EXPECT_EQ("", read_file(out));
    EXPECT_FALSE(file_is_open_in_this_process(out));
}

TEST_F(HttpDownloader, StallTripsTheLoweredBound) {
    LogCapture log;
    ScriptedServer::Case c;
    c.response = ok_head(1000) + test_bytes(1000);
    c.send_limit = ok_head(1000).size() + 100;
    // After the head and 100 bytes the server stays silent but connected, so there is no close or
    // reset to notice and the bound alone can end the wait.
    c.ending = ScriptedServer::STALL;
    c.stall_ms = 10000;
    server.add_case(c);
    d.stall_timeout_ms = 400;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/slow", out.c_str()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower limit leaves 50 ms for clock differences. The upper one is half the server's 10 s
    // stall, so staying under it shows that the downloader gave up by itself.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), no progress for 400 ms, giving up."));
    EXPECT_FALSE(file_is_open_in_this_process(out));
    EXPECT_EQ(xirr_tcp_socket::state_unconnected, d.socket.state);
}

TEST_F(HttpDownloader, SlowButSteadyTransferIsNotAStall) {
    std::string body = test_bytes(2000);
    ScriptedServer::Case c;
    c.response = ok_head(body.size()) + body;
    // Ten pieces of 200 bytes, 150 ms apart, take some 1.4 s in all, against a bound of 400 ms
    // that starts anew with each piece.
    c.piece = 200;
    c.piece_delay_ms = 150;  // each pause is below the bound, the whole transfer is far above it
    server.add_case(c);
    d.stall_timeout_ms = 400;
    EXPECT_EQ(xirr_http_result::OK, d.download_to("/steady", out.c_str()));
    EXPECT_EQ(body, read_file(out));
}

TEST_F(HttpDownloader, ResetInTheMiddle) {
    // What happens to the partial file depends on the progress callback: with none the file is
    // deleted, with one it is kept and closed. Callers that want to keep a part must therefore set
    // it.
    struct {
        bool progress;
        const char *notice;
        bool file_kept;
    } cases[] = {
        {false, "Error in xirr_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.",
         false},
        {true, "Error in xirr_http_downloader::download(), blocking read failed, not all bytes read.", true},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.notice);
        LogCapture log;
        ScriptedServer s;
        ScriptedServer::Case c;
        c.response = ok_head(200) + test_bytes(200);
        // Fifty of 200 bytes arrive, so the output is already open when the reset comes.
        c.send_limit = ok_head(200).size() + 50;
        c.ending = ScriptedServer::RESET;
        c.delay_ms = 50;
        s.add_case(c);
        xirr_http_downloader dl;
        DownloadRecorder r;
        if (t.progress) r.attach(dl, false);
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
        EXPECT_EQ(xirr_http_result::FAILED, dl.download_to("/reset", out.c_str()));
        EXPECT_TRUE(log.contains(t.notice)) << log.text();
        struct stat st;
        EXPECT_EQ(t.file_kept, stat(out.c_str(), &st) == 0);
        if (t.file_kept) {
            EXPECT_FALSE(file_is_open_in_this_process(out));
        }
        // The kept file of one case must not be there when the next checks whether its own exists.
        unlink(out.c_str());
    }
}

TEST_F(HttpDownloader, ResetBeforeTheResponseKeepsAFileThisDownloadNeverOpened) {
    LogCapture log;
    testing_support::write_file(out, "previous contents");
    ScriptedServer::Case c;
    // The head breaks off inside a field name, so the download never gets as far as opening the
    // output. The same reset as above must then not delete the file, which was there before the
    // download began.
    c.response = "HTTP/1.1 200 OK\r\nContent-Le";
    c.ending = ScriptedServer::RESET;
    c.delay_ms = 50;
    server.add_case(c);
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/reset", out.c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), blocking read failed, not all bytes read."));
    EXPECT_FALSE(log.contains("Deleting file."));
    EXPECT_EQ("previous contents", read_file(out));
}

TEST_F(HttpDownloader, DataCallbackRefusalAbortsAfterCountingThePiece) {
    LogCapture log;
    std::string body = test_bytes(10);
    server.add_response(ok_head(10) + body);
    rec.attach(d, true);
    // The recorder turns down the first piece. It is already stored and counted by then, so
    // received_length and the last progress report show all 10 bytes although the download fails.
    rec.refuse_after = 1;
    EXPECT_EQ(xirr_http_result::FAILED, d.download("/x"));
    EXPECT_EQ(body, rec.data);
    EXPECT_EQ(10, d.last().received_length);
    ASSERT_EQ(2u, rec.progress.size());
    EXPECT_EQ(std::make_pair(10, 10), rec.progress[1]);
    EXPECT_TRUE(log.contains("http data fetch failed."));
}

TEST_F(HttpDownloader, UnwritableDestinationFails) {
    LogCapture log;
    server.add_response(ok_head(2) + "ok");
    // The folder is missing, so the answer is fine and the failure comes only when the output is
    // opened.
    std::string bad = dir.file("no/such/dir/file");
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/x", bad.c_str()));
    EXPECT_TRUE(log.contains("Warning in xirr_http_downloader::callback_message_received(), unable to open output file '" +
                             bad + "'.  Aborting download."));
}

TEST_F(HttpDownloader, ConnectRefusedFails) {
    LogCapture log;
    int port = server.port();
    {
        ScriptedServer gone;  // take a port, then free it
        port = gone.port();
    }
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", port, 0));
    // Two lines are logged: a general one, and one with the URL and the reason for the failed
    // connection. No file appears, since it is not opened before an answer.
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/", out.c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), connect failed."));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), GET 'http://127.0.0.1:" + std::to_string(port) +
                             "/' failed, no connection: connection refused.\n"))
        << log.text();
    EXPECT_FALSE(out_exists());
}

TEST_F(HttpDownloader, UnresolvableHostLeavesTheZeroAddressAndDownloadFailsAtConnect) {
    LogCapture log;
    xirr_http_downloader dl;
    // A label longer than 63 characters is refused by the resolver without asking any server.
    std::string host = std::string(70, 'a') + ".invalid";
    // The failed lookup is reported at once, yet the port is stored and the address is left at
    // zero. A caller that ignores the result must still get a failure from the download, not a
    // transfer.
    EXPECT_EQ(xirr_http_result::FAILED, dl.set_connection(host.c_str(), 80, 0));
    EXPECT_EQ(0u, dl.address.sin_addr.s_addr);
    EXPECT_EQ(80, dl.port);
    EXPECT_EQ(xirr_http_result::FAILED, dl.download_to("/", out.c_str()));
    EXPECT_TRUE(log.contains("connect failed."));
}

TEST_F(HttpDownloader, ArgumentChecks) {
    LogCapture log;
    EXPECT_EQ(xirr_http_result::FAILED, d.set_connection(nullptr, 80, 0));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::set_connection(), NULL host name."));
    // The earlier null host is remembered, so the download is refused on it before its other
    // arguments matter.
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/", out.c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), NULL host."));
    // The null host named no server; with one named again, the other arguments are checked.
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to(nullptr, out.c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), NULL path."));
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/", nullptr));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), NULL destination file name."));
    // With neither a file name nor a data callback there is nowhere for the bytes to go. The call
    // also shows that no file name is left over from the calls before.
    EXPECT_EQ(xirr_http_result::FAILED, d.download("/"));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_downloader::download(), NULL destination file name and NULL download data callback."));
    // A data callback and a file name exclude each other, so from here on a file download is
    // refused.
    rec.attach(d, true);
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/", out.c_str()));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_downloader::download(), attempt to do file based download after setting data callback."));
    // The refusals above came before a connection was made.
    EXPECT_EQ(0, server.connection_count());
    unsigned char buf[4];
    // A GET sends no body, so being asked for body bytes to send is an error, answered with -1.
    EXPECT_EQ(-1, xirr_http_downloader::callback_content_body_get_tx_data(nullptr, &d, buf, sizeof buf));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_downloader::callback_content_body_get_tx_data(), this callback should never be invoked."));
}

TEST_F(HttpDownloader, OneDownloaderServesSeveralTransfers) {
    server.add_response(ok_head(3) + "one");
    // The second answer is framed by chunks and the first by length, so framing left over from the
    // first transfer would spoil the second.
    server.add_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/1", out.c_str()));
    EXPECT_EQ("one", read_file(out));
    std::string out2 = dir.file("two.bin");
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/2", out2.c_str()));
    EXPECT_EQ("two", read_file(out2));
    EXPECT_EQ(2, server.connection_count());
}

// What real servers send and what a hostile one could: each response is fetched in file mode, whole
// and in pieces of one byte; the file must hold exactly the body, or the download must fail.
TEST(HttpDownloaderFraming, ResponsesAtTheEdgesOfHttp11) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // The first seven cases must be accepted. The rest leave the end of the body open to more than
    // one reading, or break the protocol, and guessing could take a wrong file for a whole one.
    // Interim answers are skipped until the final one, except 101, which ends the download as a
    // failure.
    struct {
        const char *name;
        std::string response;
        const char *body;  // null: the download fails
        const char *notice;
    } cases[] = {
        {"status line without a reason phrase", "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc", "abc", nullptr},
        {"status line with an empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 3\r\n\r\nabc", "abc", nullptr},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + ok +
             "Content-Length: 3\r\n\r\nabc",
         "abc", nullptr},
        {"Transfer-Encoding glued to its colon", ok + "Transfer-Encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc",
         nullptr},
        {"header names in any case, blanks after the colon",
         ok + "content-length:\t 3 \r\nCONNECTION:close\r\n\r\nabc", "abc", nullptr},
        {"trailer fields and chunk extensions", ok + "Transfer-Encoding: chunked\r\n\r\n2;a=b\r\nab\r\n1\r\nc\r\n0\r\n"
         "Digest: x\r\n\r\n", "abc", nullptr},
        {"head with bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc", nullptr},
        {"two differing Content-Length fields", ok + "Content-Length: 3\r\nContent-Length: 6\r\n\r\nabcdef", nullptr,
         "got conflicting content lengths"},
        {"Content-Length with Transfer-Encoding",
         ok + "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr,
         "got Content-Length together with Transfer-Encoding."},
        {"transfer coding that is not chunked", ok + "Transfer-Encoding: gzip\r\n\r\nabc", nullptr,
         "got a transfer coding other than chunked alone."},
        {"Content-Length that is not a number", ok + "Content-Length: 3x\r\n\r\nabc", nullptr, "got bad content length"},
        {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n", nullptr,
         "got bad chunk size line."},
        {"switching protocols was never asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + ok +
         "Content-Length: 3\r\n\r\nabc", nullptr, "download failed for file"},
    };
    for (auto &c : cases) {
        // Single bytes put a read boundary at every possible place, inside line ends and chunk
        // size lines too, so state that gets lost between reads shows up.
        for (size_t piece : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? ", one byte at a time" : ", whole"));
            TempDir dir;
            std::string out = dir.file("out.bin");
            ScriptedServer s;
            ScriptedServer::Case sc;
            sc.response = c.response;
            sc.piece = piece;
            s.add_case(sc);
            LogCapture log;
            xirr_http_downloader d;
            ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
            xirr_http_result result = d.download_to("/f", out.c_str());
            EXPECT_EQ(c.body ? xirr_http_result::OK : xirr_http_result::FAILED, result) << log.text();
            if (c.body) {
                EXPECT_EQ(c.body, read_file(out));
            }
            if (c.notice) {
                EXPECT_TRUE(log.contains(c.notice)) << log.text();
            }
            EXPECT_FALSE(file_is_open_in_this_process(out));
        }
    }
}

// Each request gets exactly one response. On a connection that ends after it (the downloader asked
// to close), a second one, in the same write or a later one, is dropped unread: the download keeps
// the first body and never lets the second replace it. (On a kept connection such bytes drop the
// connection: KeptConnection tests below.)
TEST(HttpDownloaderFraming, BytesAfterTheCompleteResponseOnAnEndingConnectionAreDropped) {
    std::string first = ok_head(5) + "first";
    std::string second = ok_head(6) + "second";
    // A piece as long as the first response makes the cut fall exactly between the two, and the
    // 300 ms pause makes the second come in after the first is complete. Its bytes are still
    // expected in the log, so the downloader goes on reading for a while after the end of the
    // response.
    struct {
        const char *name;
        size_t piece;
        int piece_delay_ms;
        bool data_mode;
    } cases[] = {
        {"one write, file mode", 0, 0, false},
        {"one write, data callback mode", 0, 0, true},
        {"two writes, file mode", first.size(), 300, false},
        {"two writes, data callback mode", first.size(), 300, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string out = dir.file("out.bin");
        ScriptedServer s;
        ScriptedServer::Case sc;
        sc.response = first + second;
        sc.piece = c.piece;
        sc.piece_delay_ms = c.piece_delay_ms;
        s.add_case(sc);
        LogCapture log;
        xirr_http_downloader d;
        d.verbose = 1;
        DownloadRecorder rec;
        rec.attach(d, c.data_mode);
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
        EXPECT_EQ(xirr_http_result::OK, c.data_mode ? d.download("/f") : d.download_to("/f", out.c_str()))
            << log.text();
        // The number covers the whole second response, head and body.
        EXPECT_TRUE(log.contains("Discarded " + std::to_string(second.size()) +
                                 " bytes that followed the complete response on a connection that was ending."))
            << log.text();
        EXPECT_FALSE(log.contains("data after the complete response")) << log.text();
        if (c.data_mode) {
            EXPECT_EQ("first", rec.data);
        } else {
            EXPECT_EQ("first", read_file(out));
            EXPECT_FALSE(file_is_open_in_this_process(out));
        }
        EXPECT_EQ(xirr_tcp_socket::state_unconnected, d.socket.state);
    }
}

// gzip of text, as a server stores or sends it.
static std::string gzip_of(const std::string &text) {
    z_stream z{};
    // 15 asks for the largest window, and the added 16 makes zlib write a gzip header and trailer
    // instead of its own.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The output is sized for the worst case, so that the single deflate call with Z_FINISH can
    // complete the stream.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Unused room must be cut off, or its zero bytes would count as data after the gzip stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What a Content-Encoding means for a body asked for as it is: a gzip coding (either name) of a
// resource whose name ends in ".gz" is the file as stored; of any other resource it is inflated
// (within the expected length, whole, nothing after it), in file and data mode alike; any other
// coding fails with a line naming it before any byte is kept.
TEST(HttpDownloaderFraming, AGzipCodingIsTheStoredFileOrInflatedAndOtherCodingsFail) {
    const std::string text = "hello, the release itself\n";
    const std::string gz = gzip_of(text);
    // expected is a marker, not the contents: gz stands for the stored bytes, text for the
    // inflated text. A max_body of -1 sets no limit; a limit equal to the text's length passes and
    // one byte less fails, because it is the inflated size that is measured. Cutting 6 bytes takes
    // part of the 8-byte gzip trailer, so the text itself is complete and only its check is
    // missing.
    struct {
        // The ending of path decides between storing and inflating; its case and a query after it
        // do not matter, as /list.txt.GZ?v=2 shows.
        const char *what, *coding, *path;
        std::string body;
        long long max_body;
        const char *expected;  // the bytes kept; null: the download fails
        const char *logged;
    } cases[] = {
        {"identity", "identity", "/f", text, -1, "text", nullptr},
        {"gzip of a plain name", "gzip", "/f", gz, -1, "text", nullptr},
        {"x-gzip of a plain name", "x-gzip", "/f", gz, -1, "text", nullptr},
        {"gzip with identity", "identity, gzip", "/f", gz, -1, "text", nullptr},
        {"gzip within the expected length", "gzip", "/f", gz, (long long)text.size(), "text", nullptr},
        {"x-gzip of a .gz name", "x-gzip", "/manifest.txt.gz", gz, -1, "gz", nullptr},
        {"gzip of a .gz name with a query", "gzip", "/list.txt.GZ?v=2", gz, -1, "gz", nullptr},
        {"gzip that is not gzip", "gzip", "/f", text, -1, nullptr, "the body is not gzip data"},
        {"gzip cut short", "gzip", "/f", gz.substr(0, gz.size() - 6), -1, nullptr,
         "the gzip-coded body ended before its gzip stream"},
        {"gzip inflating past the expected length", "gzip", "/f", gz, (long long)text.size() - 1, nullptr,
         "the body inflates past its expected length"},
        {"gzip with bytes after it", "gzip", "/f", gz + "trailing", -1, nullptr,
         "data after the end of the gzip stream"},
        {"two gzip layers", "gzip, gzip", "/f", gz, -1, nullptr,
         "the server sent the body with Content-Encoding 'gzip', which the launcher did not ask for and cannot undo."},
        {"br", "br", "/f", text, -1, nullptr,
         "the server sent the body with Content-Encoding 'br', which the launcher did not ask for and cannot undo."},
    };
    for (auto &c : cases) {
        for (int data_mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (data_mode ? " (data mode)" : " (file mode)"));
            TempDir dir;
            std::string out = dir.file("out.bin");
            ScriptedServer s;
            // The pieces of 7 bytes split the 10-byte gzip header, so inflating has to carry its
            // state over from one read to the next.
            s.add_response("HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                           "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                           c.body, 7);
            LogCapture log;
            xirr_http_downloader d;
            d.max_body_length = c.max_body;
            std::string received;
            if (data_mode) {
                d.callback_owner = &received;
                // The lambda captures nothing, so it converts to a plain function pointer;
                // returning 1 lets the transfer go on.
                d.data_callback = [](void *owner, const unsigned char *data, int length) {
                    static_cast<std::string *>(owner)->append((const char *)data, (size_t)length);
                    return 1;
                };
            }
            ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
            xirr_http_result ok = data_mode ? d.download(c.path) : d.download_to(c.path, out.c_str());
            EXPECT_EQ(ok, c.expected ? xirr_http_result::OK : xirr_http_result::FAILED) << log.text();
            if (c.expected) {
                std::string kept = data_mode ? received : read_file(out);
                EXPECT_EQ(kept, std::string(c.expected) == "gz" ? gz : text);
            } else {
                EXPECT_TRUE(log.contains(c.logged)) << log.text();
                // A coding refused at the head leaves nothing; a body that fails later is the owner's
                // to discard, as any failed download.
                if (!data_mode && strstr(c.logged, "cannot undo")) {
                    EXPECT_EQ(read_file(out), "");
                }
            }
        }
    }
}

// A coding that is refused names the server's fault, in the player's terms.
TEST(HttpDownloaderFraming, ARefusedCodingIsTheServersFault) {
    ScriptedServer s;
    s.add_response("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    LogCapture log;
    TempDir dir;
    xirr_http_downloader d;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/f", dir.file("out").c_str()));
    // The cause is set on the downloader itself, even though no shared bounds were lent to it.
    EXPECT_EQ(xirr_transfer_bounds::cause_server_error, d.failure_cause);
}

// The run's bounds: with one_wait, the first stall spends the run's patience and the next download
// of the run fails at once without asking the server; without it the run goes on asking. Every
// failure leaves its cause, in the player's terms, in the bounds.
TEST(HttpDownloaderBounds, AStallEndsTheRunsWaitingOnlyWithOneWait) {
    for (int one_wait : {1, 0}) {
        SCOPED_TRACE(one_wait ? "one wait" : "no bound on waits");
        ScriptedServer s;
        ScriptedServer::Case stall;
        // Ten bytes are announced and four sent, so the first attempt hangs in the middle of a
        // body.
        stall.response = ok_head(10) + "part";
        stall.ending = ScriptedServer::STALL;
        stall.stall_ms = 800;  // then the next connection is served
        s.add_case(stall);
        s.add_response(ok_head(5) + "whole");
        // Declared outside the attempt loop because it is what the two downloaders share: the
        // waiting spent by the first is seen by the second.
        xirr_transfer_bounds bounds;
        bounds.one_wait = one_wait;
        TempDir dir;
        LogCapture log;
        for (int attempt = 0; attempt < 2; attempt++) {
            xirr_http_downloader d;
            d.bounds = &bounds;
            // The first attempt must stall soon. The second gets plenty of time, since the server
            // is held by its stall for 800 ms and answers only after that.
            d.stall_timeout_ms = attempt == 0 ? 300 : 10000;
            ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
            xirr_http_result ok = d.download_to("/f", dir.file("out").c_str());
            // Success is expected in just one of the four runs: the second attempt without
            // one_wait.
            EXPECT_EQ(attempt == 1 && !one_wait, ok == xirr_http_result::OK) << log.text();
        }
        EXPECT_EQ(1, bounds.waited);
        EXPECT_EQ(one_wait ? 1 : 2, s.connection_count());
        EXPECT_EQ(one_wait, log.contains("the update server was already waited for once in this run; '/f' is not "
                                         "asked for."))
            << log.text();
        // The cause stays after the second attempt succeeds in the unbounded case, so it tells of
        // the last failure, not of the last result.
        EXPECT_EQ(xirr_transfer_bounds::cause_unreachable, bounds.cause);
    }
}

TEST(HttpDownloaderBounds, EachFailureNotesItsCause) {
    int closed_port = 0;  // nobody listens there once this server is gone
    {
        ScriptedServer gone;
        closed_port = gone.port();
    }
    // The server hands out its answers in order, so the first case gets the 404 and the second the
    // good answer; reordering the cases would break them.
    ScriptedServer errors;
    errors.add_response("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    errors.add_response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    TempDir dir;
    struct {
        const char *what;
        int port;
        std::string file;
        int cause;
    } cases[] = {
        {"an error status", errors.port(), dir.file("a"), xirr_transfer_bounds::cause_server_error},
        {"a file that cannot be written", errors.port(), dir.file("missing/b"), xirr_transfer_bounds::cause_not_saved},
        {"no server", closed_port, dir.file("c"), xirr_transfer_bounds::cause_unreachable},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        xirr_transfer_bounds bounds;
        xirr_http_downloader d;
        d.bounds = &bounds;
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", c.port, 0));
        EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/f", c.file.c_str()));
        EXPECT_EQ(c.cause, bounds.cause);
        // None of these failures spent time on a silent server, so the run's one wait is still
        // unused.
        EXPECT_EQ(0, bounds.waited);
    }
}

// A server that answers in full but keeps the connection open is waited for only briefly.
TEST(HttpDownloaderFraming, AServerThatKeepsTheConnectionOpenAfterTheResponse) {
    TempDir dir;
    std::string out = dir.file("out.bin");
    ScriptedServer s;
    ScriptedServer::Case sc;
    sc.response = ok_head(4) + "data";
    sc.ending = ScriptedServer::STALL;
    // The server holds on for 20 s, twice the time allowed below, so an early return proves that
    // the complete length was enough and the close was not waited out.
    sc.stall_ms = 20000;
    s.add_case(sc);
    xirr_http_downloader d;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xirr_http_result::OK, d.download_to("/f", out.c_str()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 10000);
    EXPECT_EQ("data", read_file(out));
    EXPECT_EQ(xirr_tcp_socket::state_unconnected, d.socket.state);
}

// Servers that never finish are cut off by the downloader's bounds, each with its own line.
TEST(HttpDownloaderBounds, HeaderLinesForEverFail) {
    std::string response = "HTTP/1.1 200 OK\r\n";
    while (response.size() < 4 * 1024 * 1024) response += "X-Pad: 0123456789abcdef0123456789abcdef\r\n";
    ScriptedServer s;
    ScriptedServer::Case sc;
    sc.response = response;
    // Sixteen pieces of 4096 bytes reach the 65536 allowed, so the bound trips long before the 4
    // MiB are through.
    sc.piece = 4096;
    sc.ending = ScriptedServer::RESET;
    s.add_case(sc);
    LogCapture log;
    xirr_http_downloader d;
    DownloadRecorder rec;
    rec.attach(d, true);
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
    EXPECT_EQ(xirr_http_result::FAILED, d.download("/manifest.gz"));
    EXPECT_TRUE(log.contains(
        "Error in xirr_http_data_processor_oline::process_rx_data_block(), header section longer than 65536 bytes."))
        << log.text();
    // Progress starts after the head, and this head never ended.
    EXPECT_TRUE(rec.progress.empty());
}

// A manifest and a file trickled one byte at a time: each byte resets the no-progress bound, but the
// manifest meets its deadline and the file the rate floor (windows lowered so the test takes seconds).
TEST(HttpDownloaderBounds, TrickledTransfersAreCutAtTheirBound) {
    // A deadline_ms of 0 means no deadline. The manifest case keeps the default rate window, which
    // has to be long enough not to trip before 1500 ms, or the floor would end the transfer first
    // and give the other notice.
    struct {
        const char *name;
        bool data_mode;
        int deadline_ms;
        int rate_window_ms;
        int at_least_ms;
        const char *notice;
    } cases[] = {
        {"manifest, deadline", true, 1500, xirr_http_downloader::default_rate_window_ms, 1400,
         "Error in xirr_http_downloader::download(), not finished within 1500 ms, giving up."},
        {"file, rate floor", false, 0, 1200, 1100,
         "Error in xirr_http_downloader::download(), fewer than 1024 bytes per second over the last 1200 ms, giving "
         "up."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string out = dir.file("out.bin");
        std::string body = test_bytes(5000);
        ScriptedServer s;
        ScriptedServer::Case sc;
        sc.response = ok_head(body.size()) + body;
        // One byte each 20 ms is at most 50 bytes a second against a floor of 1024, and the whole
        // body would take 100 s. The 41 bytes of the head alone use up about 0.8 s of the
        // manifest's deadline.
        sc.piece = 1;
        sc.piece_delay_ms = 20;
        s.add_case(sc);
        LogCapture log;
        xirr_http_downloader d;
        DownloadRecorder rec;
        rec.attach(d, c.data_mode);
        d.deadline_ms = c.deadline_ms;
        d.rate_window_ms = c.rate_window_ms;
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xirr_http_result::FAILED, c.data_mode ? d.download("/manifest.gz") : d.download_to("/f", out.c_str()));
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, c.at_least_ms);
        EXPECT_LT(ms, 15000);
        EXPECT_TRUE(log.contains(c.notice)) << log.text();
        // Several reports show that bytes did keep coming, so it was not the stall bound that
        // ended the transfer.
        EXPECT_GT(rec.progress.size(), 2u);
        EXPECT_LT(rec.progress.back().first, static_cast<int>(body.size()));
        EXPECT_FALSE(file_is_open_in_this_process(out));
        EXPECT_EQ(xirr_tcp_socket::state_unconnected, d.socket.state);
    }
}

TEST(HttpDownloaderBounds, ASlowTransferAboveTheFloorCompletes) {
    TempDir dir;
    std::string out = dir.file("out.bin");
    std::string body = test_bytes(9000);
    ScriptedServer s;
    ScriptedServer::Case sc;
    sc.response = ok_head(body.size()) + body;
    sc.piece = 300;
    sc.piece_delay_ms = 100;  // about 3000 bytes a second for three seconds
    s.add_case(sc);
    xirr_http_downloader d;
    // The transfer lasts about three windows, so the floor is checked on full windows and not just
    // at the start; some 3000 bytes a second are far above the 500 asked for.
    d.rate_window_ms = 1000;
    d.min_rate_bytes_per_s = 500;
    d.deadline_ms = 60000;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", s.port(), 0));
    EXPECT_EQ(xirr_http_result::OK, d.download_to("/client", out.c_str()));
    EXPECT_EQ(body, read_file(out));
}

TEST(HttpDownloaderAddress, ServerOnAnotherLoopbackAddress) {
    // Update servers in tests listen on loopback addresses of their own, so that several never collide.
    ScriptedServer s("127.0.0.2", 0);
    ASSERT_TRUE(s.ok());
    s.add_response(ok_head(4) + "data");
    xirr_http_downloader d;
    DownloadRecorder r;
    r.attach(d, true);
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.2", s.port(), 0));
    EXPECT_EQ(xirr_http_result::OK, d.download("/x"));
    EXPECT_EQ("data", r.data);
    ASSERT_EQ(1u, s.requests().size());
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(s.port()) + "\r\n" + kRequestTail,
              s.requests()[0]);
}

TEST(HttpDownloaderTls, TheHostNameIsHandedToTheSocketForThePeerCheck) {
    xirr_http_downloader d;
    ScriptedServer s;
    s.add_response("");
    // A name (not the address it leads to) is what the certificate must be issued for.
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("localhost", s.port(), 1));
    LogCapture log;
    // The destination is set directly, as download() takes only a path and needs either a file
    // name or a data callback; /dev/null discards what might come.
    d.destination_file.append("/dev/null");
    EXPECT_EQ(xirr_http_result::FAILED, d.download("/"));  // the plain-text peer cannot finish a handshake
    // The name has to stay with the socket after the failed download, and it is the name as given,
    // not 127.0.0.1.
    ASSERT_NE(nullptr, d.socket.peer_host_name);
    EXPECT_STREQ("localhost", d.socket.peer_host_name);
    EXPECT_EQ(1, d.socket.ssl_enabled);
}

TEST(DnsLookup, DottedAddressTest) {
    // Four parts of one to three digits, each at most 255, are needed. Leading zeros pass within
    // three digits, while 1111, a sign, a trailing blank, an empty part and null do not.
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"10.0.0.1", 1},   {"255.255.255.255", 1}, {"0.0.0.0", 1},   {"127.000.000.001", 1},
        {"256.1.1.1", 0},  {"1.2.3", 0},           {"1.2.3.4.5", 0}, {"1..2.3", 0},
        {"+1.2.3.4", 0},   {"1.-2.3.4", 0},        {"1.2.3.+4", 0},  {"localhost", 0},
        {"1.2.3.4 ", 0},   {"1.2.3.", 0},          {".1.2.3", 0},    {"1.2.3.256", 0},
        {"1111.1.1.1", 0}, {"", 0},                {nullptr, 0},     {"1.2.3.4a", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expected, xirr_dns_is_string_an_ip_address(c.text)) << (c.text ? c.text : "(null)");
}

TEST(DnsLookup, LookupFillsAddressAndFamilyOnly) {
    struct {
        const char *host;
        const char *address;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"010.0.0.1", "8.0.0.1"}, {"localhost", "127.0.0.1"}};
    // A part with a leading zero is read as octal, so 010 comes out as 8.
    for (auto &c : cases) {
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        // The port is put in before the lookup to show that the call fills in the address and
        // family and leaves the port to its caller.
        sa.sin_port = htons(4321);
        ASSERT_EQ(1, xirr_dns_blocking_lookup(c.host, &sa)) << c.host;
        char text[32];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        EXPECT_STREQ(c.address, text) << c.host;
        EXPECT_EQ(AF_INET, sa.sin_family);
        EXPECT_EQ(htons(4321), sa.sin_port);
    }
    sockaddr_in untouched;
    // The fill pattern makes it visible that a failed lookup leaves the address as it was.
    memset(&untouched, 0x5a, sizeof untouched);
    std::string bad = std::string(70, 'b') + ".invalid";
    EXPECT_EQ(0, xirr_dns_blocking_lookup(bad.c_str(), &untouched));
    EXPECT_EQ(0x5a5a5a5au, untouched.sin_addr.s_addr);
}

}  // namespace

// A connection lent to consecutive downloads: kept after a response that allows it, and never used
// again when the server ended it, wrote to it unasked, or ended it while the next request was on its
// way; each of those gets a new connection and the download still succeeds.
TEST(HttpDownloaderKeepAlive, AKeptConnectionIsUsedOnlyWhileItIsSound) {
    struct {
        const char *name;
        ScriptedServer::Case first;
        int wait_ms;  // between the two downloads
        bool warned;  // the unasked bytes are reported
    } cases[] = {
        {"the server closed it", {}, 100, false},
        {"bytes arrived unasked", {}, 300, true},
        {"closed while the request was on its way", {}, 0, false},
    };
    std::string first_response = ok_head(5) + "first";
    // With the default ending the server closes after its response; the 100 ms wait lets the close
    // arrive, so it is seen before the next request.
    cases[0].first.response = first_response;
    // The extra bytes follow the complete response 100 ms later and are in by the time the second
    // download starts, after 300 ms. The server stays connected for 2 s, so it is the bytes and
    // not a close that disqualify the connection.
    cases[1].first.response = first_response + "junk";
    cases[1].first.piece = first_response.size();
    cases[1].first.piece_delay_ms = 100;
    cases[1].first.ending = ScriptedServer::STALL;
    cases[1].first.stall_ms = 2000;
    // The server answers, then holds the connection for 300 ms and closes it without a second
    // answer. The second request goes out at once on the kept connection and gets nothing back, so
    // it has to be sent again on a new one.
    cases[2].first.response = first_response;
    cases[2].first.ending = ScriptedServer::STALL;
    cases[2].first.stall_ms = 300;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        ASSERT_TRUE(s.ok());
        s.add_case(c.first);
        s.add_response(ok_head(6) + "second");
        // Declared before the loop so that it outlives both downloaders, each of which merely
        // borrows it.
        xirr_http_connection kept;
        LogCapture log;
        std::string data[2];
        for (int i = 0; i < 2; i++) {
            if (i == 1) testing_support::sleep_ms(c.wait_ms);
            xirr_http_downloader dl;
            DownloadRecorder r;
            r.attach(dl, true);
            dl.connection = &kept;
            ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.1", s.port(), 0));
            EXPECT_EQ(xirr_http_result::OK, dl.download("/f")) << log.text();
            data[i] = r.data;
        }
        EXPECT_EQ("first", data[0]);
        EXPECT_EQ("second", data[1]);
        // Two connections for two downloads means the old one was given up each time.
        EXPECT_EQ(2, s.connection_count());
        ASSERT_GE(s.requests().size(), 1u);
        // Having a connection lent is what makes the request leave out Connection: close.
        EXPECT_EQ(std::string::npos, s.requests()[0].find("Connection: close")) << "a kept connection is not closed";
        EXPECT_EQ(c.warned, log.contains("Warning in xirr_http_downloader::download(), data after the complete response "
                                         "on a kept connection; it is closed and a new one made."))
            << log.text();
    }
}

// The name is looked up when a connection is made, not for every transfer: a transfer whose kept
// connection the server has meanwhile ended looks the name up before it connects anew. The server
// listens on 127.0.0.2, which a connect to the all-zero address of a skipped lookup would not reach.
TEST(HttpDownloaderKeepAlive, TheNameIsLookedUpWhenANewConnectionIsMade) {
    ScriptedServer s("127.0.0.2", 0);
    ASSERT_TRUE(s.ok());
    s.add_response(ok_head(5) + "first");
    s.add_response(ok_head(6) + "second");
    xirr_http_connection kept;
    // The counter may already have been raised by earlier tests in the same process, so only the
    // difference is meaningful.
    long long before = xirr_dns_lookup_count();
    std::string data[2];
    for (int i = 0; i < 2; i++) {
        if (i == 1) testing_support::sleep_ms(100);  // the server's end of the first connection arrives
        xirr_http_downloader dl;
        DownloadRecorder r;
        r.attach(dl, true);
        dl.connection = &kept;
        ASSERT_EQ(xirr_http_result::OK, dl.set_connection("127.0.0.2", s.port(), 0));
        EXPECT_EQ(xirr_http_result::OK, dl.download("/f"));
        data[i] = r.data;
        // One lookup is added by each transfer, since each had to connect; a further lookup in
        // set_connection would make the count double.
        EXPECT_EQ(i + 1, xirr_dns_lookup_count() - before) << "after transfer " << i + 1;
    }
    EXPECT_EQ("first", data[0]);
    EXPECT_EQ("second", data[1]);
    EXPECT_EQ(2, s.connection_count());
    EXPECT_EQ(0, kept.reused_requests);
}

// The time bounds of one transfer on a clock the test moves: the stall bound counts from the last
// progress, the deadline from the start, and the rate floor only once a whole window has passed since
// receiving began; crossed() names the first bound crossed among those checked.
TEST(HttpDownloaderBounds, TransferLimitsOnAGivenClock) {
    typedef xirr_transfer_limits L;
    const int all = L::check_stall | L::check_deadline | L::check_rate;
    // The time is passed in with each call, so nothing has to sleep and the steps are free to name
    // the exact millisecond at which a bound trips.
    struct Step {
        long long at_ms;
        int received;  // bytes that came in at at_ms (-1: a byte went out)
        int checks;
        // The bound expected; with several crossed the stall comes first, as at 450 ms with both
        // set to 400.
        int crossed;
    };
    // The floor for a window is the rate times its length: 1000 bytes a second over 1200 ms is
    // 1200 bytes, so 600 and 600 pass and 600 and 599 fail. At 2600 ms the window reaches back to
    // 1400, and the 5000 bytes that came at 100 ms are out of it. A window opened at 100 ms is
    // first judged at 1300. Progress at 300 ms moves the stall bound of 400 to 700.
    struct {
        const char *name;
        int stall_ms, deadline_ms, min_rate, window_ms;
        long long receiving_from_ms;
        std::vector<Step> steps;
    } cases[] = {
        {"a stall counts from the last progress", 400, 0, 0, 0, 0,
         {{399, 0, all, L::bound_none}, {300, -1, all, L::bound_none}, {699, 0, all, L::bound_none},
          {700, 0, all, L::bound_stall}, {700, 0, L::check_deadline | L::check_rate, L::bound_none}}},
        {"the deadline counts from the start", 100000, 500, 0, 0, 0,
         {{300, 10, all, L::bound_none}, {499, 0, all, L::bound_none}, {500, 0, all, L::bound_deadline},
          {500, 0, L::check_stall | L::check_rate, L::bound_none}}},
        {"the stall is named before the deadline", 400, 400, 0, 0, 0, {{450, 0, all, L::bound_stall}}},
        {"the rate window starts with receiving", 100000, 0, 1000, 1200, 100,
         {{1299, 0, all, L::bound_none}, {1300, 0, all, L::bound_rate}}},
        {"exactly the floor over the window passes", 100000, 0, 1000, 1200, 0,
         {{100, 600, all, L::bound_none}, {1100, 600, all, L::bound_none}, {1250, 0, all, L::bound_none}}},
        {"one byte short of the floor fails", 100000, 0, 1000, 1200, 0,
         {{100, 600, all, L::bound_none}, {1100, 599, all, L::bound_none}, {1250, 0, all, L::bound_rate}}},
        {"bytes older than the window no longer count", 100000, 0, 1000, 1200, 0,
         {{100, 5000, all, L::bound_none}, {2600, 100, all, L::bound_rate}}},
        {"no floor without a window", 100000, 0, 1000, 0, 0, {{99999, 0, all, L::bound_none}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        L limits;
        limits.start(0, c.stall_ms, c.deadline_ms, c.min_rate, c.window_ms);
        // The rate window opens here and not at start(), so time spent before receiving begins is
        // not held against the server's rate.
        limits.start_receiving(c.receiving_from_ms);
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            // A byte sent counts as progress for the stall bound but adds nothing to the received
            // bytes that the floor is measured on.
            if (s.received < 0) limits.note_progress(s.at_ms);
            if (s.received > 0) limits.note_received(s.at_ms, s.received);
            EXPECT_EQ(s.crossed, limits.crossed(s.at_ms, s.checks));
        }
    }
    // Each wait ends by the deadline, and never in under a millisecond.
    L limits;
    // Started at 1000 with 500 ms allowed, the deadline is at 1500. At 1200 a wait of 5000 is
    // therefore cut to 300, at 1000 one of 200 fits as it is, and at 1600, past the deadline, the
    // result is 1 and not zero or a negative time.
    limits.start(1000, 400, 500, 0, 0);
    EXPECT_EQ(1500, limits.deadline_at());
    EXPECT_EQ(300, limits.wait_within(1200, 5000));
    EXPECT_EQ(200, limits.wait_within(1000, 200));
    EXPECT_EQ(1, limits.wait_within(1600, 5000));
    // A deadline of 0 switches it off: its time reads as -1 and the wait is passed through uncut.
    limits.start(1000, 400, 0, 0, 0);
    EXPECT_EQ(-1, limits.deadline_at());
    EXPECT_EQ(5000, limits.wait_within(1000000, 5000));
}

// The named results keep the numbers that callers outside the HTTP layer compare with, and every
// code has a text of its own.
TEST(HttpResults, ValuesAndTexts) {
    // ERROR is -1 and RESPONSE_RECEIVED is 2, so testing a result for nonzero does not mean
    // success; it has to be compared with OK.
    EXPECT_EQ(1, static_cast<int>(xirr_http_result::OK));
    EXPECT_EQ(0, static_cast<int>(xirr_http_result::FAILED));
    EXPECT_EQ(-1, static_cast<int>(xirr_http_result::ERROR));
    EXPECT_EQ(2, static_cast<int>(xirr_http_result::RESPONSE_RECEIVED));
    EXPECT_STREQ("done", xirr_http_result_text(xirr_http_result::OK));
    EXPECT_STREQ("failed", xirr_http_result_text(xirr_http_result::FAILED));
    EXPECT_STREQ("error", xirr_http_result_text(xirr_http_result::ERROR));
    EXPECT_STREQ("response received", xirr_http_result_text(xirr_http_result::RESPONSE_RECEIVED));
    // A number without a name gets a text as well, so a log line can be built from a result
    // without checking it first.
    for (int other : {-2, 3, 100}) EXPECT_STREQ("unknown result", xirr_http_result_text(other)) << other;
}
