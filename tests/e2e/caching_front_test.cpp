// A caching front (nginx proxy_cache) before veldrith-update-server, with the real launcher: the
// manifest is revalidated at every start, so a new release is seen at once, while release files
// that did not change are served from the cache. Also the Cache-Control answers themselves.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "nginx_process.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <unistd.h>

using testing_support::count_of;
using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::NginxProcess;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const std::string kOrigin = "127.0.20.9";
const std::string kFront = "127.0.20.10";

struct Player : LauncherHome {
    int start(const std::string &url) {
        unlink(runs.c_str());
        unlink((config + "/bootname.txt").c_str());
        LauncherOptions o;
        o.home = home.path();
        o.args = {"-b"};  // beta-test mode: the beta release is fetched too
        o.env = {{"VELDRITH_UPDATE_URL", url}};
        o.timeout_ms = 60000;
        return run_launcher(o).exit_status;
    }
    std::string booted() const { return read_file(runs); }
    std::string installed(const std::string &name) const { return read_file(executables + "/" + name); }
};

TEST(CachingFront, TheNextStartSeesANewReleaseWhileUnchangedFilesComeFromTheCache) {
    if (getuid() != 0) GTEST_SKIP() << "nginx runs as root here";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    TempDir client, site;
    auto release = [&](const std::string &name) { ASSERT_TRUE(write_file(client.file(name), game_script(name))); };
    auto publish = [&] {
        int status = -1;
        std::string out = run_tool(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish",
                                   {client.path(), site.path()}, &status);
        ASSERT_EQ(status, 0) << out;
    };
    release("veldrith-1.000");
    release("veldrith-1.000-beta");
    publish();

    ServerProcess origin(site.path(), kOrigin + ":8080");
    ASSERT_EQ(origin.port(), 8080) << origin.errors();
    NginxProcess front("  proxy_cache_path @DIR@/cache levels=1 keys_zone=releases:1m;\n"
                       "  server {\n    listen " + kFront + ":80;\n    location / {\n"
                       "      proxy_pass http://" + kOrigin + ":8080;\n      proxy_cache releases;\n"
                       "      proxy_cache_revalidate on;\n      proxy_http_version 1.1;\n"
                       "      proxy_set_header Connection \"\";\n    }\n  }\n",
                       {{kFront, 80}});
    ASSERT_TRUE(front.ready()) << front.error_log();

    // The answers carry the cache policy.
    std::string manifest_head = run_tool("/usr/bin/curl", {"-sI", origin.url(kServed + kManifestName)});
    EXPECT_NE(manifest_head.find("Cache-Control: no-cache\r\n"), std::string::npos) << manifest_head;
    std::string file_head = run_tool("/usr/bin/curl", {"-sI", origin.url(kServed + "veldrith-1.000")});
    EXPECT_NE(file_head.find("Cache-Control: public, max-age=31536000\r\n"), std::string::npos) << file_head;

    const std::string url = "http://" + kFront + kServed;
    Player first;
    EXPECT_EQ(first.start(url), 0);
    EXPECT_EQ(first.booted(), first.executables + "/veldrith-1.000-beta\n-l\n1.096-ruv-rc3\n");  // sorts last
    EXPECT_EQ(first.installed("veldrith-1.000-beta"), read_file(client.file("veldrith-1.000-beta")));

    release("veldrith-1.001");
    publish();
    // The next start sees the new release at once: the manifest is never served stale.
    EXPECT_EQ(first.start(url), 0);
    EXPECT_EQ(first.booted(), first.executables + "/veldrith-1.001\n-l\n1.096-ruv-rc3\n");
    // A new player gets the unchanged beta release from the cache, the new one from the origin.
    Player second;
    EXPECT_EQ(second.start(url), 0);
    EXPECT_EQ(second.booted(), second.executables + "/veldrith-1.001\n-l\n1.096-ruv-rc3\n");
    EXPECT_EQ(second.installed("veldrith-1.000-beta"), read_file(client.file("veldrith-1.000-beta")));

    std::string beta = "\"GET " + kServed + "veldrith-1.000-beta HTTP/1.1\" 200 ";
    EXPECT_EQ(front.count(beta + "MISS"), 1);
    EXPECT_EQ(front.count(beta + "HIT"), 1);
    EXPECT_EQ(count_of(origin.log(), "GET " + kServed + "veldrith-1.000-beta "), 1) << origin.log();
    EXPECT_EQ(count_of(origin.log(), "GET " + kServed + kManifestName + " "), 3) << origin.log();
}

// Encoded files named by their own digest: the launcher fetches the patch through the cache, and the
// origin marks the name immutable. The releases are larger than the size below which the launcher
// fetches files whole.
TEST(CachingFront, ContentAddressedPatchesComeThroughTheCacheAndAreMarkedImmutable) {
    if (getuid() != 0) GTEST_SKIP() << "nginx runs as root here";
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    TempDir old_client, client, site;
    ASSERT_TRUE(write_file(old_client.file("veldrith-1.000"), game_script("veldrith-1.000", 200000)));
    ASSERT_TRUE(write_file(client.file("veldrith-1.000"), game_script("veldrith-1.000", 200000)));
    auto publish = [&](const std::vector<std::string> &args) {
        int status = -1;
        std::string out = run_tool(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-publish", args, &status);
        EXPECT_EQ(status, 0) << out;
    };
    publish({"--content-addressed", client.path(), site.path()});
    ServerProcess origin(site.path(), "127.0.20.11:8080");
    ASSERT_EQ(origin.port(), 8080) << origin.errors();
    NginxProcess front("  proxy_cache_path @DIR@/cache levels=1 keys_zone=releases:1m;\n"
                       "  server {\n    listen 127.0.20.12:80;\n    location / {\n"
                       "      proxy_pass http://127.0.20.11:8080;\n      proxy_cache releases;\n    }\n  }\n",
                       {{"127.0.20.12", 80}});
    ASSERT_TRUE(front.ready()) << front.error_log();
    const std::string url = "http://127.0.20.12" + kServed;
    Player player;
    EXPECT_EQ(player.start(url), 0);

    ASSERT_TRUE(write_file(client.file("veldrith-1.001"), game_script("veldrith-1.001", 200000)));
    publish({"--content-addressed", "--previous", old_client.path(), client.path(), site.path()});
    EXPECT_EQ(player.start(url), 0);
    EXPECT_EQ(player.booted(), player.executables + "/veldrith-1.001\n-l\n1.096-ruv-rc3\n");
    EXPECT_EQ(player.installed("veldrith-1.001"), read_file(client.file("veldrith-1.001")));

    // The encoded file the launcher fetched, by its content-addressed name.
    std::string log = origin.log();
    size_t at = log.find("GET " + kServed + "launcher.transfers/");
    ASSERT_NE(at, std::string::npos) << log;
    std::string path = log.substr(at + 4, log.find(' ', at + 4) - at - 4);
    std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(name.size(), 64u + 4u) << path;
    EXPECT_EQ(name.substr(64), ".zst");
    EXPECT_EQ(count_of(log, "GET " + kServed + "veldrith-1.001 "), 0) << "the patch was used, not the whole file";
    std::string head = run_tool("/usr/bin/curl", {"-sI", origin.url(path)});
    EXPECT_NE(head.find("Cache-Control: public, max-age=31536000, immutable\r\n"), std::string::npos) << head;
}

}  // namespace
