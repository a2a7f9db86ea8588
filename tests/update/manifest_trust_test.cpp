// Trust in the remote manifest: signatures checked against the trusted key while the manifest
// streams from a scripted loopback server, the accepted serial kept on disk, and the caps on an
// inflated manifest. (The cap on a file body is with the file updater's runs on port 80.)
#include "update/file_updater.h"
#include "update/manifest_signature.h"
#include "update/remote_manifest.h"
#include "update/release_trust.h"
#include "update/rollback_serial.h"

#include "scripted_server.h"
#include "test_support.h"
#include "served_bytes.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using served_bytes::compress;
using served_bytes::ok_response;
using served_bytes::sha256_hex;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char kPath[] = "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";
const char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An Ed25519 key pair made for the test, signing with OpenSSL directly (not through the code under test).
struct KeyPair {
    EVP_PKEY *key = nullptr;
    std::string public_base64;
    KeyPair() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        Buffer text;
        base64_encode(text, raw, (int)length);
        public_base64 = text.text;
    }
    ~KeyPair() { EVP_PKEY_free(key); }
    // The signature line for body (the bytes after it).
    std::string signature_line(const std::string &body) const {
        std::string message = "veldrith-manifest-v1 " + sha256_hex(body);
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, signature, &length, (const unsigned char *)message.data(), message.size());
        EVP_MD_CTX_free(context);
        Buffer text;
        base64_encode(text, signature, (int)length);
        return std::string("# veldrith-signature: ed25519 ") + text.text + "\n";
    }
    std::string sign(const std::string &body) const { return signature_line(body) + body; }
    // Base64 of the signature of any message: what the root signs for certificates and revocations.
    std::string sign_message(const std::string &message) const {
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, signature, &length, (const unsigned char *)message.data(), message.size());
        EVP_MD_CTX_free(context);
        Buffer text;
        base64_encode(text, signature, (int)length);
        return text.text;
    }
    std::string fingerprint() const {
        unsigned char raw[64];
        int length = base64_decode(raw, sizeof raw, public_base64.c_str());
        return sha256_hex(std::string((const char *)raw, (size_t)length));
    }
    // The certificate line of this key by root, until expires.
    std::string certificate_by(const KeyPair &root, long long expires) const {
        std::string text = public_base64 + " " + std::to_string(expires);
        return "# veldrith-certificate: ed25519 " + text + " " + root.sign_message("veldrith-certificate-v1 " + text) +
               "\n";
    }
    // The revocation line of this key by root.
    std::string revocation_by(const KeyPair &root) const {
        return "# veldrith-revocation: ed25519 " + fingerprint() + " " +
               root.sign_message("veldrith-revocation-v1 " + fingerprint()) + "\n";
    }
};

std::string body_with_serial(unsigned long long serial) {
    return "# veldrith-serial: " + std::to_string(serial) + "\n# comment\n" + kHash + " 12 client-1.097\n" + kHash +
           " 5 client-1.096-beta\n";
}

// Fetches text (gzip-compressed) from a scripted server sending it in pieces of the given size.
int fetch_text(http_fetch_remote_manifest_data *m, const std::string &text, size_t piece = 0) {
    ScriptedServer server;
    EXPECT_TRUE(server.ok());
    ScriptedServer::Case c;
    c.response = ok_response(compress(text));
    c.piece = piece;
    server.add_case(c);
    return m->fetch("127.0.0.1", server.port(), 0, kPath);
}

struct TrustCase {
    const char *what;
    bool use_key;        // the fetch trusts pair (or, when false, the other key)
    bool configure_key;  // a trusted key is set at all
    std::string text;    // the inflated manifest
    int expected;        // entries, or -1
    const char *notice;  // expected in the log when the fetch fails
};

