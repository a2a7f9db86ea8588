// Release control as players meet it: real launchers in fresh homes against veldrith-update-server
// on port 80 of a loopback address of this file's own, serving trees that veldrith-publish wrote.
// A staged release reaches only its share of installations, each keeping its answer, and a larger
// share only adds players; a withdrawn build is removed and the one before it boots, when the
// manifest is signed with the trusted key; the serial rule still refuses an older manifest; and a
// launcher built before any of this takes a tree published with these options as it always did.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::count_of;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherProcess;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const char kAddress[] = "127.0.9.141";
const std::string kTree = "/downloads/qorvex_v3/";

// The record of one boot of name in the home of installation.
std::string boot_record(const LauncherHome &installation, const std::string &name) {
    return installation.executables + "/" + name + "\n-l\n1.096-ruv-rc3\n";
}

class ReleaseControl : public ::testing::Test {
protected:
    TempDir keys, clients, site;
    std::string key_file = keys.file("release.key");
    std::string public_key;

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        std::string out;
        ASSERT_EQ(run_publish({"keygen", key_file}, &out), 0) << out;
        public_key = out.substr(0, out.find('\n'));
    }

    void add_client(const std::string &name) { ASSERT_TRUE(write_file(clients.file(name), game_script(name))); }

    // Publishes the client directory into the site, signed with serial, with options in front.
    void publish(std::vector<std::string> options, int serial) {
        options.insert(options.end(), {"--no-encodings", "--sign-key", key_file, "--serial", std::to_string(serial),
                                       clients.path(), site.path()});
        std::string out;
        ASSERT_EQ(run_publish(options, &out), 0) << out;
    }

    // The options for a run of installation's launcher. The game of the last run ended cleanly: the
    // crash-detect file it would clear is removed, so the newest installed build boots.
    LauncherOptions options_for(const LauncherHome &installation, bool trusting) const {
        unlink((installation.config + "/bootname.txt").c_str());
        unlink(installation.runs.c_str());
        LauncherOptions o;
        o.home = installation.home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
        if (trusting)
            o.env.push_back({"VELDRITH_MANIFEST_PUBKEY", public_key});
        else
            o.unset_env.push_back("VELDRITH_MANIFEST_PUBKEY");
        o.timeout_ms = 60000;
        return o;
    }

    // Runs the launcher of every installation (or of those in only, when given) to its end, twenty at
    // a time; each must exit with 0.
    void run_all(const std::vector<std::unique_ptr<LauncherHome>> &installations, const std::set<size_t> *only = nullptr) {
        std::vector<size_t> chosen;
        for (size_t i = 0; i < installations.size(); i++)
            if (!only || only->count(i)) chosen.push_back(i);
        for (size_t first = 0; first < chosen.size(); first += 20) {
            std::vector<std::unique_ptr<LauncherProcess>> running;
            for (size_t k = first; k < chosen.size() && k < first + 20; k++)
                running.push_back(std::make_unique<LauncherProcess>(options_for(*installations[chosen[k]], true)));
            for (auto &process : running) {
                ASSERT_TRUE(process->wait());
                EXPECT_EQ(process->result().exit_status, 0);
            }
        }
    }

    static std::string log_of(const LauncherHome &installation) {
        return read_file(installation.config + "/qorvex_launcher_log.txt");
    }
};

// Which installations have name installed, by index; each of them boots it, the others boot other.
std::set<size_t> holders(const std::vector<std::unique_ptr<LauncherHome>> &installations, const std::string &name,
                         const std::string &other) {
    std::set<size_t> have;
    for (size_t i = 0; i < installations.size(); i++) {
        const LauncherHome &h = *installations[i];
        bool has = access((h.executables + "/" + name).c_str(), F_OK) == 0;
        if (has) have.insert(i);
        EXPECT_EQ(read_file(h.runs), boot_record(h, has ? name : other)) << "installation " << i;
    }
    return have;
}

