// The receiving half of the HTTP message processor: line assembly, start lines and header fields,
// body framing (length, chunks, end of connection) and the completion of each message.
//
// Bytes are examined one at a time for lines, but body data goes to the owner in the largest runs
// the framing allows. Nothing is allocated here except received cookies.
#include "http/http_data_processor.h"

#include "http/http_internal.h"
#include "http/http_results.h"
#include "util/words.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Warnings about a field's value name the step that reads header lines, whichever field function
// finds them.
static const char *const parse_warning_function = "xirr_http_data_processor_oline::header_line_parse";
// Receive errors name the entry point that takes the bytes, whichever step finds them.
static const char *const rx_function = "xirr_http_data_processor_oline::process_rx_data_block";

void xirr_http_data_processor_oline::clear_line() {
    line.clear();
    line_complete = 0;
    bare_cr_in_line = 0;
}

// A message that cannot be read safely. A client fails; a server answers "400" and then discards
// the rest of the input, so that the bytes after the refused head are never read as a request of
// their own. The notice (text followed by detail) is issued when text is not null. Returns what a
// receive step returns: 0 (nothing more taken) while the answer goes out, -1 when the processor failed.
int xirr_http_data_processor_oline::refuse_message(const char *text, const char *detail) {
    if (text) notify_parts(NOTIFY_MALFORMED, {text, detail});
    if (!client_mode && send_response_400_bad_request("Bad Request") == xirr_http_result::OK) {
        close_after_send = 1;
        enter(msg_discarding);  // the message is abandoned: the answer goes out and the connection closes
        return 0;
    }
    enter(msg_failed);
    return -1;
}

// Adds taken to the bytes of the current header section or chunk framing; 1 while within the bound.
int xirr_http_data_processor_oline::count_header_bytes(int taken) {
    header_bytes += taken;
    return header_bytes <= max_header_bytes;
}

// Reads the next line of a head, or of a chunked body's framing, within max_header_bytes. 1 when a
// whole line without a bare carriage return is ready (*result: the bytes taken); else 0, and *result
// is what the step returns: the bytes taken while the line is incomplete, or the refusal.
int xirr_http_data_processor_oline::take_framing_line(const unsigned char *data, int length, const char *kind,
                                                      int *result) {
    int taken = read_line(data, length);
    *result = taken;
    if (taken < 0) return 0;
    if (!count_header_bytes(taken)) {
        report_error(NOTIFY_MALFORMED, rx_function, "header section longer than %d bytes.",
                     max_header_bytes);
        *result = refuse_message(nullptr, nullptr);
        return 0;
    }
    if (!line_complete) return 0;
    if (bare_cr_in_line) {
        report_error(NOTIFY_MALFORMED, rx_function, "got a carriage return inside a %s line.",
                     kind);
        *result = refuse_message(nullptr, nullptr);
        return 0;
    }
    return 1;
}

xirr_http_result xirr_http_data_processor_oline::process_rx_data_block(const unsigned char *data, int length) {
    if (!data || length <= 0) return xirr_http_result::ERROR;
    while (length > 0 && !owner_stopped) {
        int r = process_rx_data_block_internal(data, length);
        if (r > 0) {
            data += r;
            length -= r;
        } else if (r < 0) {
            return xirr_http_result::ERROR;
        } else if (discarding()) {
            return xirr_http_result::FAILED;
        }
        // 0 without discarding: the step changed state without taking a byte; offer them again.
    }
    return owner_stopped ? xirr_http_result::FAILED : xirr_http_result::OK;
}

int xirr_http_data_processor_oline::process_rx_data_block_internal(const unsigned char *data, int length) {
    if (length <= 0) return -1;
    switch (state_) {
    case msg_failed: return -1;
    case msg_discarding: return length;
    case msg_body: return body_step(data, length);
    case msg_chunked_body: return chunked_body_step(data, length);
    case msg_done_ending:
        // The connection ends after the response: what follows it can answer nothing, and is dropped
        // unread (a stray line end from an HTTP/1.0 server, say).
        discarded_after_response += length;
        return length;
    case msg_done_kept:
        // Each request gets one response: what follows a complete response is never read as another.
        report_error(NOTIFY_MALFORMED, rx_function, "data after the complete response.");
        enter(msg_failed);
        return -1;
    case msg_start:
    case msg_header: break;
    }
    return header_step(data, length);
}

