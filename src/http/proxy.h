// The proxy of a request, chosen from the environment the way curl chooses it, and the tunnel
// through it for https. The downloader asks xirr_proxy_choose before each connection: a plain http
// request then goes to the proxy with the absolute URL as its target; an https one opens a tunnel
// with CONNECT (xirr_proxy_open_tunnel) and runs TLS with the origin through it.
//
// Variables, as curl reads them: http_proxy for http (lower case only: HTTP_PROXY can be set by a
// web server's client in CGI), https_proxy or HTTPS_PROXY for https, then all_proxy or ALL_PROXY for
// either; the lower-case form wins when both are set. no_proxy or NO_PROXY lists hosts reached
// directly: "*" alone matches every host; each other entry, separated by commas and blanks, matches
// the host itself and, for names, every name under it (a leading dot is ignored); IPv4 addresses
// match exactly. The proxy is "http://host[:port]" or "host[:port]"; the port defaults to 1080.
// Other proxy schemes and user information are refused.
#ifndef VELDRITH_HTTP_PROXY_H
#define VELDRITH_HTTP_PROXY_H

#include "net/tcp_socket.h"

struct xirr_proxy {
    char host[256];
    int port;
};

// 1 with *proxy filled when host (for tls or plain http) goes through a proxy, 0 when it goes
// directly, -1 when the chosen proxy setting cannot be used (logged).
int xirr_proxy_choose(int tls, const char *host, xirr_proxy *proxy);

// On a plain connection to the proxy, asks for a tunnel to authority ("host:port") and reads the
// proxy's answer head. 1 when the proxy answered 2xx; 0 otherwise, logged with the proxy's status
// line. Bounded by timeout_ms.
int xirr_proxy_open_tunnel(xirr_tcp_socket *socket, const xirr_proxy *proxy, const char *authority, int timeout_ms);

// The steps of the above that read outside text, on their own.
// 1 when the no_proxy list sends host directly.
int xirr_proxy_host_excluded(const char *no_proxy, const char *host);
// Reads one proxy setting into *proxy: 1, or 0 with the reason in *error.
int xirr_proxy_parse_setting(const char *value, xirr_proxy *proxy, const char **error);
// 1 when the head of a proxy's answer to CONNECT (length bytes, which may hold any byte) opens with
// the status line of a 2xx answer: "HTTP/1.x 2dd", then a space and a reason, or the line's end.
int xirr_proxy_tunnel_answer_ok(const char *head, int length);

#endif
