// The update server's connection (connection.h): its states and their deadlines first, then reading
// and feeding requests, answering them, and writing the answers out.
#include "connection.h"

#include "byte_range.h"
#include "cache_policy.h"
#include "conditional_request.h"
#include "http_date.h"
#include "http/http_results.h"
#include "platform/clock.h"
#include "request_target.h"
#include "update_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Bytes of request head accepted before the connection is dropped.
const int head_limit = 64 * 1024;
// File bodies up to this size are read into the buffer behind their head; larger ones are sent with
// sendfile().
const long long small_body_limit = 16 * 1024;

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

const char *connection_state_name(connection_state state) {
    switch (state) {
    case connection_reading_head: return "reading_head";
    case connection_idle: return "idle";
    case connection_answering: return "answering";
    case connection_answering_last: return "answering_last";
    case connection_refusing: return "refusing";
    case connection_lingering: return "lingering";
    case connection_done: return "done";
    }
    return "?";
}

update_server_connection::update_server_connection(update_server *owner, connection_orders *order_lists)
    : server(owner), orders(order_lists) {
    peer[0] = peer_ip[0] = 0;
    timer.owner = this;
    slot.owner = this;
}

update_server_connection::~update_server_connection() {
    orders->deadlines.cancel(&timer);
    if (slot.list) slot.list->remove(&slot);
    drop_exchange();
    delete[] output;
    close_body();
    socket.close();
}

// ---- The states ----

void update_server_connection::enter(connection_state next, long long now) {
    state_ = next;
    state_since_ms = now;
    // The slot lists: a connection that starts to wait for a request, or to linger, goes to the back
    // of the waiting list (idle and reading_head are one stretch of waiting: it keeps its place);
    // one that starts to answer to the back of the writing list, which each write moves it to.
    switch (next) {
    case connection_reading_head:
    case connection_idle:
        if (slot.list != &orders->waiting) {
            idle_since_ms = now;
            orders->waiting.push_back(&slot);
        }
        break;
    case connection_lingering: orders->waiting.push_back(&slot); break;
    case connection_answering:
    case connection_answering_last:
    case connection_refusing:
        if (slot.list != &orders->writing) {
            last_write_ms = now;
            orders->writing.push_back(&slot);
        }
        break;
    case connection_done: orders->finished.push_back(&slot); break;
    }
    long long deadline = deadline_of_state();
    if (deadline < 0) orders->deadlines.cancel(&timer);
    else orders->deadlines.schedule(&timer, deadline);
}

long long update_server_connection::deadline_of_state() const {
    long long idle_limit = last_activity_ms + server->settings.idle_timeout_ms;
    switch (state_) {
    case connection_reading_head: {
        long long head_limit_ms = head_started_ms + server->settings.head_timeout_ms;
        return head_limit_ms < idle_limit ? head_limit_ms : idle_limit;
    }
    case connection_idle:
    case connection_answering:
    case connection_answering_last:
    case connection_refusing: return idle_limit;
    case connection_lingering: return state_since_ms + connection_linger_ms;
    case connection_done: return -1;
    }
    return -1;
}

void update_server_connection::touch(long long now) { last_activity_ms = now; }

void update_server_connection::wrote(long long now) {
    last_activity_ms = now;
    last_write_ms = now;
    if (slot.list == &orders->writing) orders->writing.push_back(&slot);
}

void update_server_connection::start(long long now) {
    last_activity_ms = now;
    head_started_ms = now;
    enter(connection_reading_head, now);
}

// The deadline kept in the heap is set when a state is entered; bytes that move later push the idle
// time-out back without touching the heap, and the deadline is set again here when it comes.
void update_server_connection::on_deadline(long long now) {
    event_ms = now;
    switch (state_) {
    case connection_reading_head:
        if (now >= head_started_ms + server->settings.head_timeout_ms) {
            head_timed_out();
            return;
        }
        break;
    case connection_lingering: enter(connection_done, now); return;
    case connection_done: return;
    default: break;
    }
    long long deadline = deadline_of_state();
    if (now >= deadline) abort();
    else orders->deadlines.schedule(&timer, deadline);
}

