// Loopback helpers for the network tests: a listening socket on 127.0.0.1 with a kernel-chosen port,
// and plain descriptor-level clients and peers, so that each test can play the other end itself.
#ifndef VELDRITH_TESTS_NET_LOOPBACK_H
#define VELDRITH_TESTS_NET_LOOPBACK_H

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

namespace net_test {

// The IPv4 loopback address with the given port.
sockaddr_in loopback_address(int port);

// A listening TCP socket on 127.0.0.1 (port chosen by the kernel), closed at scope end.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 8);
    ~LoopbackListener();
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Accepts one connection, waiting at most timeout_ms; the descriptor or -1.
    int accept_one(int timeout_ms = 2000);

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once and released).
int unused_loopback_port();

// Reads from fd until count bytes arrived, end of stream or timeout_ms passed.
std::string read_exactly(int fd, size_t count, int timeout_ms = 3000);

// Milliseconds from a monotonic clock.
using testing_support::now_ms;

}  // namespace net_test

#endif
