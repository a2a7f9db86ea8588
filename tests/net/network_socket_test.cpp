// The socket wrapper: the error-code table, the try-again codes and every socket operation against
// real loopback sockets.
#include "net/network_socket.h"

#include "loopback.h"
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using net_test::LoopbackListener;
using net_test::loopback_address;

namespace {

// One row of the table: an errno value, the wrapper's code for it and the text for that code. The
// errno side uses the platform's macros, so the expectations hold whatever numbers the system
// gives them.
struct ErrnoCase {
    int error_number;
    int code;
    const char *text;
};

// Several errno values may share a code: EBADF, EINVAL and ENOTSOCK all read as -11. Zero has a
// code of its own, -2, so "no error" stays distinct from the fallback -1, which the last three
// rows pin down for errno values that have no code.
const ErrnoCase kErrnoCases[] = {
    {0, -2, "no error"},
    {EBADF, -11, "bad function argument"},
    {EINVAL, -11, "bad function argument"},
    {ENOTSOCK, -11, "bad function argument"},
    {EFAULT, -12, "address/segmentation fault"},
    {ENFILE, -13, "out of file descriptors"},
    {EMFILE, -13, "out of file descriptors"},
    {ENOMEM, -14, "oom or buffer space"},
    {ENOBUFS, -14, "oom or buffer space"},
    {EMSGSIZE, -15, "data too big for operation"},
    {EADDRINUSE, -16, "address in use"},
    {EPIPE, -20, "broken network pipe"},
    {ESHUTDOWN, -20, "broken network pipe"},
    {ECONNABORTED, -21, "connection aborted/reset"},
    {ECONNRESET, -21, "connection aborted/reset"},
    {EHOSTDOWN, -22, "remote host down"},
    {EHOSTUNREACH, -23, "remote host unreachable"},
    {ENETDOWN, -24, "network down"},
    {ENETUNREACH, -25, "network unreachable"},
    {ENETRESET, -26, "network was reset"},
    {EAGAIN, -30, "would block"},
    {EWOULDBLOCK, -30, "would block"},
    {EINPROGRESS, -31, "in progress"},
    {EINTR, -32, "interrupted"},
    {ECONNREFUSED, -40, "connection refused"},
    {ETIMEDOUT, -41, "timeout"},
    {EALREADY, -42, "already done"},
    {EISCONN, -43, "already is connected"},
    {ENOTCONN, -44, "is not connected"},
    {ENOENT, -1, "unknown error"},
    {EACCES, -1, "unknown error"},
    {ENOSPC, -1, "unknown error"},
};

TEST(SocketErrors, EveryErrnoMapsByNameToItsCodeAndText) {
    for (const ErrnoCase &c : kErrnoCases) {
        SCOPED_TRACE(c.error_number);
        EXPECT_EQ(xirr_socket_error_for_errno(c.error_number), c.code);
        EXPECT_STREQ(xirr_network_socket::get_error_code_string(c.code), c.text);
        // errno is set only after the two checks above, immediately before the call that reads it,
        // so nothing in between can overwrite it.
        errno = c.error_number;
        EXPECT_EQ(xirr_network_socket::get_error_value(), c.code);
    }
}

TEST(SocketErrors, ValuesThatAreNotCodesReadUnknownError) {
    // Apart from -1, 0, 5 and -100000, these values sit at the edges of the gaps between the code
    // groups: -3 and -9 lie between -2 and -10, -17 and -19 between -16 and -20, and -45 is just
    // past -44. A lookup that indexes by range would slip here first.
    const int not_codes[] = {-1, 0, 5, -45, -3, -9, -17, -19, -27, -29, -33, -39, -100000};
    for (int value : not_codes) {
        SCOPED_TRACE(value);
        EXPECT_STREQ(xirr_network_socket::get_error_code_string(value), "unknown error");
    }
    // No row of the errno table yields -10, so its text is checked here; -41 shows that a real
    // code still resolves after the misses.
    EXPECT_STREQ(xirr_network_socket::get_error_code_string(-10), "network socket subsystem uninitialized");
    EXPECT_STREQ(xirr_network_socket::get_error_code_string(-41), "timeout");
}

TEST(SocketErrors, OnlyInterruptedInProgressWouldBlockAndNoErrorAreRetryCodes) {
    // The sweep runs past both ends of the codes, so a range test such as "-32 to -30" that forgot
    // -2, or one that also took in the timeout code -41, would fail.
    for (int code = -60; code <= 5; code++) {
        SCOPED_TRACE(code);
        int expected = (code == -32 || code == -31 || code == -30 || code == -2) ? 1 : 0;
        EXPECT_EQ(xirr_network_socket::is_generic_retry_error_code(code), expected);
    }
}

// A connected pair made with the wrapper: client connects, the listener's accept() fills server.
struct ConnectedPair {
    LoopbackListener listener;
    xirr_network_socket client;
    xirr_network_socket server;

