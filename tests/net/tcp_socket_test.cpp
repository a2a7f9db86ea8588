// The TCP client socket without TLS, against real loopback peers: connect outcomes and time-outs,
// the four states, reads, writes, closes and resets seen from the socket.
#include "net/socket_errors.h"
#include "net/tcp_socket.h"

#include "loopback.h"
#include "support/test_support.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using net_test::LoopbackListener;
using net_test::loopback_address;
using net_test::now_ms;
using testing_support::LogCapture;

namespace {

// A listener whose accept queue is full, so that a further connection attempt gets no answer.
class FullBacklogListener {
public:
    FullBacklogListener() : listener_(0) {
        sockaddr_in address = loopback_address(listener_.port());
        for (int i = 0; i < 16 && !full_; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(fd, F_SETFL, O_NONBLOCK);
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, 300) == 1) {
                fillers_.push_back(fd);
            } else {
                close(fd);
                full_ = true;
            }
        }
    }
    ~FullBacklogListener() {
        for (int fd : fillers_) close(fd);
    }
    bool full() const { return full_; }
    int port() const { return listener_.port(); }

private:
    LoopbackListener listener_;
    std::vector<int> fillers_;
    bool full_ = false;
};

// A socket connected to a loopback listener, with the accepted peer descriptor.
struct Connected {
    LoopbackListener listener;
    xirr_tcp_socket tcp;
    int peer = -1;
    Connected() {
        sockaddr_in address = loopback_address(0);
        EXPECT_EQ(tcp.blocking_connect(&address, listener.port(), 2000), 1);
        peer = listener.accept_one();
        EXPECT_GE(peer, 0);
    }
    ~Connected() {
        tcp.disconnect_close();
        if (peer >= 0) close(peer);
    }
};

TEST(TcpSocket, ARefusedConnectFailsWithConnectionRefused) {
    int before = xirr_network_socket::total_open_socket_count;
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(tcp.blocking_connect(&address, net_test::unused_loopback_port(), 1000), -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_REFUSED);
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
    EXPECT_EQ(xirr_network_socket::total_open_socket_count, before);
}

TEST(TcpSocket, PollingARefusedConnectEndsUnconnected) {
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    int result = tcp.start_nonblocking_connect(&address, net_test::unused_loopback_port());
    for (int i = 0; i < 200 && result == 0; i++) {
        usleep(5000);
        result = tcp.retry_nonblocking_connect();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_REFUSED);
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
}

TEST(TcpSocket, AConnectWithoutAnswerTimesOutAfterItsTimeOut) {
    FullBacklogListener silent;
    ASSERT_TRUE(silent.full());
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    long long start = now_ms();
    EXPECT_EQ(tcp.blocking_connect(&address, silent.port(), 1000), -1);
    long long elapsed = now_ms() - start;
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_TIMEOUT);
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 3000);
}

TEST(TcpSocket, APendingConnectStaysConnectingAndRefusesASecondStart) {
    FullBacklogListener silent;
    ASSERT_TRUE(silent.full());
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(tcp.start_nonblocking_connect(&address, silent.port()), 0);
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_connecting);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_IN_PROGRESS);
    EXPECT_EQ(tcp.start_nonblocking_connect(&address, silent.port()), -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_IN_PROGRESS);
    EXPECT_EQ(tcp.retry_nonblocking_connect(), 0);
    EXPECT_EQ(tcp.get_connection_status(), xirr_tcp_socket::state_connecting);
    EXPECT_NE(tcp.socket.descriptor, -1);
    tcp.disconnect_close();
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
}

TEST(TcpSocket, PollingTheConnectionStatusReachesConnected) {
    LoopbackListener listener;
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    int result = tcp.start_nonblocking_connect(&address, listener.port());
    ASSERT_GE(result, 0);
    EXPECT_EQ(tcp.address.sin_port, htons(static_cast<uint16_t>(listener.port())));
    EXPECT_EQ(tcp.address.sin_family, AF_INET);
    int status = tcp.get_connection_status();
    for (int i = 0; i < 200 && status == xirr_tcp_socket::state_connecting; i++) {
        usleep(5000);
        status = tcp.get_connection_status();
    }
    EXPECT_EQ(status, xirr_tcp_socket::state_connected);
    // The descriptor stays non-blocking once connected.
    EXPECT_NE(fcntl(tcp.socket.descriptor, F_GETFL) & O_NONBLOCK, 0);
    tcp.disconnect_close();
}

