// The remote manifest fetch against a scripted loopback server: compressed bodies framed by length,
// by chunks and by the end of the connection, sent whole and in small pieces.
#include "update/remote_manifest.h"

#include "manifest_rows.h"
#include "scripted_server.h"
#include "served_bytes.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using testing_support::LogCapture;
using testing_support::ScriptedServer;
using served_bytes::compress;
using served_bytes::GZIP;
using served_bytes::Wrapper;
using served_bytes::ZLIB;
using manifest_rows::Row;
using manifest_rows::rows;

namespace {

const char kHash1[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kHash2[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

enum Framing { LENGTH, CHUNKED, CLOSE };

std::string response(const std::string &body, Framing framing) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (framing == LENGTH) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (framing == CLOSE) return head + "Connection: close\r\n\r\n" + body;
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 100) {
        std::string part = body.substr(at, 100);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    return chunked + "0\r\n\r\n";
}

const char *framing_name(Framing f) { return f == LENGTH ? "length" : f == CHUNKED ? "chunked" : "close"; }

// Fetches once from a server that plays c.
int fetch_once(http_fetch_remote_manifest_data *m, const ScriptedServer::Case &c) {
    ScriptedServer server;
    EXPECT_TRUE(server.ok());
    server.add_case(c);
    return m->fetch("127.0.0.1", server.port(), 0, "/downloads/qorvex_v3/manifest_macos_executables.txt.gz");
}

ScriptedServer::Case send(const std::string &bytes, size_t piece = 0) {
    ScriptedServer::Case c;
    c.response = bytes;
    c.piece = piece;
    return c;
}

const std::string kManifest = std::string("# a comment line\n\n   \n  # an indented comment\n") + kHash1 +
                              " 1234 client-1.097\n" + kHash2 + "   77   lib/tool name.dat  \n" + kHash1 +
                              " 5 client-1.096-beta\n";
const std::vector<Row> kRows = {{kHash1, 1234, "client-1.097"}, {kHash2, 77, "lib/tool name.dat  "},
                                {kHash1, 5, "client-1.096-beta"}};

}  // namespace

TEST(RemoteManifestFetch, GzipAndZlibGiveTheSameEntriesHoweverTheBodyIsFramedOrCut) {
    for (Wrapper wrapper : {GZIP, ZLIB})
        for (Framing framing : {LENGTH, CHUNKED, CLOSE})
            for (size_t piece : {0, 1, 7}) {
                http_fetch_remote_manifest_data m;
                int count = fetch_once(&m, send(response(compress(kManifest, wrapper), framing), piece));
                std::string what = std::string(wrapper == GZIP ? "gzip" : "zlib") + ", " + framing_name(framing) +
                                   ", pieces of " + std::to_string(piece);
                EXPECT_EQ(count, 3) << what;
                EXPECT_EQ(m.entry_count, 3) << what;
                EXPECT_EQ(rows(m), kRows) << what;
            }
}

TEST(RemoteManifestFetch, ABlockThatInflatesFarPast64KiBIsInflatedCompletely) {
    // Identical lines compress to almost nothing; the last one differs so that a cut shows.
    std::string text;
    std::vector<Row> want;
    for (int i = 0; i < 5000; i++) {
        text += std::string(kHash1) + " 4096 data/same-file.dat\n";
        want.push_back({kHash1, 4096, "data/same-file.dat"});
    }
    text += std::string(kHash2) + " 7 the-last-one\n";
    want.push_back({kHash2, 7, "the-last-one"});
    ASSERT_GT(text.size(), 4u * 65536u);
    std::string body = compress(text, GZIP);
    ASSERT_LT(body.size(), 8192u) << "the whole body arrives in one read";
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(fetch_once(&m, send(response(body, LENGTH))), 5001);
    EXPECT_EQ(rows(m), want);
}

TEST(RemoteManifestFetch, CarriageReturnLineFeedLinesKeepTheCarriageReturnInTheName) {
    std::string text = std::string(kHash1) + " 10 client-1\r\n" + kHash2 + " 20 client-2\r\n";
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(fetch_once(&m, send(response(compress(text, GZIP), LENGTH))), 2);
    EXPECT_EQ(rows(m), (std::vector<Row>{{kHash1, 10, "client-1\r"}, {kHash2, 20, "client-2\r"}}));
}

TEST(RemoteManifestFetch, ALastLineWithoutItsLineFeedCountsOnlyWhenTheLengthIsKnown) {
    std::string text = std::string(kHash1) + " 10 first\n" + kHash2 + " 20 last-without-line-feed";
    struct Case {
        Framing framing;
        std::vector<Row> want;
    } cases[] = {
        {LENGTH, {{kHash1, 10, "first"}, {kHash2, 20, "last-without-line-feed"}}},
        {CHUNKED, {{kHash1, 10, "first"}}},
        {CLOSE, {{kHash1, 10, "first"}}},
    };
    for (const Case &c : cases) {
        http_fetch_remote_manifest_data m;
        EXPECT_EQ(fetch_once(&m, send(response(compress(text, GZIP), c.framing))), (int)c.want.size())
            << framing_name(c.framing);
        EXPECT_EQ(rows(m), c.want) << framing_name(c.framing);
    }
}

TEST(RemoteManifestFetch, ASecondFetchReturnsOnlyTheNewEntries) {
    http_fetch_remote_manifest_data m;
    // The first transfer ends inside an unterminated line that is never parsed: what was left of it
    // must not be glued to the first line of the next transfer.
    std::string first = std::string(kHash1) + " 10 old-1\n" + kHash1 + " 11 old-2-unterminated";
    EXPECT_EQ(fetch_once(&m, send(response(compress(first, GZIP), CLOSE))), 1);
    std::string second = std::string(kHash2) + " 30 new-1\n" + kHash2 + " 31 new-2\n";
    EXPECT_EQ(fetch_once(&m, send(response(compress(second, ZLIB), LENGTH))), 2);
    EXPECT_EQ(rows(m), (std::vector<Row>{{kHash2, 30, "new-1"}, {kHash2, 31, "new-2"}}));
    EXPECT_EQ(m.entry_count, 2);
}

TEST(RemoteManifestFetch, FailuresReturnMinusOneAndSayWhy) {
    std::string good = compress(kManifest, GZIP);
    std::string corrupt = good;
    for (size_t i = 20; i < 40 && i < corrupt.size(); i++) corrupt[i] ^= 0x5a;
    std::string bad_middle = std::string(kHash1) + " 1 a\n" + "0123456789 not-a-size b\n" + kHash1 + " 2 c\n";
    std::string bad_last = std::string(kHash1) + " 1 a\n" + kHash2 + " 2";  // no name, no line feed
    struct Case {
        const char *what;
        std::string response;
        std::string message;  // expected exactly once in the log
        bool list_emptied;    // a syntax error destroys what was parsed
    } cases[] = {
        {"corrupt compressed data", response(corrupt, LENGTH),
         "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?", false},
        {"plain text instead of compressed data", response(kManifest, LENGTH),
         "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?", false},
        {"a malformed line in the middle", response(compress(bad_middle, GZIP), LENGTH),
         "Syntax error in downloaded data - bad or missing file size for line:", true},
        {"a malformed last line without its line feed", response(compress(bad_last, GZIP), LENGTH),
         "Syntax error in downloaded data - missing file name for line:", true},
        {"a compressed stream cut short", response(good.substr(0, good.size() - 12), CLOSE),
         "Error in http_fetch_remote_manifest_data::fetch(), compressed data ended early.", false},
        {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", false},
    };
    for (const Case &c : cases) {
        LogCapture log;
        http_fetch_remote_manifest_data m;
        EXPECT_EQ(fetch_once(&m, send(c.response)), -1) << c.what;
        if (c.list_emptied) {
            EXPECT_EQ(m.entry_list, nullptr) << c.what;
        }
        if (!c.message.empty()) {
            std::string text = log.text();
            size_t first = text.find(c.message);
            EXPECT_NE(first, std::string::npos) << c.what << "\n" << text;
            EXPECT_EQ(text.find(c.message, first + 1), std::string::npos) << "reported once: " << c.what;
        }
    }
}

TEST(RemoteManifestFetch, AnUnreachableServerFails) {
    int port;
    {
        ScriptedServer gone;
        port = gone.port();
    }
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(m.fetch("127.0.0.1", port, 0, "/x.gz"), -1);
    EXPECT_EQ(m.entry_list, nullptr);
}

TEST(RemoteManifestFetch, ProgressIsToldAfterTheLastLineHasBeenParsed) {
    struct Seen {
        std::vector<std::pair<int, int>> calls;
        int entries_at_end = -1;
        http_fetch_remote_manifest_data *m = nullptr;
    } seen;
    http_fetch_remote_manifest_data m;
    seen.m = &m;
    m.progress_user_data = &seen;
    m.progress_callback = [](void *user, int done, int total) {
        Seen *s = (Seen *)user;
        s->calls.push_back({done, total});
        if (done == total) s->entries_at_end = s->m->entry_count;
    };
    std::string text = std::string(kHash1) + " 10 a\n" + kHash2 + " 20 b";
    std::string body = compress(text, GZIP);
    EXPECT_EQ(fetch_once(&m, send(response(body, LENGTH))), 2);
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_EQ(seen.calls.front(), std::make_pair(0, (int)body.size()));
    EXPECT_EQ(seen.calls.back(), std::make_pair((int)body.size(), (int)body.size()));
    EXPECT_EQ(seen.entries_at_end, 2) << "the unterminated last line is parsed before the callback hears of the end";
}

// Line assembly over inflated text handed over in pieces: a line split anywhere, a line feed at the
// very start or end of a piece, and a line longer than a Buffer, which keeps its first 5999 bytes.
TEST(RemoteManifestLines, LinesSplitAcrossPiecesAndOverlongLinesAreAssembledAsWhole) {
    const std::string long_name(7000, 'n');
    const std::string text = std::string(kHash1) + " 12 bin/a b\n\n# note\n" + kHash2 + " 7 " + long_name + "\n" +
                             kHash1 + " 3 last\n";
    const std::string kept_name = long_name.substr(0, 5999 - 64 - 3);
    const std::vector<Row> expected = {{kHash1, 12, "bin/a b"}, {kHash2, 7, kept_name}, {kHash1, 3, "last"}};
    for (size_t piece : {text.size(), (size_t)1, (size_t)2, (size_t)63, (size_t)4096}) {
        http_fetch_remote_manifest_data m;
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t n = std::min(piece, text.size() - at);
            ASSERT_EQ(m.download_data_callback_uncompressed(reinterpret_cast<const unsigned char *>(text.data() + at),
                                                            static_cast<int>(n)),
                      1)
                << "piece " << piece << " at " << at;
        }
        EXPECT_EQ(rows(m), expected) << "piece " << piece;
        EXPECT_EQ(m.entry_count, 3) << "piece " << piece;
        EXPECT_EQ(m.line_buffer.length, 0) << "piece " << piece;
    }
}
