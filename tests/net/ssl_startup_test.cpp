// TLS start-up: settings, null-authentication modes, the context and its failures, and the
// built-in Diffie-Hellman groups.

// The DH accessors used to compare a group with its built-in prime are deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/dh_params.h"
#include "net/ssl_startup.h"

#include "support/test_support.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/ssl.h>
#include <sstream>
#include <string>
#include <vector>

using testing_support::LogCapture;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Every test starts from the defaults and leaves them behind.
class SslStartup : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        xirr_ssl_set_rsa_key_file(nullptr);
        xirr_ssl_set_rsa_cert_file(nullptr);
        xirr_ssl_set_rsa_chain_file(nullptr);
        xirr_ssl_set_entropy_function(nullptr);
        xirr_ssl_disable_null_auth();
    }
};

TEST_F(SslStartup, NullAuthenticationModesSetTheCipherListAndThePeerCheck) {
    EXPECT_STREQ(global_ssl_cipher_parms, "HIGH:@STRENGTH:!aNULL");
    EXPECT_EQ(xirr_ssl_peer_check_enabled(), 1);
    xirr_ssl_allow_null_auth();
    EXPECT_STREQ(global_ssl_cipher_parms, "HIGH:@STRENGTH");
    EXPECT_EQ(xirr_ssl_peer_check_enabled(), 0);
    xirr_ssl_require_null_auth();
    EXPECT_STREQ(global_ssl_cipher_parms, "aNULL:HIGH:@STRENGTH");
    EXPECT_EQ(xirr_ssl_peer_check_enabled(), 0);
    xirr_ssl_disable_null_auth();
    EXPECT_STREQ(global_ssl_cipher_parms, "HIGH:@STRENGTH:!aNULL");
    EXPECT_EQ(xirr_ssl_peer_check_enabled(), 1);
}

TEST_F(SslStartup, FileNameSettersCutAt511CharactersAndNullClears) {
    LogCapture log;
    struct Setter {
        void (*set)(const char *);
        const char *setting;
    } setters[] = {{xirr_ssl_set_rsa_key_file, xirr_ssl_rsa_key_filename},
                   {xirr_ssl_set_rsa_cert_file, xirr_ssl_rsa_cert_filename},
                   {xirr_ssl_set_rsa_chain_file, xirr_ssl_rsa_chain_filename}};
    std::string long_name(600, 'k');
    for (const Setter &s : setters) {
        s.set("/etc/short.pem");
        EXPECT_STREQ(s.setting, "/etc/short.pem");
        s.set(long_name.c_str());
        EXPECT_EQ(std::string(s.setting), long_name.substr(0, 511));
        s.set(nullptr);
        EXPECT_STREQ(s.setting, "");
    }
}

TEST_F(SslStartup, DefaultStartupMakesAContextWithTheCipherPolicy) {
    ASSERT_EQ(xirr_ssl_startup(), 1);
    ASSERT_NE(global_ssl_context, nullptr);
    SSL *ssl = SSL_new(global_ssl_context);
    ASSERT_NE(ssl, nullptr);
    // "!aNULL": no cipher suite without authentication is on offer.
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << SSL_CIPHER_get_name(c);
    }
    SSL_free(ssl);
}

struct MissingFileCase {
    const char *name;
    void (*set)(const char *);
    const char *message;
};

TEST_F(SslStartup, AMissingFileFailsWithItsMessageThenTheLibraryError) {
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    const MissingFileCase cases[] = {
        {"chain", xirr_ssl_set_rsa_chain_file, "Error in init_ssl(), unable to load server certificate chain from file '%s'."},
        {"cert", xirr_ssl_set_rsa_cert_file, "Error in init_ssl(), unable to load server certificate from file '%s'."},
        {"key", xirr_ssl_set_rsa_key_file, "Error in init_ssl(), unable to load server private key from file '%s'."},
    };
    for (const MissingFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The files before the missing one are good ones, so that each step is reached.
        xirr_ssl_set_rsa_chain_file(pki.file("ca.pem").c_str());
        xirr_ssl_set_rsa_cert_file(pki.file("rsa_server.pem").c_str());
        std::string missing = pki.file("missing.pem");
        c.set(missing.c_str());
        LogCapture log;
        EXPECT_EQ(xirr_ssl_startup(), 0);
        EXPECT_NE(global_ssl_context, nullptr);  // what was made stays
        char expected[1024];
        snprintf(expected, sizeof expected, c.message, missing.c_str());
        std::vector<std::string> lines = lines_of(log.text());
        ASSERT_EQ(lines.size(), 2u) << log.text();
        EXPECT_EQ(lines[0], expected);
        EXPECT_EQ(lines[1].rfind("error:", 0), 0u) << lines[1];
    }
}