TEST(TcpSocket, ConnectingAgainWhileConnectedFailsAndKeepsTheConnection) {
    Connected c;
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(c.tcp.start_nonblocking_connect(&address, c.listener.port()), -1);
    EXPECT_EQ(c.tcp.tx_error, XIRR_SOCKET_ERROR_IS_CONNECTED);
    EXPECT_EQ(c.tcp.retry_nonblocking_connect(), -1);
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_connected);
    EXPECT_EQ(c.tcp.blocking_write("ok", 2, 1000), 2);
    EXPECT_EQ(net_test::read_exactly(c.peer, 2), "ok");
}

TEST(TcpSocket, DataFlowsBothWays) {
    Connected c;
    std::string request = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(c.tcp.blocking_write(request.data(), static_cast<int>(request.size()), 1000),
              static_cast<int>(request.size()));
    EXPECT_EQ(net_test::read_exactly(c.peer, request.size()), request);
    ASSERT_EQ(write(c.peer, "answer", 6), 6);
    char buf[64];
    std::string got;
    while (got.size() < 6) {
        int n = c.tcp.blocking_read(buf, sizeof buf, 2000);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "answer");
}

TEST(TcpSocket, BlockingReadWithTimeOutZeroReturnsAtOnce) {
    Connected c;
    char buf[16];
    long long start = now_ms();
    EXPECT_EQ(c.tcp.blocking_read(buf, sizeof buf, 0), 0);
    EXPECT_LT(now_ms() - start, 100);
    EXPECT_EQ(c.tcp.nonblocking_read(buf, sizeof buf), 0);
    EXPECT_EQ(c.tcp.rx_error, XIRR_SOCKET_ERROR_WOULD_BLOCK);
    start = now_ms();
    EXPECT_EQ(c.tcp.blocking_read(buf, sizeof buf, 200), 0);
    EXPECT_GE(now_ms() - start, 190);
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_connected);
}

TEST(TcpSocket, PeerCloseEndsTheConnectionWithNoError) {
    Connected c;
    ASSERT_EQ(write(c.peer, "last", 4), 4);
    close(c.peer);
    c.peer = -1;
    char buf[16];
    EXPECT_EQ(c.tcp.blocking_read(buf, sizeof buf, 1000), 4);
    EXPECT_EQ(c.tcp.blocking_read(buf, sizeof buf, 1000), -1);
    EXPECT_EQ(c.tcp.rx_error, 0);
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(c.tcp.socket.descriptor, -1);
}

TEST(TcpSocket, PeerResetEndsTheConnectionWithReset) {
    Connected c;
    linger hard{1, 0};
    setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(c.peer);
    c.peer = -1;
    char buf[16];
    EXPECT_EQ(c.tcp.blocking_read(buf, sizeof buf, 1000), -1);
    EXPECT_EQ(c.tcp.rx_error, XIRR_SOCKET_ERROR_RESET);
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_unconnected);
}

TEST(TcpSocket, WritingToAClosedPeerFailsWithBrokenPipeAndNoSignal) {
    void (*old)(int) = signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test binary
    {
        Connected c;
        close(c.peer);
        c.peer = -1;
        std::string block(4096, 'w');
        int result = 0;
        for (int i = 0; i < 100 && result >= 0; i++) {
            result = c.tcp.blocking_write(block.data(), static_cast<int>(block.size()), 1000);
            if (result >= 0) usleep(5000);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(c.tcp.tx_error, XIRR_SOCKET_ERROR_BROKEN_PIPE);
        EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_unconnected);
    }
    signal(SIGPIPE, old);
}

TEST(TcpSocket, AFullSendBufferTimesOutThenResumesWithPartialWrites) {
    Connected c;
    std::string block(65536, 'b');
    long long written = 0;
    int result;
    while ((result = c.tcp.blocking_write(block.data(), static_cast<int>(block.size()), 100)) > 0) written += result;
    EXPECT_EQ(result, 0);  // no room within the time-out
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_connected);
    std::string drained = net_test::read_exactly(c.peer, static_cast<size_t>(written), 5000);
    EXPECT_EQ(static_cast<long long>(drained.size()), written);
    EXPECT_GT(c.tcp.blocking_write(block.data(), static_cast<int>(block.size()), 1000), 0);
}

