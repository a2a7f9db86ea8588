// A recording owner for the HTTP message processor in tests: every callback appends one event to a
// text log, so that a test can compare what the processor reported with what it should have.
//
// Events: "RSP <status> v=<version> len=<length> reason=<reason>" or
// "REQ <method> host=<host> path=<path> query=<query> v=<version> len=<length>" when a head is
// complete; "D(<bytes>)" for body data, consecutive pieces merged so that the log does not depend on
// how the input was cut; "B" when a body completes; "C" when the processor asks to close.
#ifndef VELDRITH_TESTS_HTTP_RECORDER_H
#define VELDRITH_TESTS_HTTP_RECORDER_H

#include "http/http_data_processor.h"

#include <string>

struct HttpRecorder {
    std::string log;
    int refuse_message = 0;  // message_received_callback answers refusal
    int refuse_data = 0;     // content_data_received_callback answers refusal
    int refuse_body = 0;     // content_body_received_callback answers refusal
    xirr_http_result refusal = xirr_http_result::FAILED;
    int data_pieces = 0;
    // Body bytes handed out by the tx callback, at most tx_piece at a time; then tx_end_result.
    std::string tx_body;
    size_t tx_pos = 0;
    int tx_piece = 8192;
    int tx_end_result = -1;

    bool last_was_data = false;

    void event(const std::string &e) {
        if (!log.empty()) log += " ";
        log += e;
        last_was_data = false;
    }

    void attach(xirr_http_data_processor_oline &p) {
        p.owner = this;
        p.connection_close_callback = [](xirr_http_data_processor_oline *, void *o) {
            static_cast<HttpRecorder *>(o)->event("C");
        };
        p.message_received_callback = [](xirr_http_data_processor_oline *proc, void *o) -> xirr_http_result {
            HttpRecorder *r = static_cast<HttpRecorder *>(o);
            std::string e;
            if (proc->status > 0) {
                e = "RSP " + std::to_string(proc->status) + " v=" + std::to_string(proc->version) +
                    " len=" + std::to_string(proc->content_length) + " reason=" + proc->reason;
            } else {
                e = std::string("REQ ") + proc->method + " host=" + proc->host + " path=" + proc->path +
                    " query=" + proc->query + " v=" + std::to_string(proc->version) +
                    " len=" + std::to_string(proc->content_length);
            }
            r->event(e);
            return r->refuse_message ? r->refusal : xirr_http_result::OK;
        };
        p.content_data_received_callback = [](xirr_http_data_processor_oline *, void *o, const unsigned char *d,
                                              int n) -> xirr_http_result {
            HttpRecorder *r = static_cast<HttpRecorder *>(o);
            r->data_pieces++;
            std::string bytes(reinterpret_cast<const char *>(d), n);
            if (r->last_was_data) {
                r->log.insert(r->log.size() - 1, bytes);
            } else {
                r->event("D(" + bytes + ")");
                r->last_was_data = true;
            }
            return r->refuse_data ? r->refusal : xirr_http_result::OK;
        };
        p.content_body_received_callback = [](xirr_http_data_processor_oline *, void *o) -> xirr_http_result {
            HttpRecorder *r = static_cast<HttpRecorder *>(o);
            r->event("B");
            return r->refuse_body ? r->refusal : xirr_http_result::OK;
        };
        p.content_body_get_tx_data_callback = [](xirr_http_data_processor_oline *, void *o, unsigned char *buf,
                                                 int room) {
            HttpRecorder *r = static_cast<HttpRecorder *>(o);
            if (r->tx_pos >= r->tx_body.size()) return r->tx_end_result;
            size_t n = r->tx_body.size() - r->tx_pos;
            if (n > static_cast<size_t>(room)) n = room;
            if (n > static_cast<size_t>(r->tx_piece)) n = r->tx_piece;
            r->tx_body.copy(reinterpret_cast<char *>(buf), n, r->tx_pos);
            r->tx_pos += n;
            return static_cast<int>(n);
        };
    }
};

// Everything the processor has queued for sending, drained in small blocks.
inline std::string drain_tx(xirr_http_data_processor_oline &p, int block = 7) {
    std::string out;
    unsigned char buf[8192];
    for (;;) {
        int n = p.get_tx_data_block(buf, block);
        if (n <= 0) break;
        out.append(reinterpret_cast<char *>(buf), n);
    }
    return out;
}

#endif