TEST_F(SslStartup, ABadCipherListFailsWithTheLibraryErrorAlone) {
    const char *saved = global_ssl_cipher_parms;
    global_ssl_cipher_parms = "NO-SUCH-CIPHER";
    LogCapture log;
    EXPECT_EQ(xirr_ssl_startup(), 0);
    global_ssl_cipher_parms = saved;
    std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("no cipher match"), std::string::npos) << lines[0];
}

static int entropy_calls = 0;
static std::string entropy_key_source, entropy_key_target;

// Puts the key file in place: start-up only succeeds if this runs before the key is read.
static void entropy_hook() {
    entropy_calls++;
    testing_support::write_file(entropy_key_target, testing_support::read_file(entropy_key_source));
}

TEST_F(SslStartup, ServerFilesLoadAndTheEntropyHookRunsOnceBeforeTheKey) {
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    entropy_calls = 0;
    entropy_key_source = pki.file("rsa_server.key");
    entropy_key_target = pki.file("late.key");
    xirr_ssl_set_rsa_chain_file(pki.file("ca.pem").c_str());
    xirr_ssl_set_rsa_cert_file(pki.file("rsa_server.pem").c_str());
    xirr_ssl_set_rsa_key_file(entropy_key_target.c_str());
    xirr_ssl_set_entropy_function(entropy_hook);
    EXPECT_EQ(xirr_ssl_extra_entropy_function, entropy_hook);
    LogCapture log;
    EXPECT_EQ(xirr_ssl_startup(), 1);
    EXPECT_EQ(entropy_calls, 1);
    EXPECT_EQ(SSL_CTX_check_private_key(global_ssl_context), 1);
    EXPECT_EQ(log.text(), "");
}

struct Group {
    int bits;
    const unsigned char *prime;
    int bytes;
    DH *(*get)();
};

const Group kGroups[] = {
    {512, dh0512_p, sizeof dh0512_p, ssl_get_dh0512},   {768, dh0768_p, sizeof dh0768_p, ssl_get_dh0768},
    {1024, dh1024_p, sizeof dh1024_p, ssl_get_dh1024},  {1536, dh1536_p, sizeof dh1536_p, ssl_get_dh1536},
    {2048, dh2048_p, sizeof dh2048_p, ssl_get_dh2048},  {3072, dh3072_p, sizeof dh3072_p, ssl_get_dh3072},
    {4096, dh4096_p, sizeof dh4096_p, ssl_get_dh4096},
};

TEST(DhParams, EachBuiltInPrimeIsASafePrimeOfExactlyItsSize) {
    const unsigned char *generators[] = {dh0512_g, dh0768_g, dh1024_g, dh1536_g, dh2048_g, dh3072_g, dh4096_g};
    BN_CTX *ctx = BN_CTX_new();
    for (size_t i = 0; i < sizeof kGroups / sizeof kGroups[0]; i++) {
        const Group &g = kGroups[i];
        SCOPED_TRACE(g.bits);
        EXPECT_EQ(g.bytes * 8, g.bits);
        EXPECT_EQ(generators[i][0], 2);
        BIGNUM *p = BN_bin2bn(g.prime, g.bytes, nullptr);
        EXPECT_EQ(BN_num_bits(p), g.bits);
        EXPECT_EQ(BN_check_prime(p, ctx, nullptr), 1);
        BIGNUM *q = BN_dup(p);
        BN_sub_word(q, 1);
        BN_rshift1(q, q);
        EXPECT_EQ(BN_check_prime(q, ctx, nullptr), 1);
        BN_free(q);
        BN_free(p);
    }
    BN_CTX_free(ctx);
}

