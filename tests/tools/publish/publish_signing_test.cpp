// veldrith-publish as the operator signs with it: keygen, --sign-key and --serial, run as a program.
// The signed manifest is checked with OpenSSL directly against the printed public key.
#include "e2e_helpers.h"
#include "test_support.h"
#include "served_bytes.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

using served_bytes::sha256_hex;
using testing_support::read_file;
using testing_support::run_tool;
using testing_support::run_publish;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kManifest = "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";

// 1 when the text opens with a signature line that public_base64 verifies over the rest.
bool verifies(const std::string &text, const std::string &public_base64) {
    const std::string prefix = "# veldrith-signature: ed25519 ";
    if (text.rfind(prefix, 0) != 0) return false;
    size_t end = text.find('\n');
    unsigned char key[64], signature[100];
    if (base64_decode(key, sizeof key, public_base64.c_str()) != 32) return false;
    if (base64_decode(signature, sizeof signature, text.substr(prefix.size(), end - prefix.size()).c_str()) != 64)
        return false;
    std::string message = "veldrith-manifest-v1 " + sha256_hex(text.substr(end + 1));
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, signature, 64, (const unsigned char *)message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

class PublishSigning : public ::testing::Test {
protected:
    TempDir keys, client, site;
    std::string key_file = keys.file("release.key");
    std::string public_key;

    void SetUp() override {
        std::string out;
        ASSERT_EQ(run_publish({"keygen", key_file}, &out), 0) << out;
        public_key = out.substr(0, out.find('\n'));
        ASSERT_TRUE(write_file(client.file("client-1.0"), "release one"));
    }
    std::string manifest_text() const {
        return run_tool("/bin/sh", {"-c", "gzip -dc '" + site.path() + kManifest + "'"});
    }
};

TEST_F(PublishSigning, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverReplacesOne) {
    EXPECT_EQ(public_key.size(), 44u) << public_key;
    struct stat info;
    ASSERT_EQ(stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string before = read_file(key_file);
    EXPECT_EQ(run_publish({"keygen", key_file}), 1);
    EXPECT_EQ(read_file(key_file), before);
    EXPECT_EQ(run_publish({"keygen"}), 2);
}

TEST_F(PublishSigning, TheSignedManifestVerifiesWithThePrintedKeyAndCarriesItsSerial) {
    ASSERT_EQ(run_publish({"--sign-key", key_file, "--serial", "42", client.path(), site.path()}), 0);
    std::string text = manifest_text();
    EXPECT_TRUE(verifies(text, public_key)) << text;
    size_t second_line = text.find('\n') + 1;
    EXPECT_EQ(text.substr(second_line, 22), "# veldrith-serial: 42\n") << text;
    EXPECT_NE(text.find(sha256_hex("release one") + " "), std::string::npos) << text;
    // Another key does not verify it.
    std::string other;
    ASSERT_EQ(run_publish({"keygen", keys.file("other.key")}, &other), 0);
    EXPECT_FALSE(verifies(text, other.substr(0, other.find('\n'))));
}

TEST_F(PublishSigning, TheSerialDefaultsToTheCurrentTime) {
    long long before = (long long)time(nullptr);
    ASSERT_EQ(run_publish({"--sign-key", key_file, client.path(), site.path()}), 0);
    long long after = (long long)time(nullptr);
    std::string text = manifest_text();
    size_t at = text.find("# veldrith-serial: ");
    ASSERT_NE(at, std::string::npos) << text;
    long long serial = atoll(text.c_str() + at + 19);
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, after);
    EXPECT_TRUE(verifies(text, public_key));
}

TEST_F(PublishSigning, BadSigningOptionsPublishNoManifest) {
    ASSERT_TRUE(write_file(keys.file("not-a-key"), "hello\n"));
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--serial", "5"}, 2},                            // a serial without a key
        {{"--sign-key", key_file, "--serial", "x5"}, 2},  // not a number
        {{"--sign-key", key_file, "--serial"}, 2},         // no value
        {{"--sign-key", keys.file("missing.key")}, 1},     // no such key file
        {{"--sign-key", keys.file("not-a-key")}, 1},       // not a key
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        if (c.status == 1) {
            args.push_back(client.path());
            args.push_back(site.path());
        }
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(run_publish(args), c.status) << joined;
        EXPECT_TRUE(read_file(site.path() + kManifest).empty()) << joined << ": a manifest was published";
    }
}

}  // namespace
