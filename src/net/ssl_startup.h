// TLS start-up: the one process-wide TLS context and the settings it is made from.
//
// The settings (cipher policy, key, certificate and chain files, an entropy hook) are given first,
// then xirr_ssl_startup() makes global_ssl_context once; every TLS connection of the TCP socket is made
// from it and applies global_ssl_cipher_parms. All of this happens on one thread before any thread
// connects; afterwards the context and the settings are only read (but for the one-time load of the
// system trust store below, which holds a lock). The launcher calls
// xirr_ssl_startup() at start-up with every setting at its default.
//
// Peer check: with null authentication disabled (the default) a TLS client verifies the server's
// chain against the trusted certificates (the chain file when set, else the system's default store,
// read when the first TLS connection is made) and the name it connects to. With null authentication
// allowed or required nothing is verified.
#ifndef VELDRITH_NET_SSL_STARTUP_H
#define VELDRITH_NET_SSL_STARTUP_H

#include <openssl/types.h>

// OpenSSL cipher list for the context and every connection.
extern const char *global_ssl_cipher_parms;
// The context made by xirr_ssl_startup(); null before.
extern SSL_CTX *global_ssl_context;
// PEM files; empty means none.
extern char xirr_ssl_rsa_key_filename[512];
extern char xirr_ssl_rsa_cert_filename[512];
extern char xirr_ssl_rsa_chain_filename[512];
// Called once during start-up, before the key files are read; null for none.
extern void (*xirr_ssl_extra_entropy_function)();

// 1 when the context is ready; 0 with notices (a context already made stays in global_ssl_context).
int xirr_ssl_startup();

// Loads the system's default trust store into global_ssl_context if start-up left that to the first
// TLS connection (no chain file was set); afterwards, and for a context with a chain file, nothing.
// Any thread may call it; the TCP socket does before each TLS connection.
void xirr_ssl_load_default_trust();

// Copy the name into the setting, cut to 511 characters; null stores the empty text.
void xirr_ssl_set_rsa_key_file(const char *name);
void xirr_ssl_set_rsa_cert_file(const char *name);
void xirr_ssl_set_rsa_chain_file(const char *name);
void xirr_ssl_set_entropy_function(void (*function)());

// Null-authentication modes: "HIGH:@STRENGTH:!aNULL" (the default), "HIGH:@STRENGTH" and
// "aNULL:HIGH:@STRENGTH".
void xirr_ssl_disable_null_auth();
void xirr_ssl_allow_null_auth();
void xirr_ssl_require_null_auth();

// 1 while null authentication is disabled, that is, while TLS clients verify their peer.
int xirr_ssl_peer_check_enabled();

#endif
