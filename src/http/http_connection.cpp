// The kept-alive connection of an update run.
#include "http/http_connection.h"

#include <cstdio>
#include <cstring>

xirr_http_connection::xirr_http_connection() {
    host_[0] = 0;
    proxy_[0] = 0;
}

xirr_http_connection::~xirr_http_connection() { drop(); }

// Host and proxy must match byte for byte, so the same name in another letter case counts as a
// different destination. A null proxy equals the empty text that keep stores for a direct
// connection.
int xirr_http_connection::leads_to(const char *host, int port, int tls, const char *proxy) const {
    if (socket.state != xirr_tcp_socket::state_connected) return 0;
    return port == port_ && tls == tls_ && std::strcmp(host, host_) == 0 && std::strcmp(proxy ? proxy : "", proxy_) == 0;
}

void xirr_http_connection::keep(xirr_tcp_socket &from, const char *host, int port, int tls, const char *proxy) {
    socket.take_over(from);
    std::snprintf(host_, sizeof host_, "%s", host);
    std::snprintf(proxy_, sizeof proxy_, "%s", proxy ? proxy : "");
    port_ = port;
    tls_ = tls;
}

void xirr_http_connection::drop() {
    // Either sign of use is enough, so a socket that has left the unconnected state is closed
    // whether or not it holds a descriptor.
    if (socket.socket.descriptor != -1 || socket.state != xirr_tcp_socket::state_unconnected) socket.disconnect_close();
    host_[0] = 0;
}
