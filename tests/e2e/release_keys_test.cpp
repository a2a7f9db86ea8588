// Root and release keys as the real launcher meets them: keys, certificates and revocations made
// with veldrith-publish, releases published by it and served by veldrith-update-server on port 80
// of a loopback address of this file's own, the launcher run in a fresh home trusting only the root
// (VELDRITH_MANIFEST_PUBKEY). A manifest of an uncertified key, of a key another root certified,
// with an expired certificate, expired itself, carrying a revocation its root did not sign, or
// signed by a revoked key is refused with its own log line, and the installed game boots. Rotation
// to a new key, recovery from a stolen key's higher serial, and launchers from before release keys.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "served_bytes.h"
#include "test_support.h"
#include "update/content_digest.h"
#include "update_server_process.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::game_script;
using testing_support::kFetchError;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const char kAddress[] = "127.0.9.138";

// The first 16 hex digits of the SHA-256 of a public key's 32 bytes.
std::string short_fingerprint(const std::string &public_base64) {
    unsigned char key[64];
    if (base64_decode(key, sizeof key, public_base64.c_str()) != 32) return "(not a key)";
    return served_bytes::sha256_hex(std::string((const char *)key, 32)).substr(0, 16);
}

class ReleaseKeys : public ::testing::Test, protected LauncherHome {
protected:
    TempDir keys, client;
    std::string serial_file = local_manifest + ".serial";
    std::string revoked_file = local_manifest + ".revoked";
    std::string root_public, release_public, new_public, other_public;
    std::string installed_manifest;  // the local manifest with only veldrith-1.000

    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        // The operator's keys: an offline root certifying release keys, a stranger's root, and a
        // key nobody certified.
        shell("for k in root release new other stranger; do $P keygen $k.key > $k.pub; done && "
              "$P certify --root-key root.key release.pub > release.cert && "
              "$P certify --root-key root.key new.pub > new.cert && "
              "$P certify --root-key stranger.key release.pub > stranger.cert && "
              "$P revoke --root-key root.key release.pub > release.revoked && "
              "$P revoke --root-key stranger.key other.pub > stranger.revoked");
        root_public = public_of("root");
        release_public = public_of("release");
        new_public = public_of("new");
        other_public = public_of("other");
        // The installed game, recorded in the local manifest as an earlier run would have left it.
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        ASSERT_TRUE(write_file(executables + "/veldrith-1.000", game_script("veldrith-1.000")));
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        ASSERT_TRUE(content_digest_of_file((executables + "/veldrith-1.000").c_str(), hex, &size));
        installed_manifest = std::string(hex) + " " + std::to_string(size) + " veldrith-1.000\n";
        ASSERT_TRUE(write_file(local_manifest, installed_manifest));
        // The new release the server offers.
        ASSERT_TRUE(write_file(client.file("veldrith-2.000"), game_script("veldrith-2.000")));
    }

    // Runs a shell command line in the key directory with $P the publisher; its output.
    std::string shell(const std::string &command) {
        int status = -1;
        std::string out = run_tool("/bin/bash", {"-c", "cd '" + keys.path() + "' && P='" +
                                                         testing_support::publish_binary() + "' && { " + command +
                                                         "; } 2>&1"},
                                   &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }
    std::string public_of(const std::string &name) {
        std::string text = read_file(keys.file(name + ".pub"));
        return text.substr(0, text.find('\n'));
    }
    // Publishes client/ into site with the signing options (names in the key directory) and serial.
    void publish(const std::string &site, const std::string &options, int serial) {
        shell("$P " + options + " --serial " + std::to_string(serial) + " '" + client.path() + "' '" + site + "'");
    }

    // Runs a launcher trusting the root (program: this build's, or another) against site; its log.
    std::string run_against(const std::string &site, const std::string &program = "") {
        ServerProcess server(site, std::string(kAddress) + ":80");
        EXPECT_EQ(server.port(), 80) << server.errors();
        unlink(runs.c_str());
        unlink((config + "/qorvex_launcher_log.txt").c_str());
        // The recording game returns at once, which the launcher would take for a failed boot.
        unlink((config + "/bootname.txt").c_str());
        LauncherOptions o;
        o.home = home.path();
        if (!program.empty()) o.program = program;
        o.env = {{"VELDRITH_UPDATE_HOST", kAddress}, {"VELDRITH_MANIFEST_PUBKEY", root_public}};
        o.timeout_ms = 60000;
        EXPECT_EQ(run_launcher(o).exit_status, 0);
        return read_file(config + "/qorvex_launcher_log.txt");
    }
    std::string boot_record(const std::string &name) const {
        return executables + "/" + name + "\n-l\n1.096-ruv-rc3\n";
    }
    std::string accepted_by_release(const std::string &release) const {
        return "The manifest signature was checked with the release key " + short_fingerprint(release) +
               ", certified by the root key " + short_fingerprint(root_public) + ".\n";
    }
    std::string accepted_by_root() const {
        return "The manifest signature was checked with the root key " + short_fingerprint(root_public) + ".\n";
    }
    std::string fingerprint_line(const std::string &public_base64) const {
        unsigned char key[64];
        base64_decode(key, sizeof key, public_base64.c_str());
        return served_bytes::sha256_hex(std::string((const char *)key, 32)) + "\n";
    }
};

