// The receiving half of the HTTP message processor: line assembly, start lines and header fields,
// body framing (length, chunks, end of connection) and the completion of each message.
//
// Bytes are examined one at a time for lines, but body data goes to the owner in the largest runs
// the framing allows. Nothing is allocated here except received cookies.
#include "http/http_data_processor.h"

#include "http/http_internal.h"
#include "util/words.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

static const char *const parse_warning_prefix = "Warning in xirr_http_data_processor_oline::header_line_parse(), ";

void xirr_http_data_processor_oline::clear_line() {
    line.clear();
    line_complete = 0;
}

int xirr_http_data_processor_oline::process_rx_data_block(const unsigned char *data, int length) {
    if (!data || length <= 0) return -1;
    while (length > 0) {
        int r = process_rx_data_block_internal(data, length);
        if (r > 0) {
            data += r;
            length -= r;
        } else if (r < 0) {
            return -1;
        } else if (discard_input) {
            return 0;
        }
        // 0 without discarding: the step changed state without taking a byte; offer them again.
    }
    return 1;
}

int xirr_http_data_processor_oline::process_rx_data_block_internal(const unsigned char *data, int length) {
    if (length <= 0 || failed) return -1;
    if (discard_input) return length;
    if (in_body) return rx_chunked ? chunked_body_step(data, length) : body_step(data, length);
    return header_step(data, length);
}

int xirr_http_data_processor_oline::read_line(const unsigned char *data, int length) {
    int taken = 0;
    while (!line_complete && taken < length) {
        int c = data[taken];
        if ((c == '\n' && last_char == '\r') || (c == '\r' && last_char == '\n')) {
            taken++;
            line_complete = 1;
            last_char = 0;
            break;
        }
        if (last_char == '\r' || last_char == '\n') {
            line_complete = 1;
            last_char = 0;
            break;
        }
        taken++;
        if (c != '\r' && c != '\n') line.append_char(static_cast<char>(c));
        last_char = c;
    }
    return taken;
}

int xirr_http_data_processor_oline::header_step(const unsigned char *data, int length) {
    int taken = read_line(data, length);
    if (!line_complete) return taken;

    if (line.length > 0) {
        header_line_count++;
        int r = header_line_parse(line.text);
        if (client_mode) {
            if (r == 1) {
                failed = 1;
                return -1;
            }
        } else if (r != 0) {
            if (send_response_400_bad_request("Bad Request")) {
                close_after_send = 1;
                discard_input = 1;
                return 0;
            }
            failed = 1;
            return -1;
        }
        clear_line();
        return taken;
    }

    if (!header_block_open) {
        // Empty lines between messages are ignored.
        clear_line();
        return taken;
    }

    // The empty line ends the header block.
    if ((client_mode && status == 0) || (!client_mode && status > 0)) {
        failed = 1;
        return -1;
    }
    int body = expecting_content_body();
    if (body) {
        in_body = 1;
        body_received = 0;
        clear_line();
    }
    if (!handle_message_header_completion()) {
        failed = 1;
        return -1;
    }
    if (failed) return 0;
    if (body) {
        header_block_open = 0;
        clear_line();
        return taken;
    }
    return complete_message(taken);
}

int xirr_http_data_processor_oline::handle_message_header_completion() {
    if (version >= 11 && status == 0 && !use_http_1_0 &&
        (expect_continue_received || multiword_wordcmp(method, "PUT POST"))) {
        if (!send_response_100_continue()) return 0;
    }
    if (!message_received_callback) return 0;
    return message_received_callback(this, owner);
}

int xirr_http_data_processor_oline::handle_content_body_data(const unsigned char *data, int length) {
    if (!content_data_received_callback) return 0;
    return content_data_received_callback(this, owner, data, length);
}

int xirr_http_data_processor_oline::handle_content_body_completion() {
    if (!content_body_received_callback) return 0;
    return content_body_received_callback(this, owner);
}

void xirr_http_data_processor_oline::run_connection_close_callback() {
    if (connection_close_callback) connection_close_callback(this, owner);
    close_after_send = 0;
    close_after_response = 0;
    close_connection = 0;
    header_block_open = 0;
}

