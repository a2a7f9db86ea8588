// update_server: the static HTTP/1.1 file server that serves a release tree made by veldrith-publish
// (the remote manifest and the client files) to launchers, used by the demo and the tests.
//
// One thread and one epoll loop per worker process (one by default; --workers starts more, which
// share the port). The listening socket and every connection are xirr_network_socket objects in
// non-blocking mode; a connection with a request under way owns one message processor in server
// mode, which parses it, and a connection waiting between requests holds little more than its socket. GET and HEAD are served from the root directory (request_target.h keeps every
// path inside it); other methods get 405, missing files 404. The server writes its response heads
// itself: every response carries a Date field, every file response an entity tag, Last-Modified and
// Accept-Ranges; preconditions give 304 or 412 (conditional_request.h), a single byte range 206 or
// 416 (byte_range.h); HEAD gets the head that GET would get. What HTTP/1.1 says to refuse (no Host,
// another version, a bare CR, a NUL, an unknown expectation) is refused (request_head.h). A file body goes from the page cache to the socket with sendfile() after its
// head, nothing of it copied through the server, whatever the file's size. Connections stay open between requests (HTTP/1.1 keep-alive) until
// either side says "Connection: close", the peer closes, or they sit idle for idle_timeout_ms.
// Pipelined requests are answered one after the other, without waiting in poll() while any of them
// is buffered.
//
// No single client can hold the server: a request head must arrive whole within head_timeout_ms,
// counted from the accept for the first request and from its first byte for each later one, however
// slowly its bytes trickle in; one peer address may hold at most max_connections_per_address
// connections that can still send a request, more are closed at once; and when max_connections are
// open, the one that has held the server longest without a whole request (or without reading) is
// closed to make room for the new one. One line per response goes to the log stream in the combined
// log format, and one per connection cut off for any of these reasons to the notice stream. A request
// head longer than 64 KiB is answered 431 and the connection closed. An optional rate limit slows every connection down to a given
// number of bytes per second, so that a launcher's progress display can be watched (the demo) and
// slow downloads can be tested.
#ifndef VELDRITH_TOOLS_UPDATE_SERVER_H
#define VELDRITH_TOOLS_UPDATE_SERVER_H

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>

class update_server_connection;
class xirr_network_socket;
struct connection_orders;
struct epoll_event;
struct sockaddr_in;

// Defaults of the limits that keep one client from holding the server. The connection cap is sized
// at start from the descriptor limit (raised to its hard limit where permitted): half of what is left
// after the server's own descriptors, since each connection may hold a socket and a file. Below
// update_server_few_descriptors, or when the limit cannot be read, the cap is
// update_server_default_max_connections and running out of descriptors is met where it happens (a
// pause in accepting; a 503 for a file that finds none).
const int update_server_default_max_connections = 500;
const int update_server_few_descriptors = 48;
// Descriptors the server keeps for itself: standard streams, listener, event queue, log.
const int update_server_reserved_descriptors = 16;
// The cap never goes beyond this, whatever the descriptor limit.
const int update_server_most_connections = 500000;
const int update_server_most_workers = 64;
const int update_server_default_idle_timeout_ms = 60000;
const int update_server_default_head_timeout_ms = 15000;
const int update_server_default_max_connections_per_address = 32;

struct update_server_options {
    char root[PATH_MAX];
    char address[64];  // dotted IPv4 address to listen on
    int port;          // 0 picks a free port (see update_server::bound_port)
    int max_connections;  // each may hold a socket and an open file: keep twice this under the descriptor limit
    int max_connections_given;  // set by --max-connections; otherwise start() sizes it from the descriptor limit
    int workers;  // processes serving the port, each with its own event loop (--workers)
    int idle_timeout_ms;
    int head_timeout_ms;  // a request head must be whole this long after its first byte
    int max_connections_per_address;
    long long rate_limit;  // bytes per second per connection; 0 for no limit
    // One line per response (combined log format) and nothing else, so that log tools read every
    // line of it: standard output by default.
    FILE *log;
    // The start, stop and worker lines and one per connection cut off: standard error by default.
    FILE *notices;

    update_server_options();
};

// Reads the command line: --root DIR (required), --listen ADDR:PORT (default 127.0.0.1:80),
// --rate-limit BYTES_PER_SECOND, --head-timeout SECONDS, --max-per-address N, --max-connections N,
// --workers N, --help. Returns 1 with options filled, 0 after writing a message to error (size bytes), 2 for --help.
int update_server_parse_options(int argc, char **argv, update_server_options *options, char *error, int size);

// Usage text for --help and for errors.
const char *update_server_usage();

class update_server {
public:
    update_server();
    ~update_server();
    update_server(const update_server &) = delete;
    update_server &operator=(const update_server &) = delete;

    // Resolves the root, binds and listens. 1 on success; 0 with a message on stderr.
    int start(const update_server_options &options);
    // In a worker process made after start(): a listening socket of its own on the bound port for
    // every worker after the first. 1 on success; 0 with a message on stderr.
    int become_worker(int number);
    // In the process that started the workers: it serves nothing itself.
    void close_listener();
    // Serves until *stop becomes non-zero (checked at least once a second and after every signal),
    // then closes every connection and the listening socket. 1 after a clean stop, 0 on a failed wait.
    int run(volatile std::sig_atomic_t *stop);

    // The port actually listened on (useful with port 0).
    int bound_port;
    // The resolved root, without a trailing slash.
    char root_real[PATH_MAX];
    update_server_options settings;

    // Used by the connections: an access line, and a notice (written at once, its bytes outside
    // printable ASCII escaped as \xhh, so that no peer's bytes reach a terminal or journal raw).
    void log_line(const char *text);
    void note_line(const char *text);

private:
    struct listener_state;
    listener_state *listener;
    int worker_number;  // 0 in a server of one process
    // While the loop runs, log lines are gathered and written once per round.
    int log_batching;
    size_t log_pending;
    char log_batch[65536];
    update_server_connection **connections;
    int connection_count;
    // Every connection by its deadline, the ones that may be closed to make room in the order they
    // came to hold their slot without use, and the ones done in this round (connection.h).
    connection_orders *orders;
    // epoll: only connections with something to do are visited in a round.
    int event_queue;
    int listener_registered;
    // Connections to move on in the next round without waiting for an event (needs_turn()).
    update_server_connection **pending;
    int pending_count;
    // Connections by peer address, for the limit per address: a chain per bucket.
    update_server_connection **buckets;
    unsigned int bucket_mask;

    void accept_connections(long long now_ms);
    update_server_connection *longest_holding(long long now_ms) const;
    void close_connection(update_server_connection *c);
    void settle(update_server_connection *c);
    void remove_pending(update_server_connection *c);
    int usable_from_address(unsigned int address) const;
    long long size_connection_cap();
    void flush_log();
    int open_listener(xirr_network_socket *s, sockaddr_in *address);
    // The steps of one round of run(), defined beside it; inline so that the round costs no more
    // calls than one written out in full.
    inline int watch_listener(long long now);
    inline int wait_time_ms(long long now, int listening) const;
    inline int take_turns(update_server_connection **turns);
    inline int serve_events(const epoll_event *events, int ready, long long now);
    inline void serve_turns(update_server_connection *const *turns, int turn_count, long long now);
    inline void close_done();
    inline void expire_deadlines(long long now);
    void stop_serving();
};

// Serves with server->settings.workers processes after start(), or in this one when there is one
// worker, until *stop becomes non-zero. 1 after a clean stop; 0 when serving failed or no worker
// was left.
int update_server_serve(update_server *server, volatile std::sig_atomic_t *stop);

#endif
