// Absolute URL parsing and redirect target resolution.
#include "http/url.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Takes URL text apart into scheme, host, port and target, and puts it together again for requests
// and logs. Parsing checks the text from left to right and stops at the first thing it refuses,
// with a fixed reason passed back through this helper. Resolving a location hands the absolute
// forms to the parser; a relative one is merged with the base's path, cleaned of dot segments and
// given the base's scheme, host and port.
static int fail(const char **error, const char *text) {
    if (error) *error = text;
    return 0;
}

// Used both to fill in a missing port and to decide whether a port is written out, so the two stay
// in step.
static int default_port(int tls) { return tls ? 443 : 80; }

static int no_memory(const char **error) { return fail(error, "out of memory"); }

// Removes "." and ".." segments from the path part of target (the query is left alone) and puts the
// result in out.
static int remove_dot_segments(const char *target, xirr_http_text *out, const char **error) {
    // Only the path is cleaned; dots after the '?' are data. The loop needs a path that starts
    // with '/', and each pass takes one slash with the segment after it. "/a/b/../c" grows to
    // "/a/b", is cut back to "/a" and ends as "/a/c".
    const char *query = std::strchr(target, '?');
    const char *path_end = query ? query : target + std::strlen(target);
    out->clear();
    const char *p = target;
    while (p < path_end) {
        // p points at a '/'; the segment runs to the next one.
        const char *next = static_cast<const char *>(std::memchr(p + 1, '/', (size_t)(path_end - p - 1)));
        size_t length = next ? (size_t)(next - p) : (size_t)(path_end - p);
        int ok = 1;
        if (length == 2 && p[1] == '.') {
            // A dot segment at the very end still names a directory, so its slash is kept: "/a/."
            // becomes "/a/".
            if (!next) ok = out->append_char('/');
        } else if (length == 3 && p[1] == '.' && p[2] == '.') {
            // Drops the last segment written, with its slash.
            char *text = *out;
            size_t out_length = std::strlen(text);
            while (out_length > 0 && text[out_length - 1] != '/') out_length--;
            // The loop above stopped just after a slash, which goes too. With nothing written yet
            // the length stays 0, so ".." cannot climb above the root.
            if (out_length > 0) out_length--;
            text[out_length] = 0;
            if (!next) ok = out->append_char('/');
        } else {
            ok = out->append(p, length);
        }
        if (!ok) return no_memory(error);
        p += length;
    }
    if (out->length() == 0 && !out->append_char('/')) return no_memory(error);
    if (query && !out->append(query)) return no_memory(error);
    return 1;
}

// Appends a request target (starting with '/') to target, refusing blanks and control characters and
// dropping a fragment.
static int copy_target(const char *from, xirr_http_text *target, const char **error) {
    size_t length = 0;
    for (const char *p = from; *p && *p != '#'; p++, length++) {
        unsigned char c = (unsigned char)*p;
        // A space or line break here would break up the request line the target is sent in. Bytes
        // from 0x80 up pass unchanged.
        if (c <= 0x20 || c == 0x7f) return fail(error, "a blank or control character in the path");
    }
    if (!target->append(from, length)) return no_memory(error);
    return 1;
}