TEST(ManifestSignature, OnlyAManifestSignedWithTheTrustedKeyIsUsed) {
    KeyPair pair, other;
    std::string body = body_with_serial(5);
    std::string signed_text = pair.sign(body);
    std::string tampered_entry = signed_text;
    tampered_entry[tampered_entry.find(" 12 client") + 2] = '3';
    std::string tampered_serial = signed_text;
    tampered_serial[tampered_serial.find("serial: 5") + 8] = '9';
    std::string bad_base64 = "# veldrith-signature: ed25519 not*base64\n" + body;
    std::string cut_signature = pair.signature_line(body).substr(0, 60) + "\n" + body;
    // The signature line must come first: one after another comment line is an unsigned manifest.
    std::string late_signature = "# a comment first\n" + signed_text;
    const char *not_valid = "the manifest signature is not valid for the trusted key";
    const char *not_signed = "the manifest is not signed and a trusted key is configured";
    TrustCase cases[] = {
        {"signed, trusted key", true, true, signed_text, 2, nullptr},
        {"signed, another key trusted", false, true, signed_text, -1, not_valid},
        {"an entry changed after signing", true, true, tampered_entry, -1, not_valid},
        {"the serial changed after signing", true, true, tampered_serial, -1, not_valid},
        {"unsigned, key trusted", true, true, body, -1, not_signed},
        {"signature not base64", true, true, bad_base64, -1, not_valid},
        {"signature cut short", true, true, cut_signature, -1, not_valid},
        {"signature line not first", true, true, late_signature, -1, not_signed},
        {"unsigned, no key", true, false, body, 2, nullptr},
        {"signed, no key", true, false, tampered_entry, 2, nullptr},
    };
    for (const TrustCase &c : cases) {
        for (size_t piece : {(size_t)0, (size_t)7}) {
            LogCapture log;
            http_fetch_remote_manifest_data m;
            std::string key = c.use_key ? pair.public_base64 : other.public_base64;
            m.trusted_public_key = c.configure_key ? key.c_str() : nullptr;
            int count = fetch_text(&m, c.text, piece);
            EXPECT_EQ(count, c.expected) << c.what << ", piece " << piece;
            if (c.expected < 0) {
                EXPECT_EQ(m.entry_list, nullptr) << c.what << ": entries of a refused manifest were kept";
                EXPECT_EQ(m.signature_verified, 0) << c.what;
                EXPECT_TRUE(log.contains(c.notice)) << c.what << "\n" << log.text();
            } else {
                ASSERT_NE(m.entry_list, nullptr) << c.what;
                EXPECT_STREQ(m.entry_list->name, "client-1.097") << c.what;
                EXPECT_EQ(m.signature_verified, c.configure_key ? 1 : 0) << c.what;
            }
        }
    }
}

TEST(ManifestSignature, AKeyThatIsNotAnEd25519PublicKeyRefusesEverything) {
    KeyPair pair;
    for (const char *key : {"short", "AAAA", "not base64 at all!!", "JzE0mYbxCfjVXGymgIYXeQYKTblFWY2SN/LAt4YHvX=="}) {
        LogCapture log;
        http_fetch_remote_manifest_data m;
        m.trusted_public_key = key;
        EXPECT_EQ(fetch_text(&m, pair.sign(body_with_serial(1))), -1) << key;
        EXPECT_EQ(m.entry_list, nullptr) << key;
        EXPECT_TRUE(log.contains("the trusted manifest key is not the base64 of a 32-byte Ed25519 public key")) << key;
    }
}

