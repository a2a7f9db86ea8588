// The whole update by the real launcher binary: nginx, and then veldrith-update-server in its place,
// serves a tree made by veldrith-publish on port 80 of a loopback address of each test's own, the launcher runs under the virtual display with
// a HOME of its own, and the game is a script that records how it was started. The tests read the
// launcher's debug log, the files it leaves, the server's access log, the exit status and the window.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "private_display.h"
#include "test_support.h"
#include "digest_text.h"
#include "update_server_process.h"
#include "window_manager.h"

#include "update/transfer_name.h"
#include "update/transfers_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

using testing_support::kFetchError;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::count_of;
using testing_support::file_size;
using testing_support::find_launcher_window;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::PrivateDisplay;
using testing_support::read_file;
using testing_support::now_ms;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::sleep_ms;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::write_file;
using testing_support::sha256_hex;
using update_server_testing::ServerProcess;

namespace {

const std::string kUpToDate = "Everything appears to be up to date already.\n";
const std::string kGiveUp =
    "\nSorry, it looks like there's another version of the launcher downloading\n"
    "updates right now.  Please try again when it's finished.\n\n";

// A web server serving one directory on port 80 of one loopback address, with its own access log.
// A rate limit (bytes per second) slows every response body down.
class WebServer {
public:
    virtual ~WebServer() {}
    virtual bool ready() const = 0;
    // How many GET requests for the served file name were logged so far.
    virtual int file_requests(const std::string &name) const = 0;
};

// nginx as that server.
class Nginx : public WebServer {
public:
    Nginx(const std::string &address, const std::string &root, int rate_limit = 0) : address_(address) {
        std::string rate = rate_limit ? "  limit_rate " + std::to_string(rate_limit) + ";\n" : "";
        std::string conf = "user root;\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid " + dir_.file("nginx.pid") + ";\nerror_log " + dir_.file("error.log") + ";\n"
                           "events { worker_connections 64; }\n"
                           "http {\n  access_log " + dir_.file("access.log") + ";\n"
                           "  client_body_temp_path " + dir_.path() + ";\n  proxy_temp_path " + dir_.path() + ";\n"
                           "  fastcgi_temp_path " + dir_.path() + ";\n  uwsgi_temp_path " + dir_.path() + ";\n"
                           "  scgi_temp_path " + dir_.path() + ";\n  types { }\n"
                           "  default_type application/octet-stream;\n" + rate +
                           "  server { listen " + address + ":80; root " + root + "; }\n}\n";
        write_file(dir_.file("nginx.conf"), conf);
        LauncherOptions o;
        o.program = "/usr/sbin/nginx";
        o.args = {"-p", dir_.path(), "-c", dir_.file("nginx.conf")};
        o.timeout_ms = 600000;
        process_.reset(new LauncherProcess(o));
        ready_ = wait_for([this] { return accepts(); }, 5000);
    }
    bool ready() const override { return ready_; }
    // The request lines of the access log ("GET /path HTTP/1.1"), one per request so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const std::string &line : testing_support::split_lines(read_file(dir_.file("access.log")))) {
            size_t open = line.find('"'), close = line.find('"', open + 1);
            if (open != std::string::npos && close != std::string::npos)
                out.push_back(line.substr(open + 1, close - open - 1));
        }
        return out;
    }
    int file_requests(const std::string &name) const override {
        int n = 0;
        for (const std::string &r : requests()) n += r == "GET " + kServed + name + " HTTP/1.1";
        return n;
    }

private:
    bool accepts() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        return ok;
    }
    std::string address_;
    TempDir dir_;
    std::unique_ptr<LauncherProcess> process_;
    bool ready_ = false;
};

// veldrith-update-server as that server.
class OurServer : public WebServer {
public:
    OurServer(const std::string &address, const std::string &root, int rate_limit)
        : process_(root, address + ":80",
                   rate_limit ? std::vector<std::string>{"--rate-limit", std::to_string(rate_limit)}
                              : std::vector<std::string>{}) {}
    bool ready() const override { return process_.port() == 80; }
    int file_requests(const std::string &name) const override {
        return count_of(process_.log(), "\"GET " + kServed + name + " HTTP/1.1\"");
    }

private:
    ServerProcess process_;
};

const char *const kNginx = "nginx";
const char *const kOurServer = "veldrith-update-server";

class LauncherUpdate : public ::testing::TestWithParam<const char *>, protected LauncherHome {
protected:
    TempDir client;   // the operator's client directory
    TempDir site;     // what the server serves
    // Most tests follow the plain file's transfer; the tests of smaller updates publish encodings.
    bool encodings = false;

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    }

    // The server of this run on a loopback address: the test's own, moved to 127.0.10.x for
    // veldrith-update-server so that both runs of a test may go at once.
    std::string at(const std::string &address) const {
        if (std::string(GetParam()) == kNginx) return address;
        return "127.0.10." + address.substr(address.rfind('.') + 1);
    }
    std::unique_ptr<WebServer> serve(const std::string &address, int rate_limit = 0) const {
        if (std::string(GetParam()) == kNginx) return std::unique_ptr<WebServer>(new Nginx(address, site.path(), rate_limit));
        return std::unique_ptr<WebServer>(new OurServer(address, site.path(), rate_limit));
    }

    void add_release(const std::string &name, size_t size = 0) {
        ASSERT_TRUE(write_file(client.file(name), game_script(name, size)));
    }
    void publish(const std::vector<std::string> &options = {}) {
        std::vector<std::string> args = options;
        if (!encodings) args.push_back("--no-encodings");
        args.push_back(client.path());
        args.push_back(site.path());
        std::string out;
        ASSERT_EQ(run_publish(args, &out), 0) << out;
    }
    std::string served(const std::string &name) const { return site.path() + kServed + name; }
    std::string installed(const std::string &name) const { return executables + "/" + name; }

    // The launcher against the server at address, on display when given (else the test's own).
    LauncherOptions options(const std::string &address, const std::vector<std::string> &args = {},
                            const std::string &display = "") const {
        LauncherOptions o;
        o.home = home.path();
        o.args = args;
        o.env = {{"VELDRITH_UPDATE_HOST", address}};
        if (!display.empty()) o.env.push_back({"DISPLAY", display});
        o.timeout_ms = 60000;
        return o;
    }
    LauncherResult run(const std::string &address, const std::vector<std::string> &args = {}) {
        return run_launcher(options(address, args));
    }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    // The record of one boot: the game's path and its arguments.
    std::string boot_record(const std::string &name) const {
        return installed(name) + "\n-l\n1.096-ruv-rc3\n";
    }
    // Puts a release in place the way an earlier run would have.
    void preinstall(const std::string &name) {
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        std::string bytes = read_file(client.file(name));
        ASSERT_TRUE(write_file(installed(name), bytes));
        run_tool("/bin/sh", {"-c", "gzip -dc '" + served(kManifestName) + "' | grep ' " + name + "$' >> '" +
                                       local_manifest + "'"});
        ASSERT_NE(read_file(local_manifest).find(" " + name + "\n"), std::string::npos);
    }
};

}  // namespace

