// Signed manifests as the real launcher meets them: releases published and signed by veldrith-publish,
// served from a scripted server on port 80 of a loopback address of this file's own, the launcher run
// with a trusted key in VELDRITH_MANIFEST_PUBKEY. A manifest signed with another key, changed after
// signing, unsigned, or older than the last accepted one is refused: nothing is downloaded and the
// installed game boots.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "scripted_server.h"
#include "test_support.h"
#include "update/content_digest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::kFetchError;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::count_of;
using testing_support::game_script;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Every test starts from a home where veldrith-1.000 is installed and recorded, while the server
// side offers veldrith-2.000, so the name of the game that boots tells whether the offered
// manifest was accepted. A test has veldrith-publish write a manifest, inflates it to text that
// can be edited, compresses it again and queues it as the first scripted response. The launcher is
// started only after the responses are queued, and the verdict is then read from the boot record,
// the installed files, the accepted serial file, the launcher's log and, for refusals, the
// requests the server saw.
const char kAddress[] = "127.0.9.132";
// Used in two ways: as the path in the expected request line, and appended to a publish directory
// to find the manifest on disk.
const std::string kManifestPath = kServed + kManifestName;
const std::string kNotChecked = "Manifest signatures are not checked: no trusted key is configured.\n";

class LauncherTrust : public ::testing::Test, protected LauncherHome {
protected:
    // client is published as a whole, so the key files and the scratch copies of manifests are
    // kept in directories of their own.
    TempDir client, keys, work;
    // Built from a member of the LauncherHome base, which is constructed before this class's own
    // members.
    std::string serial_file = local_manifest + ".serial";
    std::string release_key, other_key;
    std::string installed_manifest;  // the local manifest with only veldrith-1.000

    void SetUp() override {
        // The skip comes before the display check, so a run without root is reported as skipped
        // and not as failed for want of a display.
        if (getuid() != 0) GTEST_SKIP() << "a server on port 80 needs root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        release_key = keygen("release.key");
        other_key = keygen("other.key");
        // keygen only records a failure and carries on. An empty key must not get past this point:
        // run() would then unset the variable and the launcher would check no signatures.
        ASSERT_EQ(release_key.size(), 44u);
        // The installed game, recorded in the local manifest as an earlier run would have left it.
        ASSERT_EQ(system(("mkdir -p '" + executables + "'").c_str()), 0);
        ASSERT_TRUE(write_file(executables + "/veldrith-1.000", game_script("veldrith-1.000")));
        // One byte more than the digits, for the terminating null that the std::string made from
        // it relies on.
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        ASSERT_TRUE(content_digest_of_file((executables + "/veldrith-1.000").c_str(), hex, &size));
        installed_manifest = std::string(hex) + " " + std::to_string(size) + " veldrith-1.000\n";
        ASSERT_TRUE(write_file(local_manifest, installed_manifest));
        // The new release the server offers.
        ASSERT_TRUE(write_file(client.file("veldrith-2.000"), game_script("veldrith-2.000")));
    }

    std::string keygen(const std::string &name) {
        std::string out;
        EXPECT_EQ(testing_support::run_publish({"keygen", keys.file(name)}, &out), 0) << out;
        // The first line printed is the public key, passed on as the trusted key; without a line
        // break the whole output is returned.
        return out.substr(0, out.find('\n'));
    }

    // The inflated manifest veldrith-publish writes, signed with key_file (unsigned when empty).
    std::string published_text(const std::string &key_file, const std::string &serial) {
        // A fresh directory for each call, removed on return, so manifests made with different
        // keys never mix; the text has to be read out before that.
        TempDir site;
        std::vector<std::string> args;
        // Without a key the serial argument is ignored.
        if (!key_file.empty()) args = {"--sign-key", keys.file(key_file), "--serial", serial};
        args.push_back(client.path());
        args.push_back(site.path());
        std::string out;
        EXPECT_EQ(testing_support::run_publish(args, &out), 0) << out;
        return run_tool("/bin/sh", {"-c", "gzip -dc '" + site.path() + kManifestPath + "'"});
    }

