// The update server's event loop (epoll), its connections, its workers and its command line.
//
// A connection feeds what it reads to its message processor and answers each request from the
// processor's message callback. A request head is fed up to its ending empty line and no further, and
// no new head is fed while a response is still going out, so pipelined requests are answered strictly in order and the
// processor's fields always describe the request being answered. The same bytes pass through
// request_head_fields, which keeps the fields the processor does not (Range,
// If-Range, the preconditions, Expect, Host, Referer, User-Agent) and refuse a bare CR, a NUL or an
// unknown expectation at the byte that shows it. Bodies of requests are fed in one piece and thrown
// away.
//
// Response heads are built here rather than by the processor's send_response, which has no room for
// the date, validator and range fields; the processor still adds the framing and connection lines and
// pulls the bodies of the server's own short answers. File bodies go from the page cache to the
// socket with sendfile().
#include "update_server.h"

#include "cache_policy.h"

#include "byte_range.h"
#include "conditional_request.h"
#include "http/http_data_processor.h"
#include "http_date.h"
#include "net/network_socket.h"
#include "platform/clock.h"
#include "request_head.h"
#include "request_target.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Bytes of request head accepted before the connection is dropped.
const int head_limit = 64 * 1024;
// File bodies up to this size are read into the buffer behind their head; larger ones are sent with
// sendfile().
const long long small_body_limit = 16 * 1024;
// How long a closing connection keeps reading (and discarding) so that its last response arrives.
const int linger_ms = 2000;
// A response whose peer has taken nothing for this long may be closed to make room for a new client.
const int stalled_write_ms = 1000;
// Connections taken from the listening socket per round of the loop, so that every connection taken
// is read before a flood of later ones could make it the oldest.
const int accepts_per_round = 64;

// "Date: " and the current time, as every response carries it.
void append_date_field(Buffer &head) {
    char date[http_date_size];
    if (!format_http_date((time_t)wall_clock_seconds(), date)) return;
    head.append("Date: ");
    head.append(date);
    head.append("\r\n");
}

// Error answers may be stored by a cache in front but must be asked for again every time, so that a
// file published a moment later is never hidden behind a stored "not found".
const char *const error_cache_control = "Cache-Control: no-cache\r\n";

// Only text has a character set; a label on binary types would be meaningless.
int content_type_is_text(const char *type) { return std::strncmp(type, "text/", 5) == 0; }

// The time of a log line as the combined log format writes it: "15/Dec/2026:08:30:00 +0000".
void format_log_time(time_t seconds, char *out, int size) {
    struct tm parts;
    if (!gmtime_r(&seconds, &parts) || !strftime(out, size, "%d/%b/%Y:%H:%M:%S +0000", &parts)) {
        std::snprintf(out, size, "-");
    }
}

int content_type_for(const char *path) {
    const char *dot = std::strrchr(path, '.');
    const char *slash = std::strrchr(path, '/');
    if (!dot || (slash && dot < slash)) return 14;
    if (!std::strcmp(dot, ".txt")) return 1;
    if (!std::strcmp(dot, ".html") || !std::strcmp(dot, ".htm")) return 2;
    if (!std::strcmp(dot, ".xml")) return 11;
    if (!std::strcmp(dot, ".json")) return 13;
    return 14;
}

// Copies text for the log with quotes, backslashes and bytes outside 32..126 escaped as \xhh.
void copy_for_log(char *out, int size, const char *text) {
    int n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p && n + 5 < size; p++) {
        if (*p < 32 || *p > 126 || *p == '"' || *p == '\\') {
            n += std::snprintf(out + n, size - n, "\\x%02x", *p);
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = 0;
}

// The second word of a request line: the target as the client wrote it.
void request_line_target(const char *line, char *out, int size) {
    const char *p = line;
    while (*p && *p != ' ' && *p != '\t') p++;
    while (*p == ' ' || *p == '\t') p++;
    int n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && n + 1 < size) n++;
    std::memcpy(out, p, n);
    out[n] = 0;
    // A target longer than out is not cut into a shorter, different path: it is marked unusable.
    if (p[n] && p[n] != ' ' && p[n] != '\t') out[0] = 0;
}

}  // namespace

struct update_server::listener_state {
    xirr_network_socket socket;
    long long accept_paused_until;
};

class update_server_connection {
public:
    typedef xirr_http_data_processor<update_server_connection> processor_type;

    // What only a connection with a request under way needs: its message processor, the fields of
    // its head, what it has read and what its log line says. The many connections that wait between
    // requests hold none of it.
    struct exchange {
        static const int input_size = 8192;
        processor_type processor;
        request_head_fields head_fields;
        unsigned char input[input_size];
        char log_request[600];
        char log_referer[300];
        char log_user_agent[300];
    };

    update_server *server;
    exchange *x = nullptr;
    xirr_network_socket socket;
    // Where the server keeps it: its place in the connection list, in the list of connections to be
    // moved on without waiting for an event (-1 when not there), and in the chain of its address's
    // bucket; and the events it is registered for with epoll.
    int index = -1;
    int pending_index = -1;
    int doomed = 0;  // finished, to be closed at the end of the round
    update_server_connection *same_bucket_next = nullptr;
    unsigned int registered_events = 0;
    char peer[64];     // address and port, for the lines about the connection
    char peer_ip[64];  // address alone, for the access log
    unsigned int peer_address = 0;  // IPv4, network byte order: connections per address are counted

    int input_start = 0, input_end = 0;
    // What goes out next; held only while a response is going out, so that the many connections
    // that sit between requests cost little memory.
    static const int output_size = 32768;
    unsigned char *output = nullptr;
    int output_start = 0, output_end = 0;

    // A file body goes from the page cache to the socket with sendfile() once the head has gone:
    // body_left bytes from body_offset. Text bodies of the server's own answers go through the
    // processor's queue.
    int body_fd = -1;
    long long body_offset = 0;
    long long body_left = 0;
    const char *text_body = nullptr;
    int text_left = 0;

    int request_active = 0;   // a request has been answered and its response is not fully written
    int keep_alive_1_0 = 0;   // an HTTP/1.0 request asked to keep the connection and may
    int no_more_requests = 0; // a response said "Connection: close": later requests are ignored
    int close_requested = 0;  // the processor asked to close once its queue drained
    int closing = 0;          // write side shut; reading only to let the last response arrive
    int peer_closed = 0;
    int finished = 0;
    int head_bytes = 0;
    // Where the head under way stands: its current line has text, an earlier line had.
    int head_line_has_text = 0;
    int head_has_text = 0;
    // When the request head under way must be complete; 0 while none is (between requests the idle
    // time-out applies). Set at accept for the first request, then at the first byte of each head.
    long long head_deadline_ms = 0;
    int discarding = 0;       // refused by the server itself: x->input is thrown away until the close
    int continue_wanted = 0;  // "Expect: 100-continue" on a request with a body
    long long last_activity_ms = 0;
    // Since when the connection has waited for a complete request (accept, or its last response
    // done), and when it last wrote: when the server is full, the one that has held it longest without
    // doing either is closed to make room.
    long long idle_since_ms = 0;
    long long last_write_ms = 0;
    long long linger_deadline_ms = 0;
    // Rate limit: bytes written since rate_start_ms, and whether writing waits for the limit.
    long long rate_start_ms = 0;
    long long rate_bytes = 0;
    int throttled = 0;