TEST(ManifestSignature, ThePublisherKeyFileSignsWhatTheLauncherVerifies) {
    TempDir dir;
    std::string key_file = dir.file("release.key");
    Buffer public_key, error;
    ASSERT_TRUE(manifest_key_generate(key_file.c_str(), public_key, error)) << error.text;
    struct stat info;
    ASSERT_EQ(stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An existing key file is never replaced.
    std::string before = read_file(key_file);
    Buffer again, again_error;
    EXPECT_FALSE(manifest_key_generate(key_file.c_str(), again, again_error));
    EXPECT_EQ(read_file(key_file), before);

    std::string body = body_with_serial(3);
    Buffer signature, sign_error;
    ASSERT_TRUE(manifest_sign_digest(key_file.c_str(), sha256_hex(body).c_str(), signature, sign_error))
        << sign_error.text;
    http_fetch_remote_manifest_data m;
    m.trusted_public_key = public_key.text;
    EXPECT_EQ(fetch_text(&m, std::string("# veldrith-signature: ed25519 ") + signature.text + "\n" + body), 2);
    EXPECT_EQ(m.serial, 3u);
}

// Rollback: the accepted serial file beside the local manifest.
TEST(ManifestSerial, AnOlderSignedSerialIsRefusedAndAHigherOneRecorded) {
    KeyPair pair;
    struct Step {
        unsigned long long serial;
        int expected;
        const char *recorded_after;
    };
    // Starts from no serial file at all.
    Step steps[] = {{10, 2, "10\n"}, {9, -1, "10\n"}, {10, 2, "10\n"}, {11, 2, "11\n"}, {0, -1, "11\n"}};
    TempDir dir;
    std::string serial_file = dir.file("manifest.txt.serial");
    for (const Step &s : steps) {
        LogCapture log;
        http_fetch_remote_manifest_data m;
        m.trusted_public_key = pair.public_base64.c_str();
        m.serial_file_path = serial_file.c_str();
        EXPECT_EQ(fetch_text(&m, pair.sign(body_with_serial(s.serial))), s.expected) << "serial " << s.serial;
        EXPECT_EQ(read_file(serial_file), s.recorded_after) << "serial " << s.serial;
        if (s.expected < 0) {
            EXPECT_EQ(m.entry_list, nullptr);
            EXPECT_TRUE(log.contains("the manifest serial " + std::to_string(s.serial) + " is older than the "
                                     "accepted serial"))
                << log.text();
        }
    }
    EXPECT_NE(access((serial_file + ".tmp").c_str(), F_OK), 0) << "the temporary serial file was left behind";
}

TEST(ManifestSerial, ASignedManifestWithoutASerialLineCountsAsSerialZero) {
    KeyPair pair;
    TempDir dir;
    std::string serial_file = dir.file("m.serial");
    std::string body = std::string("# no serial here\n") + kHash + " 12 client-1.097\n";
    http_fetch_remote_manifest_data m;
    m.trusted_public_key = pair.public_base64.c_str();
    m.serial_file_path = serial_file.c_str();
    EXPECT_EQ(fetch_text(&m, pair.sign(body)), 1);
    EXPECT_EQ(read_file(serial_file), "0\n");
    ASSERT_TRUE(write_file(serial_file, "4\n"));
    EXPECT_EQ(fetch_text(&m, pair.sign(body)), -1);
    // A serial file that holds something else is not taken for "no serial yet".
    ASSERT_TRUE(write_file(serial_file, "garbage\n"));
    EXPECT_EQ(fetch_text(&m, pair.sign(body_with_serial(99))), -1);
    EXPECT_EQ(read_file(serial_file), "garbage\n");
}

TEST(ManifestSerial, StoreAndLoadRoundTripThroughAFileBesideTheManifest) {
    TempDir dir;
    Buffer name;
    rollback_serial_file_name(dir.file("manifest.txt").c_str(), name);
    EXPECT_EQ(std::string(name.text), dir.file("manifest.txt.serial"));
    uint64_t serial = 1;
    EXPECT_EQ(rollback_serial_load(name.text, &serial), 0);
    ASSERT_EQ(rollback_serial_store(name.text, 18446744073709551615ull), 1);
    EXPECT_EQ(rollback_serial_load(name.text, &serial), 1);
    EXPECT_EQ(serial, 18446744073709551615ull);
    // A directory that does not exist: reported, nothing written.
    EXPECT_EQ(rollback_serial_store(dir.file("missing/x.serial").c_str(), 5), 0);
}

// Something else than a file at the serial's name is never waited on: it is reported as unreadable
// (the manifest is then refused, as with a damaged serial file), and a FIFO does not hang the read.
TEST(ManifestSerial, AFifoOrDirectoryAtTheSerialFileIsUnreadableAndNeverWaitedOn) {
    TempDir dir;
    uint64_t serial = 3;
    ASSERT_EQ(mkfifo(dir.file("fifo.serial").c_str(), 0600), 0);
    EXPECT_EQ(rollback_serial_load(dir.file("fifo.serial").c_str(), &serial), -1);
    ASSERT_EQ(mkdir(dir.file("dir.serial").c_str(), 0700), 0);
    EXPECT_EQ(rollback_serial_load(dir.file("dir.serial").c_str(), &serial), -1);
    EXPECT_EQ(serial, 3u);
}

// Endless data.
TEST(ManifestCap, AnInflatedManifestPastItsCapIsRefused) {
    LogCapture log;
    // Blank lines compress to almost nothing: some 64 KiB of gzip that inflates past 64 MiB.
    std::string bomb(remote_manifest_max_inflated_bytes + 1, '\n');
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(fetch_text(&m, bomb), -1);
    EXPECT_EQ(m.entry_list, nullptr);
    EXPECT_GT(m.inflated_bytes, remote_manifest_max_inflated_bytes);
    EXPECT_LE(m.inflated_bytes, remote_manifest_max_inflated_bytes + 65536) << "inflating went on after the cap";
    EXPECT_TRUE(log.contains("the inflated manifest passes its cap of 67108864 bytes")) << log.text();

    // Exactly at the cap is still a manifest.
    std::string full(remote_manifest_max_inflated_bytes, '\n');
    std::string line = std::string(kHash) + " 1 a\n";
    full.replace(0, line.size(), line);
    http_fetch_remote_manifest_data ok;
    EXPECT_EQ(fetch_text(&ok, full), 1);
}

TEST(ManifestCap, ACompressedBodyThatNeverEndsIsRefusedAtItsCap) {
    // A complete small manifest followed by bytes that inflate to nothing, framed by the end of the
    // connection: without a cap the fetch would read for as long as the server sends.
    std::string body = compress(std::string(kHash) + " 1 a\n") + std::string(remote_manifest_max_compressed_bytes, '\0');
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    ScriptedServer::Case c;
    c.response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    c.piece = 1 << 20;
    server.add_case(c);
    LogCapture log;
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(m.fetch("127.0.0.1", server.port(), 0, kPath), -1);
    EXPECT_EQ(m.entry_list, nullptr);
    EXPECT_LE(m.compressed_bytes, remote_manifest_max_compressed_bytes + (1 << 20));
    EXPECT_TRUE(log.contains("the compressed manifest passes its cap of 67108864 bytes")) << log.text();
}

TEST(ManifestCap, AManifestWithMoreEntriesThanItsCapIsRefused) {
    LogCapture log;
    std::string text;
    std::string line = "0123456789 1 a\n";
    text.reserve(line.size() * (remote_manifest_max_entries + 1));
    for (int i = 0; i <= remote_manifest_max_entries; i++) text += line;
    http_fetch_remote_manifest_data m;
    EXPECT_EQ(fetch_text(&m, text), -1);
    EXPECT_EQ(m.entry_list, nullptr);
    EXPECT_TRUE(log.contains("the manifest passes its cap of 1000000 entries")) << log.text();
}

}  // namespace

