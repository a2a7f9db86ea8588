// The scripted loopback server: one thread that accepts connections and plays one case on each.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

ScriptedServer::ScriptedServer() { start("127.0.0.1", 0); }

ScriptedServer::ScriptedServer(const std::string &address, int port) { start(address, port); }

// Every early return leaves listen_fd_ at -1, so ok() is false and no thread runs.
void ScriptedServer::start(const std::string &address, int port) {
    address_ = address;
    if (pipe(wake_pipe_) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back from
    // the socket.
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    port_ = ntohs(sa.sin_port);
    // Set before the thread starts, because run() polls this descriptor straight away.
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the byte is written, so a thread woken by the pipe finds stopping_ true.
// The descriptors are closed only after the join, since the thread uses them until it returns.
ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    if (wake_pipe_[1] >= 0) {
        char b = 0;
        ssize_t ignored = write(wake_pipe_[1], &b, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : wake_pipe_)
        if (fd >= 0) close(fd);
}

void ScriptedServer::add_case(const Case &c) {
    std::lock_guard<std::mutex> lock(mutex_);
    cases_.push_back(c);
}

void ScriptedServer::add_response(const std::string &response, size_t piece) {
    Case c;
    c.response = response;
    c.piece = piece;
    add_case(c);
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Polling the wake pipe serves as the sleep. Its byte is never read, so once the destructor has
// written it, later polls that include the pipe return at once too.
bool ScriptedServer::pause(int ms) {
    if (ms <= 0) return !stopping_;
    pollfd p = {wake_pipe_[0], POLLIN, 0};
    poll(&p, 1, ms);
    return !stopping_;
}

void ScriptedServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the case is played, so connection_count() can be ahead of the size of
        // requests().
        int index = connections_++;
        Case c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With two cases, connections 0 and 1 play their own and connection 5 plays case 1
            // again. With none, the default Case reads the request and closes without an answer.
            // The copy lets the lock go before serve() takes it again.
            if (!cases_.empty()) c = cases_[static_cast<size_t>(index) < cases_.size() ? index : cases_.size() - 1];
        }
        serve(fd, c);
    }
}

// Reads until the end of the request head, then the body its Content-Length announces. Gives up after
// five seconds without data.
std::string ScriptedServer::read_request(int fd) {
    std::string got;
    size_t want = std::string::npos;
    for (;;) {
        if (want != std::string::npos && got.size() >= want) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, 5000) <= 0 || stopping_) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // A peer that closes or fails early ends the read, and the bytes received so far are
        // returned.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (want == std::string::npos) {
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // For "POST / HTTP/1.1" followed by "Content-Length: 5", the blank line is found at
            // 34, so want is 38 for the head and 43 with the body.
            want = end + 4;
            std::string head = got.substr(0, end);
            for (auto &ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            // The leading line break ties the match to the start of a field name; 17 is the length
            // of the searched text, and strtoul skips the space after it.
            size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos) want += std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        }
    }
    return got;
}

void ScriptedServer::serve(int fd, const Case &c) {
    std::string request = c.read_request ? read_request(fd) : std::string();
    {
        // Recorded before anything is sent, so a test that has received part of the answer finds
        // its request here. A case that does not read adds an empty string, which keeps one entry
        // per connection.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    int one = 1;  // small pieces leave at once instead of waiting for the peer's acknowledgement
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool go_on = pause(c.delay_ms);
    // A 10-byte response with send_limit 7 and piece 3 leaves as 3, 3 and 1 bytes, with the piece
    // delay after the first two only.
    size_t total = c.send_limit < c.response.size() ? c.send_limit : c.response.size();
    size_t piece = c.piece ? c.piece : total;
    for (size_t pos = 0; go_on && pos < total;) {
        size_t n = total - pos < piece ? total - pos : piece;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t w = send(fd, c.response.data() + pos, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        pos += static_cast<size_t>(w);
        if (pos < total && c.piece_delay_ms) go_on = pause(c.piece_delay_ms);
    }
    if (c.ending == STALL) {
        pause(c.stall_ms);
    } else if (c.ending == RESET) {
        // Lingering for zero seconds makes the close below drop unsent data and send a reset.
        linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        // An orderly close: tell the peer there is no more, and drain what it still sends so that the
        // close does not turn into a reset.
        shutdown(fd, SHUT_WR);
        pollfd p = {fd, POLLIN, 0};
        char buf[1024];
        // Draining ends when the peer closes, fails or stays silent for 200 ms.
        while (poll(&p, 1, 200) > 0 && read(fd, buf, sizeof buf) > 0) {
        }
    }
    close(fd);
}

}  // namespace testing_support