// A line ends at a line feed, with or without a carriage return before it, so a line is complete as
// soon as its line feed arrives. A carriage return anywhere else is marked (bare_cr_in_line): peers
// disagree on whether it ends a line, which is how one message is hidden inside another.
int xirr_http_data_processor_oline::read_line(const unsigned char *data, int length) {
    int taken = 0;
    while (!line_complete && taken < length) {
        int c = data[taken++];
        if (c == '\n') {
            line_complete = 1;
            last_char = 0;
            break;
        }
        if (last_char == '\r') bare_cr_in_line = 1;
        last_char = c;
        if (c == '\r') continue;
        // A server reads the framing lines of a chunked body cut at 5999 characters; head lines are
        // held whole for the owner's readers (parse_head_line cuts them for the processor's own
        // reading). A client holds a response's lines whole. max_header_bytes bounds them all.
        if (!client_mode && state_ == msg_chunked_body && line.length() >= Buffer::capacity - 1) continue;
        if (!line.append_char(static_cast<char>(c))) {
            report_error(NOTIFY_RUNTIME, rx_function, "no memory for a received line.");
            enter(msg_failed);
            return -1;
        }
    }
    return taken;
}

int xirr_http_data_processor_oline::header_step(const unsigned char *data, int length) {
    // A held field line is complete as soon as the next line's first byte shows it is not folded.
    if (field_line_held && line.length() == 0 && !line_complete && data[0] != ' ' && data[0] != '\t' &&
        parse_held_field_line() == 1)
        return refuse_message(nullptr, nullptr);
    if (owner_stopped) return 0;
    int taken;
    if (!take_framing_line(data, length, "header", &taken)) return taken;

    if (line.length() > 0 && client_mode && state_ == msg_header) {
        header_line_count++;
        if (!hold_field_line()) return refuse_message(nullptr, nullptr);
        clear_line();
        return taken;
    }
    if (line.length() > 0) {
        header_line_count++;
        int r = parse_head_line();
        if (owner_stopped) {
            clear_line();
            return taken;
        }
        if (client_mode ? r == 1 : r != 0) return refuse_message(nullptr, nullptr);
        clear_line();
        return taken;
    }

    if (state_ == msg_start) {
        // Empty lines between messages are ignored.
        clear_line();
        return taken;
    }

    // The empty line ends the header block.
    if (client_mode && parse_held_field_line() == 1) return refuse_message(nullptr, nullptr);
    if (owner_stopped) {
        clear_line();
        return taken;
    }
    if ((client_mode && status == 0) || (!client_mode && status > 0)) {
        enter(msg_failed);
        return -1;
    }
    if (!check_message_framing()) return refuse_message(nullptr, nullptr);
    header_bytes = 0;
    int body = expecting_content_body();
    if (body) {
        enter(rx_chunked ? msg_chunked_body : msg_body);
        body_received = 0;
        clear_line();
    }
    if (handle_message_header_completion() != xirr_http_result::OK) {
        enter(msg_failed);
        return -1;
    }
    if (failed()) return 0;
    if (body) {
        clear_line();
        return taken;
    }
    return complete_message(taken);
}

xirr_http_result xirr_http_data_processor_oline::handle_message_header_completion() {
    if (version >= 11 && status == 0 && !use_http_1_0 &&
        (expect_continue_received || multiword_wordcmp(method, "PUT POST"))) {
        if (send_response_100_continue() != xirr_http_result::OK) return xirr_http_result::FAILED;
    }
    if (!message_received_callback) return xirr_http_result::FAILED;
    return message_received_callback(this, owner);
}

xirr_http_result xirr_http_data_processor_oline::handle_content_body_data(const unsigned char *data, int length) {
    if (!content_data_received_callback) return xirr_http_result::FAILED;
    return content_data_received_callback(this, owner, data, length);
}

xirr_http_result xirr_http_data_processor_oline::handle_content_body_completion() {
    if (!content_body_received_callback) return xirr_http_result::FAILED;
    return content_body_received_callback(this, owner);
}