TEST_P(LauncherUpdate, FreshInstallDownloadsTheFirstFileShowsProgressAndBootsIt) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.101"), 2 * 1024 * 1024);
    ASSERT_TRUE(server->ready());
    const size_t size = 7 * 1024 * 1024;  // about three and a half seconds at the rate limit
    add_release("veldrith-1.000", size);
    add_release("veldrith-0.900");
    publish();

    // A display of its own: no other test's window covers this one in the picture.
    PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    LauncherProcess launcher(options(at("127.0.9.101"), {}, display.name()));
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 1024 * 1024 || !launcher.running(); }, 20000));
    ASSERT_TRUE(launcher.running()) << "the launcher ended before the download was under way";
    std::string window = find_launcher_window(launcher, display.name());
    ASSERT_FALSE(window.empty());
    // A picture of the window during the download: the bar partly filled, the third line written.
    sleep_ms(300);
    testing_support::WindowPicture picture;
    ASSERT_TRUE(testing_support::take_window_picture(display.name(), window, &picture));
    ASSERT_EQ(picture.width, 480);
    ASSERT_EQ(picture.height, 300);
    auto grey = [&](int x, int y) { return picture.at(x, y)[0]; };
    int filled = 0, empty = 0;
    for (int x = 10; x < 470; x++) {
        filled += grey(x, 285) == 128;
        empty += grey(x, 285) == 32;
    }
    EXPECT_GT(filled, 10) << "the bar shows progress";
    EXPECT_GT(empty, 10) << "the bar is not yet full";
    int text_pixels = 0;
    for (int y = 260; y < 275; y++)
        for (int x = 10; x < 200; x++) text_pixels += grey(x, y) > 200;
    EXPECT_GT(text_pixels, 20) << "the third line shows the download";

    ASSERT_TRUE(launcher.wait(30000));
    EXPECT_EQ(launcher.result().exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000"));
    EXPECT_EQ(read_file(installed("veldrith-1.000")), read_file(client.file("veldrith-1.000")));
    EXPECT_NE(access(installed("veldrith-0.900").c_str(), F_OK), 0) << "only the first plain file is fetched";
    std::string manifest = read_file(local_manifest);
    EXPECT_NE(manifest.find(" veldrith-1.000\n"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("veldrith-0.900"), std::string::npos) << manifest;
    EXPECT_NE(access(temporary.c_str(), F_OK), 0) << "the download became the installed file";
    std::string text = log();
    EXPECT_NE(text.find("One file to update.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("% complete.\n"), std::string::npos) << text;
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
    EXPECT_EQ(server->file_requests(kManifestName), 1);

    // Second start with everything current: nothing is downloaded.
    ASSERT_EQ(unlink(runs.c_str()), 0);
    LauncherResult again = run(at("127.0.9.101"));
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000"));
    EXPECT_NE(log().find(kUpToDate), std::string::npos);
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
    EXPECT_EQ(server->file_requests(kManifestName), 2);
    EXPECT_EQ(file_size(temporary), 0) << "set-up leaves an empty temporary file when nothing is fetched";
}

TEST_P(LauncherUpdate, ANewReleaseIsFetchedAndAnOlderFileOfTheWrongSizeToo) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.102"));
    ASSERT_TRUE(server->ready());
    add_release("veldrith-1.000");
    add_release("veldrith-0.900");
    publish();
    preinstall("veldrith-1.000");
    preinstall("veldrith-0.900");
    // The older release, cut short on disk: it is fetched again although it is not first.
    std::string older = read_file(installed("veldrith-0.900"));
    ASSERT_TRUE(write_file(installed("veldrith-0.900"), older.substr(0, older.size() / 2)));
    add_release("veldrith-1.001");
    publish();

    LauncherResult r = run(at("127.0.9.102"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001"));
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 1);
    EXPECT_EQ(server->file_requests("veldrith-0.900"), 1);
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 0);
    EXPECT_EQ(read_file(installed("veldrith-0.900")), older);
    EXPECT_EQ(read_file(installed("veldrith-1.001")), read_file(client.file("veldrith-1.001")));
    EXPECT_NE(log().find("2 files to update.\n"), std::string::npos) << log();
    std::string manifest = read_file(local_manifest);
    for (const char *name : {"veldrith-1.001", "veldrith-1.000", "veldrith-0.900"})
        EXPECT_NE(manifest.find(std::string(" ") + name + "\n"), std::string::npos) << name << "\n" << manifest;
}

TEST_P(LauncherUpdate, BetaModeFetchesAndBootsTheFirstBetaFile) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.103"));
    ASSERT_TRUE(server->ready());
    add_release("veldrith-1.000");
    add_release("veldrith-1.001-beta");
    add_release("veldrith-1.000-beta");
    publish();

    LauncherResult r = run(at("127.0.9.103"), {"-b"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001-beta"));
    EXPECT_EQ(server->file_requests("veldrith-1.001-beta"), 1);
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
    EXPECT_EQ(server->file_requests("veldrith-1.000-beta"), 0) << "only the first beta file";

    // Beta mode off again: the beta file is left alone and the plain release boots.
    ASSERT_EQ(unlink(runs.c_str()), 0);
    LauncherResult off = run(at("127.0.9.103"), {"-u"});
    EXPECT_EQ(off.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000"));
}

TEST_P(LauncherUpdate, AServedFileThatDoesNotMatchItsEntryIsNotInstalled) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.104"));
    ASSERT_TRUE(server->ready());
    add_release("veldrith-1.000");
    publish();
    preinstall("veldrith-1.000");
    std::string manifest_before = read_file(local_manifest);
    add_release("veldrith-1.001");
    publish();
    // The server's copy changes after publishing: same size, other bytes.
    std::string good = read_file(served("veldrith-1.001"));
    std::string bad = good;
    bad[bad.size() - 2] ^= 1;
    ASSERT_TRUE(write_file(served("veldrith-1.001"), bad));

    LauncherResult r = run(at("127.0.9.104"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 1);
    EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(local_manifest), manifest_before);
    EXPECT_EQ(read_file(installed("veldrith-1.000")), read_file(client.file("veldrith-1.000")));
    EXPECT_NE(log().find("Unable to update file 'veldrith-1.001' - download failed.\n"), std::string::npos) << log();
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << "the installed game boots";
}

// A file found in executables/ under a release's name, of the right size but without a record, is
// booted only once it is proved to be the release: the one whose digest is the manifest's is recorded
// without a download; one with other bytes (altered on disk) is replaced by the checked download, and
// when that download fails too it stays unrecorded and the checked release boots instead. The found
// name sorts ahead of the newest release, so a found file that gained a record would boot first.
class FoundFile : public LauncherUpdate {
protected:
    const std::string newest = "veldrith-1.10";  // published as the first file
    const std::string found = "veldrith-1.9";    // sorts ahead of it in byte order
    std::unique_ptr<WebServer> server;

    void publish_releases(const std::string &address) {
        server = serve(address);
        ASSERT_TRUE(server->ready());
        add_release(newest);
        add_release(found);
        publish({"--first", newest});
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
    }
    // The release's own script with its recording changed: started, it records "A0" as its path.
    std::string altered() const {
        std::string bytes = read_file(client.file(found));
        size_t at = bytes.find("\"$0\"");
        if (at != std::string::npos) bytes.replace(at, 4, "\"A0\"");
        return bytes;
    }
    bool recorded(const std::string &name) const {
        return read_file(local_manifest).find(" " + name + "\n") != std::string::npos;
    }
};

TEST_P(FoundFile, AFoundFileWithTheManifestsDigestIsRecordedWithoutADownload) {
    publish_releases(at("127.0.9.151"));
    ASSERT_TRUE(write_file(installed(found), read_file(client.file(found))));

    LauncherResult r = run(at("127.0.9.151"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(server->file_requests(found), 0) << "the found file is the release";
    EXPECT_EQ(server->file_requests(newest), 1);
    EXPECT_TRUE(recorded(found)) << read_file(local_manifest);
    EXPECT_NE(log().find("File '" + found + "' is installed but its record was not; recorded as found."),
              std::string::npos) << log();
    EXPECT_EQ(read_file(runs), boot_record(found));
}

TEST_P(FoundFile, AnAlteredFoundFileIsReplacedByTheCheckedDownloadBeforeItCanBoot) {
    publish_releases(at("127.0.9.152"));
    std::string bad = altered();
    ASSERT_NE(bad, read_file(client.file(found)));
    ASSERT_TRUE(write_file(installed(found), bad));

    LauncherResult r = run(at("127.0.9.152"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(server->file_requests(found), 1) << "the altered file is fetched although it is not first";
    EXPECT_EQ(read_file(installed(found)), read_file(client.file(found)));
    EXPECT_NE(log().find("File '" + found + "' is installed without a record and its digest is not the manifest's; "
                         "not recorded, it is replaced by the checked download."),
              std::string::npos) << log();
    std::string manifest = read_file(local_manifest);
    EXPECT_NE(manifest.find(sha256_hex(read_file(client.file(found))) + " "), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find(sha256_hex(bad)), std::string::npos) << manifest;
    EXPECT_EQ(read_file(runs), boot_record(found)) << "the checked release boots, never the altered bytes";
}

TEST_P(FoundFile, AnAlteredFoundFileWhoseDownloadFailsStaysUnrecordedAndNeverBoots) {
    publish_releases(at("127.0.9.153"));
    std::string bad = altered();
    ASSERT_TRUE(write_file(installed(found), bad));
    // The server's copy is wrong as well (same size, other bytes): the download fails its check.
    std::string served_bytes = read_file(served(found));
    served_bytes[served_bytes.size() - 2] ^= 1;
    ASSERT_TRUE(write_file(served(found), served_bytes));

    LauncherResult r = run(at("127.0.9.153"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(server->file_requests(found), 1);
    EXPECT_NE(log().find("Unable to update file '" + found + "' - download failed.\n"), std::string::npos) << log();
    EXPECT_FALSE(recorded(found)) << read_file(local_manifest);
    EXPECT_TRUE(recorded(newest)) << read_file(local_manifest);
    EXPECT_EQ(read_file(runs), boot_record(newest)) << "the unchecked file never boots";

    // The next run does not record it either, and still boots the checked release.
    ASSERT_EQ(unlink(runs.c_str()), 0);
    LauncherResult again = run(at("127.0.9.153"));
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_FALSE(recorded(found)) << read_file(local_manifest);
    EXPECT_EQ(read_file(runs), boot_record(newest));
}

INSTANTIATE_TEST_SUITE_P(Servers, FoundFile, ::testing::Values(kNginx, kOurServer),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == kNginx ? std::string("Nginx") : std::string("OurServer");
                         });

TEST_P(LauncherUpdate, WhenTheServerIsDownOrTheManifestIsCorruptTheInstalledGameBoots) {
    add_release("veldrith-1.000");
    publish();
    preinstall("veldrith-1.000");
    {
        // Nothing listens on this address.
        LauncherResult r = run(at("127.0.9.105"));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(log().find(kFetchError), std::string::npos) << log();
        EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000"));
    }
    struct Case {
        const char *what;
        std::string manifest_bytes;
    } cases[] = {
        {"not compressed", "0123456789abcdef 12 veldrith-2.000\n"},
        {"compressed data damaged", [this] {
             std::string gz = read_file(served(kManifestName));
             for (size_t i = 12; i < gz.size() - 8; i += 3) gz[i] ^= 0x55;
             return gz;
         }()},
    };
    std::unique_ptr<WebServer> server = serve(at("127.0.9.106"));
    ASSERT_TRUE(server->ready());
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(served(kManifestName), c.manifest_bytes));
        ASSERT_EQ(unlink(runs.c_str()), 0);
        ASSERT_TRUE(write_file(config + "/qorvex_launcher_log.txt", ""));
        LauncherResult r = run(at("127.0.9.106"));
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_NE(log().find(kFetchError), std::string::npos) << c.what << "\n" << log();
        EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << c.what;
    }
}

TEST_P(LauncherUpdate, ASecondLauncherDuringASlowDownloadGivesUpAfterAboutThreeSeconds) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.107"), 1024 * 1024);
    ASSERT_TRUE(server->ready());
    add_release("veldrith-1.000", 9 * 1024 * 1024);  // about nine seconds at the rate limit
    publish();

    LauncherProcess first(options(at("127.0.9.107")));
    ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 0 || !first.running(); }, 20000));
    ASSERT_TRUE(first.running());
    long long start = now_ms();
    LauncherResult second = run(at("127.0.9.107"));
    long long waited = now_ms() - start;
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_GE(waited, 2900);
    EXPECT_LT(waited, 8000);
    EXPECT_NE(log().find(kGiveUp), std::string::npos) << log();
    EXPECT_TRUE(first.running()) << "the first launcher goes on downloading";

    ASSERT_TRUE(first.wait(30000));
    EXPECT_EQ(first.result().exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << "only the first launcher booted the game";
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
}

TEST_P(LauncherUpdate, ASecondLauncherStartedJustBeforeTheFirstFinishesStartsItsOwnRunLate) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.108"), 1024 * 1024);
    ASSERT_TRUE(server->ready());
    const long long size = 4 * 1024 * 1024;
    add_release("veldrith-1.000", (size_t)size);
    publish();

    LauncherProcess first(options(at("127.0.9.108")));
    // About a second and a half before the end of the download.
    ASSERT_TRUE(wait_for([&] { return file_size(temporary) > size - 1536 * 1024 || !first.running(); }, 30000));
    ASSERT_TRUE(first.running());
    LauncherProcess second(options(at("127.0.9.108")));
    ASSERT_TRUE(first.wait(30000));
    ASSERT_TRUE(second.wait(30000));
    EXPECT_EQ(first.result().exit_status, 0);
    EXPECT_EQ(second.result().exit_status, 0);
    std::string text = log();
    EXPECT_EQ(text.find(kGiveUp), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "One file to update.\n"), 1) << text;
    EXPECT_EQ(count_of(text, kUpToDate), 1) << "the late run finds everything current\n" << text;
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000") + boot_record("veldrith-1.000")) << "both boot";
    EXPECT_EQ(server->file_requests(kManifestName), 2);
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
}

TEST_P(LauncherUpdate, QDuringADownloadEndsAtOnceAndDamagesNothing) {
    add_release("veldrith-1.000");
    publish();
    preinstall("veldrith-1.000");
    std::string manifest_before = read_file(local_manifest);
    add_release("veldrith-1.001", 8 * 1024 * 1024);
    publish();
    {
        std::unique_ptr<WebServer> slow = serve(at("127.0.9.109"), 1024 * 1024);
        ASSERT_TRUE(slow->ready());
        // Keys go to a display of the test's own, where no other test's window can take them.
        PrivateDisplay display;
        ASSERT_TRUE(display.ok());
        LauncherProcess launcher(options(at("127.0.9.109"), {}, display.name()));
        ASSERT_TRUE(wait_for([&] { return file_size(temporary) > 0 || !launcher.running(); }, 20000));
        ASSERT_TRUE(launcher.running());
        std::string window = find_launcher_window(launcher, display.name());
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(testing_support::focus_window(display.name(), window));
        long long pressed = now_ms();
        ASSERT_TRUE(testing_support::press_key(display.name(), "q"));
        ASSERT_TRUE(launcher.wait(5000)) << "Q did not end the launcher";
        EXPECT_LT(now_ms() - pressed, 2000);
        EXPECT_EQ(launcher.result().exit_status, 0);
        EXPECT_NE(access(runs.c_str(), F_OK), 0) << "no game was started";
        EXPECT_NE(access(installed("veldrith-1.001").c_str(), F_OK), 0);
        EXPECT_EQ(read_file(local_manifest), manifest_before);
        EXPECT_EQ(read_file(installed("veldrith-1.000")), read_file(client.file("veldrith-1.000")));
    }
    // The next start completes the update and boots the new release.
    std::unique_ptr<WebServer> fast = serve(at("127.0.9.110"));
    ASSERT_TRUE(fast->ready());
    LauncherResult r = run(at("127.0.9.110"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001"));
    EXPECT_EQ(read_file(installed("veldrith-1.001")), read_file(client.file("veldrith-1.001")));
}

TEST_P(LauncherUpdate, TheBKeyStartsANewRunForBetaMode) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.111"), 1024 * 1024);
    ASSERT_TRUE(server->ready());
    add_release("veldrith-1.000", 3 * 1024 * 1024);  // about three seconds: time to open the options
    add_release("veldrith-1.001-beta");
    publish();

    PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    LauncherProcess launcher(options(at("127.0.9.111"), {}, display.name()));
    std::string window = find_launcher_window(launcher, display.name());
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(testing_support::focus_window(display.name(), window));
    // The options display keeps the launcher from booting once the first run is over.
    ASSERT_TRUE(testing_support::press_key(display.name(), "Escape"));
    ASSERT_TRUE(wait_for([&] { return read_file(local_manifest).find(" veldrith-1.000\n") != std::string::npos; },
                         20000));
    sleep_ms(500);
    ASSERT_TRUE(launcher.running()) << "the options display should have held the boot";
    EXPECT_NE(access(installed("veldrith-1.001-beta").c_str(), F_OK), 0) << "no beta file without beta mode";

    ASSERT_TRUE(testing_support::press_key(display.name(), "b"));
    ASSERT_TRUE(wait_for([&] { return read_file(local_manifest).find(" veldrith-1.001-beta\n") != std::string::npos; },
                         20000))
        << log();
    testing_support::press_key(display.name(), "Escape");
    ASSERT_TRUE(launcher.wait(20000));
    EXPECT_EQ(launcher.result().exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-1.001-beta"));
    EXPECT_EQ(server->file_requests(kManifestName), 2) << "the B key fetched the manifest again";
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
    EXPECT_EQ(server->file_requests("veldrith-1.001-beta"), 1);
    EXPECT_NE(read_file(config + "/launcher.cfg").find("<beta_test_enable>1</beta_test_enable>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, LauncherUpdate, ::testing::Values(kNginx, kOurServer),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == kNginx ? std::string("Nginx") : std::string("OurServer");
                         });

// ---------------------------------------------------------------------------------------------
// Smaller updates: compressed copies and patches from the transfers list beside the manifest.

namespace {

// A release that compresses well and differs from the one before it in a few lines, like a program
// rebuilt after small changes: the recording script, then numbered lines.
std::string varied_release(const std::string &name, int version, int lines = 30000) {
    std::string text = game_script(name);
    for (int i = 0; i < lines; i++) {
        text += "# entry " + std::to_string(i * 7919 % 100003) + " at " + std::to_string(i * 31);
        if (i % 997 == 0) text += " revised in " + std::to_string(version);
        text += "\n";
    }
    return text;
}

std::string gzip_text(const std::string &text) {
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gunzip_text(const std::string &gz) {
    z_stream z = {};
    inflateInit2(&z, 47);
    std::string out;
    char block[65536];
    z.next_in = (Bytef *)gz.data();
    z.avail_in = (uInt)gz.size();
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = (Bytef *)block;
        z.avail_out = sizeof block;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// One zstd frame of bytes with the given window log, its content size not stated in the header.
std::string zstd_frame(const std::string &bytes, int window_log) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(bytes.size()) + 1024, '\0');
    ZSTD_inBuffer in = {bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer o = {&out[0], out.size(), 0};
    // Fed as a stream of unknown length, so that the frame keeps the window it was given.
    while (in.pos < in.size) ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) > 0) {
    }
    out.resize(o.pos);
    ZSTD_freeCCtx(c);
    return out;
}

}  // namespace

class SmallerUpdate : public LauncherUpdate {
protected:
    void SetUp() override {
        LauncherUpdate::SetUp();
        encodings = true;
    }
    std::string list_path() const { return served(transfers_list_name); }
    transfers_list listed() const {
        std::string text = gunzip_text(read_file(list_path()));
        transfers_list list;
        EXPECT_GE(list.load_text(text.data(), text.size()), 0) << text;
        return list;
    }
    // The listed encoding of the file name of the given kind; fails the test when there is none.
    transfer_encoding way(const std::string &name, int kind) const {
        std::string hash = sha256_hex(read_file(client.file(name)));
        for (const transfer_encoding &e : listed().entries)
            if (e.target_hash == hash && e.kind == kind) return e;
        ADD_FAILURE() << "no " << transfer_kind_name(kind) << " of " << name << " is listed";
        return transfer_encoding();
    }
    // Puts bytes in place of the encoded file of e; with relist, its line then names their size and
    // digest, so that only decoding can find the fault.
    void replace_encoded(const transfer_encoding &e, const std::string &bytes, bool relist) {
        ASSERT_TRUE(write_file(served(e.path), bytes));
        if (!relist) return;
        std::string text;
        for (transfer_encoding other : listed().entries) {
            if (!strcmp(other.path, e.path)) {
                other.encoded_size = (int64_t)bytes.size();
                snprintf(other.encoded_hash, sizeof other.encoded_hash, "%s", sha256_hex(bytes).c_str());
            }
            char line[1400];
            ASSERT_GT(transfers_list_format_line(other, line, sizeof line), 0);
            text += line;
        }
        ASSERT_TRUE(write_file(list_path(), gzip_text(text)));
    }
    // Publishes veldrith-1.000 and veldrith-1.001 (with a patch from 1.000) and installs 1.000.
    void prepare_patch_update() {
        TempDir *old = &previous;
        ASSERT_TRUE(write_file(client.file("veldrith-1.000"), varied_release("veldrith-1.000", 0)));
        ASSERT_TRUE(write_file(old->file("veldrith-1.000"), read_file(client.file("veldrith-1.000"))));
        publish();
        preinstall("veldrith-1.000");
        ASSERT_TRUE(write_file(client.file("veldrith-1.001"), varied_release("veldrith-1.001", 1)));
        publish({"--previous", old->path()});
    }
    // Publishes two builds of a small program, veldrith-1.000 and veldrith-1.001 (its code moved), the
    // second with patches from the first, so that an executable patch is listed.
    void publish_program_pair() {
        ASSERT_TRUE(write_file(client.file("veldrith-1.000"), read_file(EXE_FIXTURE_EARLIER)));
        ASSERT_TRUE(write_file(previous.file("veldrith-1.000"), read_file(EXE_FIXTURE_EARLIER)));
        publish();
        ASSERT_TRUE(write_file(client.file("veldrith-1.001"), read_file(EXE_FIXTURE_LATER)));
        publish({"--previous", previous.path()});
    }
    void expect_installed_and_booted(const std::string &name) {
        EXPECT_TRUE(read_file(installed(name)) == read_file(client.file(name))) << "the installed file is exact";
        EXPECT_EQ(read_file(runs), boot_record(name));
        EXPECT_NE(read_file(local_manifest).find(" " + name + "\n"), std::string::npos);
        EXPECT_NE(access((executables + "/download.encoded").c_str(), F_OK), 0) << "no encoded file stays behind";
    }
    TempDir previous;  // the earlier release, as the operator keeps it
};

TEST_P(SmallerUpdate, AFreshInstallFetchesTheCompressedCopyAndAnUpdateThePatch) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.121"));
    ASSERT_TRUE(server->ready());
    prepare_patch_update();
    // First the compressed copy: a player with nothing installed.
    ASSERT_EQ(system(("rm -rf '" + config + "'").c_str()), 0);
    transfer_encoding copy = way("veldrith-1.001", transfer_zstd);
    LauncherResult fresh = run(at("127.0.9.121"));
    EXPECT_EQ(fresh.exit_status, 0);
    expect_installed_and_booted("veldrith-1.001");
    std::string plain_kib = std::to_string((file_size(client.file("veldrith-1.001")) + 1023) / 1024);
    EXPECT_NE(log().find("veldrith-1.001: compressed, " + std::to_string((copy.encoded_size + 1023) / 1024) +
                         " KiB instead of " + plain_kib + " KiB\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(server->file_requests(copy.path), 1);
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 0) << "the plain file is not fetched";

    // Then the patch: 1.000 installed, as a player who updates.
    ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
    preinstall("veldrith-1.000");
    transfer_encoding patch = way("veldrith-1.001", transfer_zstd_patch);
    EXPECT_LT(patch.encoded_size * 10, file_size(client.file("veldrith-1.001"))) << "a patch of a few lines is small";
    LauncherResult update = run(at("127.0.9.121"));
    EXPECT_EQ(update.exit_status, 0);
    expect_installed_and_booted("veldrith-1.001");
    EXPECT_NE(log().find("veldrith-1.001: patch from veldrith-1.000, " +
                         std::to_string((patch.encoded_size + 1023) / 1024) + " KiB instead of " + plain_kib + " KiB\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(server->file_requests(patch.path), 1);
    EXPECT_EQ(server->file_requests(copy.path), 1) << "only the patch was fetched this time";
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 0);
}

// A tree published by an earlier publisher names its encoded files by the file they rebuild
// (SHA256.full.zst, SHA256.from-BASE.zst): the launcher takes whatever path the list gives.
TEST_P(SmallerUpdate, ATreeWithTheOlderEncodedNamesStillUpdatesByPatch) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.125"));
    ASSERT_TRUE(server->ready());
    prepare_patch_update();
    std::string text;
    for (transfer_encoding e : listed().entries) {
        std::string older = transfer_encoded_path(e.target_hash, e.kind == transfer_zstd_patch ? e.base_hash : "",
                                                  e.encoded_hash, false);
        ASSERT_EQ(rename(served(e.path).c_str(), served(older).c_str()), 0) << e.path;
        snprintf(e.path, sizeof e.path, "%s", older.c_str());
        char line[1400];
        ASSERT_GT(transfers_list_format_line(e, line, sizeof line), 0);
        text += line;
    }
    ASSERT_TRUE(write_file(list_path(), gzip_text(text)));
    transfer_encoding patch = way("veldrith-1.001", transfer_zstd_patch);
    ASSERT_NE(std::string(patch.path).find(".from-"), std::string::npos) << patch.path;
    LauncherResult r = run(at("127.0.9.125"));
    EXPECT_EQ(r.exit_status, 0);
    expect_installed_and_booted("veldrith-1.001");
    EXPECT_EQ(server->file_requests(patch.path), 1) << log();
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 0);
}

// The percentage counts what is transferred from the start of the run: with two files fetched as
// compressed copies, the total the first file's progress is measured against is both copies, not the
// second file's plain size.
TEST_P(SmallerUpdate, TheTotalOfARunIsWhatItsWaysTransfer) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.124"));
    ASSERT_TRUE(server->ready());
    ASSERT_TRUE(write_file(client.file("veldrith-1.000"), varied_release("veldrith-1.000", 0)));
    ASSERT_TRUE(write_file(client.file("veldrith-beta-1.000"), varied_release("veldrith-beta-1.000", 1)));
    publish();
    long long planned = way("veldrith-1.000", transfer_zstd).encoded_size +
                        way("veldrith-beta-1.000", transfer_zstd).encoded_size;
    ASSERT_LT(planned * 2, file_size(client.file("veldrith-1.000")) + file_size(client.file("veldrith-beta-1.000")));
    LauncherResult r = run(at("127.0.9.124"), {"-b", "-v"});
    EXPECT_EQ(r.exit_status, 0) << log();
    char total[32];
    snprintf(total, sizeof total, " / %10lld bytes.", planned);
    std::string text = log();
    size_t first = text.find("Received ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.compare(text.find('\n', first) - strlen(total), strlen(total), total), 0)
        << "the first file's progress is measured against both copies\n" << text;
}

TEST_P(SmallerUpdate, AFileThatDoesNotCompressIsFetchedPlain) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.122"));
    ASSERT_TRUE(server->ready());
    std::string noise = game_script("veldrith-1.000");
    uint32_t x = 2463534242u;
    while (noise.size() < 300000) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise += (char)(x & 0xff);
    }
    ASSERT_TRUE(write_file(client.file("veldrith-1.000"), noise));
    publish();
    EXPECT_EQ(listed().entries.size(), 0u);
    LauncherResult r = run(at("127.0.9.122"));
    EXPECT_EQ(r.exit_status, 0);
    expect_installed_and_booted("veldrith-1.000");
    EXPECT_EQ(server->file_requests("veldrith-1.000"), 1);
    EXPECT_EQ(server->file_requests(transfers_list_name), 1);
}