    int log_status = 0;
    // Bytes of this response written to the socket, and how many of them are its head (and any
    // interim answer): the log counts the body bytes actually sent.
    long long response_written = 0;
    long long response_head_bytes = 0;

    explicit update_server_connection(update_server *owner) : server(owner) { peer[0] = peer_ip[0] = 0; }

    // The exchange under way: made when a request starts to arrive, dropped when the connection
    // waits for the next one. 0 when out of memory.
    int take_exchange() {
        if (x) return 1;
        x = new (std::nothrow) exchange;
        if (!x) return 0;
        x->log_request[0] = x->log_referer[0] = x->log_user_agent[0] = 0;
        x->processor.set_owner(this);
        x->processor.set_message_received_callback<&update_server_connection::on_request>();
        x->processor.set_content_body_received_callback<&update_server_connection::on_body_end>();
        x->processor.set_content_data_received_callback<&update_server_connection::on_body_data>();
        x->processor.set_content_body_get_tx_data_callback<&update_server_connection::on_tx_data>();
        x->processor.set_connection_close_callback<&update_server_connection::on_close>();
        return 1;
    }
    void drop_exchange() {
        delete x;
        x = nullptr;
    }
    ~update_server_connection() {
        drop_exchange();
        delete[] output;
        close_body();
        socket.close();
    }

    static int on_request(processor_type *, update_server_connection *self) { return self->answer(); }
    static int on_body_end(processor_type *, update_server_connection *) { return 1; }
    static int on_body_data(processor_type *, update_server_connection *, const unsigned char *, int) { return 1; }
    static int on_tx_data(processor_type *, update_server_connection *self, unsigned char *buffer, int room) {
        return self->produce_body(buffer, room);
    }
    static void on_close(processor_type *, update_server_connection *self) { self->close_requested = 1; }

    void close_body() {
        if (body_fd >= 0) ::close(body_fd);
        body_fd = -1;
        body_offset = 0;
        body_left = 0;
        text_body = nullptr;
        text_left = 0;
    }

    // The text body of one of the server's own answers, pulled by the x->processor.
    int produce_body(unsigned char *buffer, int room) {
        if (!text_body) return -1;
        int n = text_left < room ? text_left : room;
        if (n == 0) return -1;
        std::memcpy(buffer, text_body, n);
        text_body += n;
        text_left -= n;
        return n;
    }

    // A header value for the log: escaped, "-" when the request had none.
    static void log_value(char *out, int size, const request_head_value &value) {
        if (!value.count || !value.text[0]) {
            std::snprintf(out, size, "-");
            return;
        }
        copy_for_log(out, size, value.text);
    }

    void start_log(int status) {
        // A head refused before its request line ended has no request line of its own yet.
        copy_for_log(x->log_request, sizeof x->log_request, x->head_fields.request_line_done ? x->processor.first_line.text : "");
        log_value(x->log_referer, sizeof x->log_referer, x->head_fields.referer);
        log_value(x->log_user_agent, sizeof x->log_user_agent, x->head_fields.user_agent);
        log_status = status;
        response_written = 0;
        response_head_bytes = 0;
    }

    int answering_head() const { return !std::strcmp(x->head_fields.method, "HEAD"); }

    // Queues a response head and the start of its body: the start line, Date, the lines in fields
    // (each ending in CR LF), Content-Type (none when content_type is negative), then the processor's
    // framing and connection lines. The processor counts lengths in an int; a longer body gets its
    // Content-Length line here and is framed by the end of the connection as well, so that no client
    // is ever told a wrong length. A 304 announces the length of the file and sends no body.
    // "100 Continue" goes first when the client asked for it and the request is accepted.
    // A file body (from_file) is not queued: the processor is told there is none, and flush() sends
    // body_left bytes of body_fd after the head.
    int queue_response(int status, const char *reason, int content_type, long long length, const char *fields,
                       int from_file = 0) {
        if (x->processor.previous_message_incomplete_fail_check("send_response")) return 0;
        Buffer head;
        char line[128];
        if (continue_wanted && status < 400) head.append("HTTP/1.1 100 Continue\r\n\r\n");
        std::snprintf(line, sizeof line, "%s %d %s\r\n", x->processor.get_http_version_string(), status, reason);
        head.append(line);
        append_date_field(head);
        head.append(fields);
        if (content_type >= 0) {
            const char *type = x->processor.lookup_content_type_string(content_type);
            head.append("Content-Type: ");
            head.append(type);
            head.append(content_type_is_text(type) ? "; charset=utf-8\r\n" : "\r\n");
        }
        int long_body = length > INT_MAX;
        if (long_body) {
            std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", length);
            head.append(line);
            no_more_requests = 1;
        }
        if (keep_alive_1_0 && !long_body && !no_more_requests && !x->processor.close_connection) {
            // An HTTP/1.0 client that asked to keep the connection: the processor closes every 1.0
            // exchange, so the framing and the answer to that wish are written here.
            std::snprintf(line, sizeof line, "Content-Length: %lld\r\nConnection: keep-alive\r\n", length);
            head.append(line);
        } else {
            // Without a length the processor adds "Connection: close" and closes once the body is out.
            x->processor.print_global_header_fields(head, 0, long_body ? -1 : static_cast<int>(length));
        }
        head.append("\r\n");
        x->processor.tx_queue.store(head.text);
        response_head_bytes = head.length;
        // The answer to HEAD announces the length but carries no body; a long body (-1) is pulled
        // until produce_body() says it has ended.
        int no_body = answering_head() || status == 304;
        if (from_file) {
            if (no_body) body_left = 0;
            x->processor.tx_body_remaining = 0;
            return 1;
        }
        x->processor.tx_body_remaining = no_body ? 0 : long_body ? -1 : static_cast<int>(length);
        return x->processor.fill_content_body();
    }

    // A fixed answer with a short text body, so that people trying the server with a browser or curl
    // see what went wrong.
    // Error answers (400 and above) carry the error_cache_control line.
    int answer_text(int status, const char *reason, const char *text, const char *fields = "") {
        start_log(status);
        text_body = text;
        text_left = static_cast<int>(std::strlen(text));
        Buffer all;
        all.append(fields);
        if (status >= 400) all.append(error_cache_control);
        return queue_response(status, reason, 1, text_left, all.text);
    }

    // Refuses the request whose head is arriving, at the byte that showed the fault: the answer goes
    // out with "Connection: close" and the rest of the x->input is thrown away.
    void refuse_head(int status, const char *reason, const char *text) {
        input_start = input_end;
        head_deadline_ms = 0;
        discarding = 1;
        no_more_requests = 1;
        request_active = 1;
        x->processor.close_connection = 1;
        x->processor.tx_queue.clear();
        if (!answer_text(status, reason, text)) abort();
    }

    // A head longer than head_limit: answered 431, logged, and the connection closed.
    void refuse_long_head() {
        char line[200];
        std::snprintf(line, sizeof line, "%s request head longer than %d KiB: 431, connection closed\n", peer,
                      head_limit / 1024);
        server->note_line(line);
        refuse_head(431, "Request Header Fields Too Large", "The request head is longer than 64 KiB.\n");
    }

