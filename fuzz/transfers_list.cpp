// Fuzz target for the transfers list read from the server: the inflated text goes through load_text
// and, line by line, through transfers_list_parse_line, which must agree (a list is used whole or not
// at all). Every encoding read has well-formed digests, a size and a path without blanks, and writes
// back to a line that reads the same; the ways to get a file list patches before the compressed copy,
// each (kind, base) once. A path that may be fetched lies below the transfers directory, with no
// component that could climb out of it or be read as another one.
#include "update/transfers_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool lower_hex(const char *s) {
    if (strlen(s) != content_digest_hex_length) return false;
    for (; *s; s++)
        if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'))) return false;
    return true;
}

bool same(const transfer_encoding &a, const transfer_encoding &b) {
    return !strcmp(a.target_hash, b.target_hash) && a.kind == b.kind && !strcmp(a.base_hash, b.base_hash) &&
           a.encoded_size == b.encoded_size && !strcmp(a.encoded_hash, b.encoded_hash) && !strcmp(a.path, b.path);
}

void check_path(const char *path) {
    if (!transfers_path_is_usable(path)) return;
    std::string p = path;
    std::string prefix = std::string(transfers_directory) + "/";
    if (p.compare(0, prefix.size(), prefix) != 0 || p.size() == prefix.size()) abort();
    std::string rest = p.substr(prefix.size()) + "/";
    size_t start = 0;
    for (size_t slash; (slash = rest.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string component = rest.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") abort();
    }
    if (p.find('\\') != std::string::npos) abort();
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    const char *text = (const char *)data;
    transfers_list list;
    int count = list.load_text(text, size);
    if (count < -1 || (count == -1 && !list.entries.empty()) || (count >= 0 && (size_t)count != list.entries.size()))
        abort();

    // The same text a line at a time.
    std::vector<transfer_encoding> lines;
    bool malformed = false;
    size_t start = 0;
    while (start < size && !malformed) {
        const char *end = (const char *)memchr(text + start, '\n', size - start);
        size_t n = end ? (size_t)(end - (text + start)) : size - start;
        std::string line(text + start, n);
        start += n + 1;
        if (line.size() >= 1400 || memchr(line.data(), 0, line.size())) {
            malformed = true;
            break;
        }
        transfer_encoding e;
        int r = transfers_list_parse_line(line.c_str(), &e);
        if (r < -1 || r > 1) abort();
        if (r < 0) malformed = true;
        if (r > 0) lines.push_back(e);
        check_path(line.c_str());
    }
    if (malformed != (count == -1)) abort();
    if (malformed) return 0;
    if (lines.size() != list.entries.size()) abort();

    for (size_t i = 0; i < lines.size(); i++) {
        const transfer_encoding &e = list.entries[i];
        if (!same(e, lines[i])) abort();
        if (!lower_hex(e.target_hash) || !lower_hex(e.encoded_hash)) abort();
        if (e.kind == transfer_zstd ? e.base_hash[0] != 0 : (e.kind != transfer_zstd_patch || !lower_hex(e.base_hash)))
            abort();
        if (e.encoded_size < 0 || !e.path[0] || strpbrk(e.path, " \t\n")) abort();
        char line[1400];
        int n = transfers_list_format_line(e, line, sizeof line);
        if (n <= 0 || line[n - 1] != '\n') abort();
        line[n - 1] = 0;
        transfer_encoding again;
        if (transfers_list_parse_line(line, &again) != 1 || !same(e, again)) abort();
        check_path(e.path);

        std::vector<const transfer_encoding *> ways;
        list.ways_for(e.target_hash, &ways);
        bool found = false, copy_seen = false;
        for (size_t w = 0; w < ways.size(); w++) {
            if (strcmp(ways[w]->target_hash, e.target_hash) != 0) abort();
            if (ways[w]->kind == transfer_zstd) copy_seen = true;
            else if (copy_seen) abort();  // a patch after the compressed copy
            for (size_t o = 0; o < w; o++)
                if (ways[o]->kind == ways[w]->kind && !strcmp(ways[o]->base_hash, ways[w]->base_hash)) abort();
            if (ways[w]->kind == e.kind && !strcmp(ways[w]->base_hash, e.base_hash)) found = true;
        }
        if (!found) abort();
    }
    return 0;
}
