// The HTTP/1.x message processor: a transport-free engine that builds and parses HTTP messages for
// either side of a connection.
//
// It never touches a socket. The owner feeds every received block to process_rx_data_block() and
// writes out whatever get_tx_data_block() hands back; the processor reports what it finds through
// five plain callbacks that get the processor and the owner pointer back. As a client it builds
// GET, HEAD and POST requests and parses the responses (the downloader, http_downloader.h, uses it
// this way); as a server it parses requests and queues the responses of the send_response family,
// answering "100 continue" and "400" on its own.
//
// Messages are framed strictly where two peers could read them differently (docs/http.md, "Framing
// rules"): lines end at a line feed, a bare carriage return, a blank before a field's colon, a length
// that is not plain digits, differing lengths, a length beside Transfer-Encoding and any coding but
// "chunked" alone refuse the message. A client then fails; a server answers "400" and closes. A
// client takes exactly one final response per request; a header section (or the framing lines of a
// chunked body) longer than max_header_bytes is refused too.
//
// Requests, responses, receive calls and the owner's message callbacks return xirr_http_result
// (http_results.h): OK success, FAILED refused or failed, ERROR fatal where noted. Calls that hand
// back a count or a length return int.
// Once failed() every later receive or send call fails at once; only reset() clears it.
#ifndef VELDRITH_HTTP_HTTP_DATA_PROCESSOR_H
#define VELDRITH_HTTP_HTTP_DATA_PROCESSOR_H

#include "base/buffer.h"
#include "http/http_cookies.h"
#include "http/http_results.h"
#include "http/http_text.h"
#include "net/socket_data_queue.h"

struct http_head_text;

// An owner's readers of the heads the processor receives. The processor hands the start line and
// every field line it reads to the owner's reader for it in the same pass in which it reads them
// itself, so that an owner never scans a head a second time: the owner names its fields in a table
// and the readers fill the owner's slots (any object; the processor passes it on untouched).
//
// What a field reader tells the processor: go on as usual, or stop, when the owner refuses the
// message itself; the processor then reads nothing more (its receive calls answer FAILED)
// and queues nothing, until reset().
enum xirr_http_head_reading {
    xirr_http_head_go_on = 0,
    xirr_http_head_stop = 1,
};

// One field the owner reads: its name (matched in any case) and its reader, which gets the whole
// field line and its value without the blanks around it (value_length characters). A table ends with
// a null name; a field may be named once.
struct xirr_http_field_reader {
    const char *name;
    xirr_http_head_reading (*read)(void *slots, const char *line, const char *value, int value_length);
};

struct xirr_http_head_readers {
    // The start line, whole; may be null. It comes before the processor reads the line itself, so it
    // is given even for a start line the processor then refuses.
    void (*start_line)(void *slots, const char *line);
    const xirr_http_field_reader *fields;  // may be null: no fields
};

class xirr_http_data_processor_oline {
public:
    // Callback types. Every callback gets the processor and `owner` first.
    typedef void (*connection_close_callback_type)(xirr_http_data_processor_oline *processor, void *owner);
    // OK goes on; anything else fails the processor.
    typedef xirr_http_result (*message_callback_type)(xirr_http_data_processor_oline *processor, void *owner);
    typedef xirr_http_result (*data_received_callback_type)(xirr_http_data_processor_oline *processor, void *owner,
                                                            const unsigned char *data, int length);
    // Bytes produced into buffer (at most room); 0 nothing now; -1 end of body; below -1 error.
    typedef int (*get_tx_data_callback_type)(xirr_http_data_processor_oline *processor, void *owner,
                                             unsigned char *buffer, int room);

    // ---- Set by the caller before use ----
    // Settings the owner sets directly (0 after construction and reset()).
    int send_expect_continue;
    int use_http_1_0;
    int send_chunked;
    int close_connection;
    // A request for the rest of a resource: "Range: bytes=N-" when range_from is above 0, and
    // "If-Range: " with if_range when it is not empty (the range is then sent only if the resource
    // still has that validator). Kept until the owner changes them; 0 and empty after construction.
    long long range_from;
    char if_range[128];
    // A comment after the product in this request's "User-Agent" line: "boot x ok" makes it
    // "User-Agent: <product> (boot x ok)". Empty (after construction and reset()): no comment. A
    // comment that is not xirr_http_comment_is_plain is left out, so no header byte can come of it.
    char user_agent_comment[128];
    // The longest header section (empty lines before it included), or framing lines of a chunked body
    // since its last data, taken; more is refused, so that a peer which sends header lines for ever
    // cannot hold the connection. A setting that survives reset(); default_max_header_bytes after
    // construction.
    int max_header_bytes;
    static const int default_max_header_bytes = 64 * 1024;

