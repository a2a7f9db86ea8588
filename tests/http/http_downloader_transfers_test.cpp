// One downloader, several transfers in a row: each download() starts from a fresh transfer. What the
// first one found (a raised body bound for a whole answer to a Range request, where a redirect led,
// its answer's status, resume state and validator) never shapes or shows after the second.
#include "http/http_downloader.h"
#include "http/http_results.h"

#include "downloader_fixture.h"
#include "scripted_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string ok_head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// The first transfer resumes a 10-byte file from byte 6; the server sends the whole file instead (a
// 200, which may then be as long as the file plus the kept part) and breaks off after 4 bytes. The
// second transfer starts over with the same 10-byte bound, and a 14-byte body must be refused.
TEST(HttpDownloaderTransfers, TheBodyBoundOfAWholeAnswerToARangeEndsWithItsTransfer) {
    TempDir dir;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    ScriptedServer::Case cut;
    cut.response = ok_head(10) + "0123456789";
    cut.send_limit = ok_head(10).size() + 4;
    server.add_case(cut);
    server.add_response(ok_head(14) + "abcdefghijklmn");

    std::string out = dir.file("f.part");
    ASSERT_TRUE(write_file(out, "012345"));
    xirr_http_downloader d;
    d.max_body_length = 10;
    d.resume_from = 6;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
    LogCapture log;
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/f", out.c_str()));
    EXPECT_TRUE(log.contains("connection closed after 4 of 10 body bytes.")) << log.text();
    EXPECT_EQ(10, d.max_body_length);

    d.resume_from = 0;
    std::string fresh = dir.file("g");
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/g", fresh.c_str()));
    EXPECT_TRUE(log.contains("Warning in xirr_http_downloader::callback_content_data_received(), the body is longer "
                             "than the expected 10 bytes.  Aborting download."))
        << log.text();
    ASSERT_EQ(2u, server.requests().size());
    EXPECT_NE(std::string::npos, server.requests()[0].find("\r\nRange: bytes=6-\r\n"));
    EXPECT_EQ(std::string::npos, server.requests()[1].find("Range:"));
}

// A redirect to another server moves that download only: the next one asks set_connection's server,
// on its port, with its Host field.
TEST(HttpDownloaderTransfers, ARedirectLeadsOnlyTheDownloadThatFollowedIt) {
    ScriptedServer origin;
    ScriptedServer mirror;
    ASSERT_TRUE(origin.ok());
    ASSERT_TRUE(mirror.ok());
    std::string mirror_url = "http://localhost:" + std::to_string(mirror.port()) + "/moved";
    origin.add_response("HTTP/1.1 302 Found\r\nLocation: " + mirror_url + "\r\nContent-Length: 0\r\n\r\n");
    origin.add_response(ok_head(6) + "origin");
    mirror.add_response(ok_head(6) + "mirror");

    TempDir dir;
    xirr_http_downloader d;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", origin.port(), 0));
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/first", dir.file("first").c_str()));
    EXPECT_EQ("mirror", read_file(dir.file("first")));
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/second", dir.file("second").c_str()));
    EXPECT_EQ("origin", read_file(dir.file("second")));

    EXPECT_EQ(origin.port(), d.port);
    ASSERT_EQ(2u, origin.requests().size());
    EXPECT_EQ(0u, origin.requests()[1].find("GET /second HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(origin.port()) + "\r\n"))
        << origin.requests()[1];
    EXPECT_EQ(1u, mirror.requests().size());
}

// After a resumed download, one that fails before it asks anything, and one that ends at a refused
// answer: what the caller reads describes each of them alone.
TEST(HttpDownloaderTransfers, WhatTheCallerReadsIsTheLastTransfersOnly) {
    TempDir dir;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.add_response(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\nETag: \"v1\"\r\n"
        "Connection: close\r\n\r\n456789");
    server.add_response("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    std::string out = dir.file("f.part");
    ASSERT_TRUE(write_file(out, "0123"));
    xirr_http_downloader d;
    d.resume_from = 4;
    d.resume_validator = "\"v1\"";
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", server.port(), 0));
    ASSERT_EQ(xirr_http_result::OK, d.download_to("/f", out.c_str()));
    ASSERT_EQ("0123456789", read_file(out));
    ASSERT_EQ(1, d.last().resumed);
    ASSERT_STREQ("\"v1\"", d.last().validator.text);
    ASSERT_EQ(206, d.last().response_status);

    struct Step {
        const char *name;
        bool run_out_of_patience;  // the run's bounds refuse any further wait
        int status;                // the answer's status the caller reads afterwards
    } steps[] = {
        {"refused before asking", true, 0},
        {"a refused answer", false, 404},
    };
    xirr_transfer_bounds bounds;
    bounds.one_wait = 1;
    d.bounds = &bounds;
    d.resume_from = 0;
    d.resume_validator = nullptr;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        bounds.waited = s.run_out_of_patience ? 1 : 0;
        EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/g", dir.file("g").c_str()));
        EXPECT_EQ(0, d.last().resumed);
        EXPECT_STREQ("", d.last().validator.text);
        EXPECT_EQ(0, d.last().received_length);
        EXPECT_EQ(0, d.last().response_complete);
        EXPECT_EQ(s.status, d.last().response_status);
    }
    EXPECT_EQ(2, server.connection_count());
}

}  // namespace
