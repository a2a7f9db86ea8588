// The update server's poll loop, its connections and its command line.
//
// A connection feeds what it reads to its message processor and answers each request from the
// processor's message callback. Request heads are fed one byte at a time and no new head is fed while
// a response is still going out, so pipelined requests are answered strictly in order and the
// processor's fields always describe the request being answered. Bodies of requests (only other
// methods carry them; they get 501) are fed in one piece and thrown away.
#include "update_server.h"

#include "http/http_data_processor.h"
#include "net/network_socket.h"
#include "request_target.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Body bytes queued ahead of the socket at most; the rest of a file is read as the peer takes it.
const int body_queue_limit = 64 * 1024;
// Bytes of request head accepted before the connection is dropped.
const int head_limit = 64 * 1024;
// How long a closing connection keeps reading (and discarding) so that its last response arrives.
const int linger_ms = 2000;

long long monotonic_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int content_type_for(const char *path) {
    const char *dot = std::strrchr(path, '.');
    const char *slash = std::strrchr(path, '/');
    if (!dot || (slash && dot < slash)) return 14;
    if (!std::strcmp(dot, ".txt")) return 1;
    if (!std::strcmp(dot, ".html") || !std::strcmp(dot, ".htm")) return 2;
    if (!std::strcmp(dot, ".xml")) return 11;
    if (!std::strcmp(dot, ".json")) return 13;
    return 14;
}

// Copies text for the log with quotes, backslashes and bytes outside 32..126 escaped as \xhh.
void copy_for_log(char *out, int size, const char *text) {
    int n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p && n + 5 < size; p++) {
        if (*p < 32 || *p > 126 || *p == '"' || *p == '\\') {
            n += std::snprintf(out + n, size - n, "\\x%02x", *p);
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = 0;
}

// The second word of a request line: the target as the client wrote it.
void request_line_target(const char *line, char *out, int size) {
    const char *p = line;
    while (*p && *p != ' ' && *p != '\t') p++;
    while (*p == ' ' || *p == '\t') p++;
    int n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && n + 1 < size) n++;
    std::memcpy(out, p, n);
    out[n] = 0;
    // A target longer than out is not cut into a shorter, different path: it is marked unusable.
    if (p[n] && p[n] != ' ' && p[n] != '\t') out[0] = 0;
}

}  // namespace

struct update_server::listener_state {
    xirr_network_socket socket;
    long long accept_paused_until;
};

class update_server_connection {
public:
    typedef xirr_http_data_processor<update_server_connection> processor_type;

    update_server *server;
    xirr_network_socket socket;
    processor_type processor;
    char peer[64];

    unsigned char input[8192];
    int input_start = 0, input_end = 0;
    unsigned char output[32768];
    int output_start = 0, output_end = 0;

    int body_fd = -1;
    long long body_left = 0;
    const char *text_body = nullptr;
    int text_left = 0;

    int request_active = 0;   // a request has been answered and its response is not fully written
    int no_more_requests = 0; // a response said "Connection: close": later requests are ignored
    int close_requested = 0;  // the processor asked to close once its queue drained
    int closing = 0;          // write side shut; reading only to let the last response arrive
    int peer_closed = 0;
    int finished = 0;
    int head_bytes = 0;
    long long last_activity_ms = 0;
    long long linger_deadline_ms = 0;
    // Rate limit: bytes written since rate_start_ms, and whether writing waits for the limit.
    long long rate_start_ms = 0;
    long long rate_bytes = 0;
    int throttled = 0;

    char log_request[600];
    int log_status = 0;
    long long log_length = 0;

    explicit update_server_connection(update_server *owner) : server(owner) {
        peer[0] = 0;
        log_request[0] = 0;
        processor.set_owner(this);
        processor.set_message_received_callback<&update_server_connection::on_request>();
        processor.set_content_body_received_callback<&update_server_connection::on_body_end>();
        processor.set_content_data_received_callback<&update_server_connection::on_body_data>();
        processor.set_content_body_get_tx_data_callback<&update_server_connection::on_tx_data>();
        processor.set_connection_close_callback<&update_server_connection::on_close>();
    }
    ~update_server_connection() {
        close_body();
        socket.close();
    }

    static int on_request(processor_type *, update_server_connection *self) { return self->answer(); }
    static int on_body_end(processor_type *, update_server_connection *) { return 1; }
    static int on_body_data(processor_type *, update_server_connection *, const unsigned char *, int) { return 1; }
    static int on_tx_data(processor_type *, update_server_connection *self, unsigned char *buffer, int room) {
        return self->produce_body(buffer, room);
    }
    static void on_close(processor_type *, update_server_connection *self) { self->close_requested = 1; }

