// xirr_url: an absolute http or https URL taken apart into what a connection needs: TLS or not, the
// host, the port and the request target (path and query). The update driver parses its release
// location setting with it, and the downloader resolves the Location of a redirect against the URL
// it asked for.
//
// Accepted: "http://" or "https://" (scheme in any case), a host of letters, digits, dots and
// hyphens (a name or a dotted IPv4 address), an optional ":port" of 1 to 65535, then a target that
// starts with "/" (none means "/"). User information ("user@"), bracketed IPv6 literals, blanks and
// control characters are refused. A fragment ("#...") is dropped.
//
// Every function returns 1 on success and 0 on failure; on failure *error (when not null) names the
// reason in a short fixed text, and the output is unspecified. The target grows with the URL (only a
// failed allocation refuses it, as "out of memory").
#ifndef VELDRITH_HTTP_URL_H
#define VELDRITH_HTTP_URL_H

#include "base/buffer.h"
#include "http/http_text.h"

struct xirr_url {
    int tls;         // 1 for https
    int port;        // the given port, or 80 (http) / 443 (https)
    char host[256];  // lower case
    xirr_http_text target;  // path and query, starting with "/"
};

int xirr_url_parse(const char *text, xirr_url *url, const char **error);

// The URL a Location field leads to, seen from base: an absolute URL, a scheme-relative
// "//host/...", an absolute path or a path relative to base's directory ("." and ".." segments
// resolved).
int xirr_url_resolve(const xirr_url *base, const char *location, xirr_url *out, const char **error);

// "scheme://host[:port]target", the port only when it is not the scheme's default. The Buffer form
// is for log lines (cut at the Buffer's size); the growing form holds the whole URL (0: no memory).
void xirr_url_format(const xirr_url *url, Buffer *out);
int xirr_url_format(const xirr_url *url, xirr_http_text *out);
// The Host field value: host, and ":port" when it is not the scheme's default.
void xirr_url_host_field(const xirr_url *url, Buffer *out);

#endif