int xirr_url_parse(const char *text, xirr_url *url, const char **error) {
    if (!text || !*text) return fail(error, "empty");
    const char *p;
    if (strncasecmp(text, "http://", 7) == 0) {
        url->tls = 0;
        p = text + 7;
    } else if (strncasecmp(text, "https://", 8) == 0) {
        url->tls = 1;
        p = text + 8;
    } else {
        return fail(error, "not an http:// or https:// URL");
    }
    // User information would put a different host before the '@' than after it.
    for (const char *q = p; *q && *q != '/' && *q != '?' && *q != '#'; q++)
        if (*q == '@') return fail(error, "user information is not supported");
    size_t host_length = 0;
    while (*p && *p != ':' && *p != '/' && *p != '?' && *p != '#') {
        char c = *p;
        if (c == '[') return fail(error, "IPv6 addresses are not supported");
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == '_';
        if (!ok) return fail(error, "a character that cannot be in a host name");
        // Keeps room for the closing zero: 255 characters fit, the 256th is refused.
        if (host_length + 1 >= sizeof url->host) return fail(error, "the host name is too long");
        // Lower case gives one spelling per host, so two URLs can be compared by plain bytes.
        url->host[host_length++] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        p++;
    }
    url->host[host_length] = 0;
    if (host_length == 0) return fail(error, "no host");
    url->port = default_port(url->tls);
    if (*p == ':') {
        p++;
        long port = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + (*p++ - '0');
            // Stopping at five digits keeps the number at 99999 or less, so it cannot overflow;
            // the range check below then refuses values such as 65536. A colon with no digits
            // after it is refused there too.
            if (++digits > 5) return fail(error, "the port is not a number from 1 to 65535");
        }
        if (digits == 0 || port < 1 || port > 65535) return fail(error, "the port is not a number from 1 to 65535");
        url->port = (int)port;
    }
    // copy_target appends, so a reused xirr_url would otherwise keep its old target in front.
    url->target.clear();
    if (*p == 0 || *p == '#') return url->target.append_char('/') ? 1 : no_memory(error);
    if (*p == '?') {
        if (!url->target.append_char('/')) return no_memory(error);
        return copy_target(p, &url->target, error);
    }
    // Reached when something other than a digit follows the port, as in "host:80x".
    if (*p != '/') return fail(error, "a character that cannot follow the host");
    return copy_target(p, &url->target, error);
}

int xirr_url_resolve(const xirr_url *base, const char *location, xirr_url *out, const char **error) {
    if (!location || !*location) return fail(error, "empty location");
    if (strncasecmp(location, "http://", 7) == 0 || strncasecmp(location, "https://", 8) == 0)
        return xirr_url_parse(location, out, error);
    if (location[0] == '/' && location[1] == '/') {
        xirr_http_text absolute;
        // Only the scheme comes from base; host and port are read from the location, so base's
        // port is not carried over.
        if (!absolute.append(base->tls ? "https:" : "http:") || !absolute.append(location)) return no_memory(error);
        return xirr_url_parse(absolute.text(), out, error);
    }
    // Any other scheme ("ftp:", "file:") names no place the launcher may go.
    for (const char *p = location; *p && *p != '/' && *p != '?' && *p != '#'; p++)
        if (*p == ':') return fail(error, "not an http:// or https:// location");
    xirr_http_text merged;
    if (location[0] != '/') {
        // Relative to the directory of base's path (its query dropped); a query alone replaces base's
        // query on the same path.
        const char *base_target = base->target.text();
        const char *query = std::strchr(base_target, '?');
        size_t keep = query ? (size_t)(query - base_target) : std::strlen(base_target);
        // From "/a/b?x=1", the location "c" keeps "/a/" and leads to "/a/c", while "?y=2" keeps
        // "/a/b" and leads to "/a/b?y=2".
        if (location[0] != '?')
            while (keep > 0 && base_target[keep - 1] != '/') keep--;
        if (!merged.append(base_target, keep)) return no_memory(error);
    }
    // An absolute path arrives here with merged still empty, so it replaces base's path entirely.
    if (!copy_target(location, &merged, error)) return 0;
    xirr_http_text target;
    if (!remove_dot_segments(merged.text(), &target, error)) return 0;
    out->tls = base->tls;
    out->port = base->port;
    std::memcpy(out->host, base->host, sizeof out->host);
    out->target = target;
    // The assignment gives no result to test, so a differing length is taken as a failed
    // allocation.
    return out->target.length() == target.length() ? 1 : no_memory(error);
}

void xirr_url_host_field(const xirr_url *url, Buffer *out) {
    out->append(url->host);
    // The comparison is with the default of this URL's own scheme: port 443 is left out for https
    // but written for http.
    if (url->port != default_port(url->tls)) {
        char port[16];
        snprintf(port, sizeof port, ":%d", url->port);
        out->append(port);
    }
}

void xirr_url_format(const xirr_url *url, Buffer *out) {
    out->append(url->tls ? "https://" : "http://");
    xirr_url_host_field(url, out);
    out->append(url->target.text());
}

int xirr_url_format(const xirr_url *url, xirr_http_text *out) {
    Buffer host_field;
    xirr_url_host_field(url, &host_field);
    // Appends to whatever out already holds and stops at the first append that fails, so out may
    // then hold part of the URL.
    return out->append(url->tls ? "https://" : "http://") && out->append(host_field.text) &&
           out->append(url->target.text());
}