    void close_body() {
        if (body_fd >= 0) ::close(body_fd);
        body_fd = -1;
        body_left = 0;
        text_body = nullptr;
        text_left = 0;
    }

    int produce_body(unsigned char *buffer, int room) {
        if (text_body) {
            int n = text_left < room ? text_left : room;
            if (n == 0) return -1;
            std::memcpy(buffer, text_body, n);
            text_body += n;
            text_left -= n;
            return n;
        }
        if (body_fd < 0 || body_left == 0) return -1;
        if (processor.tx_queue.get_data_size() >= body_queue_limit) return 0;
        int want = body_left < room ? static_cast<int>(body_left) : room;
        ssize_t n;
        do {
            n = ::read(body_fd, buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return -2;
        if (n == 0) return -1;  // the file shrank: the response ends short and the connection is dropped
        body_left -= n;
        return static_cast<int>(n);
    }

    void start_log(int status, long long length) {
        copy_for_log(log_request, sizeof log_request, processor.first_line.text);
        log_status = status;
        log_length = length;
    }

    // A fixed answer with a short text body, so that people trying the server with a browser or curl
    // see what went wrong.
    int answer_text(int status, const char *reason, const char *text) {
        start_log(status, static_cast<long long>(std::strlen(text)));
        text_body = text;
        text_left = static_cast<int>(std::strlen(text));
        return processor.send_response(status, 1, text_left, reason);
    }

    int answer() {
        if (no_more_requests) return 1;
        request_active = 1;
        head_bytes = 0;
        rate_start_ms = monotonic_ms();
        rate_bytes = 0;
        // A request with a body is answered before the body has arrived; the connection is then not
        // worth keeping.
        if (processor.expecting_content_body()) processor.close_connection = 1;
        if (processor.close_connection) no_more_requests = 1;

        if (std::strcmp(processor.method, "GET") && std::strcmp(processor.method, "HEAD")) {
            start_log(501, 0);
            processor.send_response_501_unimplemented();
            return 1;
        }
        char target[PATH_MAX];
        request_line_target(processor.first_line.text, target, sizeof target);
        char file_path[PATH_MAX];
        int result = target[0] ? resolve_request_target(server->root_real, target, file_path) : request_target_too_long;
        int fd = -1;
        struct stat info;
        if (result == request_target_ok) {
            fd = ::open(file_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors is our trouble, not a missing file: the client may retry.
                    // Closing this connection gives one descriptor back.
                    processor.close_connection = 1;
                    no_more_requests = 1;
                    return answer_text(503, "Service Unavailable", "Busy, try again.\n") ? 1 : 0;
                }
                result = errno == EACCES ? request_target_forbidden : request_target_not_found;
            } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                ::close(fd);
                fd = -1;
                result = request_target_not_found;
            }
        }
        switch (result) {
        case request_target_ok: break;
        case request_target_bad_request: return answer_text(400, "Bad Request", "Bad request.\n") ? 1 : 0;
        case request_target_forbidden: return answer_text(403, "Forbidden", "Forbidden.\n") ? 1 : 0;
        case request_target_too_long: return answer_text(414, "URI Too Long", "Request target too long.\n") ? 1 : 0;
        default: return answer_text(404, "Not Found", "Not found.\n") ? 1 : 0;
        }

        body_fd = fd;
        body_left = info.st_size;
        start_log(200, info.st_size);
        // Content-Length is an int here: a larger file goes out framed by the end of the connection.
        int length = info.st_size > 0x7fffffff ? -1 : static_cast<int>(info.st_size);
        if (length < 0) no_more_requests = 1;
        if (!processor.send_response(200, content_type_for(file_path), length, "OK")) return 0;
        if (processor.tx_body_remaining == 0) close_body();  // HEAD, or an empty file
        return 1;
    }

    void write_log(const char *outcome) {
        char line[800];
        std::snprintf(line, sizeof line, "%s \"%s\" %d %lld%s\n", peer, log_request, log_status, log_length, outcome);
        server->log_line(line);
    }

    // Ends the connection at once; a response still going out is logged as aborted.
    void abort() {
        if (request_active) write_log(" aborted");
        request_active = 0;
        finished = 1;
    }