TEST_F(ReleaseKeys, AManifestOfACertifiedReleaseKeyOrOfTheRootIsAcceptedAndTheLogNamesTheKeys) {
    TempDir site;
    publish(site.path(), "--sign-key release.key --certificate release.cert", 5);
    std::string log = run_against(site.path());
    EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000")) << log;
    EXPECT_NE(log.find(accepted_by_release(release_public)), std::string::npos) << log;
    EXPECT_EQ(read_file(serial_file), "5\n");
    EXPECT_NE(access(revoked_file.c_str(), F_OK), 0) << "nothing was revoked";

    // The root signs directly, as before release keys.
    ASSERT_TRUE(write_file(client.file("veldrith-2.001"), game_script("veldrith-2.001")));
    publish(site.path(), "--sign-key root.key", 6);
    log = run_against(site.path());
    EXPECT_EQ(read_file(runs), boot_record("veldrith-2.001")) << log;
    EXPECT_NE(log.find(accepted_by_root()), std::string::npos) << log;
    EXPECT_EQ(read_file(serial_file), "6\n");
}

TEST_F(ReleaseKeys, AManifestFailingARootOrReleaseKeyCheckIsRefusedWithItsReasonAndTheInstalledGameBoots) {
    // Certificate and manifest that expire five seconds from now, published while still valid.
    shell("$P certify --root-key root.key --expires-in 5s release.pub > short.cert");
    struct Case {
        const char *what;
        std::string options;
        std::string reason;
        std::string revoked_before;  // the revoked keys file before the run ("" none)
        int serial;
    };
    Case cases[] = {
        {"an uncertified key", "--sign-key other.key", "the manifest signature is not valid for the trusted key", "",
         6},
        {"a key another root certified", "--sign-key release.key --certificate stranger.cert",
         "the release key certificate in the manifest is not signed by the trusted root key", "", 6},
        {"an expired certificate", "--sign-key release.key --certificate short.cert",
         "the certificate of the release key " + short_fingerprint(release_public) + " expired at ", "", 6},
        {"an expired manifest", "--sign-key release.key --certificate release.cert --expires-in 5s",
         "the manifest expired at ", "", 6},
        {"a revocation another root signed", "--sign-key release.key --certificate release.cert --revocation "
         "stranger.revoked",
         "the revocation of the key " + short_fingerprint(other_public) + " in the manifest is not signed by the "
         "trusted root key", "", 6},
        {"a revoked key with a higher serial", "--sign-key release.key --certificate release.cert",
         "the manifest is signed by the revoked release key " + short_fingerprint(release_public),
         fingerprint_line(release_public), 50},
    };
    std::vector<std::unique_ptr<TempDir>> sites;
    for (const Case &c : cases) {
        sites.push_back(std::make_unique<TempDir>());
        publish(sites.back()->path(), c.options, c.serial);
    }
    // Both have expired once the manifest's second is over (the certificate's came first).
    std::string expired_text = run_tool(
        "/bin/sh", {"-c", "gzip -dc '" + sites[3]->path() + testing_support::kServed + "manifest_macos_executables.txt.gz'"});
    size_t at = expired_text.find("# veldrith-expires: ");
    ASSERT_NE(at, std::string::npos) << expired_text;
    long long expiry = atoll(expired_text.c_str() + at + 20);
    ASSERT_GT(expiry, 0) << expired_text;
    while ((long long)time(nullptr) <= expiry) usleep(100 * 1000);

    for (size_t i = 0; i < sites.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(serial_file, "5\n"));
        unlink(revoked_file.c_str());
        if (!c.revoked_before.empty()) {
            ASSERT_TRUE(write_file(revoked_file, c.revoked_before));
        }
        std::string log = run_against(sites[i]->path());
        EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000")) << log;
        EXPECT_NE(access((executables + "/veldrith-2.000").c_str(), F_OK), 0) << "a refused release was fetched";
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find(kFetchError), std::string::npos) << log;
        EXPECT_EQ(log.find("The manifest signature was checked"), std::string::npos) << log;
        EXPECT_EQ(read_file(serial_file), "5\n") << "the accepted serial changed";
        EXPECT_EQ(read_file(revoked_file), c.revoked_before) << "the revoked keys changed";
    }
}

