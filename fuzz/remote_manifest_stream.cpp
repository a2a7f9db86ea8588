// Fuzzes the remote manifest stream as the downloader hands it over: a compressed body in blocks of
// any size, then the end-of-transfer feed. The first byte picks the block size and whether the rest
// is taken as compressed bytes (inflate errors, truncation, trailing bytes) or as manifest text that
// the harness compresses first (line assembly and parsing). For text, the entries must equal those
// of parsing every line on its own, lines cut at 5999 bytes as the line buffer cuts them; after a
// syntax error the list must be empty.
#include "base/notify.h"
#include "update/remote_manifest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

struct Expected {
    std::string hash, name;
    int size;
};

static std::string deflate_text(const std::string &text, bool gzip) {
    z_stream s = {};
    if (deflateInit2(&s, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    std::string out(deflateBound(&s, text.size()) + 64, '\0');
    s.next_in = (Bytef *)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = (Bytef *)&out[0];
    s.avail_out = (uInt)out.size();
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    disable_library_code_notify();
    unsigned mode = data[0];
    size_t block = 1 + (mode >> 2) * 97;
    bool as_text = mode & 1;
    std::string input((const char *)data + 1, size - 1);
    std::string body = as_text ? deflate_text(input, mode & 2) : input;

    http_fetch_remote_manifest_data fetch;
    if (!fetch.reset()) abort();
    int going = 1;
    for (size_t at = 0; going && at < body.size(); at += block) {
        size_t n = body.size() - at < block ? body.size() - at : block;
        going = http_fetch_remote_manifest_data::download_data_callback(&fetch, (const unsigned char *)body.data() + at,
                                                                        (int)n);
        http_fetch_remote_manifest_data::download_progress_callback(&fetch, (int)(at + n), (int)body.size());
    }
    fetch.zlib_decompress_finish();

    int listed = 0;
    for (const mzu_file_manifest_entry *e = fetch.entry_list; e; e = e->next, listed++)
        if (!e->name || !e->hash || strlen(e->hash) < 10) abort();
    if (!as_text) return 0;

    // A compressed text always inflates completely.
    if (going && !fetch.stream_ended) abort();
    std::vector<Expected> expected;
    bool syntax_error = false;
    size_t start = 0;
    while (start < input.size() && !syntax_error) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start).substr(0, 5999);
        start = end + 1;
        // The buffer stops at a zero byte as a C text does.
        line = line.substr(0, strlen(line.c_str()));
        mzu_file_manifest_entry *entry = nullptr;
        if (!parse_manifest_entry("reference", line.c_str(), &entry)) {
            syntax_error = true;
        } else if (entry) {
            expected.push_back({entry->hash, entry->name, entry->size});
            delete entry;
        }
    }
    if (syntax_error) {
        if (fetch.entry_list || (going && !fetch.final_line_failed)) abort();
        return 0;
    }
    if (!going || fetch.final_line_failed) abort();
    if (listed != (int)expected.size() || fetch.entry_count != listed) abort();
    const mzu_file_manifest_entry *e = fetch.entry_list;
    for (const Expected &x : expected) {
        if (x.hash != e->hash || x.name != e->name || x.size != e->size) abort();
        e = e->next;
    }
    return 0;
}