int xirr_http_data_processor_oline::complete_message(int taken) {
    header_block_open = 0;
    in_body = 0;
    header_line_count = 0;
    if (!handle_content_body_completion()) {
        failed = 1;
        return -1;
    }
    if (failed) return 0;
    if (close_after_response && !(status >= 100 && status <= 199)) run_connection_close_callback();
    clear_line();
    return taken;
}

// Body framed by Content-Length, or by the end of the connection when no length was given.
int xirr_http_data_processor_oline::body_step(const unsigned char *data, int length) {
    int n = length;
    if (content_length >= 0 && content_length - body_received < n) n = content_length - body_received;
    if (n > 0) {
        if (!handle_content_body_data(data, n)) {
            failed = 1;
            return -1;
        }
        if (failed) return 0;
        body_received += n;
    }
    if (content_length < 0 || body_received < content_length) return n;
    return complete_message(n);
}

// Reads a chunk size: blanks, then hexadecimal digits; anything after them (extensions) is ignored.
// 1 with the size, 0 when the line holds no usable size (none, negative, or beyond an int).
static int parse_chunk_size(const char *text, int *size) {
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f') p++;
    if (*p == '+') p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    // Leading zeros carry no value: skipping them keeps the digit limit from cutting a padded size.
    while (p[0] == '0' && std::isxdigit(static_cast<unsigned char>(p[1]))) p++;
    long long value = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)) && digits < 20; p++, digits++) {
        int c = static_cast<unsigned char>(*p);
        int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + d;
        if (value > INT_MAX) return 0;
    }
    if (digits == 0) return 0;
    *size = static_cast<int>(value);
    return 1;
}

int xirr_http_data_processor_oline::chunked_body_step(const unsigned char *data, int length) {
    if (chunk_state == 2) {
        int n = length < chunk_remaining ? length : chunk_remaining;
        if (!handle_content_body_data(data, n)) {
            failed = 1;
            return -1;
        }
        if (failed) return 0;
        chunk_remaining -= n;
        body_received += n;
        if (chunk_remaining == 0) {
            chunk_state = 3;
            clear_line();
        }
        return n;
    }

    int taken = read_line(data, length);
    if (!line_complete) return taken;
    if (chunk_state == 3) {
        if (line.length > 0) return -1;
        chunk_state = 1;
        clear_line();
        return taken;
    }
    // chunk_state 1: the size line.
    int size = 0;
    if (line.length == 0 || !parse_chunk_size(line.text, &size)) return -1;
    if (size == 0) return complete_message(taken);
    chunk_remaining = size;
    chunk_state = 2;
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
    if (failed) return;
    // Only a body framed by the end of the connection ends here. A body that still owes bytes of its
    // Content-Length, or a chunked body before its last chunk, was cut short and is not complete.
    if (in_body && body_received > 0 && !rx_chunked && content_length < 0) {
        in_body = 0;
        handle_content_body_completion();
        header_block_open = 0;
    }
}

// Words of a header value with commas and semicolons turned into blanks, copied into out.
static void copy_value_as_words(char *out, const char *value, int size) {
    http_copy_cut(out, value, size);
    for (char *p = out; *p; p++)
        if (*p == ',' || *p == ';') *p = ' ';
}

