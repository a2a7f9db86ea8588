// The update run's file choice, against a scripted server on port 80 of a loopback address of its
// own and real files in a temporary executables directory: which entries of a remote manifest are
// fetched, in beta mode and out of it, and what the run logs.
#include "base/notify.h"
#include "default_update_url.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "launcher/update_driver.h"
#include "platform/config_directory.h"
#include "scripted_server.h"
#include "served_bytes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedServer;
using served_bytes::compress;
using served_bytes::ok_response;
using served_bytes::sha256_hex;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char kAddress[] = "127.0.9.2";

std::string content_of(const std::string &name) { return "contents of " + name + std::string(200, '.'); }

std::string line_of(const std::string &name, const std::string &content) {
    return sha256_hex(content) + " " + std::to_string(content.size()) + " " + name + "\n";
}

// How a remote entry stands locally before the run.
enum Local {
    ABSENT,     // no file, no local manifest entry
    CURRENT,    // file and local manifest entry match the remote entry
    WRONG_SIZE, // local manifest entry matches, the file on disk has another size
    UNLISTED,   // the file is there with the right size, the local manifest does not list it
};

struct Remote {
    std::string name;
    Local local;
};

class UpdateRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The beta setting is saved in the configuration directory; give it one of its own.
        static TempDir home;
        ScopedEnv env("HOME", home.path().c_str());
        xirr_client_set_up_config_directory("Veldrith");
    }
    void TearDown() override {
        config_set_beta_test_enable(0);
        downloader_verbose_level = 0;
    }

    struct Outcome {
        xirr_update_run result = XIRR_RUN_STOPPED_EARLY;
        std::vector<std::string> fetched;  // file names requested after the manifest
        std::string log;
        std::vector<double> percents;  // what the progress display was shown, in order
    };

    static void record_percent(void *outcome, double percent) {
        static_cast<Outcome *>(outcome)->percents.push_back(percent);
    }

    // serve: the files the server hands out, in the order of the requests after the manifest (a
    // request for anything else shows in the fetched list).
    Outcome run(const TempDir &dir, const std::vector<Remote> &remote, int beta, const std::vector<std::string> &serve) {
        config_set_beta_test_enable(beta);
        std::string manifest_text = "# release list\n";
        std::string local_manifest;
        for (const Remote &r : remote) {
            std::string content = content_of(r.name);
            manifest_text += line_of(r.name, content);
            if (r.local == CURRENT || r.local == WRONG_SIZE) local_manifest += line_of(r.name, content);
            if (r.local == CURRENT || r.local == UNLISTED) write_file(dir.file(r.name), content);
            if (r.local == WRONG_SIZE) write_file(dir.file(r.name), content + "x");
        }
        write_file(dir.file("update_manifest.lst"), local_manifest);

        ScriptedServer server(kAddress, 80);
        EXPECT_TRUE(server.ok());
        server.add_response(ok_response(compress(manifest_text)));
        for (const std::string &name : serve) server.add_response(ok_response(content_of(name)));

        Outcome out;
        update_progress_display display{record_percent, &out};
        {
            LogCapture log;
            out.result = run_executable_updater(&display, kAddress, "/downloads/qorvex_v3",
                                                "manifest_macos_executables.txt.gz",
                                                dir.file("update_manifest.lst").c_str(), dir.path().c_str(),
                                                dir.file("download.tmp").c_str());
            out.log = log.text();
        }
        std::vector<std::string> requests = server.requests();
        EXPECT_FALSE(requests.empty());
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].rfind("GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1\r\n", 0),
                      0u);
        }
        for (size_t i = 1; i < requests.size(); i++) {
            std::string line = requests[i].substr(0, requests[i].find(" HTTP/1.1"));
            out.fetched.push_back(line.substr(line.rfind('/') + 1));
        }
        return out;
    }
};

}  // namespace