unsigned int update_server_connection::wanted_events() const {
    unsigned int read = !peer_closed && input_end < exchange::input_size ? EPOLLIN : 0u;
    unsigned int write = (output_start < output_end || body_left > 0) && !throttled ? EPOLLOUT : 0u;
    switch (state_) {
    case connection_reading_head:
    case connection_idle: return read;
    case connection_answering:
    case connection_answering_last:
    case connection_refusing: return read | write;
    case connection_lingering: return EPOLLIN;
    case connection_done: return 0;
    }
    return 0;
}

int update_server_connection::has_buffered_request() const {
    switch (state_) {
    case connection_reading_head:
    case connection_idle: return input_start < input_end;
    default: return 0;
    }
}

int update_server_connection::needs_turn() const {
    switch (state_) {
    case connection_done:
    case connection_lingering: return 0;
    default: return throttled || has_buffered_request();
    }
}

int update_server_connection::can_send_request() const {
    switch (state_) {
    case connection_reading_head:
    case connection_idle:
    case connection_answering: return !peer_closed;
    default: return 0;
    }
}

long long update_server_connection::holding_since(long long now) const {
    switch (state_) {
    case connection_reading_head:
    case connection_idle: return idle_since_ms;
    case connection_lingering: return state_since_ms;
    case connection_answering:
    case connection_answering_last:
    case connection_refusing:
        if ((output_start < output_end || body_left > 0) && !throttled &&
            now - last_write_ms >= connection_stalled_write_ms)
            return last_write_ms;
        return -1;
    case connection_done: return -1;
    }
    return -1;
}

void update_server_connection::make_room(int open) {
    char line[200];
    std::snprintf(line, sizeof line, "%s closed to make room: %d connections open\n", peer, open);
    server->note_line(line);
    abort();
}

void update_server_connection::abort() {
    switch (state_) {
    case connection_answering:
    case connection_answering_last:
    case connection_refusing: write_log(" aborted"); break;
    case connection_done: return;
    default: break;
    }
    enter(connection_done, event_ms);
}

// Ends a connection whose request head did not arrive in time.
void update_server_connection::head_timed_out() {
    char line[200];
    std::snprintf(line, sizeof line, "%s request head not complete after %d ms: connection closed\n", peer,
                  server->settings.head_timeout_ms);
    server->note_line(line);
    enter(connection_done, event_ms);
}

// ---- The exchange and the processor's callbacks ----

// The exchange under way: made when a request starts to arrive, dropped when the connection
// waits for the next one. 0 when out of memory.
int update_server_connection::take_exchange() {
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
    request_head_read_with(x->processor, &x->head_fields);
    return 1;
}

void update_server_connection::drop_exchange() {
    delete x;
    x = nullptr;
}

xirr_http_result update_server_connection::on_request(processor_type *, update_server_connection *self) {
    return self->answer() ? xirr_http_result::OK : xirr_http_result::FAILED;
}
xirr_http_result update_server_connection::on_body_end(processor_type *, update_server_connection *) {
    return xirr_http_result::OK;
}
xirr_http_result update_server_connection::on_body_data(processor_type *, update_server_connection *,
                                                        const unsigned char *, int) {
    return xirr_http_result::OK;
}
int update_server_connection::on_tx_data(processor_type *, update_server_connection *self, unsigned char *buffer,
                                          int room) {
    return self->produce_body(buffer, room);
}
// The processor closes once its queue has drained: the response under way is the last.
void update_server_connection::on_close(processor_type *, update_server_connection *self) { self->respond_last(); }

void update_server_connection::respond_last() {
    if (state_ == connection_answering) enter(connection_answering_last, event_ms);
}

void update_server_connection::close_body() {
    if (body_fd >= 0) ::close(body_fd);
    body_fd = -1;
    body_offset = 0;
    body_left = 0;
    text_body = nullptr;
    text_left = 0;
}

