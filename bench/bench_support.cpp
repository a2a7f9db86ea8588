// Synthetic inputs and the shared measurement loops of the benchmarks.
#include "bench_support.h"

#include "http/http_data_processor.h"

#include <cstdio>
#include <cstring>

namespace bench {

// The body repeats the letters a to w, 23 in all, and is byte for byte the same in both framings.
// With chunked set, chunk_size must be above zero, because each pass takes at most that much off
// left; without it chunk_size is not read.
std::string make_http_response(size_t body_size, bool chunked, size_t chunk_size) {
    std::string out = "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\n";
    if (!chunked) {
        out += "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
        out.reserve(out.size() + body_size);
        for (size_t i = 0; i < body_size; i++) out.push_back(static_cast<char>('a' + i % 23));
        return out;
    }
    out += "Transfer-Encoding: chunked\r\n\r\n";
    size_t left = body_size;
    size_t i = 0;
    while (left > 0) {
        // A body of 10 bytes in chunks of 4 goes out as 4, 4 and 2.
        size_t n = left < chunk_size ? left : chunk_size;
        char size_line[32];
        // The size line is in hex, as chunked framing demands: 32768 becomes 8000.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line;
        // i runs on across chunks, so the letter pattern does not restart at a chunk edge.
        for (size_t k = 0; k < n; k++, i++) out.push_back(static_cast<char>('a' + i % 23));
        out += "\r\n";
        left -= n;
    }
    out += "0\r\n\r\n";
    return out;
}

namespace {
struct body_sink {
    int64_t bytes = 0;
    int complete = 0;
};
}  // namespace

int64_t feed_http_response(const std::string &response, size_t block_size) {
    body_sink sink;
    xirr_http_data_processor_oline processor;
    // The callbacks cast their second argument back to body_sink, so owner must point to one that
    // outlives the processor's work.
    processor.owner = &sink;
    processor.message_received_callback = [](xirr_http_data_processor_oline *p, void *) -> xirr_http_result {
        return p->status == 200 ? xirr_http_result::OK : xirr_http_result::FAILED;
    };
    // Sets the flag that decides between the byte count and -1 at the end, so a body cut short is
    // not taken for a whole one.
    processor.content_body_received_callback = [](xirr_http_data_processor_oline *, void *o) -> xirr_http_result {
        static_cast<body_sink *>(o)->complete = 1;
        return xirr_http_result::OK;
    };
    processor.content_data_received_callback = [](xirr_http_data_processor_oline *, void *o, const unsigned char *,
                                                  int n) -> xirr_http_result {
        static_cast<body_sink *>(o)->bytes += n;
        return xirr_http_result::OK;
    };
    if (processor.start_http_GET("bench.example", "/file") != xirr_http_result::OK) return -1;
    unsigned char tx[8192];
    // Takes out the whole request before any response is fed; its bytes are dropped, as there is
    // no server.
    while (processor.get_tx_data_block(tx, sizeof tx) > 0) {
    }
    const unsigned char *data = reinterpret_cast<const unsigned char *>(response.data());
    size_t left = response.size();
    while (left > 0) {
        size_t n = left < block_size ? left : block_size;
        xirr_http_result r = processor.process_rx_data_block(data, static_cast<int>(n));
        if (r == xirr_http_result::ERROR) return -1;
        data += n;
        left -= n;
        // Unlike ERROR, FAILED only ends the feeding; whether the body was completed then decides
        // the result.
        if (r == xirr_http_result::FAILED) break;
    }
    return sink.complete ? sink.bytes : -1;
}

std::string manifest_line(int i) {
    // A cheap, well-mixed 64-bit sequence per entry gives hash texts that look like digests.
    static const char digits[] = "0123456789abcdef";
    // i + 1 keeps entry 0 from starting at zero, which the shifts and multiplications below would
    // leave at zero for all 64 digits.
    uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
    char hash[65];
    for (int k = 0; k < 64; k++) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 32;
        hash[k] = digits[x & 15];
    }
    hash[64] = 0;
    char line[160];
    // The size lies between 1000 and 9000999, so a line has at most 92 characters while i is below
    // a million.
    std::snprintf(line, sizeof line, "%s %d bin/file_%06d.dat", hash, 1000 + static_cast<int>(x % 9000000), i);
    return line;
}

std::string make_manifest_text(int count) {
    std::string out;
    // 96 bytes a line covers those 92 and the line feed, so such a text is built without growing
    // the string.
    out.reserve(static_cast<size_t>(count) * 96);
    for (int i = 0; i < count; i++) {
        out += manifest_line(i);
        out += '\n';
    }
    return out;
}

int index_fetched_entries(http_fetch_remote_manifest_data &remote, mzu_file_manifest &manifest) {
    int moved = 0;
    mzu_file_manifest_entry *entry = remote.entry_list;
    remote.entry_list = nullptr;
    // The tail must point back at remote's own empty list, or a later append through it would
    // write into an entry that manifest now holds.
    remote.entry_tail = &remote.entry_list;
    // The fetched order is kept: the list is appended to in one walk.
    mzu_file_manifest_entry **tail = &manifest.entry_list;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    // Starts at the first moved entry, so entries that manifest held before are not indexed twice.
    for (; entry; entry = entry->next) {
        manifest.name_index.add(reinterpret_cast<hash_table_thing *>(entry));
        moved++;
    }
    return moved;
}

int parse_and_index_manifest_text(const char *text, size_t length, mzu_file_manifest &manifest) {
    http_fetch_remote_manifest_data remote;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(text);
    while (length > 0) {
        int n = length < 65536 ? static_cast<int>(length) : 65536;
        // A block may end in the middle of a line, so one remote has to take all the blocks in
        // order.
        if (!remote.download_data_callback_uncompressed(data, n)) return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return index_fetched_entries(remote, manifest);
}

int inflate_parse_and_index_manifest(const unsigned char *data, size_t length, size_t block_size,
                                     mzu_file_manifest &manifest) {
    http_fetch_remote_manifest_data remote;
    if (!remote.reset()) return -1;
    int ok = 1;
    while (ok && length > 0) {
        size_t n = length < block_size ? length : block_size;
        ok = http_fetch_remote_manifest_data::download_data_callback(&remote, data, static_cast<int>(n));
        data += n;
        length -= n;
    }
    remote.zlib_decompress_finish();
    // Data that stops before the end of the compressed stream fails here even when each block was
    // accepted.
    if (!ok || !remote.stream_ended) return -1;
    return index_fetched_entries(remote, manifest);
}

bool read_whole_file(const char *path, std::string *out) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    out->clear();
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) out->append(block, got);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    // After an error, out keeps what was read so far.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

}  // namespace bench
