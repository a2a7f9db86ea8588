// connection: one client connection of the update server, from accept to close.
//
// A connection is always in exactly one connection_state, changed only through enter(), which also
// sets that state's one deadline in the server's deadline heap and files the connection in the slot
// list that state belongs to (connection_order.h). Every question the event loop asks a connection
// (which events it waits for, whether it needs a turn, whether it may be closed to make room) is a
// switch on its state; the few facts kept beside it belong to the request being answered (HTTP/1.0
// keep-alive, 100-continue wanted, held back by the rate limit) or to the peer (it stopped sending).
//
// The states, what each waits for, its deadline and where it goes:
//   reading_head     a request head to be whole; the head time-out from the accept or the head's first
//                    byte, or the idle time-out since the last byte, whichever is first; -> answering,
//                    answering_last or refusing when the head is whole or refused, done at the time-out
//                    or when the peer closes
//   idle             the first byte of the next request; the idle time-out; -> reading_head, done
//   answering        its response to go out; the idle time-out since the last byte moved; -> idle or
//                    reading_head (a pipelined request is buffered) when it is out, answering_last
//                    when the response turns out to close the connection, done on a fault
//   answering_last   as answering, for a response after which the connection closes; -> lingering
//   refusing         the answer to a refused head to go out, every byte read thrown away; -> lingering
//   lingering        write side shut, reading and discarding until the peer closes, so that the last
//                    response is not lost to a reset; linger_ms; -> done
//   done             nothing; the server closes it at the end of the round
//
// The connection feeds what it reads to its message processor and answers each request from the
// processor's message callback. A request head is fed up to its ending empty line and no further, and
// no new head is fed while a response is still going out, so pipelined requests are answered
// strictly in order. The processor fills the connection's request_head_fields with the fields it does
// not keep itself, in its one pass over the head (request_head.h), and stops at an unknown expectation;
// a bare CR or a NUL is refused at the byte that shows it, before the processor sees it.
// Response heads are built here rather than by the processor's send_response, which has no room for
// the date, validator and range fields; file bodies go from the page cache to the socket with
// sendfile().
#ifndef VELDRITH_TOOLS_UPDATE_SERVER_CONNECTION_H
#define VELDRITH_TOOLS_UPDATE_SERVER_CONNECTION_H

#include "connection_order.h"
#include "http/http_data_processor.h"
#include "net/network_socket.h"
#include "request_head.h"

#include <sys/stat.h>

class update_server;

enum connection_state {
    connection_reading_head,
    connection_idle,
    connection_answering,
    connection_answering_last,
    connection_refusing,
    connection_lingering,
    connection_done,
};

// The state's name, for tests and messages.
const char *connection_state_name(connection_state state);

// How long a closing connection keeps reading (and discarding) so that its last response arrives.
const int connection_linger_ms = 2000;
// A response whose peer has taken nothing for this long may be closed to make room for a new client.
const int connection_stalled_write_ms = 1000;

// Where the server keeps its connections in order (connection_order.h): every connection's deadline;
// the connections that wait for a request or linger, and those whose response is going out, each in
// the order they started to hold their slot without use; and the connections done in this round.
struct connection_orders {
    deadline_heap deadlines;
    slot_list waiting;
    slot_list writing;
    slot_list finished;
};

class update_server_connection {
public:
    typedef xirr_http_data_processor<update_server_connection> processor_type;

    // What only a connection with a request under way needs: its message processor, the fields of
    // its head, what it has read and what its log line says. The many connections that wait between
    // requests hold none of it.
    struct exchange {
        static const int input_size = 8192;
        processor_type processor;
        request_head_fields head_fields;
        unsigned char input[input_size];
        char log_request[600];
        char log_referer[300];
        char log_user_agent[300];
    };

    update_server_connection(update_server *owner, connection_orders *orders);
    ~update_server_connection();
    update_server_connection(const update_server_connection &) = delete;
    update_server_connection &operator=(const update_server_connection &) = delete;

    // ---- Events, from the event loop ----
    // Taken from the listener (the socket is set): waits for its first request head.
    void start(long long now);
    // The socket is readable (or hung up).
    void on_readable(long long now);
    // Moves the connection as far as it can go without waiting: feeds, answers, writes.
    void step(long long now);
    // Its deadline has come: it times out, or sets the next one when it was active since.
    void on_deadline(long long now);
    // Closed by the server to make room for a new connection; open is the count of connections.
    void make_room(int open);
    // Ends the connection at once; a response still going out is logged as aborted.
    void abort();