    // The processor answers a request it cannot parse on its own (it is then the only thing queued):
    // that answer gets the Date line after its start line too.
    void add_date_to_processor_answer() {
        Buffer queued;
        if (!x->processor.tx_queue.copy_text_without_remove(queued)) return;
        const char *end = std::strstr(queued.text, "\r\n");
        if (!end) return;
        Buffer date;
        append_date_field(date);
        int start_line = static_cast<int>(end + 2 - queued.text);
        x->processor.tx_queue.clear();
        x->processor.tx_queue.store(queued.text, start_line);
        x->processor.tx_queue.store(date.text);
        x->processor.tx_queue.store(queued.text + start_line);
    }

    // Answers a GET or HEAD for an open regular file: the whole file, or the one range asked for.
    int answer_file(int fd, const struct stat &info, const char *file_path) {
        body_fd = fd;
        long long size = info.st_size;
        char etag[entity_tag_size];
        format_entity_tag(size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, etag);
        // A modification time ahead of the clock is shown as now: Last-Modified may not pass Date.
        time_t now = (time_t)wall_clock_seconds();
        time_t shown_modified = info.st_mtim.tv_sec < now ? info.st_mtim.tv_sec : now;
        char modified[http_date_size];
        Buffer fields;
        fields.append("ETag: ");
        fields.append(etag);
        fields.append("\r\n");
        if (format_http_date(shown_modified, modified)) {
            fields.append("Last-Modified: ");
            fields.append(modified);
            fields.append("\r\n");
        }
        fields.append("Accept-Ranges: bytes\r\n");
        // The validators go on every answer about the file; its Cache-Control only on the answers that
        // carry it (an error answer gets error_cache_control instead).
        Buffer validators;
        validators.append(fields.text);
        fields.append("Cache-Control: ");
        fields.append(update_server_cache_control(file_path));
        fields.append("\r\n");

        int condition = evaluate_conditional_request(x->head_fields, etag, shown_modified, now);
        if (condition == conditional_failed) {
            close_body();
            return answer_text(412, "Precondition Failed", "Precondition failed.\n") ? 1 : 0;
        }
        if (condition == conditional_not_modified) {
            // The fields a 200 would carry that let a cache update what it holds, and no body.
            close_body();
            start_log(304);
            return queue_response(304, "Not Modified", -1, size, fields.text);
        }

        long long first = 0, last = size - 1;
        const char *range = x->head_fields.range.range_to_serve(etag, info.st_mtim.tv_sec, now);
        int choice = range ? parse_byte_range(range, size, &first, &last) : byte_range_ignored;
        char line[128];
        if (choice == byte_range_unsatisfiable) {
            close_body();
            std::snprintf(line, sizeof line, "Content-Range: bytes */%lld\r\n", size);
            validators.append(line);
            return answer_text(416, "Range Not Satisfiable", "Range not satisfiable.\n", validators.text) ? 1 : 0;
        }
        int status = 200;
        const char *reason = "OK";
        if (choice == byte_range_satisfiable) {
            status = 206;
            reason = "Partial Content";
            std::snprintf(line, sizeof line, "Content-Range: bytes %lld-%lld/%lld\r\n", first, last, size);
            fields.append(line);
        }
        body_offset = first;
        body_left = last - first + 1;
        start_log(status);
        if (!queue_response(status, reason, content_type_for(file_path), body_left, fields.text, 1)) return 0;
        if (body_left == 0) close_body();  // HEAD, or an empty body
        return 1;
    }

    int answer() {
        head_deadline_ms = 0;
        if (no_more_requests) return 1;
        request_active = 1;
        head_bytes = 0;
        rate_start_ms = monotonic_ms();
        last_write_ms = rate_start_ms;
        rate_bytes = 0;
        // The processor queues "100 continue" on its own for every request with a body that uses
        // PUT or POST or asks for it; this server decides that itself (queue_response).
        x->processor.tx_queue.clear();
        int minor = 0;
        int version = x->head_fields.version_kind(&minor);
        // A request with a body is answered before the body has arrived; the connection is then not
        // worth keeping.
        int has_body = x->processor.expecting_content_body();
        if (has_body) x->processor.close_connection = 1;
        continue_wanted = has_body && x->head_fields.expect_count && version == 1 && minor >= 1;
        if (x->processor.close_connection || version != 1) {
            x->processor.close_connection = 1;
            no_more_requests = 1;
        }
        keep_alive_1_0 = version == 1 && minor == 0 && x->head_fields.connection_keep_alive &&
                         !x->head_fields.connection_close && !no_more_requests;

        if (version == 0) return answer_text(400, "Bad Request", "Bad request: malformed HTTP version.\n") ? 1 : 0;
        if (version == 2)
            return answer_text(505, "HTTP Version Not Supported", "Only HTTP/1.0 and HTTP/1.1 are served.\n") ? 1 : 0;
        // One Host field, and in HTTP/1.1 exactly one (RFC 9112 section 3.2).
        if (x->head_fields.host_count > 1 || (minor >= 1 && x->head_fields.host_count == 0))
            return answer_text(400, "Bad Request", "Bad request: one Host field is required.\n") ? 1 : 0;
        if (std::strcmp(x->head_fields.method, "GET") && std::strcmp(x->head_fields.method, "HEAD"))
            return answer_text(405, "Method Not Allowed", "Only GET and HEAD are allowed.\n", "Allow: GET, HEAD\r\n")
                       ? 1
                       : 0;
        char target[PATH_MAX];
        request_line_target(x->processor.first_line.text, target, sizeof target);
        char file_path[PATH_MAX];
        int fd = -1;
        struct stat info;
        int result = target[0] ? open_request_target(server->root_real, target, file_path, &fd, &info)
                               : request_target_too_long;
        if (result == request_target_busy) {
            // Out of descriptors is our trouble, not a missing file: the client may retry. Closing
            // this connection gives one descriptor back.
            x->processor.close_connection = 1;
            no_more_requests = 1;
            return answer_text(503, "Service Unavailable", "Busy, try again.\n") ? 1 : 0;
        }
        switch (result) {
        case request_target_ok: break;
        case request_target_bad_request: return answer_text(400, "Bad Request", "Bad request.\n") ? 1 : 0;
        case request_target_forbidden: return answer_text(403, "Forbidden", "Forbidden.\n") ? 1 : 0;
        case request_target_too_long: return answer_text(414, "URI Too Long", "Request target too long.\n") ? 1 : 0;
        default: return answer_text(404, "Not Found", "Not found.\n") ? 1 : 0;
        }

        return answer_file(fd, info, file_path);
    }

    // One line per response in the combined log format that web servers write and log tools read:
    // peer, time, request line, status, body bytes actually sent, referer, user agent; then
    // " aborted" when the response was cut off before its end.
    void write_log(const char *outcome) {
        char line[1600];
        char when[40];
        format_log_time((time_t)wall_clock_seconds(), when, sizeof when);
        long long body = response_written > response_head_bytes ? response_written - response_head_bytes : 0;
        std::snprintf(line, sizeof line, "%s - - [%s] \"%s\" %d %lld \"%s\" \"%s\"%s\n", peer_ip, when, x->log_request,
                      log_status, body, x->log_referer, x->log_user_agent, outcome);
        server->log_line(line);
    }

    // Ends the connection at once; a response still going out is logged as aborted.
    void abort() {
        if (request_active) write_log(" aborted");
        request_active = 0;
        finished = 1;
    }