    // A scripted server answering every request with the manifest text, gzip-compressed.
    std::string gzip_response(const std::string &text) {
        std::string plain = work.file("manifest.txt");
        EXPECT_TRUE(write_file(plain, text));
        // With -n gzip stores no file name or time, so the same text gives the same bytes.
        run_tool("/bin/sh", {"-c", "gzip -n -c '" + plain + "' > '" + plain + ".gz'"});
        std::string body = read_file(plain + ".gz");
        // The exit status of gzip is not looked at here; a failed compression shows up as an empty
        // body.
        EXPECT_FALSE(body.empty());
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    LauncherResult run(const std::string &trusted_key) {
        LauncherOptions o;
        o.home = home.path();
        o.env = {{"VELDRITH_UPDATE_HOST", kAddress}};
        // An empty key removes the variable instead of setting it to nothing, so a key in the
        // tester's own environment cannot reach the launcher.
        if (!trusted_key.empty())
            o.env.push_back({"VELDRITH_MANIFEST_PUBKEY", trusted_key});
        else
            o.unset_env.push_back("VELDRITH_MANIFEST_PUBKEY");
        o.timeout_ms = 60000;
        return run_launcher(o);
    }
    std::string log() const { return read_file(config + "/qorvex_launcher_log.txt"); }

    // A manifest signed with the trusted key, serial 5, with the accepted serial file holding
    // serial_before first ("" none): the new release is fetched and boots, and 5 is recorded.
    void expect_signed_manifest_used(const std::string &serial_before) {
        if (!serial_before.empty()) {
            ASSERT_TRUE(write_file(serial_file, serial_before));
        }
        ScriptedServer server(kAddress, 80);
        ASSERT_TRUE(server.ok());
        // Responses are queued in the order the launcher asks: the manifest first, then the new
        // release.
        server.add_response(gzip_response(published_text("release.key", "5")));
        std::string game = read_file(client.file("veldrith-2.000"));
        server.add_response("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(game.size()) + "\r\n\r\n" + game);

        LauncherResult result = run(release_key);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000")) << log();
        EXPECT_EQ(read_file(executables + "/veldrith-2.000"), game);
        // When the serial before was already 5 this holds with or without a rewrite; the boot of
        // veldrith-2.000 is what shows acceptance.
        EXPECT_EQ(read_file(serial_file), "5\n");
        EXPECT_EQ(log().find(kNotChecked), std::string::npos);
    }
    // Compared with the whole record, so a second boot in the same run would fail the test too.
    std::string boot_record(const std::string &name) const {
        return executables + "/" + name + "\n-l\n1.096-ruv-rc3\n";
    }
};

TEST_F(LauncherTrust, AManifestThatFailsItsCheckIsRefusedNothingIsFetchedAndTheInstalledGameBoots) {
    std::string signed_text = published_text("release.key", "5");
    ASSERT_EQ(signed_text.rfind("# veldrith-signature: ed25519 ", 0), 0u) << signed_text;
    std::string tampered = signed_text;
    size_t entry = tampered.find(" veldrith-2.000");
    ASSERT_NE(entry, std::string::npos);
    // In "ab12 25 veldrith-2.000" entry is 7, the search back from 6 finds the space at 4, and
    // size_digit is 5, the "2" of 25.
    size_t size_digit = tampered.rfind(' ', entry - 1) + 1;  // the first digit of the size field
    // The 25 of that example becomes 35. A 9 goes down to 8, because the character after it is no
    // digit; the line thus keeps its form and length, and only the signature can give the change
    // away.
    tampered[size_digit] = tampered[size_digit] == '9' ? '8' : tampered[size_digit] + 1;

    struct Case {
        const char *what;
        std::string text;
        std::string serial_before;  // the accepted serial file's content before the run ("" none)
        std::string notice;
    };
    // Each case has one fault. The last one carries a valid signature, so only the serial
    // comparison can refuse it.
    Case cases[] = {
        {"signed with another key", published_text("other.key", "5"), "",
         "the manifest signature is not valid for the trusted key"},
        {"changed after signing", tampered, "", "the manifest signature is not valid for the trusted key"},
        {"unsigned", published_text("", ""), "", "the manifest is not signed and a trusted key is configured"},
        {"an older serial", signed_text, "6\n", "the manifest serial 5 is older than the accepted serial 6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for all the cases, so what the previous case left is removed here. The
        // results are ignored because the files may not exist.
        unlink(runs.c_str());
        unlink((config + "/qorvex_launcher_log.txt").c_str());
        unlink(serial_file.c_str());
        if (!c.serial_before.empty()) {
            ASSERT_TRUE(write_file(serial_file, c.serial_before));
        }
        // Made anew for each case, so the requests counted below belong to this run alone.
        ScriptedServer server(kAddress, 80);
        ASSERT_TRUE(server.ok());
        server.add_response(gzip_response(c.text));

        LauncherResult result = run(release_key);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(runs), boot_record("veldrith-1.000"));
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << "only the manifest is requested";
        // The space after the path makes the match cover the whole path, not just its beginning.
        EXPECT_EQ(requests[0].rfind("GET " + kManifestPath + " ", 0), 0u) << requests[0];
        EXPECT_NE(access((executables + "/veldrith-2.000").c_str(), F_OK), 0);
        std::string text = log();
        EXPECT_NE(text.find(c.notice), std::string::npos) << text;
        EXPECT_NE(text.find(kFetchError), std::string::npos) << text;
        // In the cases without an earlier serial this expects nothing to have been recorded.
        EXPECT_EQ(read_file(serial_file), c.serial_before) << "the accepted serial changed";
    }
}

TEST_F(LauncherTrust, AManifestSignedWithTheTrustedKeyIsUsedAndItsSerialRecorded) {
    expect_signed_manifest_used("");
}

// Only a lower serial is refused: 5 after 5 is used, while 5 after 6 is not. Otherwise a launcher
// could not accept the same published manifest on its next start.
TEST_F(LauncherTrust, AManifestWithTheSameSerialAsTheAcceptedOneIsUsed) {
    expect_signed_manifest_used("5\n");
}

TEST_F(LauncherTrust, WithoutAKeyUnsignedManifestsAreUsedAndTheLogSaysSoOnce) {
    ScriptedServer server(kAddress, 80);
    ASSERT_TRUE(server.ok());
    server.add_response(gzip_response(published_text("", "")));
    std::string game = read_file(client.file("veldrith-2.000"));
    server.add_response("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(game.size()) + "\r\n\r\n" + game);

    LauncherResult result = run("");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(runs), boot_record("veldrith-2.000"));
    EXPECT_EQ(count_of(log(), kNotChecked), 1) << log();
    EXPECT_NE(access(serial_file.c_str(), F_OK), 0) << "no serial is recorded for unchecked manifests";
}

}  // namespace