// Every fault on the way of an encoding falls back to the next way in the same run, and the file
// installed at the end is exact.
TEST_P(SmallerUpdate, EveryBrokenWayFallsBackToTheNextAndTheRightFileIsInstalled) {
    struct Case {
        const char *what;
        std::function<void()> spoil;
        const char *log_says;     // a line of the launcher's log, in part
        bool compressed_used;     // installed from the compressed copy; else from the plain file
    };
    const Case cases[] = {
        {"a corrupt patch (listed as it is)",
         [this]() {
             transfer_encoding p = this->way("veldrith-1.001", transfer_zstd_patch);
             std::string bytes = read_file(this->served(p.path));
             bytes[bytes.size() / 2] ^= 0x55;
             bytes[bytes.size() - 5] ^= 0x55;
             this->replace_encoded(p, bytes, true);
         },
         "veldrith-1.001: patch from veldrith-1.000 did not work", true},
        {"a patch whose base is not the installed file",
         [this]() {
             std::string base = read_file(this->installed("veldrith-1.000"));
             for (size_t i = 200; i < base.size(); i += 4096) base[i] = '#';
             ASSERT_TRUE(write_file(this->installed("veldrith-1.000"), base));
         },
         "Downloaded file 'veldrith-1.001' does not match its manifest entry", true},
        {"a transfers list naming files that are missing",
         [this]() { ASSERT_EQ(system(("rm -rf '" + this->served("launcher.transfers") + "'").c_str()), 0); },
         "veldrith-1.001: compressed, ", false},
        {"an encoded file of the wrong size",
         [this]() {
             transfer_encoding p = this->way("veldrith-1.001", transfer_zstd_patch);
             this->replace_encoded(p, read_file(this->served(p.path)) + "more", false);
         },
         "veldrith-1.001: patch from veldrith-1.000 did not work (", true},
        {"an encoded file of the wrong digest",
         [this]() {
             transfer_encoding p = this->way("veldrith-1.001", transfer_zstd_patch);
             std::string bytes = read_file(this->served(p.path));
             bytes[bytes.size() / 3] ^= 1;
             this->replace_encoded(p, bytes, false);
         },
         "the encoded file's size or digest is not the listed one", true},
        {"a decoding bomb in place of both encodings",
         [this]() {
             // 64 MiB of zeros in a few KiB, its size not stated: far more than the file's entry allows.
             std::string bomb = zstd_frame(std::string(64u << 20, '\0'), 19);
             this->replace_encoded(this->way("veldrith-1.001", transfer_zstd_patch), bomb, true);
             this->replace_encoded(this->way("veldrith-1.001", transfer_zstd), bomb, true);
         },
         "compressed did not work (decoding failed", false},
        {"frames whose window is larger than allowed",
         [this]() {
             std::string wide = zstd_frame(read_file(this->client.file("veldrith-1.001")), 27);
             this->replace_encoded(this->way("veldrith-1.001", transfer_zstd_patch), wide, true);
             this->replace_encoded(this->way("veldrith-1.001", transfer_zstd), wide, true);
         },
         "compressed did not work (the frame's window is larger than allowed)", false},
        {"encodings listed as larger than the file",
         [this]() {
             // Valid frames padded with a skippable frame (magic 0x184D2A50, then a length) past the
             // file's size: never fetched, whatever they hold.
             std::string padding(std::string("\x50\x2a\x4d\x18", 4) + std::string("\x00\x00\x0b\x00", 4) +
                                 std::string(0xb0000, 'p'));
             transfer_encoding patch = this->way("veldrith-1.001", transfer_zstd_patch);
             transfer_encoding copy = this->way("veldrith-1.001", transfer_zstd);
             this->replace_encoded(patch, read_file(this->served(patch.path)) + padding, true);
             this->replace_encoded(copy, read_file(this->served(copy.path)) + padding, true);
         },
         "One file to update.", false},
        {"a list whose encodings lead out of their directory",
         [this]() {
             // Sizes and digests as listed, paths that climb out: a hostile list names the release itself
             // and a file outside the served tree. Neither is fetched as an encoding.
             std::string text;
             for (transfer_encoding e : this->listed().entries) {
                 snprintf(e.path, sizeof e.path, "%s",
                          e.kind == transfer_zstd_patch ? "launcher.transfers/../veldrith-1.001"
                                                        : "launcher.transfers/../../../etc/passwd");
                 char line[1400];
                 ASSERT_GT(transfers_list_format_line(e, line, sizeof line), 0);
                 text += line;
             }
             ASSERT_TRUE(write_file(this->list_path(), gzip_text(text)));
         },
         "its path is not below the transfers directory", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string address = at("127.0.9." + std::to_string(130 + n++));
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "' '" + site.path() + "'/* '" + client.path() +
                          "'/* '" + previous.path() + "'/*")
                             .c_str()),
                  0);
        prepare_patch_update();
        c.spoil();
        std::unique_ptr<WebServer> server = serve(address);
        ASSERT_TRUE(server->ready());
        transfer_encoding copy = way("veldrith-1.001", transfer_zstd);
        LauncherResult r = run(address);
        EXPECT_EQ(r.exit_status, 0);
        expect_installed_and_booted("veldrith-1.001");
        EXPECT_NE(log().find(c.log_says), std::string::npos) << log();
        EXPECT_EQ(server->file_requests("veldrith-1.001"), c.compressed_used ? 0 : 1);
        if (c.compressed_used) {
            EXPECT_EQ(server->file_requests(copy.path), 1);
        }
        EXPECT_LE(file_size(temporary), file_size(client.file("veldrith-1.001")));
        if (std::string(c.what) == "encodings listed as larger than the file") {
            EXPECT_EQ(server->file_requests(copy.path), 0) << "an encoding larger than the file is never fetched";
            EXPECT_EQ(server->file_requests(way("veldrith-1.001", transfer_zstd_patch).path), 0);
        }
    }
}

