// The sending half of the HTTP message processor: life cycle, request heads, the header fields
// common to every outgoing message, body production (plain or chunked) and the output queue.
#include "http/http_data_processor.h"

#include "http/http_internal.h"
#include "http/http_results.h"
#include "http/http_text.h"
#include "util/base64.h"
#include "util/words.h"

#include <cstdio>
#include <cstring>

// Sets by hand what init_fields leaves alone: the settings that outlive reset(), and the cookie
// lists, which must be null before anything searches or frees them. A new field belongs here if
// reset() is to keep it, otherwise in init_fields.
xirr_http_data_processor_oline::xirr_http_data_processor_oline() {
    owner = nullptr;
    head_readers = nullptr;
    head_slots = nullptr;
    connection_close_callback = nullptr;
    message_received_callback = nullptr;
    content_body_received_callback = nullptr;
    content_data_received_callback = nullptr;
    content_body_get_tx_data_callback = nullptr;
    auth_user[0] = 0;
    auth_password[0] = 0;
    cookie_prefix[0] = 0;
    received_cookies = nullptr;
    outgoing_cookies = nullptr;
    tx_queue.max_blocks = -1;
    max_header_bytes = default_max_header_bytes;
    init_fields();
}

xirr_http_data_processor_oline::~xirr_http_data_processor_oline() {
    free_cookie_list(&received_cookies);
    free_cookie_list(&outgoing_cookies);
    tx_queue.clear();
    // A dangling reference to a destroyed processor shows "dead" in a dump.
    std::memcpy(first_line.text, "dead", 5);
    first_line.length = 4;
}

// Everything that reset() returns to its constructed value.
void xirr_http_data_processor_oline::init_fields() {
    send_expect_continue = 0;
    use_http_1_0 = 0;
    send_chunked = 0;
    close_connection = 0;
    range_from = 0;
    if_range[0] = 0;
    user_agent_comment[0] = 0;
    state_ = msg_start;
    owner_stopped = 0;
    client_mode = 0;
    tx_body_remaining = 0;
    close_after_send = 0;
    close_after_response = 0;
    sending_chunked = 0;
    body_received = 0;
    awaiting_response = 0;
    discarded_after_response = 0;
    request_method_sent[0] = 0;
    line.clear();
    line_complete = 0;
    last_char = 0;
    bare_cr_in_line = 0;
    header_bytes = 0;
    clear_message_header_fields();
}

// Output that is still queued is dropped together with the cookies, so a message that was only
// partly sent is not continued afterwards.
void xirr_http_data_processor_oline::reset() {
    init_fields();
    free_cookie_list(&received_cookies);
    free_cookie_list(&outgoing_cookies);
    tx_queue.clear();
}

void xirr_http_data_processor_oline::clear_message_header_fields() {
    rx_chunked = 0;
    chunk_state = chunk_none;
    chunk_remaining = 0;
    version_text[0] = 0;
    // 20 stands for a version not yet seen. It passes the "at least 11" tests in
    // print_global_fields_to, so a client's first request may be chunked and may leave the
    // connection open before the server has named its version.
    version = 20;
    status = 0;
    reason[0] = 0;
    method[0] = 0;
    host[0] = 0;
    path[0] = 0;
    query[0] = 0;
    // -1 keeps a message without a length apart from one that announces a body of 0 bytes.
    content_length = -1;
    transfer_encoding[0] = 0;
    content_encoding[0] = 0;
    content_type[0] = 0;
    content_range[0] = 0;
    entity_tag[0] = 0;
    last_modified[0] = 0;
    content_type_index = 0;
    location.clear();
    expect_continue_received = 0;
    header_line_count = 0;
    held_field_line.clear();
    field_line_held = 0;
    first_line.clear();
}