void xirr_http_data_processor_oline::run_connection_close_callback() {
    if (connection_close_callback) connection_close_callback(this, owner);
    close_after_send = 0;
    close_after_response = 0;
    close_connection = 0;
    // A head being read is abandoned with the connection: the next line is read as a start line.
    if (state_ == msg_header) enter(msg_start);
}

xirr_http_data_processor_oline::message_state xirr_http_data_processor_oline::state_after_message() const {
    if (!client_mode || awaiting_response > 0) return msg_start;
    return (close_connection || close_after_response || version < 11) ? msg_done_ending : msg_done_kept;
}

int xirr_http_data_processor_oline::complete_message(int taken) {
    header_line_count = 0;
    header_bytes = 0;
    if (client_mode && !(status >= 100 && status <= 199) && awaiting_response > 0) awaiting_response--;
    enter(state_after_message());
    if (handle_content_body_completion() != xirr_http_result::OK) {
        enter(msg_failed);
        return -1;
    }
    if (failed()) return 0;
    if (close_after_response && !(status >= 100 && status <= 199)) run_connection_close_callback();
    clear_line();
    return taken;
}

// Body framed by Content-Length, or by the end of the connection when no length was given.
int xirr_http_data_processor_oline::body_step(const unsigned char *data, int length) {
    int n = length;
    if (content_length >= 0 && content_length - body_received < n) n = content_length - body_received;
    if (n > 0) {
        if (handle_content_body_data(data, n) != xirr_http_result::OK) {
            enter(msg_failed);
            return -1;
        }
        if (failed()) return 0;
        body_received += n;
    }
    if (content_length < 0 || body_received < content_length) return n;
    return complete_message(n);
}

// Reads a chunk size line: hexadecimal digits, then nothing or, after optional blanks, ";" and
// extensions (ignored). 1 with the size; 0 when the line is anything else or the size is beyond an
// int. Signs, "0x" and leading blanks are refused: a size read differently by two peers splits the
// stream differently.
static int parse_chunk_size(const char *text, int *size) {
    const char *p = text;
    long long value = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
        int c = static_cast<unsigned char>(*p);
        int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + d;
        if (value > INT_MAX) return 0;
    }
    if (digits == 0) return 0;
    while (*p == ' ' || *p == '\t') p++;
    if (*p && *p != ';') return 0;
    *size = static_cast<int>(value);
    return 1;
}

int xirr_http_data_processor_oline::chunked_body_step(const unsigned char *data, int length) {
    if (chunk_state == chunk_data) {
        int n = length < chunk_remaining ? length : chunk_remaining;
        if (handle_content_body_data(data, n) != xirr_http_result::OK) {
            enter(msg_failed);
            return -1;
        }
        if (failed()) return 0;
        chunk_remaining -= n;
        body_received += n;
        header_bytes = 0;
        if (chunk_remaining == 0) {
            chunk_state = chunk_data_end;
            clear_line();
        }
        return n;
    }

    // Size lines, the line ends after chunk data and trailer fields share the header section's bound.
    int taken;
    if (!take_framing_line(data, length, "chunk", &taken)) return taken;
    if (chunk_state == chunk_data_end) {
        if (line.length() > 0) {
            report_error(NOTIFY_MALFORMED, rx_function,
                         "got text instead of the end of chunk data.");
            return refuse_message(nullptr, nullptr);
        }
        chunk_state = chunk_size_line;
        clear_line();
        return taken;
    }
    if (chunk_state == chunk_trailer) {
        // Trailer fields after the last chunk are read and dropped; the empty line ends the message.
        if (line.length() > 0) {
            clear_line();
            return taken;
        }
        return complete_message(taken);
    }
    // chunk_size_line: the size line.
    int size = 0;
    if (!parse_chunk_size(line.text(), &size)) {
        report_error(NOTIFY_MALFORMED, rx_function, "got bad chunk size line.");
        return refuse_message(nullptr, nullptr);
    }
    if (size == 0) {
        chunk_state = chunk_trailer;
        clear_line();
        return taken;
    }
    chunk_remaining = size;
    chunk_state = chunk_data;
    clear_line();
    return taken;
}

