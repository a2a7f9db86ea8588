// TLS start-up: the process-wide context, its settings and the null-authentication modes.

// SSL_CTX_set_tmp_dh_callback and SSL_CTX_use_RSAPrivateKey_file are deprecated in OpenSSL 3 but
// still serve the DH groups and RSA key files this start-up is built around.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/ssl_startup.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "net/dh_params.h"

#include <cstdio>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>

static const char disable_null_auth_ciphers[] = "HIGH:@STRENGTH:!aNULL";
static const char allow_null_auth_ciphers[] = "HIGH:@STRENGTH";
static const char require_null_auth_ciphers[] = "aNULL:HIGH:@STRENGTH";

const char *global_ssl_cipher_parms = disable_null_auth_ciphers;
SSL_CTX *global_ssl_context = nullptr;
char xirr_ssl_rsa_key_filename[512] = "";
char xirr_ssl_rsa_cert_filename[512] = "";
char xirr_ssl_rsa_chain_filename[512] = "";
void (*xirr_ssl_extra_entropy_function)() = nullptr;

static int peer_check_enabled = 1;

// Whether global_ssl_context still has to take in the system's default trust store; the first TLS
// connection does that (xirr_ssl_load_default_trust), under the mutex because it may run on any thread.
static std::mutex default_trust_mutex;
static bool default_trust_pending = false;

static void set_file_name(char *setting, const char *name) {
    if (!name) name = "";
    safe_strcpy(setting, name, 512);
}

void xirr_ssl_set_rsa_key_file(const char *name) { set_file_name(xirr_ssl_rsa_key_filename, name); }
void xirr_ssl_set_rsa_cert_file(const char *name) { set_file_name(xirr_ssl_rsa_cert_filename, name); }
void xirr_ssl_set_rsa_chain_file(const char *name) { set_file_name(xirr_ssl_rsa_chain_filename, name); }
void xirr_ssl_set_entropy_function(void (*function)()) { xirr_ssl_extra_entropy_function = function; }

void xirr_ssl_disable_null_auth() {
    global_ssl_cipher_parms = disable_null_auth_ciphers;
    peer_check_enabled = 1;
}

void xirr_ssl_allow_null_auth() {
    global_ssl_cipher_parms = allow_null_auth_ciphers;
    peer_check_enabled = 0;
}

void xirr_ssl_require_null_auth() {
    global_ssl_cipher_parms = require_null_auth_ciphers;
    peer_check_enabled = 0;
}

int xirr_ssl_peer_check_enabled() { return peer_check_enabled; }

// Reports the failure: the file message if there is one, then the oldest queued OpenSSL error.
static int startup_failed(const char *format, const char *file_name) {
    if (format) report_error(NOTIFY_RESOURCE, "init_ssl", format, file_name);
    char error_text[256];
    ERR_error_string_n(ERR_get_error(), error_text, sizeof error_text);
    library_code_notify(error_text, NOTIFY_RESOURCE);
    return 0;
}

int xirr_ssl_startup() {
    SSL_load_error_strings();
    SSL_library_init();
    ERR_clear_error();  // so that a failure below reports its own error, not an older one

    // A second start-up replaces the context; connections made from the old one keep it alive.
    if (global_ssl_context) {
        SSL_CTX_free(global_ssl_context);
        global_ssl_context = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(default_trust_mutex);
        default_trust_pending = false;
    }
    global_ssl_context = SSL_CTX_new(TLS_method());
    if (!global_ssl_context) return startup_failed(nullptr, nullptr);

    // SSL version 2 is long gone from the library; the option is kept for what it states.
    SSL_CTX_set_options(global_ssl_context, SSL_OP_NO_SSLv2);
    if (SSL_CTX_set_cipher_list(global_ssl_context, global_ssl_cipher_parms) != 1)
        return startup_failed(nullptr, nullptr);

    if (xirr_ssl_extra_entropy_function) xirr_ssl_extra_entropy_function();

    SSL_CTX_set_tmp_dh_callback(global_ssl_context, get_tmp_dh_callback);

    if (xirr_ssl_rsa_chain_filename[0]) {
        if (SSL_CTX_load_verify_locations(global_ssl_context, xirr_ssl_rsa_chain_filename, nullptr) != 1)
            return startup_failed("unable to load server certificate chain from file '%s'.",
                                  xirr_ssl_rsa_chain_filename);
    } else {
        // Without a chain file the peer check trusts the system's default store. Reading it costs
        // tens of milliseconds, and the launcher's own downloads never use TLS: the first TLS
        // connection loads it.
        std::lock_guard<std::mutex> lock(default_trust_mutex);
        default_trust_pending = true;
    }
    if (xirr_ssl_rsa_cert_filename[0] &&
        SSL_CTX_use_certificate_file(global_ssl_context, xirr_ssl_rsa_cert_filename, SSL_FILETYPE_PEM) != 1)
        return startup_failed("unable to load server certificate from file '%s'.", xirr_ssl_rsa_cert_filename);
    if (xirr_ssl_rsa_key_filename[0] &&
        SSL_CTX_use_RSAPrivateKey_file(global_ssl_context, xirr_ssl_rsa_key_filename, SSL_FILETYPE_PEM) != 1)
        return startup_failed("unable to load server private key from file '%s'.", xirr_ssl_rsa_key_filename);
    return 1;
}

void xirr_ssl_load_default_trust() {
    std::lock_guard<std::mutex> lock(default_trust_mutex);
    if (!default_trust_pending || !global_ssl_context) return;
    default_trust_pending = false;
    // A missing store leaves nothing trusted: every checked handshake then fails and says why.
    SSL_CTX_set_default_verify_paths(global_ssl_context);
    ERR_clear_error();
}
