// Proxy choice from the environment and the CONNECT tunnel.
#include "http/proxy.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "http/url.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The first of the two variables that is set and not empty.
static const char *setting(const char *lower, const char *upper) {
    const char *value = getenv(lower);
    if (value && *value) return value;
    value = upper ? getenv(upper) : nullptr;
    return value && *value ? value : nullptr;
}

// 1 when host is written as an IPv4 address (digits and dots only).
static int is_address(const char *host) {
    if (!*host) return 0;
    for (; *host; host++)
        if (!(*host == '.' || (*host >= '0' && *host <= '9'))) return 0;
    return 1;
}

// 1 when host matches one entry of a no_proxy list.
static int host_matches(const char *list, const char *host) {
    size_t host_length = strlen(host);
    // An address is matched whole, never by its last numbers.
    int address = is_address(host);
    const char *p = list;
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') p++;
        size_t length = (size_t)(p - start);
        if (length == 0) continue;
        if (*start == '.') {
            start++;
            length--;
        }
        if (length == 0 || length > host_length || (address && length != host_length)) continue;
        const char *tail = host + host_length - length;
        if (strncasecmp(tail, start, length) != 0) continue;
        if (length == host_length || tail[-1] == '.') return 1;
    }
    return 0;
}

// 1 when the list is "*" alone (blanks around it allowed): every host is reached directly.
static int list_is_wildcard(const char *list) {
    while (*list == ' ' || *list == '\t') list++;
    if (*list++ != '*') return 0;
    while (*list == ' ' || *list == '\t') list++;
    return *list == 0;
}

// 1 when the authority part of a proxy setting names a port.
static int names_port(const char *value) {
    const char *scheme_end = strstr(value, "://");
    const char *p = scheme_end ? scheme_end + 3 : value;
    for (; *p && *p != '/'; p++)
        if (*p == ':') return 1;
    return 0;
}

int xirr_proxy_host_excluded(const char *no_proxy, const char *host) {
    return list_is_wildcard(no_proxy) || host_matches(no_proxy, host);
}

int xirr_proxy_parse_setting(const char *value, xirr_proxy *proxy, const char **error) {
    Buffer text;
    if (!strstr(value, "://")) text.append("http://");
    text.append(value);
    xirr_url url;
    *error = nullptr;
    int usable = xirr_url_parse(text.text, &url, error);
    if (usable && url.tls) {
        usable = 0;
        *error = "only http:// proxies are supported";
    }
    if (!usable) return 0;
    snprintf(proxy->host, sizeof proxy->host, "%s", url.host);
    // A proxy given without a port listens on 1080, as curl assumes.
    proxy->port = names_port(value) ? url.port : 1080;
    return 1;
}

int xirr_proxy_choose(int tls, const char *host, xirr_proxy *proxy) {
    const char *value = tls ? setting("https_proxy", "HTTPS_PROXY") : setting("http_proxy", nullptr);
    if (!value) value = setting("all_proxy", "ALL_PROXY");
    if (!value) return 0;
    const char *no_proxy = setting("no_proxy", "NO_PROXY");
    if (no_proxy && xirr_proxy_host_excluded(no_proxy, host)) return 0;
    const char *error = nullptr;
    if (!xirr_proxy_parse_setting(value, proxy, &error)) {
        report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
                     "the proxy setting '%s' cannot be used: %s.", value, error ? error : "");
        return -1;
    }
    return 1;
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }

int xirr_proxy_tunnel_answer_ok(const char *head, int length) {
    int end = 0;
    while (end + 1 < length && !(head[end] == '\r' && head[end + 1] == '\n')) end++;
    if (end + 1 >= length || end < 12) return 0;
    if (memcmp(head, "HTTP/1.", 7) != 0 || !is_digit(head[7]) || head[8] != ' ') return 0;
    if (head[9] != '2' || !is_digit(head[10]) || !is_digit(head[11])) return 0;
    if (end > 12 && head[12] != ' ') return 0;
    // The reason: blanks and visible characters only (a bare line feed would end the head early).
    for (int i = 13; i < end; i++) {
        unsigned char c = (unsigned char)head[i];
        if (c != '\t' && c < 0x20) return 0;
        if (c == 0x7f) return 0;
    }
    return 1;
}

static void tunnel_failure(const xirr_proxy *proxy, const char *authority, const char *what) {
    report_error(NOTIFY_CONNECTION, "xirr_proxy_open_tunnel",
                 "the proxy '%s:%d' gave no tunnel to '%s': %s.", proxy->host, proxy->port, authority, what);
}

int xirr_proxy_open_tunnel(xirr_tcp_socket *socket, const xirr_proxy *proxy, const char *authority, int timeout_ms) {
    Buffer request;
    request.append("CONNECT ");
    request.append(authority);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(authority);
    request.append("\r\n\r\n");
    long long end = monotonic_ms() + timeout_ms;
    int sent = 0;
    while (sent < request.length) {
        int left = (int)(end - monotonic_ms());
        int w = left > 0 ? socket->blocking_write(request.text + sent, request.length - sent, left) : 0;
        if (w < 0 || left <= 0) {
            tunnel_failure(proxy, authority, "the request could not be sent");
            return 0;
        }
        sent += w;
    }
    // The answer head is read a byte at a time: the origin's TLS bytes follow it on the same stream.
    char head[4096];
    int length = 0;
    while (length < 4 || memcmp(head + length - 4, "\r\n\r\n", 4) != 0) {
        int left = (int)(end - monotonic_ms());
        if (length >= (int)sizeof head - 1 || left <= 0) {
            tunnel_failure(proxy, authority, length >= (int)sizeof head - 1 ? "an answer head too long" : "no answer in time");
            return 0;
        }
        int r = socket->blocking_read(head + length, 1, left);
        if (r < 0) {
            tunnel_failure(proxy, authority, "the proxy closed the connection");
            return 0;
        }
        length += r;
    }
    head[length] = 0;
    if (!xirr_proxy_tunnel_answer_ok(head, length)) {
        // The status line is logged; a NUL byte in it ends it early.
        char *line_end = strstr(head, "\r\n");
        if (line_end) *line_end = 0;
        Buffer what;
        what.append("it answered '");
        what.append(head);
        what.append("'");
        tunnel_failure(proxy, authority, what.text);
        return 0;
    }
    return 1;
}