// A stolen release key publishes a manifest with a far higher serial; the operator revokes it and
// publishes with the revocation, signed by a new certified key or by the root. The launcher takes
// that manifest though its serial is lower, keeps the revocation, refuses the stolen key from then
// on whatever its serial, and goes on updating without the revocation being published again.
TEST_F(ReleaseKeys, ARevocationEndsAStolenKeysPowerAndItsHigherSerialAndUpdatesGoOn) {
    struct Recovery {
        const char *what;
        std::string options;
        std::string accepted;
    } recoveries[] = {
        {"rotation to a new release key", "--sign-key new.key --certificate new.cert", accepted_by_release(new_public)},
        {"the root signing", "--sign-key root.key", accepted_by_root()},
    };
    for (const Recovery &r : recoveries) {
        SCOPED_TRACE(r.what);
        // Each recovery starts from the installation of SetUp.
        for (const char *name : {"veldrith-2.000", "veldrith-3.000", "veldrith-3.001"}) {
            unlink((executables + "/" + name).c_str());
            unlink(client.file(name).c_str());
        }
        ASSERT_TRUE(write_file(client.file("veldrith-2.000"), game_script("veldrith-2.000")));
        ASSERT_TRUE(write_file(local_manifest, installed_manifest));
        unlink(serial_file.c_str());
        unlink(revoked_file.c_str());
        TempDir site;
        publish(site.path(), "--sign-key release.key --certificate release.cert", 5);
        std::string log = run_against(site.path());
        EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000")) << log;

        // The thief's manifest: certified and newer than anything, so it is accepted.
        publish(site.path(), "--sign-key release.key --certificate release.cert", 1000000);
        log = run_against(site.path());
        EXPECT_NE(log.find(accepted_by_release(release_public)), std::string::npos) << log;
        ASSERT_EQ(read_file(serial_file), "1000000\n");

        ASSERT_TRUE(write_file(client.file("veldrith-3.000"), game_script("veldrith-3.000")));
        publish(site.path(), r.options + " --revocation release.revoked", 10);
        log = run_against(site.path());
        EXPECT_EQ(read_file(runs), boot_record("veldrith-3.000")) << log;
        EXPECT_NE(log.find(r.accepted), std::string::npos) << log;
        EXPECT_NE(log.find("The manifest carries 1 newly seen key revocation: its serial 10 becomes the accepted "
                           "serial.\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_file(serial_file), "10\n");
        EXPECT_EQ(read_file(revoked_file), fingerprint_line(release_public));

        // The thief again, with a higher serial still and no revocation line: refused for good. (The
        // operator's publisher refuses a key the site revokes: the thief signs a tree of their own and
        // serves it in place of the operator's.)
        TempDir stolen;
        publish(stolen.path(), "--sign-key release.key --certificate release.cert", 2000000);
        shell("cp -a '" + stolen.path() + "/.' '" + site.path() + "/'");
        log = run_against(site.path());
        EXPECT_EQ(read_file(runs), boot_record("veldrith-3.000")) << log;
        EXPECT_NE(log.find("the manifest is signed by the revoked release key " + short_fingerprint(release_public)),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_file(serial_file), "10\n");

        // The operator's next manifest, without the revocation line, is taken; the revocation stays.
        ASSERT_TRUE(write_file(client.file("veldrith-3.001"), game_script("veldrith-3.001")));
        publish(site.path(), r.options, 11);
        log = run_against(site.path());
        EXPECT_EQ(read_file(runs), boot_record("veldrith-3.001")) << log;
        EXPECT_EQ(read_file(serial_file), "11\n");
        EXPECT_EQ(read_file(revoked_file), fingerprint_line(release_public));
    }
}

// Launchers built before release keys understand no certificate: they keep updating from manifests
// the root signs, whatever new lines they carry, and refuse those of a release key.
TEST_F(ReleaseKeys, ALauncherFromBeforeReleaseKeysUpdatesFromRootSignedManifestsOfTheNewPublisher) {
    std::string program =
        testing_support::build_earlier_launcher(VELDRITH_SOURCE_DIR, VELDRITH_EARLIER_COMMIT, VELDRITH_BINARY_DIR);
    ASSERT_FALSE(program.empty());
    TempDir site;
    publish(site.path(), "--sign-key root.key --revocation release.revoked --expires-in 1d", 5);
    std::string log = run_against(site.path(), program);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000")) << log;
    EXPECT_EQ(read_file(serial_file), "5\n") << log;

    ASSERT_TRUE(write_file(client.file("veldrith-2.001"), game_script("veldrith-2.001")));
    publish(site.path(), "--sign-key new.key --certificate new.cert", 6);
    log = run_against(site.path(), program);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000")) << log;
    EXPECT_NE(log.find("the manifest signature is not valid for the trusted key"), std::string::npos) << log;
    EXPECT_EQ(read_file(serial_file), "5\n");
}

}  // namespace
