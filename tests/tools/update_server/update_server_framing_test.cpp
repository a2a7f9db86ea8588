// veldrith-update-server at the edges of HTTP/1.1 framing, over a raw socket: a request whose body
// length two peers could read differently (a blank before the colon, a length that is no plain
// number, two lengths, a length with a transfer coding, a coding list not ending in chunked, a
// folded field line, a lone carriage return) is answered with 400 and the connection is closed; the
// request hidden after its head is never answered. A request with bare line feeds is answered at once.
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const char *const kAddress = "127.0.0.1";
const std::string kSecret = "the hidden request was answered";
// A complete request for a file that only the hidden request asks for.
const std::string kHidden = "GET /secret.txt HTTP/1.1\r\nHost: h\r\n\r\n";

struct Exchange {
    std::string received;
    bool closed = false;  // the server ended the connection
};

// Sends request and reads until the server closes, or until nothing has come for wait_ms.
Exchange exchange(int port, const std::string &request, int wait_ms) {
    Exchange e;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return e;
    }
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            e.received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        e.closed = n == 0 || errno == ECONNRESET;
        break;
    }
    close(fd);
    return e;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

struct Served {
    TempDir dir;
    std::string root = dir.file("root");
    Served() {
        mkdir(root.c_str(), 0755);
        write_file(root + "/secret.txt", kSecret);
        write_file(root + "/index.txt", "index");
    }
};

TEST(UpdateServerFraming, AmbiguousRequestsGet400AndACloseAndNothingBehindThemIsAnswered) {
    Served s;
    ServerProcess server(s.root, std::string(kAddress) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string len = std::to_string(kHidden.size());
    struct {
        const char *name;
        std::string request;
    } cases[] = {
        {"blank before the colon", "POST /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length : " + len + "\r\n\r\n" + kHidden},
        {"hexadecimal length", "GET /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0x25\r\n\r\n" + kHidden},
        {"length with trailing text", "GET /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0abc\r\n\r\n" + kHidden},
        {"two differing lengths",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" + kHidden},
        {"length with a transfer coding",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             kHidden},
        {"transfer coding with a length",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
             kHidden},
        {"coding list not ending in chunked",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kHidden},
        {"folded field line",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n Content-Length: " + len + "\r\n\r\n" + kHidden},
        {"lone carriage return",
         "GET /index.txt HTTP/1.1\r\nHost: h\r\nX-A: 1\rContent-Length: " + len + "\r\n\r\n" + kHidden},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = exchange(server.port(), c.request, 5000);
        EXPECT_EQ(0u, e.received.rfind("HTTP/1.1 400 ", 0)) << e.received;
        EXPECT_EQ(1u, count_of(e.received, "HTTP/1.1 ")) << e.received;
        EXPECT_NE(std::string::npos, e.received.find("Connection: close\r\n")) << e.received;
        EXPECT_EQ(std::string::npos, e.received.find(kSecret)) << e.received;
        EXPECT_TRUE(e.closed) << "the server kept the connection open";
    }
    EXPECT_EQ(std::string::npos, server.log().find("/secret.txt")) << server.log();
}

// A body that turns out to be malformed after the server has answered its head ends the connection;
// what follows it is never answered.
TEST(UpdateServerFraming, ABadChunkSizeEndsTheConnection) {
    Served s;
    ServerProcess server(s.root, std::string(kAddress) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    Exchange e = exchange(server.port(),
                          "GET /index.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0x25\r\n" + kHidden +
                              "\r\n0\r\n\r\n" + kHidden,
                          5000);
    // The head was answered before the body arrived; the bad body can only add a 400 before the close.
    EXPECT_EQ(0u, e.received.rfind("HTTP/1.1 200 OK\r\n", 0)) << e.received;
    EXPECT_EQ(1u, count_of(e.received, "HTTP/1.1 200 ")) << e.received;
    EXPECT_EQ(std::string::npos, e.received.find(kSecret)) << e.received;
    EXPECT_TRUE(e.closed);
}

// Lines that end in a bare line feed are accepted, and the request is complete at its last one.
TEST(UpdateServerFraming, ARequestWithBareLineFeedsIsAnsweredAtOnce) {
    Served s;
    ServerProcess server(s.root, std::string(kAddress) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    auto start = std::chrono::steady_clock::now();
    Exchange e = exchange(server.port(), "GET /index.txt HTTP/1.1\nHost: h\nConnection: close\n\n", 10000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0u, e.received.rfind("HTTP/1.1 200 OK\r\n", 0)) << e.received;
    EXPECT_EQ("index", e.received.substr(e.received.size() >= 5 ? e.received.size() - 5 : 0));
    EXPECT_TRUE(e.closed);
    EXPECT_LT(ms, 9000) << "the answer came only when the client gave up";
}

}  // namespace

// Under a service manager standard error is a socket, which cannot be opened again by its /dev path:
// the notices about refused requests must still arrive there.
TEST(UpdateServerFraming, NoticesReachAStandardErrorThatIsASocket) {
    Served s;
    int err[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string program = std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-update-server";
    const std::string listen = std::string(kAddress) + ":0";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(program.c_str(), program.c_str(), "--root", s.root.c_str(), "--listen", listen.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The first notice names the port: "... serving ROOT on ADDR:PORT".
    std::string first;
    char c;
    while (first.find('\n') == std::string::npos && read(err[0], &c, 1) == 1) first += c;
    int port = atoi(first.c_str() + first.rfind(':') + 1);
    ASSERT_GT(port, 0) << first;

    Exchange e = exchange(port, "GET /index.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0x25\r\n\r\n", 5000);
    EXPECT_EQ(0u, e.received.rfind("HTTP/1.1 400 ", 0)) << e.received;
    std::string notices;
    timeval tv{5, 0};
    setsockopt(err[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[1024];
    while (notices.find("0x25") == std::string::npos) {
        ssize_t n = recv(err[0], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        notices.append(buffer, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(err[0]);
    EXPECT_NE(notices.find("bad content length, line: Content-Length: 0x25"), std::string::npos) << notices;
}
