// xirr_http_connection: the one connection kept alive between the downloads of an update run, so
// that consecutive requests to the same server share one TCP connection (and one TLS handshake).
//
// The update driver owns one on the worker's stack for the run and lends it to the remote manifest
// fetch and the file updater, which lend it to each downloader. A downloader takes the connection
// when it leads to the same host, port, scheme and proxy, and gives it back after a complete
// response that the server did not end (HTTP/1.1, no "Connection: close", a body framed by its
// length or by chunks). A byte that arrives on a kept connection before the next request is sent is
// never read as an answer: the connection is dropped and a new one made. The socket is closed when
// this object is destroyed, so nothing stays open past the run (the game inherits no descriptor).
#ifndef VELDRITH_HTTP_HTTP_CONNECTION_H
#define VELDRITH_HTTP_HTTP_CONNECTION_H

#include "net/tcp_socket.h"

class xirr_http_connection {
public:
    // 0: every request asks for "Connection: close" and gets a connection of its own.
    int enabled = 1;
    // Requests sent on a connection taken over from an earlier one (for tests and measurements).
    int reused_requests = 0;
    xirr_tcp_socket socket;

    xirr_http_connection();
    ~xirr_http_connection();
    xirr_http_connection(const xirr_http_connection &) = delete;
    xirr_http_connection &operator=(const xirr_http_connection &) = delete;

    // 1 when a connection is kept and was made for this destination (proxy: "host:port", or null).
    int leads_to(const char *host, int port, int tls, const char *proxy) const;
    // Keeps socket's connection (moved in) for the destination.
    void keep(xirr_tcp_socket &from, const char *host, int port, int tls, const char *proxy);
    // Closes what is kept.
    void drop();

private:
    char host_[256];
    char proxy_[300];
    int port_ = 0;
    int tls_ = 0;
};

#endif