const char *xirr_http_data_processor_oline::get_http_version_string() const {
    return use_http_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

const char *xirr_http_data_processor_oline::lookup_content_type_string(int index) {
    switch (index) {
    case 1: return "text/plain";
    case 2: return "text/html";
    case 10: return "application/x-www-form-urlencoded";
    case 11: return "application/xml";
    case 12: return "application/rss+xml";
    case 13: return "application/json";
    case 14: return "application/octet-stream";
    default: return "binary/unknown";
    }
}

// Guards the start of a request. A connection that ends after its response, or a failed processor,
// refuses without a notice; only a body with announced bytes still unsent is reported.
bool xirr_http_data_processor_oline::previous_message_incomplete_fail_check(const char *operation) {
    if (close_after_response || failed()) return true;
    if (tx_body_remaining > 0) {
        report_error_in(NOTIFY_RUNTIME, "xirr_http_data_processor_oline, ",
                        "attempt to '%s' without completing previous message.", operation ? operation : "");
        return true;
    }
    return false;
}

int xirr_http_data_processor_oline::set_basic_authenticaion_credentials(const char *user, const char *password) {
    // Both fields are emptied first, so passing null for both removes earlier credentials and the
    // "Authorization" line with them.
    auth_user[0] = 0;
    auth_password[0] = 0;
    int ok = 1;
    const char *texts[2] = {user, password};
    char *fields[2] = {auth_user, auth_password};
    for (int i = 0; i < 2; i++) {
        const char *t = texts[i] ? texts[i] : "";
        // Unlike a cookie text, one that is too long is still stored, cut to the field, and the
        // return value of 0 tells the caller. The loop goes on, so the password is set even when
        // the user name was too long.
        http_copy_cut(fields[i], t, 64);
        if (std::strlen(t) > 63) {
            // The text itself stays out of the log: it may be a password.
            report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "incoming string too long.");
            ok = 0;
        }
    }
    return ok;
}

static char user_agent[128];

int xirr_http_set_user_agent(const char *product) {
    if (!product) product = "";
    size_t length = strlen(product);
    int usable = length < sizeof user_agent;
    // A control character such as a line feed would end the "User-Agent" line early and let the
    // rest pass as another header field. Bytes from 0x80 up are accepted.
    for (size_t i = 0; usable && i < length; i++)
        if ((unsigned char)product[i] < 0x20 || product[i] == 0x7f) usable = 0;
    if (!usable) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "the product text is too long or holds a control character.");
        return 0;
    }
    // Copied only after the whole text has passed, so a refused product leaves the earlier one in
    // place. The extra byte is the terminating zero, for which the length test left room.
    memcpy(user_agent, product, length + 1);
    return 1;
}

const char *xirr_http_get_user_agent() { return user_agent; }

int xirr_http_comment_is_plain(const char *text) {
    size_t length = text ? strlen(text) : 0;
    if (length == 0 || length > 127 || text[0] == ' ' || text[length - 1] == ' ') return 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        // Looking one character ahead stays inside the text: at the last character it reads the
        // terminating zero.
        if (c == ' ' && text[i + 1] == ' ') return 0;
        // Parentheses are refused because the comment is written between a pair of them, and the
        // backslash because it starts an escape inside a header comment.
        if (c != ' ' && (c < 0x21 || c > 0x7e || c == '(' || c == ')' || c == '\\')) return 0;
    }
    return 1;
}

void xirr_http_data_processor_oline::print_global_header_fields(Buffer &out, int request, int length) {
    print_global_fields_to(out, request, length);
}

// Writes the lines that frame the body and those that settle the life of the connection. It also
// changes state: sending_chunked steers fill_content_body, close_after_response blocks further
// requests, and close_after_send makes get_tx_data_block end the connection. start_request
// restores the first two when its head cannot be queued.
template <class Out>
void xirr_http_data_processor_oline::print_global_fields_to(Out &out, int request, int length) {
    sending_chunked = 0;
    // The order of the cases matters. A length of 0 comes first, so an empty body is never
    // chunked. Chunking then wins over a known length, because a message must not carry both
    // framings: length 5 with send_chunked set gives only "Transfer-Encoding: chunked", provided
    // the version allows it.
    if (length == 0) {
        out.append("Content-Length: 0\r\n");
    } else if (send_chunked && version >= 11 && !use_http_1_0) {
        out.append("Transfer-Encoding: chunked\r\n");
        sending_chunked = 1;
    } else if (length > 0) {
        char tmp[64];
        std::snprintf(tmp, sizeof tmp, "Content-Length: %d\r\n", length);
        out.append(tmp);
    }
    // A negative length without chunking has no framing line: the body ends with the connection.

    int wants_close = close_connection || version < 11 || use_http_1_0;
    if (request) {
        if (auth_user[0] || auth_password[0]) {
            // Basic credentials are the Base64 form of "user:password": user a with password b is
            // sent as "YTpi".
            Buffer credentials, encoded;
            credentials.append(auth_user);
            credentials.append(":");
            credentials.append(auth_password);
            base64_encode(encoded, credentials.text);
            out.append("Authorization: Basic ");
            out.append(encoded.text);
            out.append("\r\n");
        }
        if (user_agent[0]) {
            out.append("User-Agent: ");
            out.append(user_agent);
            if (xirr_http_comment_is_plain(user_agent_comment)) {
                out.append(" (");
                out.append(user_agent_comment);
                out.append(")");
            }
            out.append("\r\n");
        }
        // "identity" asks for the body without compression, so that the offsets of a range count
        // bytes of the resource itself.
        out.append("Accept-Encoding: identity\r\n");
        // The offset is the first byte wanted, counted from 0: 1000 gives "Range: bytes=1000-" and
        // skips the first 1000 bytes. "If-Range" is written only inside this block, since it has
        // no meaning without a range.
        if (range_from > 0) {
            char tmp[64];
            std::snprintf(tmp, sizeof tmp, "Range: bytes=%lld-\r\n", range_from);
            out.append(tmp);
            if (if_range[0]) {
                out.append("If-Range: ");
                out.append(if_range);
                out.append("\r\n");
            }
        }
        if (send_expect_continue) out.append("Expect: 100-continue\r\n");
        if (wants_close) {
            out.append("Connection: close\r\n");
            // From here on previous_message_incomplete_fail_check refuses another request, as the
            // server will end the connection after this response.
            close_after_response = 1;
        }
    } else if (wants_close || length < 0) {
        // A response of negative length closes as well, because without chunks the end of the
        // connection is the only mark of where its body ends.
        out.append("Connection: close\r\n");
        close_after_send = 1;
    }
}