    // ---- Questions, from the event loop: each a switch on the state ----
    connection_state state() const { return state_; }
    long long deadline() const { return timer.place >= 0 ? timer.deadline : -1; }
    unsigned int wanted_events() const;
    // A request is buffered and nothing stops it from being fed now: the loop must not wait.
    int has_buffered_request() const;
    // Moving on needs no event: a request is buffered, or the rate limit holds the writing back.
    int needs_turn() const;
    // The connection could still send a request: what the limit per address counts. One that is
    // closing, or whose last response said "Connection: close", holds a slot but no client.
    int can_send_request() const;
    // Since when the connection has held the server without a complete request, or without taking
    // what the server writes; -1 while it is being served.
    long long holding_since(long long now) const;

    // ---- Where the server keeps it ----
    xirr_network_socket socket;
    int index = -1;          // in the server's connection list
    int pending_index = -1;  // in the list of connections moved on without an event, -1 when not there
    update_server_connection *same_bucket_next = nullptr;  // chain of its peer address's bucket
    unsigned int registered_events = 0;                     // what it is registered for with epoll
    char peer[64];                  // address and port, for the lines about the connection
    char peer_ip[64];               // address alone, for the access log
    unsigned int peer_address = 0;  // IPv4, network byte order: connections per address are counted

private:
    update_server *server;
    connection_orders *orders;
    connection_state state_ = connection_reading_head;
    deadline_heap::entry timer;
    slot_list::link slot;
    long long state_since_ms = 0;

    exchange *x = nullptr;
    int input_start = 0, input_end = 0;
    // What goes out next; held only while a response is going out, so that the many connections
    // that sit between requests cost little memory.
    static const int output_size = 32768;
    unsigned char *output = nullptr;
    int output_start = 0, output_end = 0;

    // A file body goes from the page cache to the socket with sendfile() once the head has gone:
    // body_left bytes from body_offset. Text bodies of the server's own answers go through the
    // processor's queue.
    int body_fd = -1;
    long long body_offset = 0;
    long long body_left = 0;
    const char *text_body = nullptr;
    int text_left = 0;

    // Facts about the request being answered and the peer.
    int keep_alive_1_0 = 0;   // an HTTP/1.0 request asked to keep the connection and may
    int continue_wanted = 0;  // "Expect: 100-continue" on a request with a body
    int throttled = 0;        // writing waits for the rate limit
    int peer_closed = 0;      // the peer sends no more
    // Where the head under way stands: bytes so far, its current line has text, an earlier line had.
    int head_bytes = 0;
    int head_line_has_text = 0;
    int head_has_text = 0;

    // Times: the event being handled (for the processor's callbacks), the first byte of the head
    // under way (or the accept), the last byte read or written, since when the connection has waited
    // for a complete request, and the last write.
    long long event_ms = 0;
    long long head_started_ms = 0;
    long long last_activity_ms = 0;
    long long idle_since_ms = 0;
    long long last_write_ms = 0;
    // Rate limit: bytes written since rate_start_ms.
    long long rate_start_ms = 0;
    long long rate_bytes = 0;

    int log_status = 0;
    // Bytes of this response written to the socket, and how many of them are its head (and any
    // interim answer): the log counts the body bytes actually sent.
    long long response_written = 0;
    long long response_head_bytes = 0;

    // The one place the state changes: sets the state's deadline and its slot list.
    void enter(connection_state next, long long now);
    // The deadline of the current state from the times kept; -1 for none.
    long long deadline_of_state() const;
    // A byte moved: the idle time-out counts from now.
    void touch(long long now);
    void wrote(long long now);

    int take_exchange();
    void drop_exchange();
    static xirr_http_result on_request(processor_type *, update_server_connection *self);
    static xirr_http_result on_body_end(processor_type *, update_server_connection *);
    static xirr_http_result on_body_data(processor_type *, update_server_connection *, const unsigned char *, int);
    static int on_tx_data(processor_type *, update_server_connection *self, unsigned char *buffer, int room);
    static void on_close(processor_type *, update_server_connection *self);
    // The response under way closes the connection.
    void respond_last();

    void close_body();
    int produce_body(unsigned char *buffer, int room);
    void start_log(int status);
    void write_log(const char *outcome);
    int answering_head() const;
    int queue_response(int status, const char *reason, int content_type, long long length, const char *fields,
                       int from_file = 0);
    int answer_text(int status, const char *reason, const char *text, const char *fields = "");
    void refuse_head(int status, const char *reason, const char *text);
    void refuse_long_head();
    long long add_date_to_processor_answer();
    int answer_file(int fd, const struct stat &info, const char *file_path);
    int answer_request(request_version_kind version, int minor);
    int answer();

    void feed(long long now);
    void begin_head(long long now);
    int feed_head_bytes(request_head_verdict *verdict);
    int body_bytes() const;
    void held_back(long long now);
    void processor_refused();
    int flush(long long now);
    int rate_allows(long long now, long long *pending);
    int send_file_body(long long now);
    int response_complete() const;
    void finish_response(long long now);
    void head_timed_out();
};

#endif