TEST(DhParams, TheCallbackServesEachGroupFromItsOwnPrimeAndCachesIt) {
    for (const Group &g : kGroups) {
        SCOPED_TRACE(g.bits);
        DH *dh = get_tmp_dh_callback(nullptr, 0, g.bits);
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(get_tmp_dh_callback(nullptr, 0, g.bits), dh);
        EXPECT_EQ(g.get(), dh);
        const BIGNUM *p = DH_get0_p(dh);
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(p)));
        BN_bn2bin(p, bytes.data());
        EXPECT_EQ(bytes, std::vector<unsigned char>(g.prime, g.prime + g.bytes));
        EXPECT_TRUE(BN_is_word(DH_get0_g(dh), 2));
    }
}

TEST(DhParams, ShortLengthsWarnAndOtherLengthsHaveNoGroup) {
    LogCapture log;
    DH *dh512 = get_tmp_dh_callback(nullptr, 1, 512);
    EXPECT_NE(dh512, nullptr);
    EXPECT_EQ(dh512, ssl_get_dh0512());
    EXPECT_EQ(get_tmp_dh_callback(nullptr, 0, 2000), nullptr);
    EXPECT_EQ(get_tmp_dh_callback(nullptr, 0, 100), nullptr);
    DH *first = get_tmp_dh_callback(nullptr, 0, 2048);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(get_tmp_dh_callback(nullptr, 0, 2048), first);
    EXPECT_EQ(log.text(),
              "Warning in get_tmp_dh_callback(), requested short key length  512, export 1.\n"
              "Warning in get_tmp_dh_callback(), unsupported key length 2000, export 0.\n"
              "Warning in get_tmp_dh_callback(), requested short key length  100, export 0.\n"
              "Warning in get_tmp_dh_callback(), unsupported key length  100, export 0.\n");
}

TEST(DhParams, StartupInstallsTheCallbackForTlsServers) {
    // A server offering only finite-field DH key exchange gets its group from the callback.
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    xirr_ssl_set_rsa_cert_file(pki.file("rsa_server.pem").c_str());
    xirr_ssl_set_rsa_key_file(pki.file("rsa_server.key").c_str());
    ASSERT_EQ(xirr_ssl_startup(), 1);
    xirr_ssl_set_rsa_cert_file(nullptr);
    xirr_ssl_set_rsa_key_file(nullptr);
    SSL_CTX_set_max_proto_version(global_ssl_context, TLS1_2_VERSION);
    // The library asks the callback for 1024 bits, which the system's default security level 2
    // refuses; level 1 lets the group through.
    SSL_CTX_set_security_level(global_ssl_context, 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(global_ssl_context, "DHE-RSA-AES256-GCM-SHA384"), 1);

    SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(client_ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(client_ctx, 1);
    SSL_CTX_set_cipher_list(client_ctx, "DHE-RSA-AES256-GCM-SHA384");
    SSL *server = SSL_new(global_ssl_context);
    SSL *client = SSL_new(client_ctx);
    BIO *a, *b;
    ASSERT_EQ(BIO_new_bio_pair(&a, 0, &b, 0), 1);
    SSL_set_bio(server, a, a);
    SSL_set_bio(client, b, b);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    int done_server = 0, done_client = 0;
    for (int i = 0; i < 50 && !(done_server == 1 && done_client == 1); i++) {
        if (done_client != 1) done_client = SSL_do_handshake(client);
        if (done_server != 1) done_server = SSL_do_handshake(server);
    }
    EXPECT_EQ(done_client, 1);
    EXPECT_EQ(done_server, 1);
    EXPECT_STREQ(SSL_get_cipher_name(client), "DHE-RSA-AES256-GCM-SHA384");
    EVP_PKEY *server_key = nullptr;
    ASSERT_EQ(SSL_get_peer_tmp_key(client, &server_key), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(server_key), 1024);  // the built-in 1024-bit group
    EVP_PKEY_free(server_key);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    xirr_ssl_startup();  // a fresh default context for whoever comes next
}

}  // namespace