// Builds and queues a request head. GET escapes the path; HEAD and POST send it unchanged.
xirr_http_result xirr_http_data_processor_oline::start_request(const char *operation, const char *method_name,
                                                               const char *host, const char *path, int escape_path,
                                                               int post_content_type_index, int length) {
    if (previous_message_incomplete_fail_check(operation)) return xirr_http_result::FAILED;
    if (!path || !*path) path = "/";
    http_copy_cut(request_method_sent, method_name, sizeof request_method_sent);

    // The head is built whole, however long its target (a signed URL from a redirect, say) or its
    // cookie lines: cut short it would ask for another resource.
    http_head_text head;
    head.append(method_name);
    head.append(" ");
    if (escape_path) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
            // Blanks, control characters and bytes from 0x7f up become "%" and two hex digits: "/a
            // b" is sent as "/a%20b". An existing "%" passes unchanged, so a path that is already
            // escaped is not escaped twice.
            if (*p < 0x21 || *p >= 0x7f) {
                char esc[4];
                std::snprintf(esc, sizeof esc, "%%%02x", *p);
                head.append(esc);
            } else {
                head.append_char(static_cast<char>(*p));
            }
        }
    } else {
        head.append(path);
    }
    head.append(" ");
    head.append(get_http_version_string());
    head.append("\r\n");
    head.append("Host: ");
    head.append(host);
    head.append("\r\n");
    // Writing the common fields notes whether the connection closes and whether the body is chunked;
    // a head that cannot go out leaves both as they were.
    int closes_before = close_after_response;
    int chunked_before = sending_chunked;
    queue_head_end_fields(head, 1, post_content_type_index, length);
    if (queue_head(operation, head) != xirr_http_result::OK) {
        close_after_response = closes_before;
        sending_chunked = chunked_before;
        return xirr_http_result::FAILED;
    }
    // Reached only once the head is in the queue, so a refused request does not make the processor
    // wait for a response that will not come. The count allows several requests to be sent before
    // the first response is complete.
    client_mode = 1;
    awaiting_response++;
    // A response is owed again: what arrives next is read as one.
    if (state_ == msg_done_kept || state_ == msg_done_ending) enter(msg_start);
    return xirr_http_result::OK;
}

// Ends a message head that holds its start line (and Host or Location): the Content-Type line when an
// index is given, the common fields, the cookie lines and the empty line.
void xirr_http_data_processor_oline::queue_head_end_fields(http_head_text &head, int request, int content_type_index_,
                                                         int length) {
    // GET and HEAD pass -1 and get no "Content-Type" line.
    if (content_type_index_ >= 0) {
        head.append("Content-Type: ");
        head.append(lookup_content_type_string(content_type_index_));
        head.append("; charset=utf-8\r\n");
    }
    print_global_fields_to(head, request, length);
    print_cookie_lines_to(head);
    head.append("\r\n");
}

xirr_http_result xirr_http_data_processor_oline::queue_head(const char *operation, http_head_text &head) {
    // Checked before anything is stored, so an incomplete head never reaches the queue.
    if (head.lost) {
        report_error_in(NOTIFY_RUNTIME, "xirr_http_data_processor_oline::",
                        "%s(), no memory for the message head.", operation ? operation : "");
        return xirr_http_result::FAILED;
    }
    tx_queue.store(head.text.text());
    return xirr_http_result::OK;
}

// Both output types are instantiated here because the template's body is in this source file, and
// code in other source files may use either.
template void xirr_http_data_processor_oline::print_global_fields_to<Buffer>(Buffer &out, int request, int length);
template void xirr_http_data_processor_oline::print_global_fields_to<http_head_text>(http_head_text &out, int request,
                                                                                     int length);

