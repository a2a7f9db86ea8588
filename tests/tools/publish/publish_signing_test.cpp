// veldrith-publish as the operator signs with it: keygen, --sign-key and --serial, certify, revoke,
// --certificate, --revocation and --expires-in, run as a program. Every signature is checked with
// OpenSSL directly against the printed public keys.
#include "e2e_helpers.h"
#include "test_support.h"
#include "served_bytes.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <ctime>
#include <string>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using served_bytes::sha256_hex;
using testing_support::read_file;
using testing_support::run_tool;
using testing_support::run_publish;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The path starts with a slash so that it can be appended straight to site.path(). The file is
// gzip data, so manifest_text() unpacks it, while the failure tests read the raw bytes and expect
// none.
const std::string kManifest = "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";

// 1 when signature_base64 is public_base64's Ed25519 signature of message.
bool signs(const std::string &public_base64, const std::string &signature_base64, const std::string &message) {
    unsigned char key[64], signature[100];
    // A raw Ed25519 public key is 32 bytes and a signature 64. Other decoded lengths are turned
    // away here, before OpenSSL is told to read exactly those sizes from the buffers.
    if (base64_decode(key, sizeof key, public_base64.c_str()) != 32) return false;
    if (base64_decode(signature, sizeof signature, signature_base64.c_str()) != 64) return false;
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument must be null and the message goes in
    // through one EVP_DigestVerify call. That call can also return negative values on errors,
    // hence the comparison with 1 and not a plain truth test.
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, signature, 64, (const unsigned char *)message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

// The blank-separated words of text.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    size_t at = 0;
    // For "a b\n" the first word spans 0 to 1, the next search starts at 1 and lands on 2, and
    // after "b" no further word is found. If the text ends without a separator, at becomes npos
    // and this search then ends the loop.
    while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \n", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return words;
}

// The fingerprint of a public key: the SHA-256 of its 32 bytes, in hex.
std::string fingerprint_of(const std::string &public_base64) {
    unsigned char key[64];
    // The digest is taken over the decoded bytes, not the base64 text. A key of another length
    // gives an empty string, which cannot equal a real fingerprint.
    int length = base64_decode(key, sizeof key, public_base64.c_str());
    return length == 32 ? sha256_hex(std::string((const char *)key, 32)) : "";
}