// The text body of one of the server's own answers, pulled by the processor.
int update_server_connection::produce_body(unsigned char *buffer, int room) {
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

void update_server_connection::start_log(int status) {
    // A head refused before its request line ended has no request line of its own yet.
    copy_for_log(x->log_request, sizeof x->log_request,
                 x->head_fields.request_line_done ? x->processor.first_line.text : "");
    log_value(x->log_referer, sizeof x->log_referer, x->head_fields.referer);
    log_value(x->log_user_agent, sizeof x->log_user_agent, x->head_fields.user_agent);
    log_status = status;
    response_written = 0;
    response_head_bytes = 0;
}

// One line per response in the combined log format that web servers write and log tools read:
// peer, time, request line, status, body bytes actually sent, referer, user agent; then
// " aborted" when the response was cut off before its end.
void update_server_connection::write_log(const char *outcome) {
    char line[1600];
    char when[40];
    format_log_time((time_t)wall_clock_seconds(), when, sizeof when);
    long long body = response_written > response_head_bytes ? response_written - response_head_bytes : 0;
    std::snprintf(line, sizeof line, "%s - - [%s] \"%s\" %d %lld \"%s\" \"%s\"%s\n", peer_ip, when, x->log_request,
                  log_status, body, x->log_referer, x->log_user_agent, outcome);
    server->log_line(line);
}

int update_server_connection::answering_head() const { return !std::strcmp(x->head_fields.method, "HEAD"); }

// ---- Answers ----

// Queues a response head and the start of its body: the start line, Date, the lines in fields
// (each ending in CR LF), Content-Type (none when content_type is negative), then the processor's
// framing and connection lines. The processor counts lengths in an int; a longer body gets its
// Content-Length line here and is framed by the end of the connection as well, so that no client
// is ever told a wrong length. A 304 announces the length of the file and sends no body.
// "100 Continue" goes first when the client asked for it and the request is accepted.
// A file body (from_file) is not queued: the processor is told there is none, and flush() sends
// body_left bytes of body_fd after the head.
int update_server_connection::queue_response(int status, const char *reason, int content_type, long long length,
                                             const char *fields, int from_file) {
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
        respond_last();
    }
    if (keep_alive_1_0 && !long_body && state_ == connection_answering && !x->processor.close_connection) {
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
    return x->processor.fill_content_body() == xirr_http_result::OK ? 1 : 0;
}

// A fixed answer with a short text body, so that people trying the server with a browser or curl
// see what went wrong. Error answers (400 and above) carry the error_cache_control line.
int update_server_connection::answer_text(int status, const char *reason, const char *text, const char *fields) {
    start_log(status);
    text_body = text;
    text_left = static_cast<int>(std::strlen(text));
    Buffer all;
    all.append(fields);
    if (status >= 400) all.append(error_cache_control);
    return queue_response(status, reason, 1, text_left, all.text);
}

// Refuses the request whose head is arriving, at the byte that showed the fault: the answer goes
// out with "Connection: close" and the rest of the input is thrown away.
void update_server_connection::refuse_head(int status, const char *reason, const char *text) {
    input_start = input_end;
    enter(connection_refusing, event_ms);
    x->processor.close_connection = 1;
    x->processor.tx_queue.clear();
    if (!answer_text(status, reason, text)) abort();
}

// A head longer than head_limit: answered 431, logged, and the connection closed.
void update_server_connection::refuse_long_head() {
    char line[200];
    std::snprintf(line, sizeof line, "%s request head longer than %d KiB: 431, connection closed\n", peer,
                  head_limit / 1024);
    server->note_line(line);
    refuse_head(431, "Request Header Fields Too Large", "The request head is longer than 64 KiB.\n");
}

// The processor answers a request it cannot parse on its own (it is then the only thing queued):
// that answer gets the Date line after its start line too. Returns the length of the answer queued.
long long update_server_connection::add_date_to_processor_answer() {
    Buffer queued;
    if (!x->processor.tx_queue.copy_text_without_remove(queued)) return 0;
    const char *end = std::strstr(queued.text, "\r\n");
    if (!end) return queued.length;
    Buffer date;
    append_date_field(date);
    int start_line = static_cast<int>(end + 2 - queued.text);
    x->processor.tx_queue.clear();
    x->processor.tx_queue.store(queued.text, start_line);
    x->processor.tx_queue.store(date.text);
    x->processor.tx_queue.store(queued.text + start_line);
    return queued.length + date.length;
}

// Answers a GET or HEAD for an open regular file: the whole file, or the one range asked for.
int update_server_connection::answer_file(int fd, const struct stat &info, const char *file_path) {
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

    conditional_result condition = evaluate_conditional_request(x->head_fields, etag, shown_modified, now);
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
    byte_range_result choice = range ? parse_byte_range(range, size, &first, &last) : byte_range_ignored;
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

// Answers the request whose head has just been read, from the processor's message callback: the
// connection starts to answer, and the facts of the request are noted before the answer is chosen.
int update_server_connection::answer() {
    // Only a head read in its turn is answered; one the processor finds after the last response of
    // the connection is not.
    if (state_ != connection_reading_head) return 1;
    rate_start_ms = event_ms;
    rate_bytes = 0;
    head_bytes = 0;
    enter(connection_answering, event_ms);
    // The processor queues "100 continue" on its own for every request with a body that uses
    // PUT or POST or asks for it; this server decides that itself (queue_response).
    x->processor.tx_queue.clear();
    int minor = 0;
    request_version_kind version = x->head_fields.version_kind(&minor);
    // A request with a body is answered before the body has arrived; the connection is then not
    // worth keeping.
    int has_body = x->processor.expecting_content_body();
    if (has_body) x->processor.close_connection = 1;
    continue_wanted = has_body && x->head_fields.expect_count && version == request_version_1 && minor >= 1;
    if (x->processor.close_connection || version != request_version_1) {
        x->processor.close_connection = 1;
        respond_last();
    }
    keep_alive_1_0 = version == request_version_1 && minor == 0 && x->head_fields.connection_keep_alive &&
                     !x->head_fields.connection_close && state_ == connection_answering;
    return answer_request(version, minor);
}

// Chooses the answer: a refusal of the head, of the method or of the target, or the file.
int update_server_connection::answer_request(request_version_kind version, int minor) {
    if (version == request_version_malformed)
        return answer_text(400, "Bad Request", "Bad request: malformed HTTP version.\n") ? 1 : 0;
    if (version == request_version_unserved)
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
    request_target_result result = target[0]
                                       ? open_request_target(server->root_real, target, file_path, &fd, &info)
                                       : request_target_too_long;
    if (result == request_target_busy) {
        // Out of descriptors is our trouble, not a missing file: the client may retry. Closing
        // this connection gives one descriptor back.
        x->processor.close_connection = 1;
        respond_last();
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

// ---- Reading and feeding ----

void update_server_connection::on_readable(long long now) {
    event_ms = now;
    switch (state_) {
    case connection_lingering: {
        char discard[4096];
        int r = socket.read(discard, sizeof discard);
        if (r == 0 || (r < 0 && !xirr_network_socket::is_generic_retry_error_code(r))) enter(connection_done, now);
        return;
    }
    case connection_done: return;
    default: break;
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
        touch(now);
        if (state_ == connection_idle) {
            begin_head(now);
            enter(connection_reading_head, now);
        }
    } else if (r == 0) {
        peer_closed = 1;
    } else if (!xirr_network_socket::is_generic_retry_error_code(r)) {
        abort();
    }
}

// The first byte of a later request head: its time-out counts from now and its fields start afresh.
void update_server_connection::begin_head(long long now) {
    head_started_ms = now;
    head_bytes = 0;
    head_line_has_text = head_has_text = 0;
    if (x) x->head_fields.reset();
}

// How many buffered head bytes go to the processor in one piece: up to the empty line that ends the
// head (never beyond, so that a pipelined request waits its turn) or up to the byte that refuses it
// (*verdict says which). -1 when the head is too long and was refused.
int update_server_connection::feed_head_bytes(request_head_verdict *verdict) {
    int n = 0;
    while (input_start + n < input_end) {
        if (++head_bytes > head_limit) {
            refuse_long_head();
            return -1;
        }
        unsigned char c = x->input[input_start + n];
        *verdict = x->head_fields.check_byte(c);
        if (*verdict != request_head_go_on) break;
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
    return n;
}

// Buffered bytes of a request body: all of them, or what its length still owes.
int update_server_connection::body_bytes() const {
    int n = input_end - input_start;
    if (!x->processor.rx_chunked && x->processor.content_length >= 0) {
        int owed = x->processor.content_length - x->processor.body_received;
        if (owed >= 1 && owed < n) n = owed;
    }
    return n;
}

// Feeds buffered input to the processor: the head under way, or the body of the request being
// answered; a refused head's input is thrown away.
void update_server_connection::feed(long long now) {
    event_ms = now;
    for (;;) {
        if (state_ == connection_refusing) input_start = input_end;
        if (input_start >= input_end) break;
        int in_body = x->processor.in_body();
        request_head_verdict verdict = request_head_go_on;
        int n = 0;
        switch (state_) {
        case connection_reading_head: n = in_body ? body_bytes() : feed_head_bytes(&verdict); break;
        case connection_answering:
        case connection_answering_last: n = in_body ? body_bytes() : 0; break;
        default: break;
        }
        if (n < 0) return;
        if (n == 0 && verdict == request_head_go_on) break;
        xirr_http_result r = n ? x->processor.process_rx_data_block(x->input + input_start, n) : xirr_http_result::OK;
        input_start += n;
        if (r == xirr_http_result::ERROR) {
            abort();
            return;
        }
        if (r == xirr_http_result::FAILED) {
            // The processor stops at the end of an Expect line whose expectation the server refuses;
            // any other refusal is its own, answered already.
            if (x->head_fields.reading_verdict() == request_head_bad_expect) {
                refuse_head(417, "Expectation Failed", "Only the expectation 100-continue is understood.\n");
            } else {
                processor_refused();
            }
            return;
        }
        if (verdict == request_head_bad_line) {
            refuse_head(400, "Bad Request", "Bad request: a carriage return without a line feed, or a NUL.\n");
            return;
        }
    }
    if (input_start == input_end) input_start = input_end = 0;
}

// The processor refused the request and queued its own 400 answer, which has no body.
void update_server_connection::processor_refused() {
    input_start = input_end;
    if (state_ == connection_reading_head) {
        start_log(400);
        response_head_bytes = add_date_to_processor_answer();
    }
    enter(connection_refusing, event_ms);
}

// ---- Writing ----

// Writes what the processor has queued until the socket would block. 0 when the connection died.
int update_server_connection::flush(long long now) {
    for (;;) {
        if (output_start == output_end) {
            switch (state_) {
            case connection_answering:
            case connection_answering_last:
            case connection_refusing: break;
            default: return 1;
            }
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
            wrote(now);
            continue;
        }
        if (w < 0 && xirr_network_socket::is_generic_retry_error_code(w)) return 1;
        abort();
        return 0;
    }
}

// Whether the rate limit lets anything go now; *pending is cut to what it allows.
int update_server_connection::rate_allows(long long now, long long *pending) {
    long long rate = server->settings.rate_limit;
    throttled = 0;
    if (rate <= 0) return 1;
    // A tenth of a second's worth may go at once; then the average keeps to the rate.
    long long allowed = rate * (now - rate_start_ms + 100) / 1000 - rate_bytes;
    if (allowed <= 0) {
        throttled = 1;
        held_back(now);
        return 0;
    }
    if (allowed < *pending) *pending = allowed;
    return 1;
}

// Held back by the rate limit, the connection is not stalled by its peer: it counts as writing now
// for the choice of a connection to close when the server is full.
void update_server_connection::held_back(long long now) {
    last_write_ms = now;
    if (slot.list == &orders->writing) orders->writing.push_back(&slot);
}

// Sends the file body straight from the page cache until the socket would block. 0 when the
// connection died.
int update_server_connection::send_file_body(long long now) {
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
        wrote(now);
    }
    return 1;
}

int update_server_connection::response_complete() const {
    switch (state_) {
    case connection_answering:
    case connection_answering_last:
    case connection_refusing:
        return output_start == output_end && x->processor.tx_body_remaining == 0 && x->processor.tx_queue.is_empty() &&
               body_left == 0;
    default: return 0;
    }
}

// The response is out: logged, and the connection waits for the next request, or shuts its side
// after the last one and lingers so that the peer reads it before the close (the kernel would
// answer input that arrives after a close with a reset, which can destroy the response unread).
void update_server_connection::finish_response(long long now) {
    write_log("");
    close_body();
    delete[] output;
    output = nullptr;
    output_start = output_end = 0;
    if (state_ == connection_answering) {
        if (input_start < input_end) {
            begin_head(now);
            enter(connection_reading_head, now);
        } else {
            enter(connection_idle, now);
        }
        return;
    }
    ::shutdown(socket.descriptor, SHUT_WR);
    enter(connection_lingering, now);
}

void update_server_connection::step(long long now) {
    event_ms = now;
    for (int rounds = 0; rounds < 64 && state_ != connection_done; rounds++) {
        feed(now);
        if (state_ == connection_done || !flush(now)) return;
        if (!response_complete()) break;
        finish_response(now);
    }
    switch (state_) {
    case connection_reading_head:
    case connection_idle:
        if (peer_closed) {
            if (x) x->processor.indicate_connection_closed();
            enter(connection_done, now);
        } else if (state_ == connection_idle) {
            // Waiting for the next request with nothing of it read: the exchange goes until it comes.
            drop_exchange();
        }
        break;
    default: break;
    }
}