namespace {

TEST(ManifestSerial, SerialTextIsDecimalDigitsWithinSixtyFourBits) {
    struct {
        const char *text;
        int ok;
        uint64_t value;
    } cases[] = {{"0", 1, 0},
                 {" 1765771200 ", 1, 1765771200ull},
                 {"42\r", 1, 42},
                 {"18446744073709551615", 1, 18446744073709551615ull},
                 {"18446744073709551616", 0, 0},
                 {"99999999999999999999", 0, 0},
                 {"", 0, 0},
                 {"-1", 0, 0},
                 {"12abc", 0, 0},
                 {"0x10", 0, 0}};
    for (const auto &c : cases) {
        uint64_t value = 7;
        EXPECT_EQ(manifest_parse_serial(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The trust lines a release key's manifest carries, taken only whole and well-formed, only among
// the leading comment lines, and with a revoked keys file that can be read.
TEST(ReleaseTrust, MalformedOrRepeatedTrustLinesAndAnUnreadableRevokedFileRefuseTheManifest) {
    KeyPair root, release, other;
    long long later = (long long)time(nullptr) + 3600, earlier = (long long)time(nullptr) - 3600;
    std::string entries = std::string(kHash) + " 12 client-1.097\n";
    std::string certificate = release.certificate_by(root, later);
    std::string many_revocations;
    for (int i = 0; i < 257; i++) many_revocations += other.revocation_by(root);
    std::string upper = other.revocation_by(root);
    for (size_t i = 31; i < 31 + 64; i++) upper[i] = (char)toupper(upper[i]);
    const char *malformed = "the manifest holds a malformed or repeated certificate, revocation or expiry line";
    struct Case {
        const char *what;
        std::string lines;      // after the serial line
        std::string revoked;    // the revoked keys file ("" none; "/" a directory)
        int expected;
        const char *notice;
    } cases[] = {
        {"a certified key", certificate, "", 1, nullptr},
        {"an expiry line after the entries is no expiry", certificate + entries + "# veldrith-expires: " +
         std::to_string(earlier) + "\n", "", 1, nullptr},
        {"two certificates", certificate + other.certificate_by(root, later), "", -1, malformed},
        {"two expiry lines", certificate + "# veldrith-expires: " + std::to_string(later) + "\n# veldrith-expires: " +
         std::to_string(later) + "\n", "", -1, malformed},
        {"an expiry that is no number", certificate + "# veldrith-expires: soon\n", "", -1, malformed},
        {"a certificate cut short", certificate.substr(0, 80) + "\n", "", -1, malformed},
        {"a fingerprint in capitals", certificate + upper, "", -1, malformed},
        {"more revocations than any operator keeps", certificate + many_revocations, "", -1, malformed},
        {"its own key revoked in the same manifest", certificate + release.revocation_by(root), "", -1,
         "the manifest is signed by the revoked release key"},
        {"a revoked keys file that is a directory", certificate, "/", -1, "the revoked keys cannot be read"},
        {"a revoked keys file of something else", certificate, "not a fingerprint\n", -1,
         "the revoked keys cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string serial_file = dir.file("update_manifest.lst.serial");
        std::string revoked_file = dir.file("update_manifest.lst.revoked");
        if (c.revoked == "/") {
            ASSERT_EQ(mkdir(revoked_file.c_str(), 0755), 0);
        } else if (!c.revoked.empty()) {
            ASSERT_TRUE(write_file(revoked_file, c.revoked));
        }
        std::string body = "# veldrith-serial: 5\n" + c.lines + (c.lines.find(kHash) == std::string::npos ? entries : "");
        LogCapture log;
        http_fetch_remote_manifest_data m;
        m.trusted_public_key = root.public_base64.c_str();
        m.serial_file_path = serial_file.c_str();
        m.revoked_file_path = revoked_file.c_str();
        EXPECT_EQ(fetch_text(&m, release.sign(body)), c.expected) << log.text();
        if (c.notice) {
            EXPECT_TRUE(log.contains(c.notice)) << log.text();
            EXPECT_EQ(m.entry_list, nullptr);
            EXPECT_EQ(read_file(serial_file), "") << "a refused manifest's serial was recorded";
        } else {
            EXPECT_EQ(read_file(serial_file), "5\n");
        }
    }
}

}  // namespace