    // Feeds buffered x->input to the processor up to the end of the next request head.
    void feed(long long now) {
        if (discarding) input_start = input_end;
        while (input_start < input_end && !closing && !close_requested && !finished) {
            if (request_active && !x->processor.in_body()) break;
            int n = 0;
            int verdict = request_head_go_on;
            if (x->processor.in_body()) {
                n = input_end - input_start;
                if (!x->processor.rx_chunked && x->processor.content_length >= 0) {
                    int owed = x->processor.content_length - x->processor.body_received;
                    if (owed >= 1 && owed < n) n = owed;
                }
            } else {
                // The head's bytes go to the processor in one piece, up to the empty line that ends
                // the head (never beyond, so that a pipelined request waits its turn) or up to the
                // byte that refuses it.
                while (input_start + n < input_end) {
                    if (++head_bytes > head_limit) {
                        refuse_long_head();
                        return;
                    }
                    if (!head_deadline_ms) {
                        head_deadline_ms = now + server->settings.head_timeout_ms;
                        x->head_fields.reset();
                        head_line_has_text = head_has_text = 0;
                    }
                    unsigned char c = x->input[input_start + n];
                    verdict = x->head_fields.take(c);
                    if (verdict != request_head_go_on) break;
                    n++;
                    if (c == '\n') {
                        int ends_head = !head_line_has_text && head_has_text;
                        head_has_text |= head_line_has_text;
                        head_line_has_text = 0;
                        if (ends_head) break;
                    } else if (c != '\r') {
                        head_line_has_text = 1;
                    }
                }
            }
            int r = n ? x->processor.process_rx_data_block(x->input + input_start, n) : 1;
            input_start += n;
            if (r < 0) {
                abort();
                return;
            }
            if (r == 0) {
                // The processor refused the request and queued its own 400 answer.
                input_start = input_end;
                head_deadline_ms = 0;
                if (!request_active) {
                    request_active = 1;
                    start_log(400);
                    response_head_bytes = LLONG_MAX;  // the processor's answer has no body
                    add_date_to_processor_answer();
                }
                no_more_requests = 1;
                return;
            }
            if (verdict == request_head_bad_line) {
                refuse_head(400, "Bad Request", "Bad request: a carriage return without a line feed, or a NUL.\n");
                return;
            }
            if (verdict == request_head_bad_expect) {
                refuse_head(417, "Expectation Failed", "Only the expectation 100-continue is understood.\n");
                return;
            }
        }
        if (input_start == input_end) input_start = input_end = 0;
    }

    // Writes what the processor has queued until the socket would block. 0 when the connection died.
    int flush(long long now) {
        for (;;) {
            if (output_start == output_end) {
                if (!request_active) return 1;
                if (!output && !(output = new (std::nothrow) unsigned char[output_size])) {
                    char line[200];
                    std::snprintf(line, sizeof line, "%s closed: out of memory for its answer\n", peer);
                    server->note_line(line);
                    abort();
                    return 0;
                }
                int n = x->processor.get_tx_data_block(output, output_size);
                if (n < 0) {
                    abort();
                    return 0;
                }
                if (n == 0) return body_left > 0 ? send_file_body(now) : 1;
                output_start = 0;
                output_end = n;
                // A small file goes out with its head in one write: one call instead of two, and the
                // copy of a few pages costs less than the call.
                if (body_left > 0 && body_left <= small_body_limit &&
                    body_left <= static_cast<long long>(output_size) - output_end) {
                    ssize_t got;
                    do {
                        got = ::pread(body_fd, output + output_end, static_cast<size_t>(body_left), body_offset);
                    } while (got < 0 && errno == EINTR);
                    if (got > 0) {
                        output_end += static_cast<int>(got);
                        body_offset += got;
                        body_left -= got;
                    }
                }
            }
            long long pending = output_end - output_start;
            if (!rate_allows(now, &pending)) return 1;
            int w;
            if (body_left > 0) {
                // The head of a file response: the body follows at once, so the kernel may hold this
                // back to fill whole packets with both.
                ssize_t sent;
                do {
                    sent = ::send(socket.descriptor, output + output_start, static_cast<size_t>(pending),
                                  MSG_NOSIGNAL | MSG_MORE);
                } while (sent < 0 && errno == EINTR);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
                w = sent < 0 ? -1 : static_cast<int>(sent);
                if (w <= 0) {
                    abort();
                    return 0;
                }
            } else {
                w = socket.write(reinterpret_cast<const char *>(output + output_start), static_cast<int>(pending));
            }
            if (w > 0) {
                output_start += w;
                rate_bytes += w;
                response_written += w;
                last_activity_ms = now;
                last_write_ms = now;
                continue;
            }
            if (w < 0 && xirr_network_socket::is_generic_retry_error_code(w)) return 1;
            abort();
            return 0;
        }
    }

    // Whether the rate limit lets anything go now; *pending is cut to what it allows.
    int rate_allows(long long now, long long *pending) {
        long long rate = server->settings.rate_limit;
        throttled = 0;
        if (rate <= 0) return 1;
        // A tenth of a second's worth may go at once; then the average keeps to the rate.
        long long allowed = rate * (now - rate_start_ms + 100) / 1000 - rate_bytes;
        if (allowed <= 0) {
            throttled = 1;
            return 0;
        }
        if (allowed < *pending) *pending = allowed;
        return 1;
    }

    // Sends the file body straight from the page cache until the socket would block. 0 when the
    // connection died.
    int send_file_body(long long now) {
        // Several connections share the loop: one turn sends at most this much before the others'.
        const long long turn_limit = 4 * 1024 * 1024;
        long long sent_this_turn = 0;
        while (body_left > 0 && sent_this_turn < turn_limit) {
            long long pending = body_left < 1024 * 1024 ? body_left : 1024 * 1024;
            if (!rate_allows(now, &pending)) return 1;
            off_t offset = static_cast<off_t>(body_offset);
            ssize_t n = ::sendfile(socket.descriptor, body_fd, &offset, static_cast<size_t>(pending));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
            if (n <= 0) {
                // A read or write error, or a file that shrank: the response ends short and the
                // connection is dropped.
                abort();
                return 0;
            }
            body_offset += n;
            body_left -= n;
            sent_this_turn += n;
            rate_bytes += n;
            response_written += n;
            last_activity_ms = now;
            last_write_ms = now;
        }
        return 1;
    }

    int response_complete() const {
        return request_active && output_start == output_end && x->processor.tx_body_remaining == 0 &&
               x->processor.tx_queue.is_empty() && body_left == 0;
    }

    // Moves the connection as far as it can go without waiting.
    void step(long long now) {
        for (int rounds = 0; rounds < 64 && !finished; rounds++) {
            feed(now);
            if (finished || !flush(now)) return;
            if (!response_complete()) break;
            write_log("");
            request_active = 0;
            idle_since_ms = now;
            close_body();
            if (output_start == output_end) {
                delete[] output;
                output = nullptr;
            }
        }
        if (finished) return;
        if (close_requested && !closing && output_start == output_end && body_left == 0) {
            // Shut our side only: the peer still reads the last response while we discard the rest of
            // its x->input, so that the kernel does not answer that x->input with a reset.
            ::shutdown(socket.descriptor, SHUT_WR);
            closing = 1;
            linger_deadline_ms = now + linger_ms;
        }
        if (peer_closed && !request_active && !closing) {
            if (x) x->processor.indicate_connection_closed();
            finished = 1;
            return;
        }
        // Waiting for the next request with nothing of it read: the exchange goes until it comes.
        if (x && !request_active && input_start == input_end && !head_deadline_ms && !discarding && !closing &&
            !close_requested && !no_more_requests && output_start == output_end)
            drop_exchange();
    }

