// Fuzz target for chunked response bodies as the downloader meets them: the processor, as a client
// after a GET, gets a fixed response head announcing chunked transfer coding, then a body, fed in
// pieces whose sizes the input chooses.
//
// Byte 0 picks the mode. Even: the rest is the raw body (any bytes: broken size lines, huge sizes,
// missing line ends); the run must not crash, and one block or many pieces must give the same data.
// Odd: the rest is a list of chunks (a length byte, then that many data bytes) that the harness
// encodes itself, with size lines in either letter case, up to 24 leading zeros, extensions, and bare
// LF or CRLF line ends, then the last chunk and the empty line that ends the body; the decoded
// data must equal the chunks joined, and the body must complete exactly once.
#include "base/notify.h"
#include "http/http_data_processor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Owner {
    std::string data;
    int bodies = 0;
    int messages = 0;
};

struct Outcome {
    std::string data;
    int bodies;
    int failed;
};

Outcome feed(const std::string &body, unsigned seed, bool split) {
    xirr_http_data_processor_oline p;
    Owner o;
    p.owner = &o;
    p.message_received_callback = [](xirr_http_data_processor_oline *, void *ow) -> xirr_http_result {
        static_cast<Owner *>(ow)->messages++;
        return xirr_http_result::OK;
    };
    p.content_data_received_callback = [](xirr_http_data_processor_oline *, void *ow, const unsigned char *d,
                                          int n) -> xirr_http_result {
        if (n <= 0) abort();
        static_cast<Owner *>(ow)->data.append(reinterpret_cast<const char *>(d), n);
        return xirr_http_result::OK;
    };
    p.content_body_received_callback = [](xirr_http_data_processor_oline *, void *ow) -> xirr_http_result {
        static_cast<Owner *>(ow)->bodies++;
        return xirr_http_result::OK;
    };
    p.start_http_GET("h", "/file");
    unsigned char sink[512];
    while (p.get_tx_data_block(sink, sizeof sink) > 0) {
    }
    std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(stream.data());
    size_t pos = 0;
    unsigned x = seed * 2654435761u + 1;
    while (pos < stream.size()) {
        size_t n = stream.size() - pos;
        if (split) {
            x = x * 1103515245u + 12345u;
            size_t piece = 1 + (x >> 16) % 13;
            if (piece < n) n = piece;
        }
        if (p.process_rx_data_block(bytes + pos, static_cast<int>(n)) != xirr_http_result::OK) break;
        pos += n;
    }
    return Outcome{o.data, o.bodies, p.failed()};
}

// Encodes the chunk list held in input as a chunked body; *plain gets the data it carries.
std::string encode(const uint8_t *input, size_t size, std::string *plain) {
    std::string body;
    size_t pos = 0;
    unsigned style = 0;
    while (pos < size) {
        size_t length = input[pos++];
        if (length > size - pos) length = size - pos;
        if (length == 0) break;  // a zero-length chunk would end the body
        style = style * 31 + static_cast<unsigned>(length);
        const char *eol = (style & 1) ? "\n" : "\r\n";
        char line[48];
        int zeros = static_cast<int>((style >> 2) % 4) * 8;  // up to 24 leading zeros
        snprintf(line, sizeof line, (style & 2) ? "%.*s%zX" : "%.*s%zx", zeros, "000000000000000000000000", length);
        body += line;
        if (style & 16) body += ";ext=\"v\"";
        body += eol;
        body.append(reinterpret_cast<const char *>(input + pos), length);
        body += eol;
        plain->append(reinterpret_cast<const char *>(input + pos), length);
        pos += length;
    }
    return body + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    disable_library_code_notify();  // notices would only slow the run down
    unsigned seed = data[0] >> 1;
    if (data[0] & 1) {
        std::string plain;
        std::string body = encode(data + 1, size - 1, &plain);
        for (bool split : {false, true}) {
            Outcome r = feed(body, seed, split);
            if (r.failed || r.bodies != 1 || r.data != plain) abort();
        }
    } else {
        std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
        Outcome whole = feed(body, seed, false);
        Outcome pieces = feed(body, seed, true);
        if (whole.data != pieces.data || whole.bodies != pieces.bodies || whole.failed != pieces.failed) abort();
    }
    return 0;
}