int xirr_http_data_processor_oline::expecting_content_body() {
    if (status > 0) {
        if ((status >= 100 && status <= 199) || status == 204 || status == 304) return 0;
        if (wordcmp(request_method_sent, "HEAD")) return 0;
    }
    if (version > 10 && transfer_encoding[0] && !multiword_wordcmp("identity", transfer_encoding)) return 1;
    if (content_length > 0) return 1;
    if (content_length == 0) return 0;
    return status > 0 ? 1 : 0;
}

void xirr_http_data_processor_oline::indicate_connection_closed() {
    // Only a body framed by the end of the connection ends here. A body that still owes bytes of its
    // Content-Length, or a chunked body before its last chunk, was cut short and is not complete.
    if (state_ == msg_body && body_received > 0 && content_length < 0) {
        enter(msg_start);
        handle_content_body_completion();
    }
}

// Words of a header value with commas and semicolons turned into blanks, copied into out.
static void copy_value_as_words(char *out, const char *value, int size) {
    http_copy_cut(out, value, size);
    for (char *p = out; *p; p++)
        if (*p == ',' || *p == ';') *p = ' ';
}

// 1 when the field name (name_length characters, not terminated) is wanted, compared without regard
// to case.
static int field_name_is(const char *name, int name_length, const char *wanted) {
    return static_cast<int>(std::strlen(wanted)) == name_length && strncasecmp(name, wanted, name_length) == 0;
}

// The framing of a message whose header block has just ended. Transfer-Encoding must be exactly
// "chunked", in HTTP/1.1, without a Content-Length: every other combination is read differently by
// different peers. 1 fine (rx_chunked set for a chunked body), 0 refused after a notice.
int xirr_http_data_processor_oline::check_message_framing() {
    if (!transfer_encoding[0]) return 1;
    const char *problem = nullptr;
    const char *word = transfer_encoding;
    while (*word == ' ') word++;
    if (content_length >= 0)
        problem = "got Content-Length together with Transfer-Encoding.";
    else if (version < 11)
        problem = "got Transfer-Encoding in a message older than HTTP/1.1.";
    else if (!wordcmp(word, "chunked") || next_arg(word))
        problem = "got a transfer coding other than chunked alone.";
    if (problem) {
        report_error(NOTIFY_MALFORMED, rx_function, "%s", problem);
        return 0;
    }
    rx_chunked = 1;
    chunk_state = chunk_size_line;
    return 1;
}

int xirr_http_data_processor_oline::header_field_content_length(const char *line, const char *value, int value_length) {
    // All digits, and within an int: a longer number would wrap to a wrong, possibly small, length.
    long long n = value_length > 0 ? 0 : -1;
    for (int i = 0; i < value_length && n >= 0; i++) {
        if (value[i] < '0' || value[i] > '9')
            n = -1;
        else if ((n = n * 10 + (value[i] - '0')) > INT_MAX)
            n = -1;
    }
    if (n < 0) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function, "got bad content length, line: %s",
                       line);
        return 1;
    }
    if (content_length >= 0 && content_length != n) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function,
                       "got conflicting content lengths, line: %s", line);
        return 1;
    }
    content_length = static_cast<int>(n);
    return 0;
}

int xirr_http_data_processor_oline::header_field_content_type(const char *line, const char *value, int value_length) {
    if (!value[0]) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function, "got bad content type line: %s",
                       line);
        return 2;
    }
    http_copy_cut(content_type, value, sizeof content_type);
    content_type_index = try_extract_content_type_index(value);
    return 0;
}

int xirr_http_data_processor_oline::header_field_connection(const char *line, const char *value, int value_length) {
    if (!value[0]) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function, "got bad Connection: line: %s",
                       line);
        return 2;
    }
    char words[Buffer::capacity];
    copy_value_as_words(words, value, sizeof words);
    for (const char *w = words; w; w = next_arg(w)) {
        while (word_is_space(*w)) w++;
        if (!*w) break;
        if (wordcmp(w, "close")) {
            if (status > 0) {
                close_after_response = 1;
            } else {
                close_after_send = 1;
                close_connection = 1;
            }
        } else if (!wordcmp(w, "te") && !wordcmp(w, "keep-alive")) {
            report_warning(NOTIFY_CONNECTION, parse_warning_function,
                           "got questionable Connection: line: %s", line);
        }
    }
    return 0;
}