    void on_readable(long long now) {
        if (closing) {
            char discard[4096];
            int r = socket.read(discard, sizeof discard);
            if (r == 0 || (r < 0 && !xirr_network_socket::is_generic_retry_error_code(r))) finished = 1;
            return;
        }
        if (peer_closed) return;
        if (!take_exchange()) {
            char line[200];
            std::snprintf(line, sizeof line, "%s closed: out of memory for its request\n", peer);
            server->note_line(line);
            abort();
            return;
        }
        if (input_end == exchange::input_size) return;
        int r = socket.read(reinterpret_cast<char *>(x->input + input_end), exchange::input_size - input_end);
        if (r > 0) {
            input_end += r;
            last_activity_ms = now;
        } else if (r == 0) {
            peer_closed = 1;
        } else if (!xirr_network_socket::is_generic_retry_error_code(r)) {
            abort();
        }
    }

    // The connection could still send a request: what the limit per address counts. One that is
    // closing, or whose last response said "Connection: close", holds a slot but no client.
    int can_send_request() const {
        return !finished && !closing && !close_requested && !no_more_requests && !peer_closed;
    }

    // Since when the connection has held the server without a complete request, or without taking
    // what the server writes; -1 while it is being served.
    long long holding_since(long long now) const {
        if (finished) return -1;
        if (closing) return linger_deadline_ms - linger_ms;
        if (!request_active) return idle_since_ms;
        if ((output_start < output_end || body_left > 0) && !throttled && now - last_write_ms >= stalled_write_ms)
            return last_write_ms;
        return -1;
    }

    // Closed by the server to make room for a new connection.
    void make_room(int open) {
        char line[200];
        std::snprintf(line, sizeof line, "%s closed to make room: %d connections open\n", peer, open);
        server->note_line(line);
        abort();
    }

    // A request is buffered and nothing stops it from being fed now: poll() must not wait.
    int has_buffered_request() const {
        return !finished && !closing && !close_requested && !request_active && input_start < input_end;
    }

    // Ends a connection whose request head did not arrive in time.
    void head_timed_out() {
        char line[200];
        std::snprintf(line, sizeof line, "%s request head not complete after %d ms: connection closed\n", peer,
                      server->settings.head_timeout_ms);
        server->note_line(line);
        finished = 1;
    }

    unsigned int wanted_events() const {
        unsigned int events = 0;
        if (closing || (!peer_closed && input_end < exchange::input_size && !close_requested)) events |= EPOLLIN;
        if ((output_start < output_end || body_left > 0) && !throttled) events |= EPOLLOUT;
        return events;
    }

    // Moving on needs no event: a request is buffered, or the rate limit holds the writing back.
    int needs_turn() const { return !finished && (throttled || has_buffered_request()); }
};

update_server_options::update_server_options()
    : port(80),
      max_connections(update_server_default_max_connections),
      max_connections_given(0),
      workers(1),
      idle_timeout_ms(update_server_default_idle_timeout_ms),
      head_timeout_ms(update_server_default_head_timeout_ms),
      max_connections_per_address(update_server_default_max_connections_per_address),
      rate_limit(0),
      log(stdout),
      notices(stderr) {
    root[0] = 0;
    std::strcpy(address, "127.0.0.1");
}

const char *update_server_usage() {
    static char text[2048];
    std::snprintf(text, sizeof text,
                  "usage: veldrith-update-server --root DIR [--listen ADDR:PORT] [--rate-limit BYTES_PER_SECOND]\n"
                  "                              [--head-timeout SECONDS] [--max-per-address N] [--max-connections N]\n"
                  "                              [--workers N]\n"
                  "Serves the files under DIR over HTTP/1.1 (GET and HEAD) on ADDR:PORT (default 127.0.0.1:80;\n"
                  "port 0 picks a free port, shown in the first line of output). --rate-limit slows each\n"
                  "connection down to that many bytes per second. A request head must arrive whole within\n"
                  "--head-timeout seconds (default %d), and one client address may hold --max-per-address\n"
                  "connections at once (default %d). --max-connections caps the connections open at once\n"
                  "(default: as many as the descriptor limit allows, raised to its hard limit at start).\n"
                  "--workers N serves with N processes sharing the port (default 1); the limits then apply\n"
                  "to each worker, and a worker that ends is logged while the others serve on.\n"
                  "Stops on SIGINT or SIGTERM. -h, --help: this text.\n",
                  update_server_default_head_timeout_ms / 1000, update_server_default_max_connections_per_address);
    return text;
}

// A whole decimal number from 1 to max (at most nine digits). 1 with *out set, else 0.
static int parse_count(const char *text, long long max, long long *out) {
    if (!*text || std::strlen(text) > 9 || std::strspn(text, "0123456789") != std::strlen(text)) return 0;
    long long value = std::atoll(text);
    if (value < 1 || value > max) return 0;
    *out = value;
    return 1;
}

static int parse_listen(const char *text, update_server_options *options) {
    const char *colon = std::strrchr(text, ':');
    if (!colon || colon == text || colon - text >= static_cast<long>(sizeof options->address)) return 0;
    char address[64];
    std::memcpy(address, text, colon - text);
    address[colon - text] = 0;
    struct in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) != 1) return 0;
    const char *digits = colon + 1;
    if (!*digits || std::strlen(digits) > 5) return 0;
    for (const char *p = digits; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    int port = std::atoi(digits);
    if (port > 65535) return 0;
    std::strcpy(options->address, address);
    options->port = port;
    return 1;
}

