// Absolute URL parsing and redirect target resolution.
#include "http/url.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

static int fail(const char **error, const char *text) {
    if (error) *error = text;
    return 0;
}

static int default_port(int tls) { return tls ? 443 : 80; }

// Removes "." and ".." segments from the path part of target (the query is left alone).
static void remove_dot_segments(char *target, size_t size) {
    char *query = std::strchr(target, '?');
    char saved_query[2048] = "";
    if (query) {
        snprintf(saved_query, sizeof saved_query, "%s", query);
        *query = 0;
    }
    char out[2048];
    size_t out_length = 0;
    const char *p = target;
    while (*p) {
        // p points at a '/'; the segment runs to the next one.
        const char *next = std::strchr(p + 1, '/');
        size_t length = next ? (size_t)(next - p) : std::strlen(p);
        if (length == 2 && p[1] == '.') {
            if (!next) out[out_length++] = '/';
        } else if (length == 3 && p[1] == '.' && p[2] == '.') {
            // Drops the last segment written, with its slash.
            while (out_length > 0 && out[out_length - 1] != '/') out_length--;
            if (out_length > 0) out_length--;
            if (!next) out[out_length++] = '/';
        } else if (out_length + length < sizeof out) {
            std::memcpy(out + out_length, p, length);
            out_length += length;
        }
        p += length;
    }
    if (out_length == 0) out[out_length++] = '/';
    out[out_length] = 0;
    snprintf(target, size, "%s%s", out, saved_query);
}

// Copies a request target (starting with '/'), refusing blanks and control characters and dropping
// a fragment.
static int copy_target(const char *from, char *target, size_t size, const char **error) {
    size_t length = 0;
    for (const char *p = from; *p && *p != '#'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c <= 0x20 || c == 0x7f) return fail(error, "a blank or control character in the path");
        if (length + 1 >= size) return fail(error, "the path is too long");
        target[length++] = (char)c;
    }
    target[length] = 0;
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
        if (host_length + 1 >= sizeof url->host) return fail(error, "the host name is too long");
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
            if (++digits > 5) return fail(error, "the port is not a number from 1 to 65535");
        }
        if (digits == 0 || port < 1 || port > 65535) return fail(error, "the port is not a number from 1 to 65535");
        url->port = (int)port;
    }
    if (*p == 0 || *p == '#') {
        std::strcpy(url->target, "/");
        return 1;
    }
    if (*p == '?') {
        url->target[0] = '/';
        return copy_target(p, url->target + 1, sizeof url->target - 1, error);
    }
    if (*p != '/') return fail(error, "a character that cannot follow the host");
    return copy_target(p, url->target, sizeof url->target, error);
}

int xirr_url_resolve(const xirr_url *base, const char *location, xirr_url *out, const char **error) {
    if (!location || !*location) return fail(error, "empty location");
    if (strncasecmp(location, "http://", 7) == 0 || strncasecmp(location, "https://", 8) == 0)
        return xirr_url_parse(location, out, error);
    if (location[0] == '/' && location[1] == '/') {
        Buffer absolute;
        absolute.append(base->tls ? "https:" : "http:");
        absolute.append(location);
        if (absolute.length >= Buffer::capacity - 1) return fail(error, "the location is too long");
        return xirr_url_parse(absolute.text, out, error);
    }
    // Any other scheme ("ftp:", "file:") names no place the launcher may go.
    for (const char *p = location; *p && *p != '/' && *p != '?' && *p != '#'; p++)
        if (*p == ':') return fail(error, "not an http:// or https:// location");
    *out = *base;
    char merged[2048];
    if (location[0] == '/') {
        if (!copy_target(location, merged, sizeof merged, error)) return 0;
    } else {
        // Relative to the directory of base's path (its query dropped).
        char directory[2048];
        snprintf(directory, sizeof directory, "%s", base->target);
        char *query = std::strchr(directory, '?');
        if (query) *query = 0;
        char *slash = std::strrchr(directory, '/');
        if (slash) slash[1] = 0;
        char rest[2048];
        if (location[0] == '?') {
            // A query alone replaces base's query on the same path.
            snprintf(directory, sizeof directory, "%s", base->target);
            query = std::strchr(directory, '?');
            if (query) *query = 0;
        }
        if (!copy_target(location, rest, sizeof rest, error)) return 0;
        size_t directory_length = std::strlen(directory), rest_length = std::strlen(rest);
        if (directory_length + rest_length + 1 > sizeof merged) return fail(error, "the path is too long");
        std::memcpy(merged, directory, directory_length);
        std::memcpy(merged + directory_length, rest, rest_length + 1);
    }
    remove_dot_segments(merged, sizeof merged);
    snprintf(out->target, sizeof out->target, "%s", merged);
    return 1;
}

void xirr_url_host_field(const xirr_url *url, Buffer *out) {
    out->append(url->host);
    if (url->port != default_port(url->tls)) {
        char port[16];
        snprintf(port, sizeof port, ":%d", url->port);
        out->append(port);
    }
}

void xirr_url_format(const xirr_url *url, Buffer *out) {
    out->append(url->tls ? "https://" : "http://");
    xirr_url_host_field(url, out);
    out->append(url->target);
}
