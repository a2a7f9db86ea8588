// Fuzzes the URL parser and the resolution of a redirect's Location: the input is a Location, resolved
// against a fixed https URL. A result must parse back to itself when formatted, keep a target that
// starts with "/", and hold no blank or control character (it becomes a request line).
#include "http/url.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static void check(const xirr_url &url) {
    if (url.target[0] != '/') abort();
    for (const char *p = url.target; *p; p++)
        if ((unsigned char)*p <= 0x20 || *p == 0x7f) abort();
    if (url.port < 1 || url.port > 65535) abort();
    Buffer text;
    xirr_url_format(&url, &text);
    xirr_url again;
    if (!xirr_url_parse(text.text, &again, nullptr)) abort();
    if (again.tls != url.tls || again.port != url.port || strcmp(again.host, url.host) != 0 ||
        strcmp(again.target, url.target) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos) return 0;
    xirr_url base, out;
    if (!xirr_url_parse("https://cdn.example:8443/releases/v3/file.bin?sig=1", &base, nullptr)) abort();
    const char *error = nullptr;
    if (xirr_url_resolve(&base, text.c_str(), &out, &error))
        check(out);
    else if (!error)
        abort();
    if (xirr_url_parse(text.c_str(), &out, &error)) check(out);
    return 0;
}
