// Single byte ranges and their validators: what the update server needs to let a client fetch part of
// a file and resume a download safely.
//
// The update server's message processor hands the two fields of each request head to
// request_range_fields (through the readers of request_head.h). For every file response it makes an entity tag with
// format_entity_tag(); range_to_serve() then applies If-Range and parse_byte_range() says which part
// of the file to send. Only one range per request is served: a client that asks for several, or
// writes the field in a way not understood here, gets the whole file, which HTTP allows a server to
// send for any Range request. Nothing is allocated; callers own every buffer.
#ifndef VELDRITH_TOOLS_BYTE_RANGE_H
#define VELDRITH_TOOLS_BYTE_RANGE_H

#include <ctime>

enum byte_range_result {
    byte_range_ignored = 0,        // no usable single range: the whole file goes out (200)
    byte_range_satisfiable = 1,    // *first to *last (inclusive) lie inside the file (206)
    byte_range_unsatisfiable = 2,  // a well-formed range that misses the file (416)
};

// Reads the value of a Range field ("bytes=N-", "bytes=N-M" or "bytes=-N"; the unit in any case,
// blanks around the value allowed) against a file of size bytes. Numbers too large for 64 bits count
// as larger than any file. An empty file has no satisfiable range, but a suffix range asks for all of
// it, which a whole (empty) 200 answer gives.
byte_range_result parse_byte_range(const char *value, long long size, long long *first, long long *last);

// Room for an entity tag made by format_entity_tag, quotes and terminator included.
const int entity_tag_size = 64;

// A strong entity tag for a file: its size and modification time (seconds and nanoseconds) in
// hexadecimal between double quotes, e.g. "\"5-6581f2a0-1dcd6500\"". A file rewritten in place gets a
// new tag unless size and time both stay the same to the nanosecond.
void format_entity_tag(long long size, long long modified_seconds, long modified_nanoseconds,
                       char out[entity_tag_size]);

// The If-Range condition: 1 when value (blanks around it allowed) is exactly the strong entity tag
// etag, or an IMF-fixdate equal to the second modified that lies before the second now (a file changed
// within the current second could change again unseen within it, so its date is no proof). 0 for
// anything else, weak tags included: the client then gets the whole file.
int if_range_allows(const char *value, const char *etag, time_t modified, time_t now);

// The Range and If-Range fields of one request head, given line by line by the update server's head
// readers (request_head.h) as its message processor reads the head. Field names match in any case. A
// field that appears twice or does not fit makes the request's range void (the whole file is sent).
struct request_range_fields {
    enum { value_size = 128 };
    // The longest field line taken; a longer one voids the range.
    enum { line_room = value_size + 15 };
    char range[value_size];
    char if_range[value_size];
    int range_count;
    int if_range_count;
    int malformed;

    request_range_fields() { reset(); }
    // Forgets everything: called before each new request head.
    void reset();
    // A Range or If-Range field: the whole line and its value without the blanks around it.
    void take_range(const char *line, const char *value);
    void take_if_range(const char *line, const char *value);
    // The Range value to act on, or null: no Range field, a void one, or an If-Range field that does
    // not allow the range for a file with this entity tag and modification time (if_range_allows).
    const char *range_to_serve(const char *etag, time_t modified, time_t now) const;
};

#endif
