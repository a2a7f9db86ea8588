// The fields of one request head that the update server acts on and its message processor does not
// keep: the method and version words of the request line, how many Host fields there are, the Expect
// field, the Connection options, the validators of a conditional request, Referer and User-Agent for
// the access log, and (in request_range_fields) Range and If-Range.
//
// The processor fills them itself: request_head_read_with() gives it the server's table of readers
// (request_head_readers), and each reader takes its line in the processor's one pass over the head.
// An Expect field other than "100-continue" stops the processor at the end of its line (417). The
// bytes that refuse a head at once, a carriage return followed by anything but a line feed and a NUL,
// are found by check_byte() as each byte arrives, before the processor sees it. Nothing is allocated;
// values too long for their room are marked, never cut into a different value.
#ifndef VELDRITH_TOOLS_REQUEST_HEAD_H
#define VELDRITH_TOOLS_REQUEST_HEAD_H

#include "byte_range.h"
#include "http/http_data_processor.h"

enum request_head_verdict {
    request_head_go_on = 0,
    request_head_bad_line = 1,    // a bare CR or a NUL: answer 400 now
    request_head_bad_expect = 2,  // an Expect field line just ended with an unknown expectation: 417
};

// What the version word of a request line is.
enum request_version_kind {
    request_version_malformed = 0,  // not an HTTP version: 400
    request_version_1 = 1,          // "HTTP/1.x", x any digit
    request_version_unserved = 2,   // another well-formed version ("HTTP/2.0", "HTTP/0.9"): 505
};

// How a list of validators (If-Match, If-None-Match) or a single date field was given.
struct request_head_value {
    enum { size = 512 };
    char text[size];
    int count;     // field lines seen
    int overflow;  // longer than the room: the value cannot be judged
};

struct request_head_fields {
    // The longest field line whose value is kept; a longer one is marked as overflowing.
    enum { line_room = 1023 };
    char method[32];
    char version[32];
    int request_line_done;
    int request_line_overflow;  // the method or version word did not fit, or there were more words
    int host_count;
    int expect_count;
    int expect_continue;  // every Expect line said exactly "100-continue"
    // Connection options: "keep-alive" (an HTTP/1.0 client asking to keep the connection) and
    // "close", in any field line and any case.
    int connection_keep_alive;
    int connection_close;
    request_head_value if_match;       // lines joined with ", "
    request_head_value if_none_match;  // lines joined with ", "
    request_head_value if_modified_since;
    request_head_value if_unmodified_since;
    request_head_value referer;
    request_head_value user_agent;
    request_range_fields range;

    request_head_fields() { reset(); }
    // Forgets everything: called before each new request head.
    void reset();
    // The next byte of the head as it arrives: request_head_bad_line for a NUL or for a byte after a
    // lone carriage return, else request_head_go_on.
    request_head_verdict check_byte(unsigned char c);
    // The verdict of the processor's reading: request_head_bad_expect once the Expect reader stopped it.
    request_head_verdict reading_verdict() const;

    // *minor is set for request_version_1.
    request_version_kind version_kind(int *minor) const;

private:
    int previous_cr;
};

// The update server's readers, filling a request_head_fields given as the processor's slots.
extern const xirr_http_head_readers request_head_readers;

// Has processor read every head it receives into fields (which must outlive its use there).
void request_head_read_with(xirr_http_data_processor_oline &processor, request_head_fields *fields);

// Date fields are valid only once and when readable: the seconds of an If-Modified-Since or
// If-Unmodified-Since value, 1 with *seconds set, 0 when the field is to be ignored.
int request_head_date(const request_head_value &value, long long *seconds);

#endif
