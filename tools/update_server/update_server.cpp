// The update server's event loop (epoll), its workers and its command line; its connections are in
// connection.h.
//
// A round waits for events no longer than until the earliest deadline of any connection, moves on
// the connections with an event or a turn, closes those that are done, lets the connections whose
// deadline has come time out (the deadline heap hands out only those), and takes new connections.
// When the server is full, the connection to close to make room is the front of one of two slot
// lists, never a search.
#include "update_server.h"

#include "connection.h"
#include "net/network_socket.h"
#include "net/socket_errors.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Connections taken from the listening socket per round of the loop, so that every connection taken
// is read before a flood of later ones could make it the oldest.
const int accepts_per_round = 64;

}  // namespace

struct update_server::listener_state {
    xirr_network_socket socket;
    long long accept_paused_until;
};

update_server_options::update_server_options()
    : port(80),
      max_connections(update_server_default_max_connections),
      max_connections_given(0),
      workers(1),
      idle_timeout_ms(update_server_default_idle_timeout_ms),
      head_timeout_ms(update_server_default_head_timeout_ms),
      max_connections_per_address(update_server_default_max_connections_per_address),
      rate_limit(0),
      log(stdout),
      notices(stderr) {
    root[0] = 0;
    std::strcpy(address, "127.0.0.1");
}

const char *update_server_usage() {
    static char text[2048];
    std::snprintf(text, sizeof text,
                  "usage: veldrith-update-server --root DIR [--listen ADDR:PORT] [--rate-limit BYTES_PER_SECOND]\n"
                  "                              [--head-timeout SECONDS] [--max-per-address N] [--max-connections N]\n"
                  "                              [--workers N]\n"
                  "Serves the files under DIR over HTTP/1.1 (GET and HEAD) on ADDR:PORT (default 127.0.0.1:80;\n"
                  "port 0 picks a free port, shown in the first line of output). --rate-limit slows each\n"
                  "connection down to that many bytes per second. A request head must arrive whole within\n"
                  "--head-timeout seconds (default %d), and one client address may hold --max-per-address\n"
                  "connections at once (default %d). --max-connections caps the connections open at once\n"
                  "(default: as many as the descriptor limit allows, raised to its hard limit at start).\n"
                  "--workers N serves with N processes sharing the port (default 1); the limits then apply\n"
                  "to each worker, and a worker that ends is logged while the others serve on.\n"
                  "Stops on SIGINT or SIGTERM. -h, --help: this text.\n",
                  update_server_default_head_timeout_ms / 1000, update_server_default_max_connections_per_address);
    return text;
}

// A whole decimal number from 1 to max (at most nine digits). 1 with *out set, else 0.
static int parse_count(const char *text, long long max, long long *out) {
    if (!*text || std::strlen(text) > 9 || std::strspn(text, "0123456789") != std::strlen(text)) return 0;
    long long value = std::atoll(text);
    if (value < 1 || value > max) return 0;
    *out = value;
    return 1;
}

static int parse_listen(const char *text, update_server_options *options) {
    const char *colon = std::strrchr(text, ':');
    if (!colon || colon == text || colon - text >= static_cast<long>(sizeof options->address)) return 0;
    char address[64];
    std::memcpy(address, text, colon - text);
    address[colon - text] = 0;
    struct in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) != 1) return 0;
    const char *digits = colon + 1;
    if (!*digits || std::strlen(digits) > 5) return 0;
    for (const char *p = digits; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    int port = std::atoi(digits);
    if (port > 65535) return 0;
    std::strcpy(options->address, address);
    options->port = port;
    return 1;
}