int update_server_parse_options(int argc, char **argv, update_server_options *options, char *error, int size) {
    error[0] = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) return 2;
        const char *value = nullptr;
        int is_root = !std::strncmp(arg, "--root", 6) && (arg[6] == 0 || arg[6] == '=');
        int is_listen = !std::strncmp(arg, "--listen", 8) && (arg[8] == 0 || arg[8] == '=');
        int is_rate = !std::strncmp(arg, "--rate-limit", 12) && (arg[12] == 0 || arg[12] == '=');
        int is_head_timeout = !std::strncmp(arg, "--head-timeout", 14) && (arg[14] == 0 || arg[14] == '=');
        int is_per_address = !std::strncmp(arg, "--max-per-address", 17) && (arg[17] == 0 || arg[17] == '=');
        int is_max = !std::strncmp(arg, "--max-connections", 17) && (arg[17] == 0 || arg[17] == '=');
        int is_workers = !std::strncmp(arg, "--workers", 9) && (arg[9] == 0 || arg[9] == '=');
        if (!is_root && !is_listen && !is_rate && !is_head_timeout && !is_per_address && !is_max && !is_workers) {
            std::snprintf(error, size, "unknown option '%s'", arg);
            return 0;
        }
        const char *eq = std::strchr(arg, '=');
        if (eq) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::snprintf(error, size, "option '%s' needs a value", arg);
            return 0;
        }
        if (is_root) {
            if (!*value || std::strlen(value) >= sizeof options->root) {
                std::snprintf(error, size, "bad root directory '%s'", value);
                return 0;
            }
            std::strcpy(options->root, value);
        } else if (is_rate) {
            if (!*value || std::strlen(value) > 9 || std::strspn(value, "0123456789") != std::strlen(value)) {
                std::snprintf(error, size, "bad rate limit '%s' (expected bytes per second)", value);
                return 0;
            }
            options->rate_limit = std::atoll(value);
        } else if (is_head_timeout) {
            long long seconds;
            if (!parse_count(value, 3600, &seconds)) {
                std::snprintf(error, size, "bad head timeout '%s' (expected 1 to 3600 seconds)", value);
                return 0;
            }
            options->head_timeout_ms = static_cast<int>(seconds * 1000);
        } else if (is_per_address) {
            long long count;
            if (!parse_count(value, 100000, &count)) {
                std::snprintf(error, size, "bad connection count '%s' (expected 1 to 100000)", value);
                return 0;
            }
            options->max_connections_per_address = static_cast<int>(count);
        } else if (is_max) {
            long long count;
            if (!parse_count(value, update_server_most_connections, &count)) {
                std::snprintf(error, size, "bad connection count '%s' (expected 1 to %d)", value,
                              update_server_most_connections);
                return 0;
            }
            options->max_connections = static_cast<int>(count);
            options->max_connections_given = 1;
        } else if (is_workers) {
            long long count;
            if (!parse_count(value, update_server_most_workers, &count)) {
                std::snprintf(error, size, "bad worker count '%s' (expected 1 to %d)", value, update_server_most_workers);
                return 0;
            }
            options->workers = static_cast<int>(count);
        } else if (!parse_listen(value, options)) {
            std::snprintf(error, size, "bad listen address '%s' (expected IPv4-ADDRESS:PORT)", value);
            return 0;
        }
    }
    if (!options->root[0]) {
        std::snprintf(error, size, "--root DIR is required");
        return 0;
    }
    return 1;
}

update_server::update_server()
    : bound_port(0),
      listener(nullptr),
      worker_number(0),
      log_batching(0),
      log_pending(0),
      connections(nullptr),
      connection_count(0),
      event_queue(-1),
      listener_registered(0),
      pending(nullptr),
      pending_count(0),
      buckets(nullptr),
      bucket_mask(0) {
    root_real[0] = 0;
}

update_server::~update_server() {
    for (int i = 0; i < connection_count; i++) delete connections[i];
    delete[] connections;
    delete[] pending;
    delete[] buckets;
    if (event_queue >= 0) ::close(event_queue);

    if (listener) listener->socket.close();
    delete listener;
}

// Raises the soft descriptor limit to the hard one where permitted, and sizes the connection cap
// from it unless --max-connections set one. Returns the descriptor limit, -1 when unknown.
long long update_server::size_connection_cap() {
    rlimit limit;
    long long descriptors = -1;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            // The hard limit may be "unlimited", which the kernel refuses for descriptors: then as
            // many as the kernel's own ceiling for one process usually allows.
            if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = 1048576;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        descriptors = limit.rlim_cur == RLIM_INFINITY ? 1048576 : static_cast<long long>(limit.rlim_cur);
    }
    if (!settings.max_connections_given) {
        long long cap = update_server_default_max_connections;
        if (descriptors >= update_server_few_descriptors) cap = (descriptors - update_server_reserved_descriptors) / 2;
        if (cap > update_server_most_connections) cap = update_server_most_connections;
        settings.max_connections = static_cast<int>(cap);
    }
    return descriptors;
}

void update_server::log_line(const char *text) {
    if (!settings.log) return;
    if (!log_batching) {
        std::fputs(text, settings.log);
        std::fflush(settings.log);
        return;
    }
    size_t n = std::strlen(text);
    if (log_pending + n > sizeof log_batch) flush_log();
    if (n > sizeof log_batch) {
        std::fputs(text, settings.log);
        std::fflush(settings.log);
        return;
    }
    std::memcpy(log_batch + log_pending, text, n);
    log_pending += n;
}

void update_server::note_line(const char *text) {
    if (!settings.notices) return;
    char line[4096];
    size_t n = 0, length = std::strlen(text);
    for (size_t i = 0; i < length && n + 5 < sizeof line; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 32 && c <= 126 && c != '\\') || (c == '\n' && i + 1 == length)) {
            line[n++] = static_cast<char>(c);
        } else {
            n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "\\x%02x", c));
        }
    }
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    // One write per line: workers share the stream.
    ssize_t written;
    do {
        written = ::write(fileno(settings.notices), line, n);
    } while (written < 0 && errno == EINTR);
}

// The lines of one round of the loop go out in one write, each whole: workers share the log.
void update_server::flush_log() {
    if (!log_pending || !settings.log) return;
    int fd = fileno(settings.log);
    size_t done = 0;
    while (done < log_pending) {
        ssize_t w = ::write(fd, log_batch + done, log_pending - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "veldrith-update-server: cannot write the log: %s\n", std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(w);
    }
    log_pending = 0;
}

int update_server::start(const update_server_options &options) {
    settings = options;
    if (settings.max_connections < 1) settings.max_connections = 1;
    if (!realpath(settings.root, root_real)) {
        std::fprintf(stderr, "veldrith-update-server: cannot use root '%s': %s\n", settings.root, std::strerror(errno));
        return 0;
    }
    struct stat info;
    if (stat(root_real, &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "veldrith-update-server: root '%s' is not a directory\n", settings.root);
        return 0;
    }
    listener = new (std::nothrow) listener_state;
    if (!listener) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    listener->accept_paused_until = 0;

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET, settings.address, &address.sin_addr);
    if (!open_listener(&listener->socket, &address)) return 0;
    long long descriptors = size_connection_cap();
    unsigned int bucket_count = 64;
    while (bucket_count < static_cast<unsigned int>(settings.max_connections) && bucket_count < (1u << 20))
        bucket_count *= 2;
    bucket_mask = bucket_count - 1;
    connections = new (std::nothrow) update_server_connection *[settings.max_connections];
    pending = new (std::nothrow) update_server_connection *[settings.max_connections];
    buckets = new (std::nothrow) update_server_connection *[bucket_count]();
    if (!connections || !pending || !buckets) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(listener->socket.descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    bound_port = ntohs(address.sin_port);
    char line[PATH_MAX + 128];
    std::snprintf(line, sizeof line, "veldrith-update-server: serving %s on %s:%d\n", root_real, settings.address,
                  bound_port);
    note_line(line);
    std::snprintf(line, sizeof line, "veldrith-update-server: at most %d connections at once (descriptor limit %lld)\n",
                  settings.max_connections, descriptors);
    note_line(line);
    return 1;
}

// Opens, binds and listens on address. With several workers each has a listening socket of its own
// on the same port (SO_REUSEPORT) and the system spreads new connections over them; a single server
// does not set it, so that a second server started on a port in use is refused.
int update_server::open_listener(xirr_network_socket *s, sockaddr_in *address) {
    int on = 1;
    if (!s->open(AF_INET, SOCK_STREAM, 0) || !s->set_reuse_port_mode() ||
        (settings.workers > 1 && setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        !s->bind_port(reinterpret_cast<sockaddr *>(address), sizeof *address)) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address,
                     ntohs(address->sin_port), std::strerror(errno));
        return 0;
    }
    // The socket wrapper listens with the launcher's small fixed backlog; a server that takes many
    // clients at once needs the system's full accept queue, so the listen call is made here.
    if (::listen(s->descriptor, SOMAXCONN) != 0 || !s->set_nonblocking()) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address,
                     ntohs(address->sin_port), std::strerror(errno));
        return 0;
    }
    return 1;
}