    // Feeds buffered input to the processor up to the end of the next request head.
    void feed() {
        while (input_start < input_end && !closing && !close_requested && !finished) {
            if (request_active && !processor.in_body) break;
            int n = 1;
            if (processor.in_body) {
                n = input_end - input_start;
                if (!processor.rx_chunked && processor.content_length >= 0) {
                    int owed = processor.content_length - processor.body_received;
                    if (owed >= 1 && owed < n) n = owed;
                }
            } else if (++head_bytes > head_limit) {
                abort();
                return;
            }
            int r = processor.process_rx_data_block(input + input_start, n);
            input_start += n;
            if (r < 0) {
                abort();
                return;
            }
            if (r == 0) {
                // The processor refused the request and queued its own 400 answer.
                input_start = input_end;
                if (!request_active) {
                    request_active = 1;
                    start_log(400, 0);
                }
                no_more_requests = 1;
                return;
            }
        }
        if (input_start == input_end) input_start = input_end = 0;
    }

    // Writes what the processor has queued until the socket would block. 0 when the connection died.
    int flush(long long now) {
        for (;;) {
            if (output_start == output_end) {
                if (!request_active) return 1;
                int n = processor.get_tx_data_block(output, sizeof output);
                if (n < 0) {
                    abort();
                    return 0;
                }
                if (n == 0) return 1;
                output_start = 0;
                output_end = n;
            }
            int pending = output_end - output_start;
            long long rate = server->settings.rate_limit;
            throttled = 0;
            if (rate > 0) {
                // A tenth of a second's worth may go at once; then the average keeps to the rate.
                long long allowed = rate * (now - rate_start_ms + 100) / 1000 - rate_bytes;
                if (allowed <= 0) {
                    throttled = 1;
                    return 1;
                }
                if (allowed < pending) pending = static_cast<int>(allowed);
            }
            int w = socket.write(reinterpret_cast<const char *>(output + output_start), pending);
            if (w > 0) {
                output_start += w;
                rate_bytes += w;
                last_activity_ms = now;
                continue;
            }
            if (w < 0 && xirr_network_socket::is_generic_retry_error_code(w)) return 1;
            abort();
            return 0;
        }
    }

    int response_complete() const {
        return request_active && output_start == output_end && processor.tx_body_remaining == 0 &&
               processor.tx_queue.is_empty();
    }

    // Moves the connection as far as it can go without waiting.
    void step(long long now) {
        for (int rounds = 0; rounds < 64 && !finished; rounds++) {
            feed();
            if (finished || !flush(now)) return;
            if (!response_complete()) break;
            write_log("");
            request_active = 0;
            close_body();
        }
        if (finished) return;
        if (close_requested && !closing && output_start == output_end) {
            // Shut our side only: the peer still reads the last response while we discard the rest of
            // its input, so that the kernel does not answer that input with a reset.
            ::shutdown(socket.descriptor, SHUT_WR);
            closing = 1;
            linger_deadline_ms = now + linger_ms;
        }
        if (peer_closed && !request_active && !closing) {
            processor.indicate_connection_closed();
            finished = 1;
        }
    }

    void on_readable(long long now) {
        if (closing) {
            char discard[4096];
            int r = socket.read(discard, sizeof discard);
            if (r == 0 || (r < 0 && !xirr_network_socket::is_generic_retry_error_code(r))) finished = 1;
            return;
        }
        if (peer_closed) return;
        if (input_end == static_cast<int>(sizeof input)) return;
        int r = socket.read(reinterpret_cast<char *>(input + input_end), static_cast<int>(sizeof input) - input_end);
        if (r > 0) {
            input_end += r;
            last_activity_ms = now;
        } else if (r == 0) {
            peer_closed = 1;
        } else if (!xirr_network_socket::is_generic_retry_error_code(r)) {
            abort();
        }
    }

    short wanted_events() const {
        short events = 0;
        if (closing || (!peer_closed && input_end < static_cast<int>(sizeof input) && !close_requested)) events |= POLLIN;
        if (output_start < output_end && !throttled) events |= POLLOUT;
        return events;
    }
};

update_server_options::update_server_options()
    : port(80), max_connections(500), idle_timeout_ms(60000), rate_limit(0), log(stdout) {
    root[0] = 0;
    std::strcpy(address, "127.0.0.1");
}

