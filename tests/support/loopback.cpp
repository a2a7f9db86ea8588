/*
 * Gives tests a listening TCP socket, a free port number and a read with a time limit. Binding to
 * port 0 lets the kernel choose the port, and getsockname then tells which one it was; port
 * numbers are converted to network byte order on the way in and back on the way out.
 */
#include "loopback.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace net_test {

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    // On failure port() stays 0, and the destructor still closes the descriptor.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, backlog) != 0)
        return;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

int LoopbackListener::accept_one(int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
}

int unused_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string read_exactly(int fd, size_t count, int timeout_ms) {
    std::string out;
    long long deadline = now_ms() + timeout_ms;
    while (out.size() < count) {
        // The remaining time is worked out anew before each poll, so a peer that sends byte by
        // byte cannot stretch the limit.
        long long left = deadline - now_ms();
        if (left <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) != 1) break;
        char chunk[4096];
        // Asks for no more than is missing, which leaves later bytes in the stream: for a count of
        // 5000 it asks for 4096, then 904 if all of those came.
        ssize_t n = read(fd, chunk, sizeof chunk < count - out.size() ? sizeof chunk : count - out.size());
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace net_test