int update_server_parse_options(int argc, char **argv, update_server_options *options, char *error, int size) {
    error[0] = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) return 2;
        const char *value = nullptr;
        int is_root = !std::strncmp(arg, "--root", 6) && (arg[6] == 0 || arg[6] == '=');
        int is_listen = !std::strncmp(arg, "--listen", 8) && (arg[8] == 0 || arg[8] == '=');
        int is_rate = !std::strncmp(arg, "--rate-limit", 12) && (arg[12] == 0 || arg[12] == '=');
        int is_head_timeout = !std::strncmp(arg, "--head-timeout", 14) && (arg[14] == 0 || arg[14] == '=');
        int is_per_address = !std::strncmp(arg, "--max-per-address", 17) && (arg[17] == 0 || arg[17] == '=');
        int is_max = !std::strncmp(arg, "--max-connections", 17) && (arg[17] == 0 || arg[17] == '=');
        int is_workers = !std::strncmp(arg, "--workers", 9) && (arg[9] == 0 || arg[9] == '=');
        if (!is_root && !is_listen && !is_rate && !is_head_timeout && !is_per_address && !is_max && !is_workers) {
            std::snprintf(error, size, "unknown option '%s'", arg);
            return 0;
        }
        const char *eq = std::strchr(arg, '=');
        if (eq) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::snprintf(error, size, "option '%s' needs a value", arg);
            return 0;
        }
        if (is_root) {
            if (!*value || std::strlen(value) >= sizeof options->root) {
                std::snprintf(error, size, "bad root directory '%s'", value);
                return 0;
            }
            std::strcpy(options->root, value);
        } else if (is_rate) {
            if (!*value || std::strlen(value) > 9 || std::strspn(value, "0123456789") != std::strlen(value)) {
                std::snprintf(error, size, "bad rate limit '%s' (expected bytes per second)", value);
                return 0;
            }
            options->rate_limit = std::atoll(value);
        } else if (is_head_timeout) {
            long long seconds;
            if (!parse_count(value, 3600, &seconds)) {
                std::snprintf(error, size, "bad head timeout '%s' (expected 1 to 3600 seconds)", value);
                return 0;
            }
            options->head_timeout_ms = static_cast<int>(seconds * 1000);
        } else if (is_per_address) {
            long long count;
            if (!parse_count(value, 100000, &count)) {
                std::snprintf(error, size, "bad connection count '%s' (expected 1 to 100000)", value);
                return 0;
            }
            options->max_connections_per_address = static_cast<int>(count);
        } else if (is_max) {
            long long count;
            if (!parse_count(value, update_server_most_connections, &count)) {
                std::snprintf(error, size, "bad connection count '%s' (expected 1 to %d)", value,
                              update_server_most_connections);
                return 0;
            }
            options->max_connections = static_cast<int>(count);
            options->max_connections_given = 1;
        } else if (is_workers) {
            long long count;
            if (!parse_count(value, update_server_most_workers, &count)) {
                std::snprintf(error, size, "bad worker count '%s' (expected 1 to %d)", value, update_server_most_workers);
                return 0;
            }
            options->workers = static_cast<int>(count);
        } else if (!parse_listen(value, options)) {
            std::snprintf(error, size, "bad listen address '%s' (expected IPv4-ADDRESS:PORT)", value);
            return 0;
        }
    }
    if (!options->root[0]) {
        std::snprintf(error, size, "--root DIR is required");
        return 0;
    }
    return 1;
}

update_server::update_server()
    : bound_port(0),
      listener(nullptr),
      worker_number(0),
      log_batching(0),
      log_pending(0),
      connections(nullptr),
      connection_count(0),
      orders(nullptr),
      event_queue(-1),
      listener_registered(0),
      pending(nullptr),
      pending_count(0),
      buckets(nullptr),
      bucket_mask(0) {
    root_real[0] = 0;
}

update_server::~update_server() {
    for (int i = 0; i < connection_count; i++) delete connections[i];
    delete[] connections;
    delete orders;
    delete[] pending;
    delete[] buckets;
    if (event_queue >= 0) ::close(event_queue);

    if (listener) listener->socket.close();
    delete listener;
}

// Raises the soft descriptor limit to the hard one where permitted, and sizes the connection cap
// from it unless --max-connections set one. Returns the descriptor limit, -1 when unknown.
long long update_server::size_connection_cap() {
    rlimit limit;
    long long descriptors = -1;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            // The hard limit may be "unlimited", which the kernel refuses for descriptors: then as
            // many as the kernel's own ceiling for one process usually allows.
            if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = 1048576;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        descriptors = limit.rlim_cur == RLIM_INFINITY ? 1048576 : static_cast<long long>(limit.rlim_cur);
    }
    if (!settings.max_connections_given) {
        long long cap = update_server_default_max_connections;
        if (descriptors >= update_server_few_descriptors) cap = (descriptors - update_server_reserved_descriptors) / 2;
        if (cap > update_server_most_connections) cap = update_server_most_connections;
        settings.max_connections = static_cast<int>(cap);
    }
    return descriptors;
}

void update_server::log_line(const char *text) {
    if (!settings.log) return;
    if (!log_batching) {
        std::fputs(text, settings.log);
        std::fflush(settings.log);
        return;
    }
    size_t n = std::strlen(text);
    if (log_pending + n > sizeof log_batch) flush_log();
    if (n > sizeof log_batch) {
        std::fputs(text, settings.log);
        std::fflush(settings.log);
        return;
    }
    std::memcpy(log_batch + log_pending, text, n);
    log_pending += n;
}

