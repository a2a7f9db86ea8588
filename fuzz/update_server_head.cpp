// Fuzz target for the update server's reading of raw request heads: each byte is checked as it
// arrives (request_head_fields::check_byte) and then read by a message processor in server mode that
// fills the server's fields through its readers (request_head.h). Every kept value stays terminated
// inside its room, a refusal stops at the byte that shows it, and the preconditions evaluated from
// whatever was kept give one of their three results, whatever the validators.
#include "byte_range.h"
#include "conditional_request.h"
#include "request_head.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

static void check_value(const request_head_value &v) {
    if (!std::memchr(v.text, 0, sizeof v.text)) std::abort();
    if (v.count < 0 || (v.count == 0 && v.text[0])) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    request_head_fields head;
    xirr_http_data_processor_oline processor;
    request_head_read_with(processor, &head);
    processor.message_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    processor.content_body_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    processor.content_data_received_callback = [](xirr_http_data_processor_oline *, void *, const unsigned char *,
                                                  int) -> xirr_http_result { return xirr_http_result::OK; };
    int verdict = request_head_go_on;
    xirr_http_result reading = xirr_http_result::OK;
    for (size_t i = 0; i < size && verdict == request_head_go_on && reading == xirr_http_result::OK; i++) {
        verdict = head.check_byte(data[i]);
        if (verdict != request_head_go_on && verdict != request_head_bad_line) std::abort();
        // A NUL is refused at once, and so is a byte after a lone carriage return.
        if (data[i] == 0 && verdict != request_head_bad_line) std::abort();
        if (i > 0 && data[i - 1] == '\r' && data[i] != '\n' && verdict != request_head_bad_line) std::abort();
        if (verdict == request_head_go_on) reading = processor.process_rx_data_block(data + i, 1);
        // Only the end of a line can stop the processor for an expectation.
        if (head.reading_verdict() == request_head_bad_expect && (data[i] != '\n' || !processor.stopped_by_owner()))
            std::abort();
    }
    if (!std::memchr(head.method, 0, sizeof head.method) || !std::memchr(head.version, 0, sizeof head.version))
        std::abort();
    for (const request_head_value *v : {&head.if_match, &head.if_none_match, &head.if_modified_since,
                                        &head.if_unmodified_since, &head.referer, &head.user_agent})
        check_value(*v);
    int minor = -1;
    int kind = head.version_kind(&minor);
    if (kind < 0 || kind > 2 || (kind == 1 && (minor < 0 || minor > 9))) std::abort();

    const char *etag = "\"5-6581f2a0-1dcd6500\"";
    const time_t modified = 1781512200;
    for (time_t now : {modified, modified + 3600}) {
        int result = evaluate_conditional_request(head, etag, modified, now);
        if (result != conditional_proceed && result != conditional_not_modified && result != conditional_failed)
            std::abort();
        const char *range = head.range.range_to_serve(etag, modified, now);
        long long first = -1, last = -1;
        if (range && parse_byte_range(range, 1000, &first, &last) == byte_range_satisfiable &&
            (first < 0 || last >= 1000 || first > last))
            std::abort();
    }
    // The lists as they were kept, read as lists of entity tags.
    entity_tag_list_matches(head.if_match.text, etag, 0);
    entity_tag_list_matches(head.if_none_match.text, etag, 1);
    return 0;
}
