// What the operator sees of every player's release: the real launcher against veldrith-update-server
// on a loopback address of its own. The manifest request's User-Agent names the launcher's build and
// how its last start of the game went; the game's side of that contract (the sample client empties
// the crash-detect file) keeps the newest release booting start after start; and the player's log
// names the build booted with its digest and every failed request with its URL and cause.
#include "digest_text.h"
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"
#include "window_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::access_lines;
using update_server_testing::AccessLine;
using update_server_testing::ServerProcess;

namespace {

const std::string kProduct = std::string("veldrith-launcher/") + VELDRITH_LAUNCHER_VERSION;
const std::string kManifestRequest = "GET " + kServed + kManifestName + " HTTP/1.1";

std::string sample_client() { return read_file(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-sample-client"); }

class BootReport : public ::testing::Test, protected LauncherHome {
protected:
    TempDir clients, site;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_FALSE(sample_client().empty());
    }
    void serve(const std::string &address) {
        server = std::make_unique<ServerProcess>(site.path(), address + ":0");
        ASSERT_NE(server->port(), 0) << server->errors();
    }
    void release(const std::string &name, const std::string &bytes) {
        ASSERT_TRUE(write_file(clients.file(name), bytes));
        ASSERT_EQ(chmod(clients.file(name).c_str(), 0755), 0);
        std::string out;
        ASSERT_EQ(run_publish({"--no-encodings", clients.path(), site.path()}, &out), 0) << out;
    }
    LauncherResult start(const std::vector<std::string> &args = {}) {
        LauncherOptions o;
        o.home = home.path();
        o.args = args;
        o.env = {{"VELDRITH_UPDATE_URL", server->url(kServed)}};
        o.capture_stdout = true;
        o.timeout_ms = 60000;
        return run_launcher(o);
    }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    // The User-Agent of every request for path on the server, in order.
    std::vector<std::string> agents(const std::string &request) const {
        std::vector<std::string> out;
        for (const AccessLine &line : access_lines(server->log()))
            if (line.request == request) out.push_back(line.agent);
        return out;
    }
    static std::string started(const std::string &name) {
        return "veldrith-sample-client '" + name + "': started by the Veldrith launcher";
    }
};

}  // namespace

// The sample client empties bootname.txt as a game does once it has started well, so every start
// in one home boots the newest release; and each manifest request says the last boot went well.
TEST_F(BootReport, FiveStartsOfAGoodClientBootTheNewestReleaseEachTime) {
    serve("127.0.37.1");
    release("veldrith-client-1.0", sample_client());
    LauncherResult first = start();
    ASSERT_NE(first.output.find(started("veldrith-client-1.0")), std::string::npos) << first.output << log();
    EXPECT_EQ(read_file(config + "/bootname.txt"), "") << "the sample client empties it";
    EXPECT_EQ(read_file(config + "/last_boot.txt"), "veldrith-client-1.0\n");

    // Release 1.1 (the same program with data after it): the older one stays installed beside it.
    std::string newer = sample_client() + std::string(4096, 'r');
    release("veldrith-client-1.1", newer);
    for (int run = 0; run < 5; run++) {
        SCOPED_TRACE("start " + std::to_string(run + 1) + " after release 1.1");
        LauncherResult r = start();
        EXPECT_EQ(r.exit_status, 0) << log();
        EXPECT_NE(r.output.find(started("veldrith-client-1.1")), std::string::npos) << r.output << log();
    }
    EXPECT_EQ(read_file(executables + "/veldrith-client-1.0"), sample_client()) << "both releases are installed";

    std::vector<std::string> expected = {kProduct, kProduct + " (boot veldrith-client-1.0 ok)"};
    for (int run = 1; run < 5; run++) expected.push_back(kProduct + " (boot veldrith-client-1.1 ok)");
    EXPECT_EQ(agents(kManifestRequest), expected) << server->log();

    // The log names the build and its digest, as the local manifest records them.
    EXPECT_NE(log().find("Booting build 'veldrith-client-1.1', " + std::to_string(newer.size()) + " bytes, SHA-256 " +
                         sha256_hex(newer) + ".\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("veldrith-launcher " VELDRITH_LAUNCHER_VERSION "\n"), std::string::npos) << log();
}

// A client that ends without emptying bootname.txt is reported failed at the next manifest request;
// a fresh home sends no comment; file requests never carry one; the setting turns it off and is kept.
TEST_F(BootReport, AFailedBootIsReportedOnTheNextManifestRequestUnlessTurnedOff) {
    serve("127.0.37.2");
    release("veldrith-1.0", game_script("veldrith-1.0"));
    ASSERT_EQ(start().exit_status, 0) << log();
    EXPECT_EQ(read_file(config + "/bootname.txt"), "veldrith-1.0\n") << "the script leaves it as it was";
    ASSERT_EQ(start().exit_status, 0) << log();
    EXPECT_EQ(agents(kManifestRequest), (std::vector<std::string>{kProduct, kProduct + " (boot veldrith-1.0 failed)"}))
        << server->log();
    EXPECT_EQ(agents("GET " + kServed + "veldrith-1.0 HTTP/1.1"), std::vector<std::string>{kProduct})
        << "a file request carries no comment:\n" << server->log();

    // Turned off in launcher.cfg, beside the settings already there; a save (-b) keeps it.
    std::string settings = read_file(config + "/launcher.cfg");
    size_t end = settings.find("</launcher_config>");
    ASSERT_NE(end, std::string::npos) << settings;
    settings.insert(end, "  <report_boot_outcome>0</report_boot_outcome>\n");
    ASSERT_TRUE(write_file(config + "/launcher.cfg", settings));
    ASSERT_EQ(start({"-b"}).exit_status, 0) << log();
    std::vector<std::string> seen = agents(kManifestRequest);
    ASSERT_EQ(seen.size(), 3u) << server->log();
    EXPECT_EQ(seen[2], kProduct);
    std::string saved = read_file(config + "/launcher.cfg");
    EXPECT_NE(saved.find("<beta_test_enable>1</beta_test_enable>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<report_boot_outcome>0</report_boot_outcome>"), std::string::npos) << saved;
}

// Each failed request names its URL and what went wrong: the status an answer had, or why no
// connection came about.
TEST_F(BootReport, FailedRequestsNameTheirUrlAndCause) {
    serve("127.0.37.3");  // serves an empty tree: the manifest is not there
    struct Case {
        std::string url;    // the update URL
        std::string cause;  // the end of the line, after the URL
    } cases[2];
    cases[0] = {server->url(kServed), "' failed, the answer's status was 404.\n"};
    // A port that nothing listens on: one the system just gave out and took back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.37.4", &a.sin_addr);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
    close(fd);
    cases[1] = {"http://127.0.37.4:" + std::to_string(ntohs(a.sin_port)) + kServed,
                "' failed, no connection: connection refused.\n"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        LauncherHome player;
        LauncherOptions o;
        o.home = player.home.path();
        o.env = {{"VELDRITH_UPDATE_URL", c.url}};
        o.timeout_ms = 60000;
        std::string log_path = player.config + "/qorvex_launcher_log.txt";
        bool closed = false;
        testing_support::run_launcher_closing_no_game_window(o, log_path, &closed);
        EXPECT_TRUE(closed);
        std::string text = read_file(log_path);
        EXPECT_NE(text.find("Error in xirr_http_downloader::download(), GET '" + c.url + kManifestName + c.cause),
                  std::string::npos)
            << text;
        // The lines that were there before stay.
        EXPECT_NE(text.find(testing_support::kFetchError), std::string::npos) << text;
    }
}

// A launcher from before the setting reads a launcher.cfg that holds it: it skips the element, keeps
// its other settings and boots as before.
TEST_F(BootReport, ALauncherFromBeforeTheSettingTakesAFileThatHoldsIt) {
    std::string program =
        testing_support::build_earlier_launcher(VELDRITH_SOURCE_DIR, VELDRITH_EARLIER_COMMIT, VELDRITH_BINARY_DIR);
    ASSERT_FALSE(program.empty());
    serve("127.0.37.5");
    release("veldrith-client-1.0", game_script("veldrith-client-1.0"));
    release("veldrith-client-1.1-beta", game_script("veldrith-client-1.1-beta"));
    ASSERT_EQ(mkdir((home.path() + "/Library").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(config + "/launcher.cfg", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n"
                                                     "  <launcher_version>1.096-ruv-rc3</launcher_version>\n"
                                                     "  <beta_test_enable>1</beta_test_enable>\n"
                                                     "  <report_boot_outcome>0</report_boot_outcome>\n"
                                                     "</launcher_config>\n\n"));
    LauncherOptions o;
    o.program = program;
    o.home = home.path();
    o.env = {{"VELDRITH_UPDATE_URL", server->url(kServed)}};
    o.timeout_ms = 60000;
    ASSERT_EQ(run_launcher(o).exit_status, 0) << log();
    // Beta mode was read from the file: the beta build is the one booted.
    EXPECT_EQ(read_file(runs), executables + "/veldrith-client-1.1-beta\n-l\n1.096-ruv-rc3\n") << log();
}