    // The owner's readers of received heads and the slots they fill (xirr_http_head_readers); null
    // until the owner sets them, and kept by reset(). A server's lines reach them whole, though the
    // processor itself reads only their first 5999 characters.
    const xirr_http_head_readers *head_readers;
    void *head_slots;
    // 1 once an owner's field reader stopped the message being received: nothing more is read.
    int stopped_by_owner() const { return owner_stopped; }

    // Owner and callbacks; all null until the owner sets them.
    void *owner;
    connection_close_callback_type connection_close_callback;
    message_callback_type message_received_callback;
    message_callback_type content_body_received_callback;
    data_received_callback_type content_data_received_callback;
    get_tx_data_callback_type content_body_get_tx_data_callback;

    // ---- Read by the caller: where the processor is, and the message received ----
    // Where the processor is in the message being received, as one state. Every change goes through
    // enter(), so that the transitions can be read in one place:
    //   msg_start         between messages: empty lines are skipped, the next line is a start line
    //   msg_header        header fields of a message whose start line was read
    //   msg_body          a body framed by Content-Length or by the end of the connection
    //   msg_chunked_body  a chunked body (chunk_state says where in it)
    //   msg_done_kept     client: every request has its final response and the connection stays open;
    //                     a byte that arrives now fails the processor
    //   msg_done_ending   client: as msg_done_kept, on a connection that ends after the response;
    //                     bytes that arrive now are dropped unread and counted
    //   msg_discarding    server: a refused message's answer is going out; input is dropped unread
    //                     and the processor fails once the answer is out
    //   msg_failed        nothing more is read or sent until reset()
    enum message_state {
        msg_start,
        msg_header,
        msg_body,
        msg_chunked_body,
        msg_done_kept,
        msg_done_ending,
        msg_discarding,
        msg_failed,
    };
    message_state state() const { return state_; }
    int failed() const { return state_ == msg_failed; }
    int discarding() const { return state_ == msg_discarding; }
    int in_body() const { return state_ == msg_body || state_ == msg_chunked_body; }
    // Stops the processor as a fault does: every later receive or send call fails; reset() clears it.
    void fail() { enter(msg_failed); }

    int client_mode;        // 1 once a request was built: the processor reads responses
    int tx_body_remaining;  // positive, 0 (no body owed) or negative (length unknown)
    int close_after_response;  // the connection ends after the response to the request sent
    int rx_chunked;            // the body being received is chunked
    int body_received;         // body bytes of the message being received so far
    // Client: bytes dropped unread after the last final response on a connection that ends after it
    // (the client asked to close, the server said it closes, or HTTP/1.0).
    long long discarded_after_response;

    // The last request built, and the fields of the message being received.
    char request_method_sent[32];
    char version_text[32];
    int version;  // 10 HTTP/1.0, 11 HTTP/1.1, 0 below 1.0, 20 anything else or not yet seen
    int status;   // 0 for a request
    char reason[256];
    char method[32];
    char host[256];
    char path[256];  // request path without its leading slashes
    char query[256];
    int content_length;  // -1 when not given
    char transfer_encoding[256];
    // Content-Encoding of the message received, the fields' codings as one list ("gzip", ...).
    char content_encoding[64];
    char content_type[64];
    // Content-Range, ETag and Last-Modified of the message received (cut to their size; empty when
    // not given).
    char content_range[128];
    char entity_tag[128];
    char last_modified[64];
    int content_type_index;
    xirr_http_text location;  // Location of a response, whole; empty when none
    int expect_continue_received;
    // The start line as received, its first 5999 characters (the update server logs it).
    Buffer first_line;

    // Credentials and cookie prefix survive reset(); the cookie lists do not.
    char auth_user[64];
    char auth_password[64];
    char cookie_prefix[32];
    xirr_http_cookie *received_cookies;
    xirr_http_cookie *outgoing_cookies;

    // Every outgoing byte, head and body, passes through this queue (no block limit).
    xirr_socket_data_queue tx_queue;

    xirr_http_data_processor_oline();
    ~xirr_http_data_processor_oline();
    xirr_http_data_processor_oline(const xirr_http_data_processor_oline &) = delete;
    xirr_http_data_processor_oline &operator=(const xirr_http_data_processor_oline &) = delete;

    // Back to the constructed state, keeping owner, callbacks, credentials and cookie prefix.
    void reset();

    // Requests. OK when queued (POST: the result of the first body fill), FAILED when refused.
    xirr_http_result start_http_GET(const char *host, const char *path);
    xirr_http_result start_http_HEAD(const char *host, const char *path);
    xirr_http_result start_http_POST(const char *host, const char *path, int content_type_index, int content_length);
    int set_basic_authenticaion_credentials(const char *user, const char *password);

