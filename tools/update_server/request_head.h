// The fields of one request head that the update server acts on and its message processor does not
// keep, read from the raw bytes while the head is fed to the processor: the method and version words
// of the request line, how many Host fields there are, the Expect field, the Connection options, the validators of a
// conditional request, Referer and User-Agent for the access log, and (through request_range_fields,
// which it feeds) Range and If-Range.
//
// It also finds, byte by byte, what refuses a head at once: a carriage return followed by anything
// but a line feed, a NUL, and an Expect field other than "100-continue" (take() says so at the byte
// that shows it, before the processor sees that byte). Nothing is allocated; values too long for
// their room are marked, never cut into a different value.
#ifndef VELDRITH_TOOLS_REQUEST_HEAD_H
#define VELDRITH_TOOLS_REQUEST_HEAD_H

#include "byte_range.h"

enum request_head_verdict {
    request_head_go_on = 0,
    request_head_bad_line = 1,       // a bare CR or a NUL: answer 400 now
    request_head_bad_expect = 2,     // an Expect field line just ended with an unknown expectation: 417
};

// How a list of validators (If-Match, If-None-Match) or a single date field was given.
struct request_head_value {
    enum { size = 512 };
    char text[size];
    int count;     // field lines seen
    int overflow;  // longer than the room: the value cannot be judged
};

struct request_head_fields {
    char method[32];
    char version[32];
    int request_line_done;
    int request_line_overflow;  // the method or version word did not fit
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
    request_range_fields range;  // fed every byte as well

    request_head_fields() { reset(); }
    // Forgets everything: called before each new request head.
    void reset();
    // The next byte of the head; a request_head_verdict.
    int take(unsigned char c);

    // 1 for "HTTP/1.x" (x any digit), with *minor set; 2 for another well-formed version
    // ("HTTP/2.0", "HTTP/0.9"): not served (505); 0 for a malformed version word (400).
    int version_kind(int *minor) const;

private:
    char line[1024];
    int line_length;
    int line_overflow;
    int previous_cr;
    // The request line is read word by word, so that a long target does not hide its version.
    int words;
    char word[32];
    int word_length;
    int word_overflow;
    void end_word();
    void end_line();
};

// Date fields are valid only once and when readable: the seconds of an If-Modified-Since or
// If-Unmodified-Since value, 1 with *seconds set, 0 when the field is to be ignored.
int request_head_date(const request_head_value &value, long long *seconds);

#endif