TEST(TcpSocket, OperationsOnAnUnconnectedSocketFailWithNotConnected) {
    xirr_tcp_socket tcp;
    char buf[4];
    EXPECT_EQ(tcp.nonblocking_write("a", 1), -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_NOT_CONNECTED);
    tcp.tx_error = 0;
    EXPECT_EQ(tcp.blocking_write("a", 1, 10), -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_NOT_CONNECTED);
    EXPECT_EQ(tcp.nonblocking_read(buf, 4), -1);
    EXPECT_EQ(tcp.rx_error, XIRR_SOCKET_ERROR_NOT_CONNECTED);
    tcp.rx_error = 0;
    EXPECT_EQ(tcp.blocking_read(buf, 4, 10), -1);
    EXPECT_EQ(tcp.rx_error, XIRR_SOCKET_ERROR_NOT_CONNECTED);
    tcp.tx_error = 0;
    EXPECT_EQ(tcp.retry_nonblocking_connect(), -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_NOT_CONNECTED);
    EXPECT_EQ(tcp.get_connection_status(), xirr_tcp_socket::state_unconnected);
}

TEST(TcpSocket, EmptyTransfersDoNothingOnAConnectedSocket) {
    Connected c;
    char buf[4];
    EXPECT_EQ(c.tcp.nonblocking_read(nullptr, 4), 0);
    EXPECT_EQ(c.tcp.nonblocking_read(buf, 0), 0);
    EXPECT_EQ(c.tcp.blocking_read(buf, -1, 10), 0);
    EXPECT_EQ(c.tcp.nonblocking_write(nullptr, 3), 0);
    EXPECT_EQ(c.tcp.blocking_write("abc", 0, 10), 0);
    EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_connected);
}

TEST(TcpSocket, TheTlsSwitchActsOnlyWhileUnconnected) {
    LogCapture log;
    {
        Connected c;
        EXPECT_EQ(c.tcp.enable_ssl(), 0);
        EXPECT_EQ(c.tcp.ssl_enabled, 0);
        EXPECT_EQ(c.tcp.disable_ssl(), 0);
        EXPECT_EQ(c.tcp.state, xirr_tcp_socket::state_connected);
    }
    EXPECT_EQ(log.text(),
              "Error in xirr_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
              "Error in xirr_tcp_socket::disable_ssl(), socket not in unconnected state.\n");
    log.clear();
    xirr_tcp_socket tcp;
    EXPECT_EQ(tcp.enable_ssl(), 1);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(tcp.enable_ssl(), 1);
    EXPECT_TRUE(log.contains("Error in xirr_tcp_socket::enable_ssl()"));
    EXPECT_EQ(tcp.disable_ssl(), 1);
    EXPECT_EQ(tcp.ssl_enabled, 0);
}

TEST(TcpSocket, TheDestructorClosesAnOpenSocketWithANotice) {
    LogCapture log;
    int before = xirr_network_socket::total_open_socket_count;
    LoopbackListener listener;
    {
        xirr_tcp_socket tcp;
        sockaddr_in address = loopback_address(0);
        ASSERT_EQ(tcp.blocking_connect(&address, listener.port(), 1000), 1);
        EXPECT_EQ(xirr_network_socket::total_open_socket_count, before + 1);
    }
    EXPECT_EQ(xirr_network_socket::total_open_socket_count, before);
    EXPECT_EQ(log.text(), "Error in ~xirr_tcp_socket(), socket not closed.\n");
}

TEST(TcpSocket, ReconnectingAfterACloseStartsAFreshConnection) {
    LoopbackListener listener;
    xirr_tcp_socket tcp;
    sockaddr_in address = loopback_address(0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(tcp.blocking_connect(&address, listener.port(), 1000), 1);
        int peer = listener.accept_one();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(tcp.blocking_write("r", 1, 1000), 1);
        EXPECT_EQ(net_test::read_exactly(peer, 1), "r");
        tcp.disconnect_close();
        close(peer);
    }
}

}  // namespace
