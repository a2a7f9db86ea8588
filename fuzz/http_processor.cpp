// Fuzz target for the HTTP message processor: arbitrary bytes go to process_rx_data_block as a client
// (after a GET or HEAD) or as a server (which answers every complete request), once in one block and
// once cut into pieces at points the input chooses. Besides crashes and sanitizer reports it checks
// that both feedings report the same events and that a body never runs past its Content-Length.
//
// Input layout: byte 0 holds the mode bits, byte 1 seeds the piece sizes, the rest is the stream.
#include "base/notify.h"
#include "http/http_data_processor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Owner {
    std::string log;
    bool last_was_data = false;
    long long body_bytes = 0;
    int server = 0;

    void event(const std::string &e) {
        log += e;
        log += '|';
        last_was_data = false;
    }
};

void attach(xirr_http_data_processor_oline &p, Owner &o) {
    p.owner = &o;
    p.connection_close_callback = [](xirr_http_data_processor_oline *, void *ow) {
        static_cast<Owner *>(ow)->event("C");
    };
    p.message_received_callback = [](xirr_http_data_processor_oline *proc, void *ow) -> xirr_http_result {
        Owner *o = static_cast<Owner *>(ow);
        o->body_bytes = 0;
        o->event("M" + std::to_string(proc->status) + " " + proc->method + " " + proc->path + " " +
                 std::to_string(proc->content_length) + " " + std::to_string(proc->version));
        return xirr_http_result::OK;
    };
    p.content_data_received_callback = [](xirr_http_data_processor_oline *proc, void *ow, const unsigned char *d,
                                          int n) -> xirr_http_result {
        Owner *o = static_cast<Owner *>(ow);
        if (n <= 0) abort();
        o->body_bytes += n;
        if (!proc->rx_chunked && proc->content_length >= 0 && o->body_bytes > proc->content_length) abort();
        if (!o->last_was_data) {
            o->log += 'D';
            o->last_was_data = true;
        }
        o->log.append(reinterpret_cast<const char *>(d), n);
        return xirr_http_result::OK;
    };
    p.content_body_received_callback = [](xirr_http_data_processor_oline *proc, void *ow) -> xirr_http_result {
        Owner *o = static_cast<Owner *>(ow);
        o->log += "|B|";
        o->last_was_data = false;
        if (o->server) proc->send_response(200, 1, 3, "OK");
        return xirr_http_result::OK;
    };
    p.content_body_get_tx_data_callback = [](xirr_http_data_processor_oline *, void *, unsigned char *buf, int room) {
        if (room < 1) abort();
        buf[0] = 'x';
        return 1;
    };
}

struct Result {
    std::string log;
    std::string tx;
    xirr_http_result result;
    int failed;
};

Result run(int flags, const unsigned char *data, size_t size, unsigned seed, bool split) {
    xirr_http_data_processor_oline p;
    Owner o;
    o.server = !(flags & 1);
    attach(p, o);
    p.close_connection = (flags >> 2) & 1;
    p.use_http_1_0 = (flags >> 3) & 1;
    p.set_cookie_prefix((flags >> 4) & 1 ? "ab" : "");
    if (flags & 1) {
        if (flags & 2)
            p.start_http_HEAD("h", "/");
        else
            p.start_http_GET("h", "/");
    }
    unsigned char sink[512];
    while (p.get_tx_data_block(sink, sizeof sink) > 0) {
    }

    Result r;
    r.result = xirr_http_result::OK;
    size_t pos = 0;
    unsigned x = seed * 2654435761u + 7;
    while (pos < size) {
        size_t n = size - pos;
        if (split) {
            x = x * 1103515245u + 12345u;
            size_t piece = 1 + (x >> 16) % 97;
            if (piece < n) n = piece;
        }
        r.result = p.process_rx_data_block(data + pos, static_cast<int>(n));
        pos += n;
        if (r.result != xirr_http_result::OK) break;
    }
    if (flags & 0x20) p.indicate_connection_closed();
    int n;
    while ((n = p.get_tx_data_block(sink, sizeof sink)) > 0) r.tx.append(reinterpret_cast<char *>(sink), n);
    r.log = o.log;
    r.failed = p.failed();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    disable_library_code_notify();  // notices would only slow the run down
    int flags = data[0];
    unsigned seed = data[1];
    Result whole = run(flags, data + 2, size - 2, seed, false);
    Result pieces = run(flags, data + 2, size - 2, seed, true);
    if (whole.log != pieces.log || whole.tx != pieces.tx || whole.result != pieces.result ||
        whole.failed != pieces.failed)
        abort();
    return 0;
}