TEST_F(UpdateRun, OnlyTheFirstPlainAndFirstBetaEntriesAndWrongSizedFilesAreFetched) {
    struct Case {
        const char *what;
        std::vector<Remote> remote;
        int beta;
        std::vector<std::string> fetched;
    } cases[] = {
        {"fresh install", {{"game-2", ABSENT}, {"game-1", ABSENT}}, 0, {"game-2"}},
        {"first current, second missing: nothing", {{"game-2", CURRENT}, {"game-1", ABSENT}}, 0, {}},
        {"beta first, beta mode off", {{"game-3-beta", ABSENT}, {"game-2", ABSENT}}, 0, {"game-2"}},
        {"beta first, beta mode on", {{"game-3-beta", ABSENT}, {"game-2", ABSENT}}, 1, {"game-3-beta", "game-2"}},
        {"only the first beta",
         {{"game-2", ABSENT}, {"game-3-beta", ABSENT}, {"game-2-beta", ABSENT}},
         1,
         {"game-2", "game-3-beta"}},
        {"an older file of the wrong size",
         {{"game-3", CURRENT}, {"game-2", CURRENT}, {"game-1", WRONG_SIZE}},
         0,
         {"game-1"}},
        {"a wrong-sized beta file in beta mode off", {{"game-2", CURRENT}, {"game-1-beta", WRONG_SIZE}}, 0,
         {"game-1-beta"}},
        {"a present file missing from the local manifest is digested and recorded, not fetched",
         {{"game-2", UNLISTED}, {"game-1", ABSENT}}, 0, {}},
        {"first missing is fetched, second current", {{"game-3", ABSENT}, {"game-2", CURRENT}}, 0, {"game-3"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Outcome o = run(dir, c.remote, c.beta, c.fetched);
        EXPECT_EQ(o.result, XIRR_RUN_FILES_CHOSEN) << c.what;
        EXPECT_EQ(o.fetched, c.fetched) << c.what << "\n" << o.log;
        if (c.fetched.empty()) {
            EXPECT_NE(o.log.find("Everything appears to be up to date already.\n"), std::string::npos) << c.what;
        } else if (c.fetched.size() == 1) {
            EXPECT_NE(o.log.find("One file to update.\n"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(o.log.find(std::to_string(c.fetched.size()) + " files to update.\n"), std::string::npos)
                << c.what;
        }
        for (const std::string &name : c.fetched)
            EXPECT_EQ(read_file(dir.file(name)), content_of(name)) << c.what << ": " << name;
    }
}

TEST_F(UpdateRun, VerboseRunsExplainEveryChoice) {
    downloader_verbose_level = 1;
    TempDir dir;
    Outcome o = run(dir, {{"game-3-beta", ABSENT}, {"game-2", ABSENT}, {"game-1", CURRENT}}, 0, {"game-2"});
    EXPECT_EQ(o.fetched, std::vector<std::string>{"game-2"});
    const std::vector<std::string> lines = {
        "Retrieved 3 records from remote server.\n",
        "No backing file for '" + dir.file("game-2") + "'.\n",
        "Found first file 'game-2'.\n",
        "File 'game-1' up to date.\n",
        "Starting download of file '/downloads/qorvex_v3/game-2'.\n",
    };
    for (const std::string &line : lines)
        EXPECT_NE(o.log.find(line), std::string::npos) << line << "\n" << o.log;
    EXPECT_EQ(o.log.find("% complete."), std::string::npos) << "the percentage lines are for quiet runs";
}

TEST_F(UpdateRun, TheProgressDisplayIsShownTheRunUpToAHundredPercent) {
    TempDir dir;
    Outcome o = run(dir, {{"game-2", ABSENT}, {"game-1", ABSENT}}, 0, {"game-2"});
    ASSERT_FALSE(o.percents.empty()) << "the display was never shown the progress";
    for (size_t i = 1; i < o.percents.size(); i++) EXPECT_GE(o.percents[i], o.percents[i - 1]);
    EXPECT_DOUBLE_EQ(o.percents.back(), 100.0);
}

TEST_F(UpdateRun, AFailedFetchStopsTheRunEarly) {
    TempDir dir;
    LogCapture log;
    xirr_update_run result = run_executable_updater(
        nullptr, "127.0.9.3", "/downloads/qorvex_v3", "manifest_macos_executables.txt.gz",
        dir.file("update_manifest.lst").c_str(), dir.path().c_str(), dir.file("download.tmp").c_str());
    EXPECT_EQ(result, XIRR_RUN_STOPPED_EARLY);
    EXPECT_TRUE(log.contains(
        "Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, aborting update.\n"));
    EXPECT_EQ(last_update_outcome(), xirr_run_outcome::unreachable);
}

// The run's outcome is what its transfers recorded, in the player's terms, and a later run that
// fails otherwise (or not at all) replaces it.
TEST_F(UpdateRun, TheOutcomeSaysWhyTheLastRunFailed) {
    struct Case {
        const char *what;
        std::string manifest_response;
        xirr_run_outcome outcome;
    } cases[] = {
        {"an error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         xirr_run_outcome::server_error},
        {"a release list", ok_response(compress("# release list\n")), xirr_run_outcome::none},
    };
    for (const Case &c : cases) {
        TempDir dir;
        LogCapture log;
        last_update_failure_cause.store(xirr_run_outcome::certificate);
        {
            ScriptedServer server(kAddress, 80);
            server.add_response(c.manifest_response);
            run_executable_updater(nullptr, kAddress, "/downloads/qorvex_v3", "manifest_macos_executables.txt.gz",
                                   dir.file("update_manifest.lst").c_str(), dir.path().c_str(),
                                   dir.file("download.tmp").c_str());
        }
        EXPECT_EQ(last_update_outcome(), c.outcome) << c.what << "\n" << log.text();
    }
}

// The local manifest cannot be saved once a file is installed: the updater reports it and stops, and
// the launcher ends with status 1 rather than boot files that the manifest does not record.
TEST_F(UpdateRun, AManifestThatCannotBeSavedEndsTheLauncherWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    std::string content = content_of("game-1");
    LogCapture log;
    auto run = [&]() {
        ScriptedServer server(kAddress, 80);
        server.add_response(ok_response(compress("# release list\n" + line_of("game-1", content))));
        server.add_response(ok_response(content));
        run_executable_updater(nullptr, kAddress, "/downloads/qorvex_v3", "manifest_macos_executables.txt.gz",
                               dir.file("no-such-directory/update_manifest.lst").c_str(), dir.path().c_str(),
                               dir.file("download.tmp").c_str());
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(log.contains("Error - unable to save manifest file.  Bailing out.\n")) << log.text();
    EXPECT_EQ(read_file(dir.file("game-1")), content) << "the file is installed before the save";
}

TEST(UpdateHost, TheEnvironmentOverridesTheBuiltInName) {
    {
        ScopedEnv env("VELDRITH_UPDATE_HOST", "127.0.9.9");
        EXPECT_STREQ(launcher_update_host(), "127.0.9.9");
    }
    for (const char *unset : {(const char *)nullptr, ""}) {
        ScopedEnv env("VELDRITH_UPDATE_HOST", unset);
        EXPECT_STREQ(launcher_update_host(), VELDRITH_DEFAULT_UPDATE_HOST);
    }
}

TEST(UpdateUrl, TheEnvironmentOverridesAndTheDefaultIsBuiltFromTheHost) {
    // A build with a URL of its own uses it whatever the host.
    std::string built_in = VELDRITH_DEFAULT_UPDATE_URL;  // from the generated default_update_url.h
    auto or_built_in = [&](const std::string &from_host) { return built_in.empty() ? from_host : built_in; };
    struct {
        const char *url;
        const char *host;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, or_built_in(std::string("http://") + VELDRITH_DEFAULT_UPDATE_HOST + "/downloads/qorvex_v3/")},
        {"", "127.0.9.9", or_built_in("http://127.0.9.9/downloads/qorvex_v3/")},
        {nullptr, "127.0.9.9", or_built_in("http://127.0.9.9/downloads/qorvex_v3/")},
        {"https://cdn.example:8443/r/", "127.0.9.9", "https://cdn.example:8443/r/"},
    };
    for (auto &c : cases) {
        ScopedEnv url("VELDRITH_UPDATE_URL", c.url);
        ScopedEnv host("VELDRITH_UPDATE_HOST", c.host);
        Buffer text;
        launcher_update_url(&text);
        EXPECT_EQ(c.expected, text.text);
    }
}