void update_server::note_line(const char *text) {
    if (!settings.notices) return;
    char line[4096];
    size_t n = 0, length = std::strlen(text);
    for (size_t i = 0; i < length && n + 5 < sizeof line; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 32 && c <= 126 && c != '\\') || (c == '\n' && i + 1 == length)) {
            line[n++] = static_cast<char>(c);
        } else {
            n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "\\x%02x", c));
        }
    }
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    // One write per line: workers share the stream.
    ssize_t written;
    do {
        written = ::write(fileno(settings.notices), line, n);
    } while (written < 0 && errno == EINTR);
}

// The lines of one round of the loop go out in one write, each whole: workers share the log.
void update_server::flush_log() {
    if (!log_pending || !settings.log) return;
    int fd = fileno(settings.log);
    size_t done = 0;
    while (done < log_pending) {
        ssize_t w = ::write(fd, log_batch + done, log_pending - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "veldrith-update-server: cannot write the log: %s\n", std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(w);
    }
    log_pending = 0;
}

int update_server::start(const update_server_options &options) {
    settings = options;
    if (settings.max_connections < 1) settings.max_connections = 1;
    if (!realpath(settings.root, root_real)) {
        std::fprintf(stderr, "veldrith-update-server: cannot use root '%s': %s\n", settings.root, std::strerror(errno));
        return 0;
    }
    struct stat info;
    if (stat(root_real, &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "veldrith-update-server: root '%s' is not a directory\n", settings.root);
        return 0;
    }
    listener = new (std::nothrow) listener_state;
    if (!listener) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    listener->accept_paused_until = 0;

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET, settings.address, &address.sin_addr);
    if (!open_listener(&listener->socket, &address)) return 0;
    long long descriptors = size_connection_cap();
    unsigned int bucket_count = 64;
    while (bucket_count < static_cast<unsigned int>(settings.max_connections) && bucket_count < (1u << 20))
        bucket_count *= 2;
    bucket_mask = bucket_count - 1;
    connections = new (std::nothrow) update_server_connection *[settings.max_connections];
    pending = new (std::nothrow) update_server_connection *[settings.max_connections];
    buckets = new (std::nothrow) update_server_connection *[bucket_count]();
    orders = new (std::nothrow) connection_orders;
    if (!connections || !pending || !buckets || !orders || !orders->deadlines.reserve(settings.max_connections)) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(listener->socket.descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    bound_port = ntohs(address.sin_port);
    char line[PATH_MAX + 128];
    std::snprintf(line, sizeof line, "veldrith-update-server: serving %s on %s:%d\n", root_real, settings.address,
                  bound_port);
    note_line(line);
    std::snprintf(line, sizeof line, "veldrith-update-server: at most %d connections at once (descriptor limit %lld)\n",
                  settings.max_connections, descriptors);
    note_line(line);
    return 1;
}

// Opens, binds and listens on address. With several workers each has a listening socket of its own
// on the same port (SO_REUSEPORT) and the system spreads new connections over them; a single server
// does not set it, so that a second server started on a port in use is refused.
int update_server::open_listener(xirr_network_socket *s, sockaddr_in *address) {
    int on = 1;
    if (!s->open(AF_INET, SOCK_STREAM, 0) || !s->set_reuse_port_mode() ||
        (settings.workers > 1 && setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        !s->bind_port(reinterpret_cast<sockaddr *>(address), sizeof *address)) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address,
                     ntohs(address->sin_port), std::strerror(errno));
        return 0;
    }
    // The socket wrapper listens with the launcher's small fixed backlog; a server that takes many
    // clients at once needs the system's full accept queue, so the listen call is made here.
    if (::listen(s->descriptor, SOMAXCONN) != 0 || !s->set_nonblocking()) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address,
                     ntohs(address->sin_port), std::strerror(errno));
        return 0;
    }
    return 1;
}

int update_server::become_worker(int number) {
    worker_number = number;
    // The first worker keeps the socket the port was bound with; the others open their own.
    if (number > 1) {
        listener->socket.close();
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(bound_port));
        inet_pton(AF_INET, settings.address, &address.sin_addr);
        if (!open_listener(&listener->socket, &address)) return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "veldrith-update-server: worker %d of %d serving as process %d\n", number,
                  settings.workers, static_cast<int>(getpid()));
    note_line(line);
    return 1;
}