    // Up to size bytes to send; 0 nothing now; -1 failed.
    int get_tx_data_block(unsigned char *buffer, int size);
    xirr_http_result fill_content_body();
    void print_global_header_fields(Buffer &out, int request, int content_length);
    // True when a new message may not be started now (reported).
    bool previous_message_incomplete_fail_check(const char *operation);
    const char *get_http_version_string() const;
    static const char *lookup_content_type_string(int index);

    // Receiving. process_rx_data_block: OK all taken, FAILED stop reading (input discarded), ERROR.
    xirr_http_result process_rx_data_block(const unsigned char *data, int length);
    int try_extract_http_version_number(const char *word);
    int try_extract_content_type_index(const char *text);
    int expecting_content_body();
    void indicate_connection_closed();

    // Cookies.
    void create_outgoing_cookie(const char *name, const char *value, const char *domain, int max_age, int secure);
    void destroy_outgoing_cookie(const char *name, const char *domain);
    const char *get_outgoing_cookie_value(const char *name) const;
    void create_received_cookie(const char *name, const char *value);
    void destroy_received_cookie(const char *name);
    const char *get_received_cookie_value(const char *name) const;
    int set_cookie_prefix(const char *text);
    int extract_received_cookies(const char *text);
    void print_outgoing_cookies(Buffer &out);

    // Server responses. OK when queued, FAILED when refused.
    xirr_http_result send_response(int status, int content_type_index, int content_length, const char *reason);
    xirr_http_result send_response_100_continue();
    xirr_http_result send_response_301_moved_permanently(const char *location);
    xirr_http_result send_response_400_bad_request(const char *reason);
    xirr_http_result send_response_413_content_too_large(const char *reason);
    xirr_http_result send_response_415_bad_content_type(const char *reason);
    xirr_http_result send_response_501_unimplemented();

private:
    // ---- Internal ----
    message_state state_;
    void enter(message_state next) { state_ = next; }
    // The state after a complete message: done when the client owes no more responses, else start.
    message_state state_after_message() const;
    void init_fields();
    int close_after_send;  // the connection is ended once everything queued is out
    int sending_chunked;   // the body being sent is chunked
    // Where a chunked body is: no chunked body, a size line expected, inside chunk data, the line end
    // after chunk data expected, trailer fields after the last chunk.
    enum { chunk_none = 0, chunk_size_line = 1, chunk_data = 2, chunk_data_end = 3, chunk_trailer = 4 };
    int chunk_state;
    int chunk_remaining;
    // Client: requests sent whose final responses have not yet completed. Each request gets exactly
    // one response: once this is back at 0 the processor is done (msg_done_kept or msg_done_ending).
    int awaiting_response;
    // Bytes of the current header section, or of the framing lines of a chunked body since its last
    // data, counted against max_header_bytes.
    int header_bytes;
    // Receive machinery. The line grows with what arrives; max_header_bytes bounds it.
    xirr_http_text line;
    int line_complete;
    int last_char;
    int header_line_count;
    // The line being assembled held a carriage return that was not followed by a line feed.
    int bare_cr_in_line;
    // Client: the last field line of a response, held until the next line shows whether it goes on
    // there (an obsolete folded line, joined to it with one blank); field_line_held is 1 while one is.
    xirr_http_text held_field_line;
    int field_line_held;

    int process_rx_data_block_internal(const unsigned char *data, int length);
    int read_line(const unsigned char *data, int length);
    // text is the line as the processor reads it, whole the line the owner's readers get.
    int header_line_parse(const char *text, const char *whole);
    // Parses the complete line in `line`: a server reads its first 5999 characters, as it always has.
    int parse_head_line();
    // The owner's readers for a field line; xirr_http_head_stop when one stopped the message.
    xirr_http_head_reading run_field_reader(const char *whole, int name_length);
    int owner_stopped;
    int parse_request_args(const char *text);
    int parse_response_args(const char *text);
    xirr_http_result handle_message_header_completion();
    xirr_http_result handle_content_body_data(const unsigned char *data, int length);
    xirr_http_result handle_content_body_completion();
    void run_connection_close_callback();
    void clear_message_header_fields();
    void create_cookie_internal(xirr_http_cookie **list, const char *name, const char *value, const char *domain,
                                int max_age, int secure);
    void free_cookie_list(xirr_http_cookie **list);
    xirr_http_result start_request(const char *operation, const char *method_name, const char *host, const char *path,
                                   int escape_path, int post_content_type_index, int content_length);
    // The common fields and the cookie lines, written to a Buffer (cut at its size, for owners that
    // build a head of their own) or to a growing head (whole).
    template <class Out>
    void print_global_fields_to(Out &out, int request, int content_length);
    template <class Out>
    void print_cookie_lines_to(Out &out);
    void queue_head_end_fields(http_head_text &head, int request, int content_type_index, int length);
    // Queues a finished head; FAILED (reported, nothing queued) when memory ran out while it was built.
    xirr_http_result queue_head(const char *operation, http_head_text &head);
    xirr_http_result send_fixed_response(const char *operation, const char *start_line_rest, const char *location,
                                         int closes = 0);
    int header_step(const unsigned char *data, int length);
    int body_step(const unsigned char *data, int length);
    int chunked_body_step(const unsigned char *data, int length);
    int complete_message(int taken);
    int refuse_message(const char *text, const char *detail);
    int count_header_bytes(int taken);
    int take_framing_line(const unsigned char *data, int length, const char *kind, int *result);
    int check_message_framing();
    void clear_line();

