// xirr_tcp_socket: one outgoing TCP connection to an IPv4 address, optionally carried over TLS.
//
// The descriptor is always non-blocking; each operation comes in a non-blocking form that returns at
// once and a blocking form that waits for readiness up to a time-out in milliseconds (negative: no
// limit). The connection moves through four states; every failure ends unconnected with the
// descriptor closed and a network error code (socket_errors.h) in rx_error or tx_error. The one
// exception is a failed TLS handshake, which stays in the handshake state until the owner calls
// disconnect_close(). blocking_connect's time-out bounds the TCP connect and the TLS handshake
// together: a peer that never answers the handshake fails it with XIRR_SOCKET_ERROR_TIMEOUT.
//
// TLS connections are made from global_ssl_context (ssl_startup.h). While the peer check is on (null
// authentication disabled, the default) the handshake verifies the server's certificate chain and
// name: the name given with set_peer_host_name() before connecting, or else the peer's IP address.
//
// The HTTP downloader owns one per download. A socket belongs to one thread at a time.
#ifndef VELDRITH_NET_TCP_SOCKET_H
#define VELDRITH_NET_TCP_SOCKET_H

#include "net/network_socket.h"

#include <netinet/in.h>
#include <openssl/types.h>

class xirr_tcp_socket {
public:
    // State values; bits so that callers can test several with a mask.
    enum {
        state_unconnected = 1,
        state_connecting = 2,
        state_ssl_handshake = 4,
        state_connected = 8,
    };

    SSL *ssl;         // the connection's TLS object, or null; outlives a close until the next TLS step
    int ssl_enabled;  // 1 when the next connect runs TLS
    xirr_network_socket socket;
    sockaddr_in address;  // the peer, with family and port filled in
    int state;
    int rx_error;  // last receive failure (0 for an orderly end of stream)
    int tx_error;  // last connect or send failure
    char *peer_host_name;  // owned; the name the peer's certificate must carry, or null

    xirr_tcp_socket();
    ~xirr_tcp_socket();
    xirr_tcp_socket(const xirr_tcp_socket &) = delete;
    xirr_tcp_socket &operator=(const xirr_tcp_socket &) = delete;

    // 1, or 0 with a notice when the socket is not unconnected.
    int enable_ssl();
    int disable_ssl();
    // The host name the TLS peer check expects at the next connect (copied); null clears it. It is
    // also sent as the server name indication unless it is an IP address literal.
    void set_peer_host_name(const char *name);

    // Only the IPv4 address of peer is used; port in host order. 1 connected (TLS done if enabled),
    // 0 still under way, negative failed.
    int start_nonblocking_connect(const sockaddr_in *peer, int port);
    // 1 connected, 0 still under way, -1 failed.
    int retry_nonblocking_connect();
    // 1 connected, -1 failed; 0 when the TLS step is not finished (the caller treats it as a failure).
    int blocking_connect(const sockaddr_in *peer, int port, int timeout_ms);
    // The state, after one non-waiting connect step while connecting.
    int get_connection_status();

    // Bytes read (above 0), 0 nothing now, -1 closed or failed.
    int nonblocking_read(char *destination, int size);
    int blocking_read(char *destination, int size, int timeout_ms);
    // Bytes written (possibly fewer than asked), 0 nothing now, -1 closed or failed.
    int nonblocking_write(const char *data, int length);
    int blocking_write(const char *data, int length, int timeout_ms);

    // State unconnected, descriptor closed. No TLS shutdown message is sent.
    void disconnect_close();
    // Issues the oldest queued OpenSSL error text with number (category 256).
    void notify_ssl_error(int number);

    // TLS step after the TCP connect: 1 connected, 0 not finished, -1 failed. The blocking form
    // (blocking 1) runs the handshake until it ends or deadline_ms (monotonic clock, negative: no
    // limit) passes; a time-out ends unconnected, closed, with XIRR_SOCKET_ERROR_TIMEOUT.
    int ssl_try_connect(int blocking, long long deadline_ms = -1);
    // One handshake step: 1 connected, 0 wants more input or output, -1 failed.
    int ssl_retry_connect();

private:
    // The TCP connect has reported writable: check its outcome, then run the TLS step.
    int finish_tcp_connect(int blocking, long long deadline_ms = -1);
    // Runs handshake steps, waiting on the descriptor for what OpenSSL wants, until the handshake
    // ends (1 or -1) or deadline_ms passes (-1 with XIRR_SOCKET_ERROR_TIMEOUT).
    int ssl_handshake_until(long long deadline_ms);
    // State unconnected, descriptor closed; stores code in *error_field (tx_error or rx_error), gives -1.
    int fail(int *error_field, int code);
    // The wait of the blocking read (reading 1) or write: 1 ready for the transfer, 0 nothing now,
    // -1 failed (unconnected, closed, the code in *error_field).
    int wait_for_transfer(int reading, int timeout_ms, int *error_field);
    // Sets up the certificate check for the peer; 1 on success.
    int apply_peer_check();
};

#endif
