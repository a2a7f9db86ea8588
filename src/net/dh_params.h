// The built-in Diffie-Hellman groups that the TLS context hands to a TLS server for its key exchange.
//
// Seven groups of 512, 768, 1024, 1536, 2048, 3072 and 4096 bits: each a safe prime of exactly that
// many bits (highest bit set, stored big-endian) with the generator 2. ssl_get_dhNNNN() turns a group
// into an OpenSSL DH object on first use and keeps it for the rest of the run; get_tmp_dh_callback is
// the context's temporary-DH callback, installed by xirr_ssl_startup().
#ifndef VELDRITH_NET_DH_PARAMS_H
#define VELDRITH_NET_DH_PARAMS_H

#include <openssl/types.h>

extern const unsigned char dh0512_p[64], dh0512_g[1];
extern const unsigned char dh0768_p[96], dh0768_g[1];
extern const unsigned char dh1024_p[128], dh1024_g[1];
extern const unsigned char dh1536_p[192], dh1536_g[1];
extern const unsigned char dh2048_p[256], dh2048_g[1];
extern const unsigned char dh3072_p[384], dh3072_g[1];
extern const unsigned char dh4096_p[512], dh4096_g[1];

// The cached group objects (owned here, never freed); null when the object cannot be made, in which
// case the next call tries again.
DH *ssl_get_dh0512();
DH *ssl_get_dh0768();
DH *ssl_get_dh1024();
DH *ssl_get_dh1536();
DH *ssl_get_dh2048();
DH *ssl_get_dh3072();
DH *ssl_get_dh4096();

// The group for key_length bits, or null with a warning for a length that has none. Lengths below
// 1024 are served with a warning.
DH *get_tmp_dh_callback(SSL *ssl, int is_export, int key_length);

#endif