// Between two builds of a program, the publisher lists an executable patch behind the marker older
// launchers skip; this launcher fetches and applies it, and when it fails takes the compressed copy.
TEST_P(SmallerUpdate, AMovedProgramIsRebuiltFromAnExecutablePatchAndAFailingOneFallsBack) {
    std::unique_ptr<WebServer> server = serve(at("127.0.9.171"));
    ASSERT_TRUE(server->ready());
    ASSERT_NO_FATAL_FAILURE(publish_program_pair());
    EXPECT_NE(gunzip_text(read_file(list_path())).find("\n#+ "), std::string::npos) << "older launchers skip it";
    transfer_encoding patch = way("veldrith-1.001", transfer_exe_patch), copy = way("veldrith-1.001", transfer_zstd);
    std::string plain_kib = std::to_string((file_size(client.file("veldrith-1.001")) + 1023) / 1024);
    for (int corrupt : {0, 1}) {
        ASSERT_EQ(system(("rm -rf '" + config + "' '" + runs + "'").c_str()), 0);
        preinstall("veldrith-1.000");
        if (corrupt) {
            std::string bytes = read_file(served(patch.path));
            bytes[bytes.size() / 2] ^= 0x55;
            replace_encoded(patch, bytes, true);
        }
        LauncherResult update = run(at("127.0.9.171"));
        EXPECT_EQ(update.exit_status, 0) << log();
        EXPECT_TRUE(read_file(installed("veldrith-1.001")) == read_file(client.file("veldrith-1.001")));
        EXPECT_NE(log().find("veldrith-1.001: patch from veldrith-1.000, "), std::string::npos) << log();
        // A damaged patch is refused by the patch's own checks or decodes to bytes the digest refuses.
        EXPECT_EQ(log().find("veldrith-1.001: compressed, ") != std::string::npos, corrupt == 1) << log();
        EXPECT_EQ(server->file_requests(copy.path), corrupt) << "the compressed copy only after a failed patch";
        EXPECT_EQ(server->file_requests("veldrith-1.001"), 0);
    }
}