TEST_F(ReleaseControl, AStagedReleaseReachesItsShareEachInstallationKeepsItsAnswerAndRaisingOnlyAdds) {
    add_client("veldrith-client-1.0");
    add_client("veldrith-client-1.1");
    ServerProcess server(site.path(), std::string(kAddress) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    std::vector<std::unique_ptr<LauncherHome>> installations;
    for (int i = 0; i < 40; i++) installations.push_back(std::make_unique<LauncherHome>());
    const std::string get_new = "\"GET " + kTree + "veldrith-client-1.1 HTTP/1.1\" 200 ";

    // Halted at 0: every installation takes the release before it, and none asks for the new one.
    publish({"--rollout", "veldrith-client-1.1=0"}, 1);
    run_all(installations);
    EXPECT_TRUE(holders(installations, "veldrith-client-1.1", "veldrith-client-1.0").empty());
    EXPECT_EQ(count_of(server.log(), get_new), 0) << server.log();
    EXPECT_EQ(count_of(server.log(), "\"GET " + kTree + "veldrith-client-1.0 HTTP/1.1\" 200 "), 40);
    EXPECT_NE(log_of(*installations[0]).find("Release 'veldrith-client-1.1' is offered to 0% of players for now"),
              std::string::npos)
        << log_of(*installations[0]);

    // Half of the players: a plausible share of 40 (bounds some five standard deviations wide).
    publish({"--rollout", "veldrith-client-1.1=50"}, 2);
    run_all(installations);
    std::set<size_t> half = holders(installations, "veldrith-client-1.1", "veldrith-client-1.0");
    EXPECT_GE(half.size(), 5u);
    EXPECT_LE(half.size(), 35u);
    EXPECT_EQ(count_of(server.log(), get_new), (int)half.size());

    // The same share again: the installations outside it give the same answer, and fetch nothing.
    std::set<size_t> outside;
    for (size_t i = 0; i < installations.size(); i++)
        if (!half.count(i)) outside.insert(i);
    run_all(installations, &outside);
    for (size_t i : outside) {
        EXPECT_NE(access((installations[i]->executables + "/veldrith-client-1.1").c_str(), F_OK), 0) << i;
        EXPECT_EQ(read_file(installations[i]->runs), boot_record(*installations[i], "veldrith-client-1.0")) << i;
    }
    EXPECT_EQ(count_of(server.log(), get_new), (int)half.size());

    // Raising the share only adds players; at 100 every one has it.
    publish({"--rollout", "veldrith-client-1.1=80"}, 3);
    run_all(installations);
    std::set<size_t> more = holders(installations, "veldrith-client-1.1", "veldrith-client-1.0");
    for (size_t i : half) EXPECT_EQ(more.count(i), 1u) << "installation " << i << " lost the release";
    EXPECT_GE(more.size(), half.size());
    publish({"--rollout", "veldrith-client-1.1=100"}, 4);
    run_all(installations);
    EXPECT_EQ(holders(installations, "veldrith-client-1.1", "veldrith-client-1.0").size(), 40u);
    EXPECT_EQ(count_of(server.log(), get_new), 40);

    // Halting again: players who have the release keep it (a few of them show it).
    publish({"--rollout", "veldrith-client-1.1=0"}, 5);
    std::set<size_t> few = {0, 13, 27, 39};
    run_all(installations, &few);
    for (size_t i : few) EXPECT_EQ(read_file(installations[i]->runs), boot_record(*installations[i], "veldrith-client-1.1")) << i;
    EXPECT_EQ(server.stop(), 0);
}

class Withdrawal : public ReleaseControl, protected LauncherHome {
protected:
    // The installation has run 1.0 and then 1.1, both from signed manifests (serials 10 and 11).
    void install_both(ServerProcess &server) {
        add_client("veldrith-client-1.0");
        publish({}, 10);
        ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
        add_client("veldrith-client-1.1");
        publish({}, 11);
        ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
        ASSERT_EQ(read_file(executables + "/veldrith-client-1.1"), read_file(clients.file("veldrith-client-1.1")));
        ASSERT_EQ(count_of(server.log(), "veldrith-client-1.1 HTTP/1.1\" 200 "), 1) << server.log();
        unlink(runs.c_str());
    }
    // The bad build leaves the client directory and is withdrawn, signed with serial 12.
    void withdraw_bad_build() {
        ASSERT_EQ(unlink(clients.file("veldrith-client-1.1").c_str()), 0);
        publish({"--withdraw", "veldrith-client-1.1"}, 12);
    }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }
    bool recorded(const std::string &name) const {
        return read_file(local_manifest).find(" " + name + "\n") != std::string::npos;
    }
};