xirr_http_result xirr_http_data_processor_oline::start_http_GET(const char *host, const char *path) {
    return start_request("start_http_GET", "GET", host, path, 1, -1, 0);
}

xirr_http_result xirr_http_data_processor_oline::start_http_HEAD(const char *host, const char *path) {
    return start_request("start_http_HEAD", "HEAD", host, path, 0, -1, 0);
}

xirr_http_result xirr_http_data_processor_oline::start_http_POST(const char *host, const char *path,
                                                                 int content_type_index, int length) {
    if (content_type_index < 0) content_type_index = 0;  // any unknown index reads "binary/unknown"
    if (start_request("start_http_POST", "POST", host, path, 0, content_type_index, length) != xirr_http_result::OK)
        return xirr_http_result::FAILED;
    // Set only after start_request, whose check would take a positive value for an unfinished
    // earlier body and refuse this very request. With length 0 the call below returns at once.
    tx_body_remaining = length;
    return fill_content_body();
}

// Moves body bytes from the owner's callback to the queue until the callback has nothing now, the
// body ends or something fails. start_http_POST calls it for the first part and get_tx_data_block
// for the rest; tx_body_remaining carries the progress between the calls.
xirr_http_result xirr_http_data_processor_oline::fill_content_body() {
    if (tx_body_remaining == 0) return xirr_http_result::OK;
    if (!content_body_get_tx_data_callback) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "tx callback function was NULL.");
        return xirr_http_result::FAILED;
    }
    unsigned char area[8192];
    for (;;) {
        // Never asks for more than is still owed or than the area holds. A body of 10000 bytes is
        // asked for as 8192 and then, if all of these came, as 1808. A negative (unknown) length
        // always asks for 8192.
        int want = (tx_body_remaining >= 1 && tx_body_remaining <= 8192) ? tx_body_remaining : 8192;
        int n = content_body_get_tx_data_callback(this, owner, area, want);
        if (n < -1) return xirr_http_result::FAILED;
        // tx_body_remaining stays nonzero, so the next get_tx_data_block asks the callback again.
        if (n == 0) return xirr_http_result::OK;
        if (n == -1) {
            // A chunked body may end before its announced length, because the closing zero chunk
            // tells the peer where it stops. A body framed by "Content-Length" has no such mark,
            // so ending early is a failure below.
            if (sending_chunked) {
                tx_queue.store("0\r\n\r\n");
                tx_body_remaining = 0;
                return xirr_http_result::OK;
            }
            if (tx_body_remaining > 0) return xirr_http_result::FAILED;  // the body ended before its announced length
            tx_body_remaining = 0;                 // a body of unknown length is now complete
            return xirr_http_result::OK;
        }
        if (n > want) return xirr_http_result::FAILED;  // the callback wrote past the room it was given
        if (sending_chunked) {
            char size_line[32];
            // The size of a chunk is written in hex and does not count the line end after the
            // data: 300 bytes go out as "12c", a line end, the data and another line end.
            std::snprintf(size_line, sizeof size_line, "%x%s", n, "\r\n");
            tx_queue.store(size_line);
        }
        tx_queue.store(reinterpret_cast<const char *>(area), n);
        // A negative count is left as it is; such a body ends only when the callback returns -1.
        if (tx_body_remaining > 0) tx_body_remaining -= n;
        if (sending_chunked) {
            tx_queue.store("\r\n");
            // With a known length the closing chunk follows the last data directly, without asking
            // the callback for an end mark.
            if (tx_body_remaining == 0) {
                tx_queue.store("0\r\n\r\n");
                return xirr_http_result::OK;
            }
        } else if (tx_body_remaining == 0) {
            return xirr_http_result::OK;
        }
    }
}

int xirr_http_data_processor_oline::get_tx_data_block(unsigned char *buffer, int size) {
    if (size <= 0 || failed() || !buffer) return -1;
    // The body is topped up before the queue is read, so the owner only has to keep calling this
    // method to send all of it. An error from the callback appears here as -1, even if earlier
    // bytes are still queued.
    if (tx_body_remaining != 0 && fill_content_body() != xirr_http_result::OK) return -1;
    // An empty queue does not end the connection while a body is still being received; the close
    // waits until that body is done.
    if (!in_body() && tx_queue.is_empty()) {
        if (close_after_send) {
            run_connection_close_callback();
            if (discarding()) enter(msg_failed);  // the answer to a refused message is out
        }
        return 0;
    }
    return tx_queue.read_block(reinterpret_cast<char *>(buffer), size);
}