// A launcher from before executable patches reads the list with their lines skipped as comments and
// takes the compressed copy, never the patch it does not know.
TEST_P(SmallerUpdate, ALauncherFromBeforeExecutablePatchesSkipsThemAndStillUpdates) {
    std::string program =
        testing_support::build_earlier_launcher(VELDRITH_SOURCE_DIR, VELDRITH_EARLIER_COMMIT, VELDRITH_BINARY_DIR);
    ASSERT_FALSE(program.empty());
    std::unique_ptr<WebServer> server = serve(at("127.0.9.172"));
    ASSERT_TRUE(server->ready());
    ASSERT_NO_FATAL_FAILURE(publish_program_pair());
    transfer_encoding patch = way("veldrith-1.001", transfer_exe_patch), copy = way("veldrith-1.001", transfer_zstd);
    preinstall("veldrith-1.000");
    LauncherOptions o = options(at("127.0.9.172"));
    o.program = program;
    EXPECT_EQ(run_launcher(o).exit_status, 0) << log();
    EXPECT_TRUE(read_file(installed("veldrith-1.001")) == read_file(client.file("veldrith-1.001"))) << log();
    EXPECT_EQ(log().find("Transfers list"), std::string::npos) << "the list is used, not refused\n" << log();
    EXPECT_EQ(server->file_requests(patch.path), 0);
    EXPECT_EQ(server->file_requests(copy.path), 1) << log();
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 0);
}

