// Responses of the HTTP message processor when it serves: the general response with a body pulled
// from the owner, and the fixed answers (100, 301, 400, 413, 415, 501). Each is refused, queueing
// nothing, while the previous message still owes body bytes or the connection is closing.
#include "http/http_data_processor.h"

#include "http/http_internal.h"
#include "http/http_results.h"
#include "util/words.h"

#include <cstdio>

xirr_http_result xirr_http_data_processor_oline::send_response(int status_code, int content_type_index_, int length,
                                                               const char *reason_text) {
    if (previous_message_incomplete_fail_check("send_response")) return xirr_http_result::FAILED;
    http_head_text head;
    head.append(get_http_version_string());
    char code[32];
    std::snprintf(code, sizeof code, " %d ", status_code);
    head.append(code);
    head.append(reason_text);
    head.append("\r\n");
    queue_head_end_fields(head, 0, content_type_index_ < 0 ? 0 : content_type_index_, length);
    if (queue_head("send_response", head) != xirr_http_result::OK) return xirr_http_result::FAILED;
    // The answer to HEAD announces the length but carries no body.
    tx_body_remaining = wordcmp(method, "HEAD") ? 0 : length;
    return fill_content_body();
}

// The fixed answers: start line, an optional Location line, the common fields with no body.
xirr_http_result xirr_http_data_processor_oline::send_fixed_response(const char *operation, const char *start_line_rest,
                                                                     const char *location, int closes) {
    if (previous_message_incomplete_fail_check(operation)) return xirr_http_result::FAILED;
    if (closes) close_connection = 1;  // the 400 answer always ends the connection
    http_head_text head;
    head.append(get_http_version_string());
    head.append(start_line_rest);
    head.append("\r\n");
    if (location) {
        head.append("Location: ");
        head.append(location);
        head.append("\r\n");
    }
    print_global_fields_to(head, 0, 0);
    head.append("\r\n");
    return queue_head(operation, head);
}

// Reason text: the given one, or the default when it is null or empty.
static void reason_line(Buffer &out, const char *code, const char *reason, const char *fallback) {
    out.append(code);
    out.append((reason && *reason) ? reason : fallback);
}

xirr_http_result xirr_http_data_processor_oline::send_response_100_continue() {
    return send_fixed_response("send_response_100", " 100 continue", nullptr);
}

xirr_http_result xirr_http_data_processor_oline::send_response_301_moved_permanently(const char *location) {
    return send_fixed_response("send_response_301", " 301 Moved Permanently", location ? location : "(null)");
}

xirr_http_result xirr_http_data_processor_oline::send_response_400_bad_request(const char *reason_text) {
    Buffer rest;
    reason_line(rest, " 400 ", reason_text, "Bad request");
    return send_fixed_response("send_response_400", rest.text, nullptr, 1);
}

xirr_http_result xirr_http_data_processor_oline::send_response_413_content_too_large(const char *reason_text) {
    Buffer rest;
    reason_line(rest, " 413 ", reason_text, "Content Body Too Large");
    return send_fixed_response("send_response_413", rest.text, nullptr);
}

xirr_http_result xirr_http_data_processor_oline::send_response_415_bad_content_type(const char *reason_text) {
    Buffer rest;
    reason_line(rest, " 415 ", reason_text, "Content Body in Unsupported Format");
    return send_fixed_response("send_response_415", rest.text, nullptr);
}

xirr_http_result xirr_http_data_processor_oline::send_response_501_unimplemented() {
    return send_fixed_response("send_response_501", " 501 Unimplemented", nullptr);
}