    // The header fields read by header_line_parse, one handler each: line is the whole field line
    // (for notices), value the value without the blanks around it (value_length characters). They
    // return as header_line_parse does. header_fields ends with a null name.
    struct header_field {
        const char *name;
        int (xirr_http_data_processor_oline::*handle)(const char *line, const char *value, int value_length);
    };
    static const header_field header_fields[];
    int header_field_content_length(const char *line, const char *value, int value_length);
    int header_field_content_type(const char *line, const char *value, int value_length);
    int header_field_connection(const char *line, const char *value, int value_length);
    int header_field_expect(const char *line, const char *value, int value_length);
    int header_field_transfer_encoding(const char *line, const char *value, int value_length);
    int header_field_host(const char *line, const char *value, int value_length);
    int header_field_cookie(const char *line, const char *value, int value_length);
    int header_field_location(const char *line, const char *value, int value_length);
    int header_field_content_encoding(const char *line, const char *value, int value_length);
    // Client: takes a complete field line of a response, joining a folded line to the one held; 1,
    // or 0 when the message must be refused (reported).
    int hold_field_line();
    // Parses the held field line, if any; header_line_parse's result (0 when none was held).
    int parse_held_field_line();
    int header_field_content_range(const char *line, const char *value, int value_length);
    int header_field_entity_tag(const char *line, const char *value, int value_length);
    int header_field_last_modified(const char *line, const char *value, int value_length);
};

// The product a client names in the "User-Agent" line of every request it builds, so that an
// operator's logs show which launcher versions are out there. Empty (the default) sends no such line.
// Set once at start, before any request is built: the value is read without a lock. A text longer
// than 127 characters, or one holding a control character, is refused (returns 0, nothing changes).
int xirr_http_set_user_agent(const char *product);
// 1 when text can stand as a User-Agent comment as it is: words of visible ASCII other than '(', ')'
// and backslash, separated by single spaces, 1 to 127 characters; else 0.
int xirr_http_comment_is_plain(const char *text);
const char *xirr_http_get_user_agent();

// The same processor seen through the types of one owner class T: the owner is a T and the callbacks
// take the typed processor and a T. It adds no data. The typed callbacks are installed through the
// set_*_callback templates, which store a small forwarding function in the untyped field, so that no
// function is ever called through a pointer of the wrong type.
template <class T>
class xirr_http_data_processor : public xirr_http_data_processor_oline {
public:
    typedef xirr_http_data_processor<T> self_type;

    T *get_owner() const { return static_cast<T *>(owner); }
    void set_owner(T *o) { owner = o; }

    template <void (*F)(self_type *, T *)>
    void set_connection_close_callback() {
        connection_close_callback = [](xirr_http_data_processor_oline *p, void *o) {
            F(static_cast<self_type *>(p), static_cast<T *>(o));
        };
    }
    template <xirr_http_result (*F)(self_type *, T *)>
    void set_message_received_callback() {
        message_received_callback = [](xirr_http_data_processor_oline *p, void *o) {
            return F(static_cast<self_type *>(p), static_cast<T *>(o));
        };
    }
    template <xirr_http_result (*F)(self_type *, T *)>
    void set_content_body_received_callback() {
        content_body_received_callback = [](xirr_http_data_processor_oline *p, void *o) {
            return F(static_cast<self_type *>(p), static_cast<T *>(o));
        };
    }
    template <xirr_http_result (*F)(self_type *, T *, const unsigned char *, int)>
    void set_content_data_received_callback() {
        content_data_received_callback = [](xirr_http_data_processor_oline *p, void *o, const unsigned char *d,
                                            int n) { return F(static_cast<self_type *>(p), static_cast<T *>(o), d, n); };
    }
    template <int (*F)(self_type *, T *, unsigned char *, int)>
    void set_content_body_get_tx_data_callback() {
        content_body_get_tx_data_callback = [](xirr_http_data_processor_oline *p, void *o, unsigned char *b,
                                               int room) {
            return F(static_cast<self_type *>(p), static_cast<T *>(o), b, room);
        };
    }
};

#endif