int xirr_http_data_processor_oline::header_line_parse(const char *text) {
    if (!header_block_open) {
        clear_message_header_fields();
        header_line_count = 1;
        header_block_open = 1;
        if (is_abbrev("HTTP/", text) == 5) {
            if (!parse_response_args(text)) {
                http_notify3("Warning in xirr_http_data_processor_oline::header_line_parse(), failed to parse response line '",
                             text, "'.", NOTIFY_MALFORMED, NOTIFY_MODULE_HTTP);
                return 1;
            }
        } else if (!parse_request_args(text)) {
            return 1;
        }
        return 0;
    }

    const char *value = next_arg(text);
    if (wordcmp(text, "Content-Length:")) {
        // The value must fit an int: a longer number would wrap to a wrong, possibly small, length.
        long long n = is_int(value, nullptr) ? std::strtoll(value, nullptr, 10) : -1;
        if (n < 0 || n > INT_MAX) {
            http_notify3(parse_warning_prefix, "got bad content length, line: ", text, NOTIFY_MALFORMED,
                         NOTIFY_MODULE_HTTP);
            return 1;
        }
        content_length = static_cast<int>(n);
        return 0;
    }
    if (wordcmp(text, "Content-Type:")) {
        if (!value) {
            http_notify3(parse_warning_prefix, "got bad content type line: ", text, NOTIFY_MALFORMED, NOTIFY_MODULE_HTTP);
            return 2;
        }
        http_copy_cut(content_type, value, sizeof content_type);
        content_type_index = try_extract_content_type_index(value);
        return 0;
    }
    if (wordcmp(text, "Connection:")) {
        if (!value) {
            http_notify3(parse_warning_prefix, "got bad Connection: line: ", text, NOTIFY_MALFORMED, NOTIFY_MODULE_HTTP);
            return 2;
        }
        char words[Buffer::capacity];
        copy_value_as_words(words, value, sizeof words);
        for (const char *w = words; w; w = next_arg(w)) {
            while (*w == ' ' || *w == '\t' || *w == '\n') w++;
            if (!*w) break;
            if (wordcmp(w, "close")) {
                if (status > 0) {
                    close_after_response = 1;
                } else {
                    close_after_send = 1;
                    close_connection = 1;
                }
            } else if (!wordcmp(w, "te") && !wordcmp(w, "keep-alive")) {
                http_notify3(parse_warning_prefix, "got questionable Connection: line: ", text, NOTIFY_CONNECTION,
                             NOTIFY_MODULE_HTTP);
            }
        }
        return 0;
    }
    if (wordcmp(text, "Expect:")) {
        for (const char *w = value; w; w = next_arg(w)) {
            char word[64];
            int i = 0;
            for (; i < 63 && w[i] && w[i] != ' ' && w[i] != '\t' && w[i] != '\n' && w[i] != ';'; i++) word[i] = w[i];
            word[i] = 0;
            if (wordcmp(word, "100-continue")) {
                expect_continue_received = 1;
                return 0;
            }
        }
        http_notify3(parse_warning_prefix, "got bad Expect: line: ", text, NOTIFY_MALFORMED, NOTIFY_MODULE_HTTP);
        return 2;
    }
    if (wordcmp(text, "Transfer-Encoding:")) {
        if (!value) {
            http_notify3(parse_warning_prefix, "got bad transfer encoding line: ", text, NOTIFY_MALFORMED,
                         NOTIFY_MODULE_HTTP);
            return 2;
        }
        copy_value_as_words(transfer_encoding, value, sizeof transfer_encoding);
        if (wordcmp(transfer_encoding, "chunked")) {
            rx_chunked = 1;
            chunk_state = 1;
        }
        return 0;
    }
    if (wordcmp(text, "Host:")) {
        if (!value) {
            http_notify3("Warning in xirr_http_data_processor_oline::header_line_parse(), got empty host line '", text,
                         "'.", NOTIFY_CONNECTION, NOTIFY_MODULE_HTTP);
            return 2;
        }
        char given[256];
        http_copy_cut(given, value, sizeof given);
        if (host[0] && std::strcmp(host, given) != 0) return 2;
        std::memcpy(host, given, sizeof host);
        return 0;
    }
    if (wordcmp(text, "Cookie:")) {
        extract_received_cookies(value);
        return 0;
    }
    return 0;
}

int xirr_http_data_processor_oline::parse_response_args(const char *text) {
    first_line.clear();
    first_line.append(text);
    http_copy_word_cut(version_text, text, sizeof version_text);
    version = try_extract_http_version_number(version_text);
    const char *code = next_arg(text);
    if (!code) return 0;
    status = std::atoi(code);
    if (status <= 0) return 0;
    const char *phrase = next_arg(code);
    if (!phrase) return 0;
    http_copy_cut(reason, phrase, sizeof reason);
    return 1;
}

int xirr_http_data_processor_oline::parse_request_args(const char *text) {
    first_line.clear();
    first_line.append(text);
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
        http_notify3("Warning in xirr_http_data_processor_oline::try_extract_http_version_number(), got bad http version '",
                     word, "'.", NOTIFY_MALFORMED, NOTIFY_MODULE_HTTP);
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