// 1 when the text opens with a signature line that public_base64 verifies over the rest.
bool verifies(const std::string &text, const std::string &public_base64) {
    const std::string prefix = "# veldrith-signature: ed25519 ";
    // rfind with position 0 matches at the very start or not at all, so a signature line further
    // down does not count.
    if (text.rfind(prefix, 0) != 0) return false;
    size_t end = text.find('\n');
    unsigned char key[64], signature[100];
    if (base64_decode(key, sizeof key, public_base64.c_str()) != 32) return false;
    // The signature is the base64 text between the prefix and the first newline.
    if (base64_decode(signature, sizeof signature, text.substr(prefix.size(), end - prefix.size()).c_str()) != 64)
        return false;
    // What is signed is not the manifest itself but a fixed label followed by the hex SHA-256 of
    // everything after the first newline. The signature line therefore stays outside its own
    // message, while a change to the serial, certificate, expiry or revocation lines below it
    // breaks the signature.
    std::string message = "veldrith-manifest-v1 " + sha256_hex(text.substr(end + 1));
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, signature, 64, (const unsigned char *)message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

// Gives a test its own key directory, client directory and site directory, plus a fresh key pair.
// GoogleTest builds a new fixture object for each test, so a manifest published in one test is not
// seen by the next.
class PublishSigning : public ::testing::Test {
protected:
    // keys must stay declared above key_file, because members are initialised in declaration order
    // and key_file's initialiser calls keys.file().
    TempDir keys, client, site;
    std::string key_file = keys.file("release.key");
    std::string public_key;

    void SetUp() override {
        std::string out;
        ASSERT_EQ(run_publish({"keygen", key_file}, &out), 0) << out;
        // keygen prints the public key as its first line; the newline and what follows it are cut
        // off so the value can be decoded and compared directly.
        public_key = out.substr(0, out.find('\n'));
        // A client directory with one known file; the serial test looks for the digest of these
        // exact bytes in the manifest.
        ASSERT_TRUE(write_file(client.file("client-1.0"), "release one"));
    }
    std::string manifest_text() const {
        // The path is put in single quotes so that the shell takes it as one word.
        return run_tool("/bin/sh", {"-c", "gzip -dc '" + site.path() + kManifest + "'"});
    }
};

TEST_F(PublishSigning, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverReplacesOne) {
    // 32 bytes in base64 take 11 groups of 4 characters, padding included, which is 44.
    EXPECT_EQ(public_key.size(), 44u) << public_key;
    struct stat info;
    ASSERT_EQ(stat(key_file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string before = read_file(key_file);
    // A second keygen on the same path has to fail and leave the file's bytes as they were. Status
    // 1 stands for an operation that failed, 2 for a wrong command line, as with the missing path
    // below.
    EXPECT_EQ(run_publish({"keygen", key_file}), 1);
    EXPECT_EQ(read_file(key_file), before);
    EXPECT_EQ(run_publish({"keygen"}), 2);
}

TEST_F(PublishSigning, TheSignedManifestVerifiesWithThePrintedKeyAndCarriesItsSerial) {
    ASSERT_EQ(run_publish({"--sign-key", key_file, "--serial", "42", client.path(), site.path()}), 0);
    std::string text = manifest_text();
    EXPECT_TRUE(verifies(text, public_key)) << text;
    size_t second_line = text.find('\n') + 1;
    // The serial must come directly after the signature line. "# veldrith-serial: " is 19
    // characters, and "42" with its newline makes 22.
    EXPECT_EQ(text.substr(second_line, 22), "# veldrith-serial: 42\n") << text;
    EXPECT_NE(text.find(sha256_hex("release one") + " "), std::string::npos) << text;
    // Another key does not verify it.
    std::string other;
    ASSERT_EQ(run_publish({"keygen", keys.file("other.key")}, &other), 0);
    EXPECT_FALSE(verifies(text, other.substr(0, other.find('\n'))));
}

TEST_F(PublishSigning, TheSerialDefaultsToTheCurrentTime) {
    // The clock is read before and after the run, so the default serial must fall between the two
    // readings however long publishing takes.
    long long before = (long long)time(nullptr);
    ASSERT_EQ(run_publish({"--sign-key", key_file, client.path(), site.path()}), 0);
    long long after = (long long)time(nullptr);
    std::string text = manifest_text();
    size_t at = text.find("# veldrith-serial: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the 19 characters of the label; atoll then stops at the newline after the digits.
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
        // The directories are added just for the rows about key files, which need an otherwise
        // complete command line. The row that ends in --serial must stay last on its line, or the
        // client path would stand where the missing value belongs.
        if (c.status == 1) {
            args.push_back(client.path());
            args.push_back(site.path());
        }
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(run_publish(args), c.status) << joined;
        // The exit status alone is not enough: a refused run must also leave nothing at the
        // manifest's path.
        EXPECT_TRUE(read_file(site.path() + kManifest).empty()) << joined << ": a manifest was published";
    }
}

// Root, release key, certificate and revocation as the operator makes them.
class PublishKeys : public PublishSigning {
protected:
    std::string root_public, release_public;

    void SetUp() override {
        // The base SetUp has to run first: it creates release.key and fills public_key, which is
        // copied below.
        PublishSigning::SetUp();
        root_public = keygen("root.key");
        release_public = public_key;  // release.key of PublishSigning
        // certify and revoke are given public keys as files, so the two printed lines are saved
        // with their newline, just as redirecting keygen's output would do.
        ASSERT_TRUE(write_file(keys.file("release.pub"), release_public + "\n"));
        ASSERT_TRUE(write_file(keys.file("root.pub"), root_public + "\n"));
    }
    std::string keygen(const std::string &name) {
        std::string out;
        // EXPECT is used because the function returns a string; the ASSERT macros return without a
        // value and would not compile here.
        EXPECT_EQ(run_publish({"keygen", keys.file(name)}, &out), 0) << out;
        return out.substr(0, out.find('\n'));
    }
    // Runs a shell command line in the key directory; standard output and error, status in *status.
    std::string shell(const std::string &command, int *status = nullptr) {
        // Bash is needed for the <(...) used by some tests. The cd lets commands name key files
        // without a path, and $P stands for the publish program. The braces make 2>&1 cover a
        // whole && chain, so error text still comes back when a command's standard output is
        // redirected to a file.
        return run_tool("/bin/bash", {"-c", "cd '" + keys.path() + "' && P='" + testing_support::publish_binary() +
                                                "' && { " + command + "; } 2>&1"},
                        status);
    }
    std::string line_starting(const std::string &text, const std::string &prefix) {
        // Searching for the newline together with the prefix matches at line starts, but not on
        // the very first line, which in a signed manifest is the signature. In "a\nbc\n" with
        // prefix "b", at is 1, the next newline is at 4, and 4 - 1 - 1 = 2 characters give "bc"
        // without its newline.
        size_t at = text.find("\n" + prefix);
        if (at == std::string::npos) return "";
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
};

TEST_F(PublishKeys, CertifyAndRevokeSignTheirOwnMessagesWithTheRootKey) {
    // Expected lifetimes in seconds: 365 days when no option is given, then one row for each of
    // the suffixes s, h and d. For instance 12h is 43200 and 30d is 2592000.
    struct Case {
        std::vector<std::string> extra;
        long long lifetime;
    } cases[] = {{{}, 365LL * 86400}, {{"--expires-in", "90s"}, 90}, {{"--expires-in", "12h"}, 12 * 3600},
                 {{"--expires-in", "30d"}, 30LL * 86400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lifetime);
        std::vector<std::string> args = {"certify", "--root-key", keys.file("root.key")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(keys.file("release.pub"));
        long long before = (long long)time(nullptr);
        std::string certificate;
        ASSERT_EQ(run_publish(args, &certificate), 0) << certificate;
        long long after = (long long)time(nullptr);
        std::vector<std::string> w = words_of(certificate);
        // The six words are "#", the label, "ed25519", the certified key, the expiry and the
        // signature. The checks below index into them, so the count is asserted first.
        ASSERT_EQ(w.size(), 6u) << certificate;
        EXPECT_EQ(w[0] + " " + w[1] + " " + w[2], "# veldrith-certificate: ed25519");
        EXPECT_EQ(w[3], release_public);
        long long expires = atoll(w[4].c_str());
        // The tool reads the clock somewhere between before and after, so the expiry must lie
        // between those two readings plus the lifetime.
        EXPECT_GE(expires, before + c.lifetime);
        EXPECT_LE(expires, after + c.lifetime);
        // The signed message is rebuilt from the printed key and expiry, which proves that the
        // line carries all a verifier needs besides the root key. The certified key itself must
        // not verify it.
        EXPECT_TRUE(signs(root_public, w[5], "veldrith-certificate-v1 " + w[3] + " " + w[4])) << certificate;
        EXPECT_FALSE(signs(release_public, w[5], "veldrith-certificate-v1 " + w[3] + " " + w[4]));
        // Another expiry is another message: the date cannot be moved.
        EXPECT_FALSE(signs(root_public, w[5], "veldrith-certificate-v1 " + w[3] + " " + std::to_string(expires + 1)));
    }
    std::string revocation;
    ASSERT_EQ(run_publish({"revoke", "--root-key", keys.file("root.key"), keys.file("release.pub")}, &revocation), 0);
    std::vector<std::string> w = words_of(revocation);
    // A revocation is one word shorter than a certificate: it has no expiry, and names the key by
    // its fingerprint instead of the key itself.
    ASSERT_EQ(w.size(), 5u) << revocation;
    EXPECT_EQ(w[0] + " " + w[1] + " " + w[2], "# veldrith-revocation: ed25519");
    EXPECT_EQ(w[3], fingerprint_of(release_public));
    EXPECT_TRUE(signs(root_public, w[4], "veldrith-revocation-v1 " + w[3])) << revocation;
    // Neither message can pass for a manifest's: that form is "veldrith-manifest-v1 " and a digest.
    EXPECT_FALSE(signs(root_public, w[4], "veldrith-manifest-v1 " + w[3]));
}

TEST_F(PublishKeys, AManifestSignedWithACertifiedKeyCarriesCertificateExpiryAndRevocationsUnderItsSignature) {
    int status = -1;
    // Makes the input files the way an operator would in a shell: a retired key with its
    // revocation, and a certificate for the release key.
    std::string out = shell("$P keygen old.key > old.pub && $P revoke --root-key root.key old.pub > old.revoked && "
                            "$P certify --root-key root.key release.pub > release.cert",
                            &status);
    ASSERT_EQ(status, 0) << out;
    long long before = (long long)time(nullptr);
    ASSERT_EQ(run_publish({"--sign-key", key_file, "--certificate", keys.file("release.cert"), "--revocation",
                           keys.file("old.revoked"), "--expires-in", "12h", "--serial", "7", client.path(),
                           site.path()}),
              0);
    long long after = (long long)time(nullptr);
    std::string text = manifest_text();
    EXPECT_TRUE(verifies(text, release_public)) << text;
    EXPECT_FALSE(verifies(text, root_public));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The newline is kept on each line, so a line can be compared with the whole content of
        // the file it came from.
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 5u) << text;  // no release control lines: these follow the serial
    EXPECT_EQ(lines[1], "# veldrith-serial: 7\n");
    // The certificate line is copied unchanged from certify's output, newline included. The order
    // checked here is serial, certificate, expiry, then revocations.
    EXPECT_EQ(lines[2], read_file(keys.file("release.cert")));
    ASSERT_EQ(lines[3].rfind("# veldrith-expires: ", 0), 0u) << text;
    // "# veldrith-expires: " is 20 characters long, so the number starts at index 20.
    long long expires = atoll(lines[3].c_str() + 20);
    EXPECT_GE(expires, before + 12 * 3600);
    EXPECT_LE(expires, after + 12 * 3600);
    EXPECT_EQ(lines[4], read_file(keys.file("old.revoked")));

    // Without --expires-in a signed manifest is valid for 30 days.
    ASSERT_EQ(run_publish({"--sign-key", key_file, client.path(), site.path()}), 0);
    text = manifest_text();
    std::string line = line_starting(text, "# veldrith-expires: ");
    ASSERT_FALSE(line.empty()) << text;
    // The clock is read after the run here, so the result is compared with 60 seconds of tolerance
    // instead of exact bounds.
    EXPECT_NEAR((double)atoll(line.c_str() + 20), (double)time(nullptr) + 30 * 86400, 60);
    // This run goes to the same site without --certificate, so it also shows that the certificate
    // line of the manifest already there is not carried over.
    EXPECT_TRUE(line_starting(text, "# veldrith-certificate: ").empty()) << "the root signs without one";
}

TEST_F(PublishKeys, APublishedRevocationStaysInEveryLaterManifestAndItsKeyCannotSignThere) {
    int status = -1;
    std::string out = shell("$P keygen old.key > old.pub && $P certify --root-key root.key old.pub > old.cert && "
                            "$P revoke --root-key root.key old.pub > old.revoked && "
                            "$P certify --root-key root.key release.pub > release.cert",
                            &status);
    ASSERT_EQ(status, 0) << out;
    // The first publish puts the revocation into the site's manifest; the later runs start from
    // that served state.
    ASSERT_EQ(run_publish({"--sign-key", key_file, "--certificate", keys.file("release.cert"), "--revocation",
                           keys.file("old.revoked"), client.path(), site.path()}),
              0);
    std::string revocation = read_file(keys.file("old.revoked"));
    // Drops the file's final newline. The first search below adds it back to match a complete
    // line, and the second leaves it out to catch a further copy whatever follows it.
    revocation.pop_back();
    // Published again without --revocation, and once more with it: the line is there once each time.
    for (bool again : {false, true}) {
        std::vector<std::string> args = {"--sign-key", key_file, "--certificate", keys.file("release.cert")};
        if (again) args.insert(args.end(), {"--revocation", keys.file("old.revoked")});
        args.insert(args.end(), {client.path(), site.path()});
        ASSERT_EQ(run_publish(args), 0);
        std::string text = manifest_text();
        EXPECT_TRUE(verifies(text, release_public)) << text;
        size_t first = text.find(revocation + "\n");
        EXPECT_NE(first, std::string::npos) << text;
        // Starting one character past the first match lets the search find a second copy but not
        // the same one again.
        EXPECT_EQ(text.find(revocation, first + 1), std::string::npos) << "carried twice: " << text;
    }
    // The revoked key cannot sign over a site that revokes it: its manifest would be refused.
    std::string before = manifest_text();
    // old.key comes with its own valid certificate and no --revocation is passed, so the refusal
    // must come from the revocation already in the site's manifest. The manifest is compared
    // afterwards to show that the failed run left it in place.
    std::string error = shell("$P --sign-key old.key --certificate old.cert '" + client.path() + "' '" + site.path() + "'",
                              &status);
    EXPECT_EQ(status, 1) << error;
    EXPECT_NE(error.find("revokes the --sign-key key"), std::string::npos) << error;
    EXPECT_EQ(manifest_text(), before);
}

TEST_F(PublishKeys, WrongCertificatesRevocationsAndDurationsPublishNothing) {
    int status = -1;
    std::string out = shell("$P keygen other.key > other.pub && $P certify --root-key root.key other.pub > other.cert "
                            "&& $P revoke --root-key root.key release.pub > release.revoked && "
                            "$P certify --root-key root.key --expires-in 1s release.pub > short.cert",
                            &status);
    ASSERT_EQ(status, 0) << out;
    // The short certificate has expired once its second is over.
    std::string short_line = read_file(keys.file("short.cert"));
    // Word 4 of a certificate line is its expiry in seconds. The loop below waits until the clock
    // is past that second, not merely at it.
    long long short_expires = atoll(words_of(short_line)[4].c_str());
    while ((long long)time(nullptr) <= short_expires) usleep(100 * 1000);
    // Pairs a command line with a part of the message it must produce, so that a row cannot pass
    // by failing for another reason. "30" lacks a unit and "0d" has no length, and both get the
    // same duration message.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--sign-key release.key --certificate other.cert", "certifies the key"},
        {"--sign-key release.key --certificate short.cert", "expired at"},
        {"--sign-key release.key --certificate release.pub", "is not what 'veldrith-publish certify' writes"},
        {"--sign-key release.key --revocation release.revoked", "revokes the --sign-key key itself"},
        {"--sign-key release.key --expires-in 30", "--expires-in needs a duration"},
        {"--sign-key release.key --expires-in 0d", "--expires-in needs a duration"},
        {"--certificate other.cert", "need --sign-key"},
        {"--expires-in 30d", "need --sign-key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string text = shell("$P " + c.args + " '" + client.path() + "' '" + site.path() + "'", &status);
        EXPECT_NE(status, 0) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // No run in this test publishes successfully, so one site can serve all rows and must
        // still hold no manifest.
        EXPECT_TRUE(read_file(site.path() + kManifest).empty()) << "a manifest was published";
    }
    // The root itself cannot be revoked: no launcher would update again.
    std::string text = shell("$P revoke --root-key root.key root.pub", &status);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("the root key cannot be revoked"), std::string::npos) << text;
    // Standard output and error arrive together in text, so this shows that no revocation line was
    // printed next to the error.
    EXPECT_EQ(text.find("# veldrith-revocation"), std::string::npos) << text;
}

TEST_F(PublishKeys, TheSigningKeyIsReadOnceFromAPipeAndANamedPipeWithoutAWriterDoesNotHang) {
    int status = -1;
    // Starts with a space so that it can be appended directly to a command.
    std::string dirs = " '" + client.path() + "' '" + site.path() + "'";
    // A shell's <(...) and standard input are pipes that can be read only once.
    std::string text = shell("$P --sign-key <(cat release.key) --serial 3" + dirs, &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_TRUE(verifies(manifest_text(), release_public));
    // The key comes through standard input and the certificate through a second pipe, whose
    // certify reads the root key from a third. A second read of one of them would find it already
    // drained. Serial 4 tells this manifest from the one before it.
    text = shell("cat release.key | $P --sign-key /dev/stdin --serial 4 --certificate <($P certify --root-key "
                 "<(cat root.key) release.pub)" + dirs,
                 &status);
    ASSERT_EQ(status, 0) << text;
    std::string manifest = manifest_text();
    EXPECT_TRUE(verifies(manifest, release_public)) << manifest;
    EXPECT_NE(manifest.find("# veldrith-serial: 4\n"), std::string::npos);
    EXPECT_FALSE(line_starting(manifest, "# veldrith-certificate: ").empty()) << manifest;
    // A FIFO nobody writes to is an empty key, at once; timeout only bounds a hang.
    text = shell("mkfifo idle.fifo && timeout 20 $P --sign-key idle.fifo --serial 5" + dirs, &status);
    // timeout exits with 124 when it has to stop the program, so status 1 also proves that the
    // tool ended by itself.
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("'idle.fifo' is empty"), std::string::npos) << text;
    // Serial 4 still being served shows that the failed run with serial 5 replaced nothing.
    EXPECT_NE(manifest_text().find("# veldrith-serial: 4\n"), std::string::npos) << "the served manifest changed";
}

TEST_F(PublishKeys, CheckExpiryWarnsWhenTheServedManifestOrItsCertificateExpiresSoon) {
    int status = -1;
    std::string out = shell("$P certify --root-key root.key --expires-in 30d release.pub > release.cert", &status);
    ASSERT_EQ(status, 0) << out;
    // The certificate lasts 30 days. With the default window a manifest valid for 20 days passes
    // and one valid for 12 hours warns, so the default lies between the two. A window of 40 days
    // reaches past the certificate's end, and 21 days past that of a 20-day manifest signed by the
    // root. An unsigned manifest has no expiry, which counts as a failure too.
    struct Case {
        std::string publish;  // the signing options of the served manifest ("" unsigned)
        std::string within;   // --within ("" the default)
        int status;
        std::string said;
    } cases[] = {
        {"--sign-key release.key --certificate release.cert --expires-in 20d", "", 0, "its certificate expires at "},
        {"--sign-key release.key --certificate release.cert --expires-in 12h", "", 1,
         "warning: the manifest expires at "},
        {"--sign-key release.key --certificate release.cert --expires-in 20d", "40d", 1,
         "warning: its certificate expires at "},
        {"--sign-key root.key --expires-in 20d", "21d", 1, "warning: the manifest expires at "},
        {"", "", 1, "carries no expiry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.publish + " / " + c.within);
        // A new site for each row, so that nothing from an earlier row's manifest can reach this
        // one.
        TempDir served;
        // Only standard output is discarded; error text still reaches out for the assertion below.
        out = shell("$P " + c.publish + " '" + client.path() + "' '" + served.path() + "' >/dev/null", &status);
        ASSERT_EQ(status, 0) << out;
        // --within is left out altogether when the row has none, which is what exercises the
        // default window.
        std::string check = "$P check-expiry " + (c.within.empty() ? "" : "--within " + c.within + " ") + "'" +
                            served.path() + "'";
        out = shell(check, &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        // A passing check must not print a warning either, since that would contradict its exit
        // status.
        if (c.status == 0) {
            EXPECT_EQ(out.find("warning"), std::string::npos) << out;
        }
    }
    // A site that does not exist must fail with a message, not pass as having nothing to warn
    // about.
    out = shell("$P check-expiry '" + keys.file("nowhere") + "'", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
}

}  // namespace