int update_server::become_worker(int number) {
    worker_number = number;
    // The first worker keeps the socket the port was bound with; the others open their own.
    if (number > 1) {
        listener->socket.close();
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(bound_port));
        inet_pton(AF_INET, settings.address, &address.sin_addr);
        if (!open_listener(&listener->socket, &address)) return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "veldrith-update-server: worker %d of %d serving as process %d\n", number,
                  settings.workers, static_cast<int>(getpid()));
    note_line(line);
    return 1;
}

void update_server::close_listener() { listener->socket.close(); }

// The connection that has held the server longest without a complete request or without reading
// what it was sent; -1 when every connection is being served.
int update_server::longest_holding(long long now_ms) const {
    int found = -1;
    long long oldest = 0;
    for (int i = 0; i < connection_count; i++) {
        long long since = connections[i]->holding_since(now_ms);
        if (since >= 0 && (found < 0 || since < oldest)) {
            found = i;
            oldest = since;
        }
    }
    return found;
}

void update_server::accept_connections(long long now_ms) {
    for (int round = 0; round < accepts_per_round; round++) {
        // Full: the connection that holds the server longest without use makes room, so that a new
        // client is served however many idle connections others keep open.
        int room_from = connection_count < settings.max_connections ? -1 : longest_holding(now_ms);
        if (connection_count >= settings.max_connections && room_from < 0) return;
        update_server_connection *c = new (std::nothrow) update_server_connection(this);
        if (!c) {
            listener->accept_paused_until = now_ms + 200;
            return;
        }
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        int r = listener->socket.accept(&c->socket, reinterpret_cast<sockaddr *>(&peer), &length);
        if (r != 1) {
            delete c;
            if (r == -21 || r == -32) continue;  // a peer gone before we took it, or a signal
            // Out of descriptors or memory: wait a little instead of spinning on a ready listener.
            if (r != -30) listener->accept_paused_until = now_ms + 200;
            return;
        }
        if (!c->socket.set_nonblocking()) {
            delete c;
            continue;
        }
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::snprintf(c->peer, sizeof c->peer, "%s:%d", text, ntohs(peer.sin_port));
        std::snprintf(c->peer_ip, sizeof c->peer_ip, "%s", text);
        c->peer_address = peer.sin_addr.s_addr;
        int same = usable_from_address(c->peer_address);
        if (same >= settings.max_connections_per_address) {
            char line[200];
            std::snprintf(line, sizeof line, "%s refused: %d connections from this address already open\n", c->peer,
                          same);
            note_line(line);
            delete c;
            continue;
        }
        if (room_from >= 0) {
            connections[room_from]->make_room(connection_count);
            close_connection_at(room_from);
        }
        c->last_activity_ms = now_ms;
        c->idle_since_ms = now_ms;
        c->head_deadline_ms = now_ms + settings.head_timeout_ms;
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = c->registered_events = c->wanted_events();
        event.data.ptr = c;
        if (epoll_ctl(event_queue, EPOLL_CTL_ADD, c->socket.descriptor, &event) != 0) {
            char line[200];
            std::snprintf(line, sizeof line, "%s closed: cannot watch the connection: %s\n", c->peer,
                          std::strerror(errno));
            note_line(line);
            delete c;
            continue;
        }
        unsigned int bucket = ntohl(c->peer_address) & bucket_mask;
        c->same_bucket_next = buckets[bucket];
        buckets[bucket] = c;
        c->index = connection_count;
        connections[connection_count++] = c;
    }
}

// Connections from this address that could still send a request: what the limit per address counts.
int update_server::usable_from_address(unsigned int address) const {
    int same = 0;
    for (update_server_connection *c = buckets[ntohl(address) & bucket_mask]; c; c = c->same_bucket_next)
        same += c->peer_address == address && c->can_send_request();
    return same;
}

void update_server::remove_pending(update_server_connection *c) {
    if (c->pending_index < 0) return;
    update_server_connection *last = pending[--pending_count];
    pending[c->pending_index] = last;
    last->pending_index = c->pending_index;
    c->pending_index = -1;
}

void update_server::close_connection_at(int index) {
    update_server_connection *c = connections[index];
    remove_pending(c);
    update_server_connection **link = &buckets[ntohl(c->peer_address) & bucket_mask];
    while (*link && *link != c) link = &(*link)->same_bucket_next;
    if (*link) *link = c->same_bucket_next;
    // Closing the socket takes it out of the event queue.
    delete c;
    connection_count--;
    if (index < connection_count) {
        connections[index] = connections[connection_count];
        connections[index]->index = index;
    }
}

// After a connection has moved: its events brought up to date, and a turn in the next round when it
// can move on without one.
void update_server::settle(update_server_connection *c) {
    if (c->finished) return;
    unsigned int wanted = c->wanted_events();
    if (wanted != c->registered_events) {
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = wanted;
        event.data.ptr = c;
        if (epoll_ctl(event_queue, EPOLL_CTL_MOD, c->socket.descriptor, &event) == 0) {
            c->registered_events = wanted;
        } else {
            char line[200];
            std::snprintf(line, sizeof line, "%s closed: cannot watch the connection: %s\n", c->peer,
                          std::strerror(errno));
            note_line(line);
            c->abort();
            return;
        }
    }
    if (c->needs_turn() && c->pending_index < 0) {
        c->pending_index = pending_count;
        pending[pending_count++] = c;
    }
}

// Adds the listener to the event queue while new connections can be taken (the accept pause is
// over and there is room, or a connection can be closed to make it) and takes it out otherwise.
// Returns whether connections are taken in this round.
int update_server::watch_listener(long long now) {
    int listening = now >= listener->accept_paused_until &&
                    (connection_count < settings.max_connections || longest_holding(now) >= 0);
    if (listening != listener_registered) {
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (epoll_ctl(event_queue, listening ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener->socket.descriptor,
                      &event) == 0)
            listener_registered = listening;
    }
    return listening;
}

// How long the round may wait for events: not at all while a pending connection holds a buffered
// request, briefly while any is pending, and never past the next time-out sweep.
int update_server::wait_time_ms(long long now, long long next_sweep_ms, int listening) const {
    int any_buffered = 0;
    for (int i = 0; i < pending_count; i++) any_buffered |= pending[i]->has_buffered_request();
    long long until_sweep = next_sweep_ms - now;
    int wait_ms = any_buffered ? 0 : pending_count ? 10 : connection_count == 0 ? 1000 : 200;
    if (connection_count && until_sweep < wait_ms) wait_ms = until_sweep < 0 ? 0 : static_cast<int>(until_sweep);
    if (!listener_registered && !listening && wait_ms > 200) wait_ms = 200;
    return wait_ms;
}

// Moves the pending list into turns for this round and empties it; returns how many there are.
int update_server::take_turns(update_server_connection **turns) {
    int turn_count = pending_count;
    for (int i = 0; i < turn_count; i++) {
        turns[i] = pending[i];
        turns[i]->pending_index = -1;
    }
    pending_count = 0;
    return turn_count;
}

