// Fuzz target for the inflating step of the transfers list download: the first byte picks the size
// of the pieces the compressed bytes arrive in, the rest is the compressed list. Whatever the pieces,
// the inflater must agree with zlib inflating the whole input in one call: the same text when the
// stream ends within the limits, a refusal when zlib refuses, and neither when the stream is cut short.
#include "update/transfers_list.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// 1 ended, 0 cut short, -1 refused; the text inflated so far in *text.
int inflate_whole(const uint8_t *data, size_t size, std::string *text) {
    z_stream stream = {};
    if (inflateInit2(&stream, 47) != Z_OK) abort();
    stream.next_in = const_cast<uint8_t *>(data);
    stream.avail_in = (uInt)size;
    unsigned char out[65536];
    int result = 0;
    for (;;) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        int r = inflate(&stream, Z_NO_FLUSH);
        text->append((const char *)out, sizeof out - stream.avail_out);
        if (r == Z_STREAM_END) {
            result = 1;
            break;
        }
        if (r == Z_BUF_ERROR && stream.avail_in == 0) break;
        if (r != Z_OK) {
            result = -1;
            break;
        }
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A few KiB in bounds the inflated text well below the list's limit, so the limit never decides.
    if (size < 1 || size > 4096) return 0;
    size_t piece = 1 + data[0] % 64;
    data++;
    size--;

    transfers_list_inflater inflater;
    if (!inflater.ready()) abort();
    int taken = 1;
    for (size_t at = 0; at < size && taken; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        taken = inflater.take(data + at, (int)n);
    }
    // An empty piece changes nothing.
    if (taken && inflater.take(data, 0) != 1) abort();

    std::string whole;
    int reference = inflate_whole(data, size, &whole);
    if (reference == 1) {
        if (!taken || !inflater.ended() || inflater.text() != whole) abort();
    } else if (reference == -1) {
        if (taken || inflater.failed() != transfers_list_inflater::malformed) abort();
    } else {
        if (!taken || inflater.ended() || inflater.failed() != transfers_list_inflater::none) abort();
        // What arrived so far is a prefix of what the whole stream would give.
        if (whole.compare(0, inflater.text().size(), inflater.text()) != 0) abort();
    }
    if (inflater.text().size() > (size_t)transfers_list::max_text_bytes) abort();
    return 0;
}