    // The checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. Connecting before accepting works on one thread: the kernel completes
    // a loopback connection into the listener's queue without waiting for accept().
    ConnectedPair() {
        EXPECT_EQ(client.open(AF_INET, SOCK_STREAM, 0), 1);
        sockaddr_in address = loopback_address(listener.port());
        EXPECT_EQ(client.connect(reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        xirr_network_socket listening;
        listening.descriptor = listener.fd();
        EXPECT_EQ(listening.accept(&server, nullptr, nullptr), 1);
        xirr_network_socket::total_open_socket_count--;  // the listener is not the wrapper's own
    }
    // A test may already have closed either end itself, which is fine because a second close()
    // leaves the descriptor and the open count alone.
    ~ConnectedPair() {
        client.close();
        server.close();
    }
};

TEST(NetworkSocket, OpenAcceptAndCloseKeepTheOpenCountBalanced) {
    int before = xirr_network_socket::total_open_socket_count;
    {
        xirr_network_socket listening;
        ASSERT_EQ(listening.open(AF_INET, SOCK_STREAM, 0), 1);
        EXPECT_EQ(listening.set_reuse_port_mode(), 1);
        // Port 0 lets the kernel pick a free port, so the test cannot collide with another
        // listener; getsockname() below reads the chosen port back into the same address for the
        // client to use.
        sockaddr_in address = loopback_address(0);
        ASSERT_EQ(listening.bind_port(reinterpret_cast<sockaddr *>(&address), sizeof address), 1);
        ASSERT_EQ(listening.listen(100), 1);
        socklen_t length = sizeof address;
        getsockname(listening.descriptor, reinterpret_cast<sockaddr *>(&address), &length);

        xirr_network_socket client;
        ASSERT_EQ(client.open(AF_INET, SOCK_STREAM, 0), 1);
        ASSERT_EQ(client.connect(reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        xirr_network_socket accepted;
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        ASSERT_EQ(listening.accept(&accepted, reinterpret_cast<sockaddr *>(&peer), &peer_length), 1);
        EXPECT_GE(accepted.descriptor, 0);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // Three sockets count here: the listening one, the client and the one filled by accept().
        // Each close() below must take off exactly one.
        EXPECT_EQ(xirr_network_socket::total_open_socket_count, before + 3);

        accepted.close();
        EXPECT_EQ(accepted.descriptor, -1);
        EXPECT_EQ(xirr_network_socket::total_open_socket_count, before + 2);
        accepted.close();  // a second close does nothing
        EXPECT_EQ(xirr_network_socket::total_open_socket_count, before + 2);
        client.close();
        listening.close();
    }
    EXPECT_EQ(xirr_network_socket::total_open_socket_count, before);
}

TEST(NetworkSocket, FailedOpenLeavesNoDescriptorAndTheCountUnchanged) {
    int before = xirr_network_socket::total_open_socket_count;
    xirr_network_socket s;
    // 12345 is not an address family, so the system refuses the socket. The close() that follows
    // must not lower a count that the failed open never raised.
    EXPECT_EQ(s.open(12345, SOCK_STREAM, 0), 0);
    EXPECT_EQ(s.descriptor, -1);
    s.close();
    EXPECT_EQ(xirr_network_socket::total_open_socket_count, before);
}

// A game started while a transfer runs (the player's play now replaces the launcher's process)
// inherits no socket.
TEST(NetworkSocket, OpenedSocketsCloseOnExec) {
    xirr_network_socket s;
    ASSERT_EQ(s.open(AF_INET, SOCK_STREAM, 0), 1);
    int flags = fcntl(s.descriptor, F_GETFD);
    // This has to come first: a failed fcntl() returns -1, which has every bit set and would pass
    // the FD_CLOEXEC test below.
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    s.close();
}

TEST(NetworkSocket, ListenUsesABacklogOfThreeWhateverTheArgument) {
    xirr_network_socket listening;
    ASSERT_EQ(listening.open(AF_INET, SOCK_STREAM, 0), 1);
    sockaddr_in address = loopback_address(0);
    ASSERT_EQ(listening.bind_port(reinterpret_cast<sockaddr *>(&address), sizeof address), 1);
    ASSERT_EQ(listening.listen(100), 1);
    socklen_t length = sizeof address;
    getsockname(listening.descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    // For a listening socket ss shows the backlog in its Send-Q column.
    char command[200];
    // The filter takes the port in host order, hence ntohs(), and -H drops the header so that the
    // first line read is the socket itself.
    snprintf(command, sizeof command, "ss -ltnH 'sport = :%d'", ntohs(address.sin_port));
    FILE *pipe = popen(command, "r");
    ASSERT_NE(pipe, nullptr);
    char state[64] = "", recv_q[32] = "", send_q[32] = "";
    // The first three columns are state, Recv-Q and Send-Q; each width is one less than its
    // buffer, leaving room for the terminator.
    ASSERT_EQ(fscanf(pipe, "%63s %31s %31s", state, recv_q, send_q), 3);
    pclose(pipe);
    EXPECT_STREQ(state, "LISTEN");
    EXPECT_STREQ(send_q, "3");
    listening.close();
}

TEST(NetworkSocket, NonblockingReadWithoutDataWouldBlockAndPeerCloseReadsZero) {
    ConnectedPair pair;
    ASSERT_EQ(pair.client.set_nonblocking(), 1);
    char byte;
    EXPECT_EQ(pair.client.read(&byte, 1), -30);
    ASSERT_EQ(pair.server.write("xy", 2), 2);
    char data[8];
    int got = 0;
    // The written bytes may not be readable at once, so the read is retried up to 100 times with
    // 10 ms pauses, about a second in all.
    for (int i = 0; i < 100 && got <= 0; i++) {
        got = pair.client.read(data, sizeof data);
        if (got == -30) usleep(10000);
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(std::string(data, 2), "xy");
    pair.server.close();
    // Back in blocking mode the read waits for the peer's close to arrive and returns 0; in
    // nonblocking mode it could return -30 if it ran too early.
    ASSERT_EQ(pair.client.set_blocking(), 1);
    EXPECT_EQ(pair.client.read(data, sizeof data), 0);
    EXPECT_EQ(fcntl(pair.client.descriptor, F_GETFL) & O_NONBLOCK, 0);
}

TEST(NetworkSocket, WriteToAClosedPeerGivesBrokenPipeWithoutSigpipe) {
    // The default disposition: a SIGPIPE would end this test binary.
    void (*old)(int) = signal(SIGPIPE, SIG_DFL);
    {
        ConnectedPair pair;
        pair.server.close();
        char block[4096] = {};
        int result = 0;
        // The first write after the peer's close can still succeed, since it only fills the local
        // send buffer. The error shows once the peer's reset has come back, so writes repeat with
        // 5 ms pauses until one fails.
        for (int i = 0; i < 100 && result >= 0; i++) {
            result = pair.client.write(block, sizeof block);
            if (result >= 0) usleep(5000);
        }
        EXPECT_EQ(result, -20);
    }
    signal(SIGPIPE, old);
}

TEST(NetworkSocket, ShutdownEndsTheStreamButKeepsTheDescriptor) {
    ConnectedPair pair;
    int fd = pair.client.descriptor;
    pair.client.shutdown();
    EXPECT_EQ(pair.client.descriptor, fd);
    char data[4];
    EXPECT_EQ(pair.server.read(data, sizeof data), 0);
    // The write fails on the first try, unlike after a peer's close, because this side's own
    // sending half is already shut.
    EXPECT_EQ(pair.client.write("a", 1), -20);
}

// The calls fall into two conventions: read, write, connect and accept return a negative code,
// while listen, bind_port and the mode setters return 0 for failure. Only set_blocking and
// set_nonblocking also log.
TEST(NetworkSocket, CallsOnAClosedSocketFailWithBadArgument) {
    testing_support::LogCapture log;
    xirr_network_socket s;
    char data[4];
    EXPECT_EQ(s.read(data, sizeof data), -11);
    EXPECT_EQ(s.write("a", 1), -11);
    sockaddr_in address = loopback_address(1);
    EXPECT_EQ(s.connect(reinterpret_cast<sockaddr *>(&address), sizeof address), -11);
    xirr_network_socket receiver;
    EXPECT_EQ(s.accept(&receiver, nullptr, nullptr), -11);
    EXPECT_EQ(receiver.descriptor, -1);
    EXPECT_EQ(s.listen(1), 0);
    EXPECT_EQ(s.set_reuse_port_mode(), 0);
    EXPECT_EQ(s.bind_port(reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(log.text(), "");  // these failures are silent
    s.shutdown();               // nothing to shut down or close
    s.close();

    EXPECT_EQ(s.set_blocking(), 0);
    EXPECT_EQ(s.set_nonblocking(), 0);
    EXPECT_EQ(log.text(),
              "Error in xirr_network_socket::set_blocking(), setting blocking mode failed.\n"
              "Error in xirr_network_socket::set_nonblocking(), setting nonblocking mode failed.\n");
}

TEST(NetworkSocket, SelectReportsReadinessTimeoutAndFailure) {
    ConnectedPair pair;
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(pair.client.descriptor, &reads);
    timeval zero{0, 0};
    EXPECT_EQ(xirr_network_socket::select(pair.client.descriptor + 1, &reads, nullptr, nullptr, &zero), 0);
    ASSERT_EQ(pair.server.write("z", 1), 1);
    // The select() that timed out cleared the set, so the descriptor must be added again before
    // the next wait.
    FD_SET(pair.client.descriptor, &reads);
    timeval second{1, 0};
    EXPECT_EQ(xirr_network_socket::select(pair.client.descriptor + 1, &reads, nullptr, nullptr, &second), 1);
    EXPECT_EQ(xirr_network_socket::select(-1, nullptr, nullptr, nullptr, &zero), -11);
}

TEST(NetworkSocket, NonblockingConnectToAClosedPortIsInProgressThenShowsRefused) {
    xirr_network_socket s;
    ASSERT_EQ(s.open(AF_INET, SOCK_STREAM, 0), 1);
    ASSERT_EQ(s.set_nonblocking(), 1);
    sockaddr_in address = loopback_address(net_test::unused_loopback_port());
    int result = s.connect(reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Linux reports a loopback refusal later, through the pending error; other systems at once.
    if (result == -31) {
        int readable, writable, exception;
        EXPECT_EQ(s.wait_ready(0, 1, 2000, &readable, &writable, &exception), 1);
        // A failed connect also makes the socket writable, so writability only says that the
        // attempt has ended; the pending error tells how.
        EXPECT_EQ(writable, 1);
        EXPECT_EQ(s.get_pending_error(), XIRR_SOCKET_ERROR_REFUSED);
    } else {
        EXPECT_EQ(result, -40);
    }
    s.close();
}

// An fd_set holds only descriptors below FD_SETSIZE, so select() cannot serve a higher one. With
// an FD_SETSIZE of 1024, the soft limit becomes 1088 and the duplicate gets number 1034, which
// wait_ready must still handle.
TEST(NetworkSocket, WaitReadyWorksForDescriptorsAboveTheSelectLimit) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        ConnectedPair pair;
        // The duplicate refers to the same connection as the client, so what the server writes
        // becomes readable through it.
        int high = dup2(pair.client.descriptor, FD_SETSIZE + 10);
        ASSERT_EQ(high, FD_SETSIZE + 10);
        xirr_network_socket view;
        view.descriptor = high;
        int readable, writable, exception;
        EXPECT_EQ(view.wait_ready(1, 0, 0, &readable, &writable, &exception), 0);
        EXPECT_EQ(readable, 0);
        ASSERT_EQ(pair.server.write("q", 1), 1);
        EXPECT_EQ(view.wait_ready(1, 0, 2000, &readable, &writable, &exception), 1);
        EXPECT_EQ(readable, 1);
        EXPECT_EQ(exception, 0);
        // The plain close() is used because this descriptor came from dup2() and was never added
        // to the wrapper's open count.
        close(high);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(NetworkSocket, WaitReadyOnAClosedDescriptorFails) {
    xirr_network_socket s;
    // Duplicating and closing yields a number that looks like a valid descriptor but is no longer
    // open, a different case from the wrapper's own -1.
    int fd = dup(0);
    close(fd);
    s.descriptor = fd;
    int readable, writable, exception;
    EXPECT_EQ(s.wait_ready(1, 1, 0, &readable, &writable, &exception), -11);
}

}  // namespace