void update_server::close_listener() { listener->socket.close(); }

// The connection that has held the server longest without a complete request or without reading
// what it was sent; nullptr when every connection is being served. The front of each slot list is
// the one that has held its slot longest in that list: one that waits or lingers may always be
// closed, one whose response is going out only when its peer has taken nothing for a while.
update_server_connection *update_server::longest_holding(long long now_ms) const {
    slot_list::link *waiting = orders->waiting.front();
    slot_list::link *writing = orders->writing.front();
    update_server_connection *w = waiting ? static_cast<update_server_connection *>(waiting->owner) : nullptr;
    update_server_connection *s = writing ? static_cast<update_server_connection *>(writing->owner) : nullptr;
    long long w_since = w ? w->holding_since(now_ms) : -1;
    long long s_since = s ? s->holding_since(now_ms) : -1;
    if (w_since < 0) return s_since < 0 ? nullptr : s;
    return s_since >= 0 && s_since < w_since ? s : w;
}

void update_server::accept_connections(long long now_ms) {
    for (int round = 0; round < accepts_per_round; round++) {
        // Full: the connection that holds the server longest without use makes room, so that a new
        // client is served however many idle connections others keep open.
        update_server_connection *room_from =
            connection_count < settings.max_connections ? nullptr : longest_holding(now_ms);
        if (connection_count >= settings.max_connections && !room_from) return;
        update_server_connection *c = new (std::nothrow) update_server_connection(this, orders);
        if (!c) {
            listener->accept_paused_until = now_ms + 200;
            return;
        }
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        // 1 when a connection was taken, else a socket error code (net/socket_errors.h).
        const int accepted = 1;
        int r = listener->socket.accept(&c->socket, reinterpret_cast<sockaddr *>(&peer), &length);
        if (r != accepted) {
            delete c;
            // A peer gone before we took it, or a signal.
            if (r == XIRR_SOCKET_ERROR_RESET || r == XIRR_SOCKET_ERROR_INTERRUPTED) continue;
            // Out of descriptors or memory: wait a little instead of spinning on a ready listener.
            if (r != XIRR_SOCKET_ERROR_WOULD_BLOCK) listener->accept_paused_until = now_ms + 200;
            return;
        }
        if (!c->socket.set_nonblocking()) {
            delete c;
            continue;
        }
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::snprintf(c->peer, sizeof c->peer, "%s:%d", text, ntohs(peer.sin_port));
        std::snprintf(c->peer_ip, sizeof c->peer_ip, "%s", text);
        c->peer_address = peer.sin_addr.s_addr;
        int same = usable_from_address(c->peer_address);
        if (same >= settings.max_connections_per_address) {
            char line[200];
            std::snprintf(line, sizeof line, "%s refused: %d connections from this address already open\n", c->peer,
                          same);
            note_line(line);
            delete c;
            continue;
        }
        if (room_from) {
            room_from->make_room(connection_count);
            close_connection(room_from);
        }
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = c->registered_events = c->wanted_events();
        event.data.ptr = c;
        if (epoll_ctl(event_queue, EPOLL_CTL_ADD, c->socket.descriptor, &event) != 0) {
            char line[200];
            std::snprintf(line, sizeof line, "%s closed: cannot watch the connection: %s\n", c->peer,
                          std::strerror(errno));
            note_line(line);
            delete c;
            continue;
        }
        c->start(now_ms);
        unsigned int bucket = ntohl(c->peer_address) & bucket_mask;
        c->same_bucket_next = buckets[bucket];
        buckets[bucket] = c;
        c->index = connection_count;
        connections[connection_count++] = c;
    }
}

// Connections from this address that could still send a request: what the limit per address counts.
int update_server::usable_from_address(unsigned int address) const {
    int same = 0;
    for (update_server_connection *c = buckets[ntohl(address) & bucket_mask]; c; c = c->same_bucket_next)
        same += c->peer_address == address && c->can_send_request();
    return same;
}

void update_server::remove_pending(update_server_connection *c) {
    if (c->pending_index < 0) return;
    update_server_connection *last = pending[--pending_count];
    pending[c->pending_index] = last;
    last->pending_index = c->pending_index;
    c->pending_index = -1;
}

void update_server::close_connection(update_server_connection *c) {
    int index = c->index;
    remove_pending(c);
    update_server_connection **link = &buckets[ntohl(c->peer_address) & bucket_mask];
    while (*link && *link != c) link = &(*link)->same_bucket_next;
    if (*link) *link = c->same_bucket_next;
    // Closing the socket takes it out of the event queue.
    delete c;
    connection_count--;
    if (index < connection_count) {
        connections[index] = connections[connection_count];
        connections[index]->index = index;
    }
}