TEST_F(Withdrawal, ASignedWithdrawalRemovesTheBuildAndThePreviousOneBootsAndAnOlderManifestStaysRefused) {
    ServerProcess server(site.path(), std::string(kAddress) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    install_both(server);
    std::string manifest_11 = read_file(site.path() + kTree + "manifest_macos_executables.txt.gz");
    withdraw_bad_build();

    ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record(*this, "veldrith-client-1.0")) << log();
    EXPECT_NE(access((executables + "/veldrith-client-1.1").c_str(), F_OK), 0);
    EXPECT_FALSE(recorded("veldrith-client-1.1")) << read_file(local_manifest);
    EXPECT_TRUE(recorded("veldrith-client-1.0")) << read_file(local_manifest);
    EXPECT_NE(log().find("Removed 'veldrith-client-1.1': the signed manifest withdraws the build 'veldrith-client-1.1'"),
              std::string::npos)
        << log();

    // The manifest that still offered the bad build, served again, is older than the accepted one.
    ASSERT_TRUE(write_file(site.path() + kTree + "manifest_macos_executables.txt.gz", manifest_11));
    unlink(runs.c_str());
    ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
    EXPECT_NE(log().find("the manifest serial 11 is older than the accepted serial 12"), std::string::npos) << log();
    EXPECT_EQ(read_file(runs), boot_record(*this, "veldrith-client-1.0")) << log();
    EXPECT_EQ(count_of(server.log(), "veldrith-client-1.1 HTTP/1.1\" 200 "), 1) << "the bad build is not fetched again";

    // A new release after the withdrawal is fetched and boots as usual.
    add_client("veldrith-client-1.2");
    publish({}, 13);
    unlink(runs.c_str());
    ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record(*this, "veldrith-client-1.2")) << log();
    EXPECT_NE(access((executables + "/veldrith-client-1.1").c_str(), F_OK), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Withdrawal, AWithdrawalNotVerifiedWithATrustedKeyIsLoggedAndIgnored) {
    ServerProcess server(site.path(), std::string(kAddress) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    install_both(server);
    withdraw_bad_build();
    // The same withdrawal unsigned: the signature line taken off the published manifest.
    std::string gz = site.path() + kTree + "manifest_macos_executables.txt.gz";
    run_tool("/bin/sh", {"-c", "gzip -dc '" + gz + "' | tail -n +2 | gzip -n > '" + gz + ".new' && mv '" + gz +
                                   ".new' '" + gz + "'"});
    std::string text = run_tool("/bin/sh", {"-c", "gzip -dc '" + gz + "'"});
    ASSERT_EQ(text.rfind("# veldrith-serial: 12\n# veldrith-withdrawn: ", 0), 0u) << text;

    // A launcher without a trusted key reads it, and leaves the build alone.
    ASSERT_EQ(run_launcher(options_for(*this, false)).exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record(*this, "veldrith-client-1.1")) << log();
    EXPECT_EQ(read_file(executables + "/veldrith-client-1.1"), game_script("veldrith-client-1.1"));
    EXPECT_TRUE(recorded("veldrith-client-1.1"));
    EXPECT_NE(log().find("the manifest withdraws 1 build(s) but its signature was not verified with a trusted key; "
                         "the withdrawal is ignored"),
              std::string::npos)
        << log();
    // A trusting launcher refuses the unsigned manifest whole, so the build stays too.
    unlink(runs.c_str());
    ASSERT_EQ(run_launcher(options_for(*this, true)).exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record(*this, "veldrith-client-1.1")) << log();
    EXPECT_NE(log().find("the manifest is not signed and a trusted key is configured"), std::string::npos) << log();
    EXPECT_EQ(server.stop(), 0);
}

// The launcher built from the commit before release control, once, into the build tree.
std::string earlier_launcher() {
    return testing_support::earlier_launcher(VELDRITH_SOURCE_DIR, VELDRITH_EARLIER_COMMIT,
                                             VELDRITH_BINARY_DIR "/earlier-launcher/" VELDRITH_EARLIER_COMMIT);
}

TEST_F(ReleaseControl, ALauncherFromBeforeReleaseControlTakesATreePublishedWithItsOptions) {
    std::string program = earlier_launcher();
    ASSERT_FALSE(program.empty());
    add_client("veldrith-client-1.0");
    add_client("veldrith-client-1.1");
    publish({}, 20);
    ServerProcess server(site.path(), std::string(kAddress) + ":80");
    ASSERT_EQ(server.port(), 80) << server.errors();
    LauncherHome installation;
    LauncherOptions o = options_for(installation, true);
    o.program = program;
    ASSERT_EQ(run_launcher(o).exit_status, 0);
    ASSERT_EQ(read_file(installation.runs), boot_record(installation, "veldrith-client-1.1"));

    // A new release staged at 0 % beside a withdrawn one: the signed manifest is accepted, its
    // comment lines are skipped, and the new release is taken at once, as the README says.
    add_client("veldrith-client-1.2");
    ASSERT_EQ(unlink(clients.file("veldrith-client-1.1").c_str()), 0);
    publish({"--rollout", "veldrith-client-1.2=0", "--withdraw", "veldrith-client-1.1"}, 21);
    std::string text = run_tool("/bin/sh", {"-c", "gzip -dc '" + site.path() + kTree + "manifest_macos_executables.txt.gz'"});
    ASSERT_NE(text.find("# veldrith-rollout: 0 veldrith-client-1.2\n"), std::string::npos) << text;
    ASSERT_NE(text.find("# veldrith-withdrawn: "), std::string::npos) << text;
    unlink(installation.runs.c_str());
    ASSERT_EQ(run_launcher(o).exit_status, 0);
    std::string log = read_file(installation.config + "/qorvex_launcher_log.txt");
    EXPECT_EQ(read_file(installation.runs), boot_record(installation, "veldrith-client-1.2")) << log;
    EXPECT_EQ(read_file(installation.executables + "/update_manifest.lst.serial"), "21\n") << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