// The last commit whose launcher applies version 1 of executable patches.
const char kLauncherOfFirstExecutablePatches[] = "ed295bce6a3e22446b739d6229f9e39b2262d47a";

// A launcher that applies only the first version of executable patches fetches today's patch, refuses
// it by its version and takes the compressed copy; the player still gets the exact new build.
TEST_P(SmallerUpdate, ALauncherOfTheFirstExecutablePatchVersionRefusesTodaysAndFallsBack) {
    std::string program = testing_support::build_earlier_launcher(VELDRITH_SOURCE_DIR, kLauncherOfFirstExecutablePatches,
                                                                   VELDRITH_BINARY_DIR);
    ASSERT_FALSE(program.empty());
    std::unique_ptr<WebServer> server = serve(at("127.0.9.173"));
    ASSERT_TRUE(server->ready());
    ASSERT_NO_FATAL_FAILURE(publish_program_pair());
    transfer_encoding patch = way("veldrith-1.001", transfer_exe_patch), copy = way("veldrith-1.001", transfer_zstd);
    preinstall("veldrith-1.000");
    LauncherOptions o = options(at("127.0.9.173"));
    o.program = program;
    EXPECT_EQ(run_launcher(o).exit_status, 0) << log();
    EXPECT_TRUE(read_file(installed("veldrith-1.001")) == read_file(client.file("veldrith-1.001"))) << log();
    EXPECT_EQ(server->file_requests(patch.path), 1) << "the patch is tried\n" << log();
    EXPECT_NE(log().find("(not an executable patch)"), std::string::npos) << "refused by its version\n" << log();
    EXPECT_NE(log().find("veldrith-1.001: compressed, "), std::string::npos) << log();
    EXPECT_EQ(server->file_requests(copy.path), 1) << log();
    EXPECT_EQ(server->file_requests("veldrith-1.001"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SmallerUpdate, ::testing::Values(kNginx, kOurServer),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == kNginx ? std::string("Nginx") : std::string("OurServer");
                         });