// After a connection has moved: its events brought up to date, and a turn in the next round when it
// can move on without one.
void update_server::settle(update_server_connection *c) {
    if (c->state() == connection_done) return;
    unsigned int wanted = c->wanted_events();
    if (wanted != c->registered_events) {
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = wanted;
        event.data.ptr = c;
        if (epoll_ctl(event_queue, EPOLL_CTL_MOD, c->socket.descriptor, &event) == 0) {
            c->registered_events = wanted;
        } else {
            char line[200];
            std::snprintf(line, sizeof line, "%s closed: cannot watch the connection: %s\n", c->peer,
                          std::strerror(errno));
            note_line(line);
            c->abort();
            return;
        }
    }
    if (c->needs_turn() && c->pending_index < 0) {
        c->pending_index = pending_count;
        pending[pending_count++] = c;
    }
}

// Adds the listener to the event queue while new connections can be taken (the accept pause is
// over and there is room, or a connection can be closed to make it) and takes it out otherwise.
// Returns whether connections are taken in this round.
int update_server::watch_listener(long long now) {
    int listening = now >= listener->accept_paused_until &&
                    (connection_count < settings.max_connections || longest_holding(now));
    if (listening != listener_registered) {
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (epoll_ctl(event_queue, listening ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener->socket.descriptor,
                      &event) == 0)
            listener_registered = listening;
    }
    return listening;
}

// How long the round may wait for events: not at all while a pending connection holds a buffered
// request, briefly while any is pending, and never past the earliest deadline.
int update_server::wait_time_ms(long long now, int listening) const {
    int any_buffered = 0;
    for (int i = 0; i < pending_count; i++) any_buffered |= pending[i]->has_buffered_request();
    int wait_ms = any_buffered ? 0 : pending_count ? 10 : 1000;
    deadline_heap::entry *next = orders->deadlines.earliest();
    if (next && next->deadline - now < wait_ms) wait_ms = next->deadline <= now ? 0 : static_cast<int>(next->deadline - now);
    if (!listener_registered && !listening && wait_ms > 200) wait_ms = 200;
    return wait_ms;
}

// Moves the pending list into turns for this round and empties it; returns how many there are.
int update_server::take_turns(update_server_connection **turns) {
    int turn_count = pending_count;
    for (int i = 0; i < turn_count; i++) {
        turns[i] = pending[i];
        turns[i]->pending_index = -1;
    }
    pending_count = 0;
    return turn_count;
}

// Moves on every connection with an event. Returns 1 when the listener has connections waiting.
int update_server::serve_events(const epoll_event *events, int ready, long long now) {
    int accept_ready = 0;
    for (int i = 0; i < ready; i++) {
        update_server_connection *c = static_cast<update_server_connection *>(events[i].data.ptr);
        if (!c) {
            accept_ready = 1;
            continue;
        }
        if (c->state() == connection_done) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->on_readable(now);
        if (c->state() != connection_done) c->step(now);
        settle(c);
    }
    return accept_ready;
}

// Moves on the connections that asked for a turn without an event.
void update_server::serve_turns(update_server_connection *const *turns, int turn_count, long long now) {
    for (int i = 0; i < turn_count; i++) {
        update_server_connection *c = turns[i];
        if (c->state() == connection_done) continue;
        c->step(now);
        settle(c);
    }
}

// Closes the connections that are done (they gathered in the finished list as they became so).
void update_server::close_done() {
    while (slot_list::link *done = orders->finished.front())
        close_connection(static_cast<update_server_connection *>(done->owner));
}

// Lets every connection whose deadline has come time out, or set its next deadline when it was
// active since; only those are touched.
void update_server::expire_deadlines(long long now) {
    for (;;) {
        deadline_heap::entry *next = orders->deadlines.earliest();
        if (!next || next->deadline > now) break;
        update_server_connection *c = static_cast<update_server_connection *>(next->owner);
        c->on_deadline(now);
        // A connection never leaves its deadline in the past: it times out or sets a later one.
        if (orders->deadlines.earliest() == next && next->deadline <= now) orders->deadlines.cancel(next);
    }
    close_done();
}