// Moves on every connection with an event. Returns 1 when the listener has connections waiting.
int update_server::serve_events(const epoll_event *events, int ready, long long now) {
    int accept_ready = 0;
    for (int i = 0; i < ready; i++) {
        update_server_connection *c = static_cast<update_server_connection *>(events[i].data.ptr);
        if (!c) {
            accept_ready = 1;
            continue;
        }
        if (c->finished) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->on_readable(now);
        if (!c->finished) c->step(now);
        settle(c);
    }
    return accept_ready;
}

// Moves on the connections that asked for a turn without an event.
void update_server::serve_turns(update_server_connection *const *turns, int turn_count, long long now) {
    for (int i = 0; i < turn_count; i++) {
        update_server_connection *c = turns[i];
        if (c->finished) continue;
        c->step(now);
        settle(c);
    }
}

// Closes the connections that finished in this round. A connection may be in both lists: the
// finished ones are gathered first (into doomed), then closed.
void update_server::close_finished(const epoll_event *events, int ready, update_server_connection *const *turns,
                                   int turn_count, update_server_connection **doomed) {
    int doomed_count = 0;
    for (int i = 0; i < ready + turn_count; i++) {
        update_server_connection *c =
            i < ready ? static_cast<update_server_connection *>(events[i].data.ptr) : turns[i - ready];
        if (c && c->finished && !c->doomed) {
            c->doomed = 1;
            doomed[doomed_count++] = c;
        }
    }
    for (int i = 0; i < doomed_count; i++) close_connection_at(doomed[i]->index);
}

// Cuts off every connection whose request head is late or that sat idle too long, and closes
// those whose lingering close is over.
void update_server::sweep_time_outs(long long now) {
    for (int i = connection_count - 1; i >= 0; i--) {
        update_server_connection *c = connections[i];
        if (!c->finished && !c->closing && c->head_deadline_ms && now >= c->head_deadline_ms) c->head_timed_out();
        if (!c->finished) {
            long long limit = c->closing ? c->linger_deadline_ms : c->last_activity_ms + settings.idle_timeout_ms;
            if (now >= limit) c->closing ? (void)(c->finished = 1) : c->abort();
        }
        if (c->finished) close_connection_at(i);
    }
}

// After the loop: closes every connection and writes the stop line.
void update_server::stop_serving() {
    for (int i = connection_count - 1; i >= 0; i--) {
        connections[i]->abort();
        close_connection_at(i);
    }
    flush_log();
    log_batching = 0;
    if (worker_number) {
        char line[120];
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d stopped\n", worker_number);
        note_line(line);
    } else {
        note_line("veldrith-update-server: stopped\n");
    }
}

int update_server::run(volatile std::sig_atomic_t *stop) {
    // Made here rather than at start, so that every worker process has a queue of its own.
    event_queue = epoll_create1(EPOLL_CLOEXEC);
    if (event_queue < 0) {
        std::fprintf(stderr, "veldrith-update-server: cannot make an event queue: %s\n", std::strerror(errno));
        return 0;
    }
    if (settings.log) std::fflush(settings.log);
    log_batching = 1;
    // Connections taken off the pending list for this round; they may be closed during it, so they
    // are looked up again through their place (see close_finished).
    const int event_room = 512;
    update_server_connection **turns = new (std::nothrow) update_server_connection *[settings.max_connections];
    update_server_connection **doomed =
        new (std::nothrow) update_server_connection *[settings.max_connections + event_room];
    if (!turns || !doomed) {
        delete[] turns;
        delete[] doomed;
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    epoll_event events[event_room];
    // Time-outs are checked over every connection a few times a second, not in every round.
    const int sweep_interval_ms = 100;
    long long next_sweep_ms = 0;
    int result = 1;
    while (!*stop) {
        long long now = monotonic_ms();
        int listening = watch_listener(now);
        int wait_ms = wait_time_ms(now, next_sweep_ms, listening);
        flush_log();
        int ready = epoll_wait(event_queue, events, event_room, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "veldrith-update-server: waiting for events failed: %s\n", std::strerror(errno));
            result = 0;
            break;
        }
        now = monotonic_ms();
        int turn_count = take_turns(turns);
        // Nothing is closed while the round's lists are walked; finished connections go after it.
        int accept_ready = serve_events(events, ready, now);
        serve_turns(turns, turn_count, now);
        close_finished(events, ready, turns, turn_count, doomed);
        if (now >= next_sweep_ms) {
            next_sweep_ms = now + sweep_interval_ms;
            sweep_time_outs(now);
        }
        if (accept_ready && listening) accept_connections(now);
    }
    delete[] turns;
    delete[] doomed;
    stop_serving();
    return result;
}

// Workers are processes rather than threads: one that crashes takes no other down with it, and
// nothing in the event loop has to be shared or locked. This process starts them, logs every one
// that ends, and stops the rest on SIGINT or SIGTERM.
int update_server_serve(update_server *server, volatile std::sig_atomic_t *stop) {
    int count = server->settings.workers;
    if (count <= 1) return server->run(stop);
    pid_t pids[update_server_most_workers];
    int alive = 0;
    char line[200];
    for (int number = 1; number <= count; number++) {
        if (server->settings.log) std::fflush(server->settings.log);
        pid_t pid = fork();
        if (pid == 0) {
            // A worker whose starter is gone stops too, rather than serve on unwatched.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int ok = server->become_worker(number) && server->run(stop);
            if (server->settings.log) std::fflush(server->settings.log);
            _exit(ok ? 0 : 1);
        }
        pids[number - 1] = pid;
        if (pid < 0) {
            std::snprintf(line, sizeof line, "veldrith-update-server: cannot start worker %d: %s\n", number,
                          std::strerror(errno));
            server->note_line(line);
            continue;
        }
        alive++;
    }
    server->close_listener();
    while (!*stop && alive > 0) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);  // a signal cuts it short
            continue;
        }
        int number = 0;
        for (int i = 0; i < count; i++)
            if (pids[i] == ended) {
                pids[i] = -1;
                number = i + 1;
            }
        if (!number) continue;
        alive--;
        char how[64];
        if (WIFSIGNALED(status))
            std::snprintf(how, sizeof how, "by signal %d", WTERMSIG(status));
        else
            std::snprintf(how, sizeof how, "with status %d", WEXITSTATUS(status));
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d (process %d) ended %s; %d serve on\n",
                      number, static_cast<int>(ended), how, alive);
        server->note_line(line);
    }
    int served_to_the_end = alive > 0;
    for (int i = 0; i < count; i++)
        if (pids[i] > 0) kill(pids[i], SIGTERM);
    // Each worker stops within a second or so; one that does not is killed.
    for (int round = 0; round < 100 && alive > 0; round++) {
        for (int i = 0; i < count; i++) {
            if (pids[i] <= 0) continue;
            int status;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids[i] = -1;
                alive--;
            }
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        if (alive > 0) nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < count; i++) {
        if (pids[i] <= 0) continue;
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d (process %d) did not stop: killed\n",
                      i + 1, static_cast<int>(pids[i]));
        server->note_line(line);
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
    }
    if (!served_to_the_end) server->note_line("veldrith-update-server: no worker left\n");
    server->note_line("veldrith-update-server: stopped\n");
    return served_to_the_end;
}