int xirr_http_data_processor_oline::header_field_expect(const char *line, const char *value, int value_length) {
    for (const char *w = value; w && *w; w = next_arg(w)) {
        char word[64];
        int i = 0;
        for (; i < 63 && w[i] && !word_is_space(w[i]) && w[i] != ';'; i++) word[i] = w[i];
        word[i] = 0;
        if (wordcmp(word, "100-continue")) {
            expect_continue_received = 1;
            return 0;
        }
    }
    report_warning(NOTIFY_MALFORMED, parse_warning_function, "got bad Expect: line: %s", line);
    return 2;
}

int xirr_http_data_processor_oline::header_field_transfer_encoding(const char *line, const char *value,
                                                                    int value_length) {
    if (!value[0]) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function,
                       "got bad transfer encoding line: %s", line);
        return 2;
    }
    // Several lines make one list; the framing is decided when the header block ends.
    int used = static_cast<int>(std::strlen(transfer_encoding));
    int room = static_cast<int>(sizeof transfer_encoding) - used;
    if (used > 0 && room > 1) {
        transfer_encoding[used++] = ' ';
        transfer_encoding[used] = 0;
        room--;
    }
    copy_value_as_words(transfer_encoding + used, value, room);
    return 0;
}

int xirr_http_data_processor_oline::header_field_host(const char *line, const char *value, int value_length) {
    if (!value[0]) {
        report_warning(NOTIFY_CONNECTION, parse_warning_function, "got empty host line '%s'.",
                       line);
        return 2;
    }
    char given[256];
    http_copy_cut(given, value, sizeof given);
    if (host[0] && std::strcmp(host, given) != 0) return 2;
    std::memcpy(host, given, sizeof host);
    return 0;
}

int xirr_http_data_processor_oline::header_field_cookie(const char *line, const char *value, int value_length) {
    extract_received_cookies(value);
    return 0;
}

// The validators and the range of a response, kept for resuming a download.
int xirr_http_data_processor_oline::header_field_content_range(const char *, const char *value, int) {
    http_copy_cut(content_range, value, sizeof content_range);
    return 0;
}

int xirr_http_data_processor_oline::header_field_entity_tag(const char *, const char *value, int) {
    http_copy_cut(entity_tag, value, sizeof entity_tag);
    return 0;
}

int xirr_http_data_processor_oline::header_field_last_modified(const char *, const char *value, int) {
    http_copy_cut(last_modified, value, sizeof last_modified);
    return 0;
}

int xirr_http_data_processor_oline::header_field_location(const char *, const char *value, int) {
    if (location.assign(value)) return 0;
    report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for the Location.");
    return 1;
}

// The header fields the processor reads, each with its handler; every other field is ignored.
const xirr_http_data_processor_oline::header_field xirr_http_data_processor_oline::header_fields[] = {
    {"Content-Length", &xirr_http_data_processor_oline::header_field_content_length},
    {"Content-Type", &xirr_http_data_processor_oline::header_field_content_type},
    {"Connection", &xirr_http_data_processor_oline::header_field_connection},
    {"Expect", &xirr_http_data_processor_oline::header_field_expect},
    {"Transfer-Encoding", &xirr_http_data_processor_oline::header_field_transfer_encoding},
    {"Host", &xirr_http_data_processor_oline::header_field_host},
    {"Cookie", &xirr_http_data_processor_oline::header_field_cookie},
    {"Content-Range", &xirr_http_data_processor_oline::header_field_content_range},
    {"ETag", &xirr_http_data_processor_oline::header_field_entity_tag},
    {"Last-Modified", &xirr_http_data_processor_oline::header_field_last_modified},
    {"Location", &xirr_http_data_processor_oline::header_field_location},
    {"Content-Encoding", &xirr_http_data_processor_oline::header_field_content_encoding},
    {nullptr, nullptr},
};