// After the loop: closes every connection and writes the stop line.
void update_server::stop_serving() {
    for (int i = connection_count - 1; i >= 0; i--) {
        connections[i]->abort();
        close_connection(connections[i]);
    }
    flush_log();
    log_batching = 0;
    if (worker_number) {
        char line[120];
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d stopped\n", worker_number);
        note_line(line);
    } else {
        note_line("veldrith-update-server: stopped\n");
    }
}

int update_server::run(volatile std::sig_atomic_t *stop) {
    // Made here rather than at start, so that every worker process has a queue of its own.
    event_queue = epoll_create1(EPOLL_CLOEXEC);
    if (event_queue < 0) {
        std::fprintf(stderr, "veldrith-update-server: cannot make an event queue: %s\n", std::strerror(errno));
        return 0;
    }
    if (settings.log) std::fflush(settings.log);
    log_batching = 1;
    // Connections taken off the pending list for this round; nothing is closed while they are walked.
    const int event_room = 512;
    update_server_connection **turns = new (std::nothrow) update_server_connection *[settings.max_connections];
    if (!turns) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    epoll_event events[event_room];
    int result = 1;
    while (!*stop) {
        long long now = monotonic_ms();
        int listening = watch_listener(now);
        int wait_ms = wait_time_ms(now, listening);
        flush_log();
        int ready = epoll_wait(event_queue, events, event_room, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "veldrith-update-server: waiting for events failed: %s\n", std::strerror(errno));
            result = 0;
            break;
        }
        now = monotonic_ms();
        int turn_count = take_turns(turns);
        // Nothing is closed while the round's lists are walked; finished connections go after it.
        int accept_ready = serve_events(events, ready, now);
        serve_turns(turns, turn_count, now);
        close_done();
        expire_deadlines(now);
        if (accept_ready && listening) accept_connections(now);
    }
    delete[] turns;
    stop_serving();
    return result;
}

// Workers are processes rather than threads: one that crashes takes no other down with it, and
// nothing in the event loop has to be shared or locked. This process starts them, logs every one
// that ends, and stops the rest on SIGINT or SIGTERM.
int update_server_serve(update_server *server, volatile std::sig_atomic_t *stop) {
    int count = server->settings.workers;
    if (count <= 1) return server->run(stop);
    pid_t pids[update_server_most_workers];
    int alive = 0;
    char line[200];
    for (int number = 1; number <= count; number++) {
        if (server->settings.log) std::fflush(server->settings.log);
        pid_t pid = fork();
        if (pid == 0) {
            // A worker whose starter is gone stops too, rather than serve on unwatched.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int ok = server->become_worker(number) && server->run(stop);
            if (server->settings.log) std::fflush(server->settings.log);
            _exit(ok ? 0 : 1);
        }
        pids[number - 1] = pid;
        if (pid < 0) {
            std::snprintf(line, sizeof line, "veldrith-update-server: cannot start worker %d: %s\n", number,
                          std::strerror(errno));
            server->note_line(line);
            continue;
        }
        alive++;
    }
    server->close_listener();
    while (!*stop && alive > 0) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);  // a signal cuts it short
            continue;
        }
        int number = 0;
        for (int i = 0; i < count; i++)
            if (pids[i] == ended) {
                pids[i] = -1;
                number = i + 1;
            }
        if (!number) continue;
        alive--;
        char how[64];
        if (WIFSIGNALED(status))
            std::snprintf(how, sizeof how, "by signal %d", WTERMSIG(status));
        else
            std::snprintf(how, sizeof how, "with status %d", WEXITSTATUS(status));
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d (process %d) ended %s; %d serve on\n",
                      number, static_cast<int>(ended), how, alive);
        server->note_line(line);
    }
    int served_to_the_end = alive > 0;
    for (int i = 0; i < count; i++)
        if (pids[i] > 0) kill(pids[i], SIGTERM);
    // Each worker stops within a second or so; one that does not is killed.
    for (int round = 0; round < 100 && alive > 0; round++) {
        for (int i = 0; i < count; i++) {
            if (pids[i] <= 0) continue;
            int status;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids[i] = -1;
                alive--;
            }
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        if (alive > 0) nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < count; i++) {
        if (pids[i] <= 0) continue;
        std::snprintf(line, sizeof line, "veldrith-update-server: worker %d (process %d) did not stop: killed\n",
                      i + 1, static_cast<int>(pids[i]));
        server->note_line(line);
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
    }
    if (!served_to_the_end) server->note_line("veldrith-update-server: no worker left\n");
    server->note_line("veldrith-update-server: stopped\n");
    return served_to_the_end;
}
