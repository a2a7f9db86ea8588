// veldrith-update-url: the build's gate for the update URL a launcher is built with. It reads the URL
// from a file, byte for byte, checks it with the launcher's own URL reader (http/url.h), and writes
// the header the launcher is compiled with, every byte of the URL escaped for C, so that no shell,
// make or compiler on the way can change or split it. The build runs "header"; scripts/package runs
// "check" before its long build, so that a URL the launcher would refuse stops it at once.
//
//   veldrith-update-url check FILE         0 when the launcher accepts the URL in FILE (or FILE is
//                                          empty: no URL built in), else 1 with the reason
//   veldrith-update-url header FILE OUT    the same check, then OUT defines VELDRITH_DEFAULT_UPDATE_URL
//
// Exit status: 0 accepted, 1 refused, 2 for a usage error or a file that cannot be read or written.
#include "http/url.h"

#include <cstdio>
#include <cstring>
#include <string>

static const char usage_text[] =
    "Usage: veldrith-update-url check FILE\n"
    "       veldrith-update-url header FILE OUT\n";

// The URL as a reader sees it in a message: bytes outside printable ASCII as \xhh.
static std::string shown(const std::string &url) {
    std::string out;
    char escaped[8];
    for (unsigned char c : url) {
        if (c >= 32 && c <= 126 && c != '\\') {
            out += (char)c;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

static int read_url(const char *path, std::string *url) {
    FILE *in = std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "veldrith-update-url: cannot read '%s'\n", path);
        return 0;
    }
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) url->append(block, got);
    bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) std::fprintf(stderr, "veldrith-update-url: cannot read '%s'\n", path);
    return failed ? 0 : 1;
}

// 1 when the launcher takes url as its update URL (the empty text is "none built in").
static int check_url(const std::string &url) {
    if (url.empty()) return 1;
    const char *why = nullptr;
    xirr_url parsed;
    if (url.find('\0') != std::string::npos) {
        why = "a NUL byte";
    } else if (!xirr_url_parse(url.c_str(), &parsed, &why)) {
        if (!why) why = "not a URL";
    } else {
        return 1;
    }
    std::fprintf(stderr, "veldrith-update-url: the update URL '%s' cannot be used: %s\n", shown(url).c_str(), why);
    return 0;
}

// The header, written beside out and renamed over it.
static int write_header(const std::string &url, const char *out) {
    std::string text =
        "// Made by veldrith-update-url from the URL the launcher is built with; every byte escaped.\n"
        "#ifndef VELDRITH_DEFAULT_UPDATE_URL\n#define VELDRITH_DEFAULT_UPDATE_URL \"";
    char escaped[8];
    for (unsigned char c : url) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += escaped;
    }
    text += "\"\n#endif\n";
    std::string temporary = std::string(out) + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "wb");
    bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok || std::rename(temporary.c_str(), out) != 0) {
        std::fprintf(stderr, "veldrith-update-url: cannot write '%s'\n", out);
        std::remove(temporary.c_str());
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    bool check = argc == 3 && std::strcmp(argv[1], "check") == 0;
    bool header = argc == 4 && std::strcmp(argv[1], "header") == 0;
    if (!check && !header) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    std::string url;
    if (!read_url(argv[2], &url)) return 2;
    if (!check_url(url)) return 1;
    if (header && !write_header(url, argv[3])) return 2;
    return 0;
}