// A response's field line is parsed only once the next line has arrived: a line that starts with a
// blank continues it (obsolete line folding, RFC 9112 section 5.2) and is joined to it with one blank.
// A request's folded line is refused instead (header_line_parse), as peers may read it differently.
int xirr_http_data_processor_oline::hold_field_line() {
    if (line.text()[0] != ' ' && line.text()[0] != '\t') {
        if (parse_held_field_line() == 1) return 0;
        if (!held_field_line.assign(line.text())) {
            report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for a field line.");
            return 0;
        }
        field_line_held = 1;
        return 1;
    }
    if (!field_line_held) {
        report_warning(NOTIFY_MALFORMED, parse_warning_function,
                       "got a folded line with no field line before it: %s", line.text());
        return 0;
    }
    const char *rest = line.text();
    while (*rest == ' ' || *rest == '\t') rest++;
    // The joined line is bounded by the header section's own bound.
    if (held_field_line.length() + 1 + (int)std::strlen(rest) > max_header_bytes ||
        !held_field_line.append_char(' ') || !held_field_line.append(rest)) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                       "got a folded field line too long to join: %s", held_field_line.text());
        return 0;
    }
    return 1;
}

int xirr_http_data_processor_oline::parse_held_field_line() {
    if (!field_line_held) return 0;
    field_line_held = 0;
    return header_line_parse(held_field_line.text(), held_field_line.text());
}

int xirr_http_data_processor_oline::parse_head_line() {
    if (client_mode || line.length() < Buffer::capacity) return header_line_parse(line.text(), line.text());
    xirr_http_text cut;
    if (!cut.assign(line.text(), Buffer::capacity - 1)) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for a received line.");
        return 1;
    }
    return header_line_parse(cut.text(), line.text());
}

// The value of the field line whole, whose name is name_length characters: without the blanks
// around it, in value (1), or 0 when memory ran out.
static int field_line_value(const char *whole, int name_length, xirr_http_text &value) {
    const char *v = whole + name_length + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t trimmed = std::strlen(v);
    while (trimmed > 0 && (v[trimmed - 1] == ' ' || v[trimmed - 1] == '\t')) trimmed--;
    return value.assign(v, trimmed);
}

xirr_http_head_reading xirr_http_data_processor_oline::run_field_reader(const char *whole, int name_length) {
    if (!head_readers || !head_readers->fields) return xirr_http_head_go_on;
    for (const xirr_http_field_reader *reader = head_readers->fields; reader->name; reader++) {
        if (!field_name_is(whole, name_length, reader->name)) continue;
        xirr_http_text value;
        if (!field_line_value(whole, name_length, value)) {
            report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for a field value.");
            return xirr_http_head_go_on;
        }
        if (reader->read(head_slots, whole, value.text(), value.length()) == xirr_http_head_stop) {
            owner_stopped = 1;
            return xirr_http_head_stop;
        }
        return xirr_http_head_go_on;
    }
    return xirr_http_head_go_on;
}

int xirr_http_data_processor_oline::header_field_content_encoding(const char *, const char *value, int) {
    // Several fields make one list, as for Transfer-Encoding.
    int used = static_cast<int>(std::strlen(content_encoding));
    if (used > 0 && used < static_cast<int>(sizeof content_encoding) - 1) content_encoding[used++] = ' ';
    copy_value_as_words(content_encoding + used, value, static_cast<int>(sizeof content_encoding) - used);
    return 0;
}