const char *update_server_usage() {
    return "usage: veldrith-update-server --root DIR [--listen ADDR:PORT] [--rate-limit BYTES_PER_SECOND]\n"
           "Serves the files under DIR over HTTP/1.1 (GET and HEAD) on ADDR:PORT (default 127.0.0.1:80;\n"
           "port 0 picks a free port, shown in the first line of output). --rate-limit slows each\n"
           "connection down to that many bytes per second. Stops on SIGINT or SIGTERM.\n";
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
        if (!is_root && !is_listen && !is_rate) {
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
    : bound_port(0), listener(nullptr), connections(nullptr), connection_count(0) {
    root_real[0] = 0;
}

update_server::~update_server() {
    for (int i = 0; i < connection_count; i++) delete connections[i];
    delete[] connections;
    if (listener) listener->socket.close();
    delete listener;
}

void update_server::log_line(const char *text) {
    if (!settings.log) return;
    std::fputs(text, settings.log);
    std::fflush(settings.log);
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
    connections = new (std::nothrow) update_server_connection *[settings.max_connections];
    listener = new (std::nothrow) listener_state;
    if (!connections || !listener) {
        std::fprintf(stderr, "veldrith-update-server: out of memory\n");
        return 0;
    }
    listener->accept_paused_until = 0;

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET, settings.address, &address.sin_addr);
    xirr_network_socket &s = listener->socket;
    if (!s.open(AF_INET, SOCK_STREAM, 0) || !s.set_reuse_port_mode() ||
        !s.bind_port(reinterpret_cast<sockaddr *>(&address), sizeof address)) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address, settings.port,
                     std::strerror(errno));
        return 0;
    }
    // The socket wrapper listens with the launcher's small fixed backlog; a server that takes many
    // clients at once needs the system's full accept queue, so the listen call is made here.
    if (::listen(s.descriptor, SOMAXCONN) != 0 || !s.set_nonblocking()) {
        std::fprintf(stderr, "veldrith-update-server: cannot listen on %s:%d: %s\n", settings.address, settings.port,
                     std::strerror(errno));
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(s.descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    bound_port = ntohs(address.sin_port);
    char line[PATH_MAX + 128];
    std::snprintf(line, sizeof line, "veldrith-update-server: serving %s on %s:%d\n", root_real, settings.address,
                  bound_port);
    log_line(line);
    return 1;
}

void update_server::accept_connections(long long now_ms) {
    while (connection_count < settings.max_connections) {
        update_server_connection *c = new (std::nothrow) update_server_connection(this);
        if (!c) {
            listener->accept_paused_until = now_ms + 200;
            return;
        }
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        int r = listener->socket.accept(&c->socket, reinterpret_cast<sockaddr *>(&peer), &length);
        if (r != 1) {
            delete c;
            if (r == -21 || r == -32) continue;  // a peer gone before we took it, or a signal
            // Out of descriptors or memory: wait a little instead of spinning on a ready listener.
            if (r != -30) listener->accept_paused_until = now_ms + 200;
            return;
        }
        if (!c->socket.set_nonblocking()) {
            delete c;
            continue;
        }
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::snprintf(c->peer, sizeof c->peer, "%s:%d", text, ntohs(peer.sin_port));
        c->last_activity_ms = now_ms;
        connections[connection_count++] = c;
    }
}

void update_server::close_connection_at(int index) {
    delete connections[index];
    connections[index] = connections[--connection_count];
}

int update_server::run(volatile std::sig_atomic_t *stop) {
    pollfd *fds = new (std::nothrow) pollfd[settings.max_connections + 1];
    if (!fds) return 0;
    int result = 1;
    while (!*stop) {
        long long now = monotonic_ms();
        int count = 0;
        int listening = connection_count < settings.max_connections && now >= listener->accept_paused_until;
        for (int i = 0; i < connection_count; i++) {
            fds[count].fd = connections[i]->socket.descriptor;
            fds[count].events = connections[i]->wanted_events();
            fds[count].revents = 0;
            count++;
        }
        if (listening) {
            fds[count].fd = listener->socket.descriptor;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            count++;
        }
        int any_throttled = 0;
        for (int i = 0; i < connection_count; i++) any_throttled |= connections[i]->throttled;
        int wait_ms = any_throttled ? 10 : (listening || connection_count == 0 ? 1000 : 200);
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "veldrith-update-server: poll failed: %s\n", std::strerror(errno));
            result = 0;
            break;
        }
        now = monotonic_ms();
        // Connections first, by position: new ones are appended after the polled ones.
        int polled = connection_count;
        for (int i = 0; i < polled; i++) {
            update_server_connection *c = connections[i];
            short revents = fds[i].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) c->on_readable(now);
            if (!c->finished) c->step(now);
        }
        for (int i = polled - 1; i >= 0; i--) {
            update_server_connection *c = connections[i];
            if (!c->finished) {
                long long limit = c->closing ? c->linger_deadline_ms : c->last_activity_ms + settings.idle_timeout_ms;
                if (now >= limit) c->closing ? (void)(c->finished = 1) : c->abort();
            }
            if (c->finished) close_connection_at(i);
        }
        if (listening && (fds[count - 1].revents & POLLIN)) accept_connections(now);
    }
    delete[] fds;
    for (int i = connection_count - 1; i >= 0; i--) {
        connections[i]->abort();
        close_connection_at(i);
    }
    log_line("veldrith-update-server: stopped\n");
    return result;
}