int xirr_http_data_processor_oline::header_line_parse(const char *text, const char *whole) {
    if (state_ != msg_header) {
        if (head_readers && head_readers->start_line) head_readers->start_line(head_slots, whole);
        clear_message_header_fields();
        header_line_count = 1;
        enter(msg_header);
        if (is_abbrev("HTTP/", text) == 5) {
            if (!parse_response_args(text)) {
                report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                               "failed to parse response line '%s'.", text);
                return 1;
            }
        } else if (!parse_request_args(text)) {
            return 1;
        }
        return 0;
    }

    // A field line is a name, a colon, optional blanks and the value. In a request, a line that starts
    // with a blank (the obsolete folding of a long value) and, in any message, a name with a blank
    // before its colon are refused: peers differ on which field such a line belongs to. (A response's
    // folded lines are joined before they get here.)
    if (text[0] == ' ' || text[0] == '\t') {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "got folded header line: %s", text);
        return 1;
    }
    const char *colon = std::strchr(text, ':');
    if (!colon) return 0;  // not a field line; ignored as an unknown field is
    int name_length = static_cast<int>(colon - text);
    for (int i = 0; i < name_length; i++)
        if (text[i] == ' ' || text[i] == '\t') {
            report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                           "got white space in a field name, line: %s", text);
            return 1;
        }
    const char *v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t trimmed = std::strlen(v);
    while (trimmed > 0 && (v[trimmed - 1] == ' ' || v[trimmed - 1] == '\t')) trimmed--;
    int value_length = static_cast<int>(trimmed);
    // The whole value, however long: the line holds all of it, and so does the copy.
    xirr_http_text value_text;
    if (!value_text.assign(v, trimmed)) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for a field value.");
        return 1;
    }
    const char *value = value_text.text();

    if (run_field_reader(whole, name_length) == xirr_http_head_stop) return 0;
    for (const header_field *field = header_fields; field->name; field++)
        if (field_name_is(text, name_length, field->name)) return (this->*field->handle)(text, value, value_length);
    return 0;
}

// The start line as the owner reads it (the update server logs it): its first 5999 characters, cut
// there without a report.
static void keep_first_line(Buffer &first_line, const char *text) {
    first_line.clear();
    for (const char *c = text; *c && first_line.length < Buffer::capacity - 1; c++) first_line.append_char(*c);
}

int xirr_http_data_processor_oline::parse_response_args(const char *text) {
    keep_first_line(first_line, text);
    http_copy_word_cut(version_text, text, sizeof version_text);
    version = try_extract_http_version_number(version_text);
    const char *code = next_arg(text);
    if (!code) return 0;
    status = std::atoi(code);
    if (status <= 0) return 0;
    // The reason phrase may be empty or left out.
    const char *phrase = next_arg(code);
    http_copy_cut(reason, phrase, sizeof reason);
    return 1;
}

int xirr_http_data_processor_oline::parse_request_args(const char *text) {
    keep_first_line(first_line, text);
    http_copy_word_cut(method, text, sizeof method);
    const char *target_word = next_arg(text);
    if (!target_word) return 0;
    const char *version_word = next_arg(target_word);
    if (!version_word) return 0;

    while (*target_word == '/') target_word++;
    Buffer target;
    target.append_word(target_word);
    char *question = std::strchr(target.text, '?');
    if (question) {
        *question = 0;
        http_copy_cut(query, question + 1, sizeof query);
    }
    const char *scheme_end = std::strstr(target.text, "://");
    if (scheme_end && scheme_end[3]) {
        const char *h = scheme_end + 3;
        const char *slash = std::strchr(h, '/');
        int host_length = slash ? static_cast<int>(slash - h) : static_cast<int>(std::strlen(h));
        if (host_length > 255) host_length = 255;
        std::memcpy(host, h, host_length);
        host[host_length] = 0;
        if (slash) http_copy_cut(path, slash + 1, sizeof path);
    } else {
        http_copy_cut(path, target.text, sizeof path);
    }

    http_copy_word_cut(version_text, version_word, sizeof version_text);
    version = try_extract_http_version_number(version_text);
    return 1;
}

int xirr_http_data_processor_oline::try_extract_http_version_number(const char *word) {
    if (!word || is_abbrev("HTTP/", word) != 5) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "got bad http version '%s'.",
                       word ? word : "");
        return 20;
    }
    char number[32];
    http_copy_word_cut(number, word + 5, sizeof number);
    if (!std::strcmp(number, "1.0")) return 10;
    if (!std::strcmp(number, "1.1")) return 11;
    double x = std::atof(number);
    if (!(x > 0.0)) return 20;
    if (x < 1.0 - 0.000001) return 0;
    return 20;
}

int xirr_http_data_processor_oline::try_extract_content_type_index(const char *text) {
    char type[64];
    int i = 0;
    if (text)
        for (; i < 63 && text[i] && text[i] != ' ' && text[i] != '\t' && text[i] != ';'; i++) type[i] = text[i];
    type[i] = 0;
    static const int order[] = {1, 2, 10, 11, 12, 13, 14};
    for (int index : order)
        if (wordcmp(type, lookup_content_type_string(index))) return index;
    return 99;
}
