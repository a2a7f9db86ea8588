// veldrith-update-server, the real program on 127.0.0.9 driven with curl, wget, python's http.client, ab, raw
// sockets and the launcher's downloader: GET and HEAD of files of several sizes, 404, 405, 403 for
// every way out of the root, keep-alive and pipelining (1,000 requests in one write), "Connection:
// close", a client that goes away mid-body, 200 concurrent connections, the Date field, single
// ranges checked byte for byte with If-Range, a file beyond 2 GiB, and clients that trickle their
// request heads or open too many connections.
#include "byte_range.h"
#include "http_date.h"
#include "request_target.h"
#include "update_server.h"

#include "http/http_downloader.h"
#include "served_tree.h"
#include "test_support.h"
#include "e2e_helpers.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::access_lines;
using update_server_testing::AccessLine;
using update_server_testing::count_requests;
using update_server_testing::server_binary;
using update_server_testing::ServerProcess;
using update_server_testing::pattern;
using update_server_testing::Tree;

namespace {

const char *const server_address = "127.0.0.9";

struct CommandResult {
    int status;
    std::string output;
};

CommandResult run_command(const std::string &command) {
    CommandResult r{-1, ""};
    r.output = testing_support::run_shell(command, &r.status);
    return r;
}

// The status code curl saw for one request (the body goes to body_file when given).
int curl_status(const std::string &args, const std::string &body_file = "/dev/null") {
    CommandResult r = run_command("curl -s --path-as-is -o '" + body_file + "' -w '%{http_code}' " + args);
    return std::atoi(r.output.c_str());
}

// A connection to the server, from the given source address when one is named (every 127.x
// address is this machine's, so one test can play several clients).
int connect_to(int port, const char *source = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, server_address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A connection with a small receive buffer, so that a large answer soon waits for it to read.
int connect_slow_reader(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, server_address, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

// One response read off a connection: head and body framed by Content-Length.
struct Response {
    bool ok = false;
    std::string head;
    std::string body;
    int status = 0;
};

class ResponseReader {
public:
    explicit ResponseReader(int fd) : fd_(fd) {}
    // Reads one response; for_head: the request was HEAD, so no body follows.
    Response next(bool for_head = false) {
        Response r;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        r.head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        r.status = std::atoi(r.head.c_str() + 9);
        size_t cl = r.head.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
        if (for_head) length = 0;
        while (buffer_.size() < length)
            if (!fill()) return r;
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        r.ok = true;
        return r;
    }
    // True when the peer closes the connection with nothing more to read.
    bool at_end() {
        if (!buffer_.empty()) return false;
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }
    const std::string &pending() const { return buffer_; }

private:
    bool fill() {
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, n);
        return true;
    }
    int fd_;
    std::string buffer_;
};

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// One exchange as curl saw it: status, the head as received, the body.
struct Fetched {
    int status;
    std::string head;
    std::string body;
};

Fetched curl_fetch(const std::string &url, const std::string &args = "") {
    TempDir dir;
    CommandResult r = run_command("curl -s --path-as-is -D '" + dir.file("head") + "' -o '" + dir.file("body") +
                                  "' -w '%{http_code}' " + args + " '" + url + "'");
    return {std::atoi(r.output.c_str()), read_file(dir.file("head")), read_file(dir.file("body"))};
}

// The value of a header field in a response head, or "(none)".
std::string field(const std::string &head, const std::string &name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// True when the peer ends the connection (end of stream or reset) within seconds, having sent
// nothing; false when it stays open or sends bytes.
bool closed_within(int fd, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n > 0) return false;
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return true;
        }
    }
    return false;
}

// Raises this process's descriptor limit to at least count; false when the hard limit is lower.
bool allow_descriptors(rlim_t count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The server writes a request's log line just after the response's last byte; a client can see
// the response first. Waits up to five seconds for the log to hold needle count times.
std::string wait_for_log(const ServerProcess &server, const std::string &needle, int count) {
    std::string log;
    for (int i = 0; i < 250 && count_of(log = server.log(), needle) < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The program's start.

TEST(UpdateServerProgram, RefusesToStartWithoutAUsableRootOrAddress) {
    Tree tree;
    CommandResult missing = run_command(server_binary() + " --root " + tree.dir.file("nothing") +
                                        " --listen 127.0.0.9:0 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot use root"), std::string::npos) << missing.output;

    CommandResult file_root = run_command(server_binary() + " --root " + tree.root + "/small.txt --listen 127.0.0.9:0 2>&1");
    EXPECT_EQ(file_root.status, 1);
    EXPECT_NE(file_root.output.find("not a directory"), std::string::npos) << file_root.output;

    CommandResult bad_option = run_command(server_binary() + " --root " + tree.root + " --listen nowhere 2>&1");
    EXPECT_EQ(bad_option.status, 2);
    EXPECT_NE(bad_option.output.find("usage:"), std::string::npos);

    ServerProcess first(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(first.port(), 0) << first.errors();
    CommandResult taken = run_command(server_binary() + " --root " + tree.root + " --listen 127.0.0.9:" +
                                      std::to_string(first.port()) + " 2>&1");
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.output.find("cannot listen"), std::string::npos) << taken.output;
}

// ---------------------------------------------------------------------------------------------------
// The program over loopback.

class UpdateServer : public ::testing::Test {
protected:
    explicit UpdateServer(const std::vector<std::string> &extra = {})
        : server(tree.root, std::string(server_address) + ":0", extra) {}

    Tree tree;
    ServerProcess server;

    void SetUp() override { ASSERT_GT(server.port(), 0) << server.errors(); }
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.errors(); }
};

// Hundreds of connections from the test's one address at once: the cap per address is raised above
// them.
class UpdateServerManyConnections : public UpdateServer {
protected:
    UpdateServerManyConnections() : UpdateServer({"--max-per-address", "250"}) {}
};

TEST(UpdateServerRateLimit, SlowsEveryConnectionDownAndKeepsTheBytes) {
    // 300 kB at 100 kB/s cannot arrive in less than about three seconds; two connections at once
    // are each held to the rate. Only the lower bound is checked: a busy machine may be slower.
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--rate-limit", "100000"});
    ASSERT_GT(server.port(), 0) << server.errors();
    std::string data = tree.mid + tree.mid + tree.mid;
    write_file(tree.root + "/three.bin", data);
    TempDir out;
    auto start = std::chrono::steady_clock::now();
    CommandResult r = run_command("curl -s --parallel --parallel-immediate -o '" + out.file("a") + "' '" + server.url("/three.bin") +
                                  "' -o '" + out.file("b") + "' '" + server.url("/three.bin") + "'");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(out.file("a")) == data);
    EXPECT_TRUE(read_file(out.file("b")) == data);
    EXPECT_GE(seconds, 2.5);
    EXPECT_EQ(server.stop(), 0);
}

TEST(UpdateServerDescriptors, OutOfDescriptorsGives503NotAMissingFile) {
    // With ten descriptors the server holds its standard streams, the listener, its event queue and
    // a few connections; slow transfers keep the files open, so later requests find no descriptor for
    // their file. They get 503, never 404, and every 200 carries its whole body.
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--rate-limit", "1000000"}, 10);
    ASSERT_GT(server.port(), 0) << server.errors();
    std::string urls;
    for (int i = 0; i < 6; i++) urls += " -o /dev/null '" + server.url("/big.bin") + "'";
    CommandResult r = run_command("curl -s --no-progress-meter --parallel --parallel-immediate -m 60 "
                                  "-w '%{http_code} %{size_download}\\n'" + urls);
    int whole = count_of(r.output, "200 " + std::to_string(tree.big.size()) + "\n");
    int busy = count_of(r.output, "503 ");
    EXPECT_GE(whole, 1) << r.output;
    EXPECT_GE(busy, 1) << r.output;
    EXPECT_EQ(whole + busy, 6) << r.output << server.log() << server.errors();
    EXPECT_EQ(count_of(server.log(), "\" 404 "), 0) << server.log();
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST_F(UpdateServer, CurlGetsAndHeadsFilesOfEverySize) {
    struct Case {
        const char *path;
        const std::string *content;
    } cases[] = {
        {"/empty", nullptr},
        {"/small.txt", &tree.small},
        {"/downloads/qorvex_v3/mid.bin", &tree.mid},
        {"/big.bin", &tree.big},
    };
    TempDir out;
    for (const Case &c : cases) {
        std::string expected = c.content ? *c.content : std::string();
        std::string body_file = out.file("body");
        EXPECT_EQ(curl_status("'" + server.url(c.path) + "'", body_file), 200) << c.path;
        EXPECT_TRUE(read_file(body_file) == expected) << c.path << ": body differs";

        CommandResult head = run_command("curl -s -I '" + server.url(c.path) + "'");
        EXPECT_NE(head.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head.output;
        EXPECT_NE(head.output.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos)
            << head.output;
    }
    std::string log = wait_for_log(server, "\" 200 ", 8);
    // The body bytes sent: all of them for GET, none for HEAD.
    int big_lines = 0, head_lines = 0;
    for (const AccessLine &a : access_lines(log)) {
        big_lines += a.request == "GET /big.bin HTTP/1.1" && a.status == 200 && a.bytes == (long long)tree.big.size() &&
                     a.rest.empty();
        head_lines += a.request == "HEAD /small.txt HTTP/1.1" && a.status == 200 && a.bytes == 0;
    }
    EXPECT_EQ(big_lines, 1) << log;
    EXPECT_EQ(head_lines, 1) << log;
    EXPECT_EQ(count_of(log, "\" 200 "), 8) << "one log line per request:\n" << log;
}

TEST_F(UpdateServer, AnswersMissingFilesAndOtherMethods) {
    EXPECT_EQ(curl_status("'" + server.url("/missing.gz") + "'"), 404);
    EXPECT_EQ(curl_status("'" + server.url("/downloads") + "'"), 404);
    EXPECT_EQ(curl_status("'" + server.url("/") + "'"), 404);
    EXPECT_EQ(curl_status("-X POST -d payload '" + server.url("/small.txt") + "'"), 405);
    EXPECT_EQ(curl_status("-X PUT --data-binary @/dev/null '" + server.url("/small.txt") + "'"), 405);
    EXPECT_EQ(curl_status("-X DELETE '" + server.url("/small.txt") + "'"), 405);
    EXPECT_EQ(curl_status("-X get '" + server.url("/small.txt") + "'"), 405);  // methods are case-sensitive
    // Large bodies, with and without "Expect: 100-continue", and a chunked one: answered at once
    // without waiting for the body.
    std::string body = tree.root + "/big.bin";
    EXPECT_EQ(curl_status("-m 20 --data-binary @" + body + " '" + server.url("/small.txt") + "'"), 405);
    EXPECT_EQ(curl_status("-m 20 -H 'Expect:' --data-binary @" + body + " '" + server.url("/small.txt") + "'"), 405);
    EXPECT_EQ(curl_status("-m 20 -H 'Transfer-Encoding: chunked' --data-binary @" + body + " '" +
                          server.url("/small.txt") + "'"),
              405);
    // Nothing was touched, and the server still serves.
    EXPECT_EQ(read_file(tree.root + "/small.txt"), tree.small);
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
    std::string log = wait_for_log(server, "\" 200 ", 1);
    EXPECT_GE(count_requests(log, "POST /small.txt HTTP/1.1", 405), 1) << log;
    EXPECT_EQ(count_requests(log, "GET /missing.gz HTTP/1.1", 404), 1) << log;
}

TEST_F(UpdateServer, RefusesEveryWayOutOfTheRoot) {
    const char *targets[] = {
        "/../rootsecret",          "/downloads/../../rootsecret", "/%2e%2e/rootsecret", "/%2E%2e%2Frootsecret",
        "/..%2f..%2foutside/secret.txt", "/out",                  "/outdir/secret.txt", "/sibling",
    };
    TempDir out;
    for (const char *t : targets) {
        std::string body_file = out.file("body");
        EXPECT_EQ(curl_status("'" + server.url(t) + "'", body_file), 403) << t;
        EXPECT_EQ(read_file(body_file).find("secret"), std::string::npos) << t;
    }
    // The absolute form and a raw request line with an absolute path stay inside the root too.
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /" + tree.dir.path() + "/rootsecret HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET http://x/../rootsecret HTTP/1.1\r\nHost: x\r\n\r\n"));
    ResponseReader reader(fd);
    EXPECT_EQ(reader.next().status, 404);
    EXPECT_EQ(reader.next().status, 403);
    close(fd);
    // Links that stay inside are followed.
    EXPECT_EQ(curl_status("'" + server.url("/inlink") + "'"), 200);
    EXPECT_EQ(curl_status("'" + server.url("/indir/mid.bin") + "'"), 200);
}

TEST_F(UpdateServer, KeepAliveAnswersPipelinedRequestsInOrderOnOneConnection) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader reader(fd);
    // Three requests in one write: the large body of the first must not let the others overtake it.
    ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "HEAD /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response big = reader.next();
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.body == tree.big);
    Response head = reader.next(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Length: 100000\r\n"), std::string::npos) << head.head;
    Response small = reader.next();
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, tree.small);
    EXPECT_EQ(small.head.find("Connection: close"), std::string::npos);

    // The connection is still open: a 404 and a 405 keep it open too.
    ASSERT_TRUE(send_all(fd, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(reader.next().status, 404);
    ASSERT_TRUE(send_all(fd, "OPTIONS /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(reader.next().status, 405);
    // Requests sent a byte at a time are served the same.
    std::string slow = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : slow) ASSERT_TRUE(send_all(fd, std::string(1, c)));
    Response last = reader.next();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, tree.small);
    close(fd);

    // All six came over the one socket read above; the access log has a line for each, from this
    // peer's address.
    std::string log = wait_for_log(server, "\" 200 5 \"", 2);
    std::vector<AccessLine> lines = access_lines(log);
    ASSERT_EQ(lines.size(), 6u) << log;
    for (const AccessLine &a : lines) EXPECT_EQ(a.peer, "127.0.0.1") << log;
}

TEST_F(UpdateServer, ConnectionCloseAndOldClientsEndTheConnection) {
    struct Case {
        const char *request;
        bool for_head;
    } cases[] = {
        {"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"HEAD /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET /small.txt HTTP/1.0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        // A second request after the closing one is never answered.
        ASSERT_TRUE(send_all(fd, std::string(c.request) + "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        ResponseReader reader(fd);
        Response r = reader.next(c.for_head);
        EXPECT_TRUE(r.ok) << c.request;
        EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
        EXPECT_TRUE(reader.at_end()) << c.request << " left: " << reader.pending();
        close(fd);
    }
}

TEST_F(UpdateServer, MalformedRequestGets400AndTheConnectionEnds) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "NONSENSE\r\n\r\nGET /small.txt HTTP/1.1\r\n\r\n"));
    ResponseReader reader(fd);
    Response r = reader.next();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(reader.at_end());
    close(fd);
    EXPECT_NE(wait_for_log(server, "\"NONSENSE\" 400", 1).find("\"NONSENSE\" 400"), std::string::npos) << server.log();
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
}

TEST_F(UpdateServer, LongTargetsAreServedWholeNeverCut) {
    // A path longer than the processor's own path field must reach the file system whole: a cut
    // path could name a different file.
    std::string dir = tree.root;
    std::string rel;
    for (int i = 0; i < 3; i++) {
        std::string part(120, static_cast<char>('a' + i));
        dir += "/" + part;
        rel += "/" + part;
        mkdir(dir.c_str(), 0755);
    }
    write_file(dir + "/f.txt", "deep");
    TempDir out;
    EXPECT_EQ(curl_status("'" + server.url(rel + "/f.txt") + "'", out.file("b")), 200);
    EXPECT_EQ(read_file(out.file("b")), "deep");
    EXPECT_EQ(curl_status("'" + server.url(rel + "/f.txtx") + "'"), 404);
    EXPECT_EQ(curl_status("'" + server.url("/" + std::string(5000, 'x')) + "'"), 414);
    // A request line too long for the processor's line loses its version word and is refused.
    EXPECT_EQ(curl_status("'" + server.url("/" + std::string(7000, 'x')) + "'"), 400);
}

TEST_F(UpdateServer, ClientThatLeavesMidBodyDoesNotDisturbOthers) {
    for (int reset = 0; reset < 2; reset++) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        char chunk[65536];
        ASSERT_GT(recv(fd, chunk, sizeof chunk, MSG_WAITALL), 0);
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    // Others are served, and both cut transfers are logged as aborted once the server notices.
    TempDir out;
    EXPECT_EQ(curl_status("'" + server.url("/downloads/qorvex_v3/mid.bin") + "'", out.file("b")), 200);
    EXPECT_TRUE(read_file(out.file("b")) == tree.mid);
    std::string log = wait_for_log(server, " aborted\n", 2);
    // Each logs the bytes of the body it was actually sent, short of the whole file.
    int cut = 0;
    for (const AccessLine &a : access_lines(log))
        cut += a.request == "GET /big.bin HTTP/1.1" && a.status == 200 && a.rest == " aborted" && a.bytes >= 0 &&
               a.bytes < (long long)tree.big.size();
    EXPECT_EQ(cut, 2) << log;
}

TEST_F(UpdateServer, LauncherDownloaderFetchesFilesAndFailsOnMissingOnes) {
    TempDir out;
    struct Case {
        const char *path;
        const std::string *content;
    } cases[] = {
        {"/small.txt", &tree.small},
        {"/downloads/qorvex_v3/mid.bin", &tree.mid},
        {"/big.bin", &tree.big},
    };
    for (const Case &c : cases) {
        xirr_http_downloader downloader;
        ASSERT_EQ(downloader.set_connection(server_address, server.port(), 0), xirr_http_result::OK);
        std::string file = out.file("download.tmp");
        EXPECT_EQ(downloader.download_to(c.path, file.c_str()), xirr_http_result::OK) << c.path;
        EXPECT_TRUE(read_file(file) == *c.content) << c.path;
        EXPECT_EQ(downloader.last().received_length, static_cast<int>(c.content->size()));
    }
    xirr_http_downloader missing;
    ASSERT_EQ(missing.set_connection(server_address, server.port(), 0), xirr_http_result::OK);
    EXPECT_EQ(missing.download_to("/downloads/qorvex_v3/nothing", out.file("none").c_str()), xirr_http_result::FAILED);
    xirr_http_downloader outside;
    ASSERT_EQ(outside.set_connection(server_address, server.port(), 0), xirr_http_result::OK);
    EXPECT_EQ(outside.download_to("/../rootsecret", out.file("secret").c_str()), xirr_http_result::FAILED);
    EXPECT_EQ(read_file(out.file("secret")).find("secret"), std::string::npos);
}

TEST_F(UpdateServerManyConnections, TwoHundredConcurrentConnectionsAllSucceed) {
    // 200 connections opened before any is read, each asking for the 100 kB file, then read
    // together from one poll loop.
    const int count = 200;
    std::vector<int> fds;
    std::vector<std::string> received(count);
    for (int i = 0; i < count; i++) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(send_all(fd, "GET /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        fds.push_back(fd);
    }
    std::vector<bool> done(count, false);
    int remaining = count;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        std::vector<int> index;
        for (int i = 0; i < count; i++)
            if (!done[i]) {
                polled.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        ASSERT_GE(poll(polled.data(), polled.size(), 1000), 0);
        for (size_t k = 0; k < polled.size(); k++) {
            if (!polled[k].revents) continue;
            int i = index[k];
            char chunk[65536];
            ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
            if (n > 0) {
                received[i].append(chunk, n);
            } else {
                done[i] = true;
                remaining--;
            }
        }
    }
    EXPECT_EQ(remaining, 0);
    int good = 0;
    for (int i = 0; i < count; i++) {
        close(fds[i]);
        size_t end = received[i].find("\r\n\r\n");
        if (received[i].compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0 && end != std::string::npos &&
            received[i].size() - end - 4 == tree.mid.size() && received[i].compare(end + 4, std::string::npos, tree.mid) == 0)
            good++;
    }
    EXPECT_EQ(good, count);
    const std::string line = "\"GET /downloads/qorvex_v3/mid.bin HTTP/1.1\" 200 100000 \"";
    EXPECT_EQ(count_of(wait_for_log(server, line, count), line), count);
}

TEST_F(UpdateServerManyConnections, CurlInParallelWithoutAFailedRequest) {
    std::string args;
    for (int i = 0; i < 200; i++)
        args += " -o /dev/null '" + server.url(i % 2 ? "/small.txt" : "/downloads/qorvex_v3/mid.bin") + "'";
    CommandResult all = run_command("curl -s --no-progress-meter --parallel --parallel-max 100 -w '%{http_code} %{size_download}\\n'" + args);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(count_of(all.output, "200 5\n"), 100) << all.output;
    EXPECT_EQ(count_of(all.output, "200 100000\n"), 100) << all.output;
}

// ---------------------------------------------------------------------------------------------------
// The Date field.

TEST(UpdateServerDate, EveryResponseCarriesTheCurrentDate) {
    // The server runs nine hours east of UTC: its dates must still be UTC.
    Tree tree;
    testing_support::ScopedEnv zone("TZ", "UTC-9");
    ServerProcess server(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    struct Case {
        const char *request;
        int status;
        bool for_head;
    } cases[] = {
        {"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
        {"GET /small.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n", 206, false},
        {"GET /small.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=5-\r\n\r\n", 416, false},
        {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
        {"GET /../rootsecret HTTP/1.1\r\nHost: x\r\n\r\n", 403, false},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"OPTIONS /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
        {"NONSENSE\r\n\r\n", 400, false},  // refused by the message processor itself
    };
    ResponseReader reader(fd);
    for (const Case &c : cases) {
        ASSERT_TRUE(send_all(fd, c.request));
        Response r = reader.next(c.for_head);
        ASSERT_TRUE(r.ok) << c.request;
        EXPECT_EQ(r.status, c.status) << c.request;
        std::string date = field(r.head, "Date");
        time_t when = 0;
        EXPECT_EQ(parse_http_date(date.c_str(), &when), 1) << c.request << r.head;
        EXPECT_LE(std::llabs(static_cast<long long>(when - time(nullptr))), 120) << date;
        EXPECT_EQ(count_of(r.head, "\r\nDate: "), 1) << r.head;
    }
    EXPECT_TRUE(reader.at_end());  // the processor's 400 ends the connection
    close(fd);
}

// ---------------------------------------------------------------------------------------------------
// Byte ranges and validators.

TEST_F(UpdateServer, CurlRangesMatchTheFileByteForByte) {
    const std::string &mid = tree.mid;  // 100000 bytes
    const long long size = static_cast<long long>(mid.size());
    struct Case {
        const char *range;
        int status;
        long long first, last;  // for 206
    } cases[] = {
        {"bytes=0-0", 206, 0, 0},
        {"bytes=0-99", 206, 0, 99},
        {"bytes=99999-99999", 206, 99999, 99999},  // the last byte
        {"bytes=99999-", 206, 99999, 99999},
        {"bytes=12345-", 206, 12345, 99999},
        {"bytes=50000-200000", 206, 50000, 99999},  // a last position beyond the end is the end
        {"bytes=-1", 206, 99999, 99999},
        {"bytes=-4096", 206, 95904, 99999},
        {"bytes=-100000", 206, 0, 99999},
        {"bytes=-250000", 206, 0, 99999},  // a suffix longer than the file is the whole file
        {"bytes=100000-", 416, 0, 0},      // beyond the end
        {"bytes=100000-100005", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-6", 200, 0, 0},  // several ranges: the whole file
        {"bytes=6-5", 200, 0, 0},      // malformed ranges: ignored
        {"bytes=abc", 200, 0, 0},
        {"pages=1-2", 200, 0, 0},
    };
    for (const Case &c : cases) {
        Fetched f = curl_fetch(server.url("/downloads/qorvex_v3/mid.bin"), std::string("-H 'Range: ") + c.range + "'");
        SCOPED_TRACE(c.range);
        EXPECT_EQ(f.status, c.status) << f.head;
        EXPECT_EQ(field(f.head, "Accept-Ranges"), "bytes");
        if (c.status == 206) {
            std::string expected = mid.substr(c.first, c.last - c.first + 1);
            EXPECT_EQ(field(f.head, "Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
            EXPECT_EQ(field(f.head, "Content-Length"), std::to_string(expected.size()));
            EXPECT_TRUE(f.body == expected) << "body differs, " << f.body.size() << " bytes";
        } else if (c.status == 416) {
            EXPECT_EQ(field(f.head, "Content-Range"), "bytes */" + std::to_string(size));
        } else {
            EXPECT_EQ(field(f.head, "Content-Range"), "(none)");
            EXPECT_TRUE(f.body == mid) << "body differs, " << f.body.size() << " bytes";
        }
    }
    // An empty file has no range to give: a suffix asks for all of it, anything else misses it.
    EXPECT_EQ(curl_fetch(server.url("/empty"), "-H 'Range: bytes=-5'").status, 200);
    EXPECT_EQ(curl_fetch(server.url("/empty"), "-H 'Range: bytes=0-0'").status, 416);
    // curl's own range option, on the 5 MiB file.
    Fetched f = curl_fetch(server.url("/big.bin"), "-r 1048576-2097151");
    EXPECT_EQ(f.status, 206);
    EXPECT_TRUE(f.body == tree.big.substr(1048576, 1048576));
    std::string log = wait_for_log(server, "\" 206 1048576 \"", 1);
    EXPECT_NE(log.find("\"GET /big.bin HTTP/1.1\" 206 1048576 \""), std::string::npos) << log;
}

TEST_F(UpdateServer, HeadAnswersWhatGetWould) {
    const char *ranges[] = {nullptr, "bytes=10-19", "bytes=-7", "bytes=200000-"};
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader reader(fd);
    for (const char *range : ranges) {
        std::string extra = range ? std::string("Range: ") + range + "\r\n" : "";
        std::string tail = " /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
        ASSERT_TRUE(send_all(fd, "HEAD" + tail + "GET" + tail));
        Response head = reader.next(true);
        Response get = reader.next();
        ASSERT_TRUE(head.ok && get.ok) << (range ? range : "whole");
        EXPECT_EQ(head.status, get.status);
        for (const char *name :
             {"ETag", "Last-Modified", "Accept-Ranges", "Content-Length", "Content-Range", "Content-Type"})
            EXPECT_EQ(field(head.head, name), field(get.head, name)) << name << " for " << (range ? range : "whole");
        EXPECT_NE(field(head.head, "ETag"), "(none)");
        EXPECT_NE(field(head.head, "Last-Modified"), "(none)");
    }
    close(fd);
}

TEST_F(UpdateServer, IfRangeGivesTheRangeOnlyForTheSameFile) {
    // The file was last changed an hour ago, so its date is a strong validator too.
    std::string path = tree.root + "/downloads/qorvex_v3/mid.bin";
    std::string url = server.url("/downloads/qorvex_v3/mid.bin");
    timespec times[2] = {{time(nullptr) - 3600, 250000000}, {time(nullptr) - 3600, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Fetched first = curl_fetch(url, "-I");
    std::string tag = field(first.head, "ETag");
    std::string date = field(first.head, "Last-Modified");
    time_t modified = 0;
    ASSERT_EQ(parse_http_date(date.c_str(), &modified), 1) << first.head;
    EXPECT_EQ(modified, times[1].tv_sec);
    ASSERT_EQ(tag.front(), '"');
    const std::string old_tag = tag, old_date = date;

    struct Case {
        std::string if_range;
        int status;
    } cases[] = {
        {tag, 206},
        {date, 206},
        {"W/" + tag, 200},  // a weak tag is never enough
        {"\"0-0-0\"", 200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
        {"not a validator", 200},
    };
    for (const Case &c : cases) {
        Fetched f = curl_fetch(url, "-H 'Range: bytes=99000-' -H 'If-Range: " + c.if_range + "'");
        EXPECT_EQ(f.status, c.status) << c.if_range;
        EXPECT_TRUE(f.body == (c.status == 206 ? tree.mid.substr(99000) : tree.mid)) << c.if_range;
    }

    // The file is replaced by one of the same size: the old validators now give the whole new file,
    // never a piece of it to be glued to a piece of the old one.
    std::string replaced = pattern(tree.mid.size(), 99);
    write_file(path, replaced);
    for (const std::string &validator : {old_tag, old_date}) {
        Fetched f = curl_fetch(url, "-H 'Range: bytes=99000-' -H 'If-Range: " + validator + "'");
        EXPECT_EQ(f.status, 200) << validator;
        EXPECT_TRUE(f.body == replaced) << validator;
    }
    Fetched now = curl_fetch(url, "-I");
    EXPECT_NE(field(now.head, "ETag"), old_tag);
    // Its new tag gives the range at once.
    Fetched by_tag = curl_fetch(url, "-H 'Range: bytes=99000-' -H 'If-Range: " + field(now.head, "ETag") + "'");
    EXPECT_EQ(by_tag.status, 206);
    EXPECT_TRUE(by_tag.body == replaced.substr(99000));
    // A modification time ahead of the clock is shown as the current time, and no date matches it.
    timespec ahead[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
    Fetched fresh = curl_fetch(url, "-I");
    time_t shown = 0, date_now = 0;
    ASSERT_EQ(parse_http_date(field(fresh.head, "Last-Modified").c_str(), &shown), 1);
    ASSERT_EQ(parse_http_date(field(fresh.head, "Date").c_str(), &date_now), 1);
    EXPECT_LE(shown, date_now);
    Fetched by_date =
        curl_fetch(url, "-H 'Range: bytes=99000-' -H 'If-Range: " + field(fresh.head, "Last-Modified") + "'");
    EXPECT_EQ(by_date.status, 200);
}

TEST_F(UpdateServer, WgetContinuesAPartialDownload) {
    TempDir out;
    write_file(out.file("mid.bin"), tree.mid.substr(0, 40000));
    const std::string wget = "wget -q -t 1 -T 10 -c -P '" + out.path() + "' '" +
                             server.url("/downloads/qorvex_v3/mid.bin") + "' 2>&1";
    CommandResult r = run_command(wget);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(out.file("mid.bin")) == tree.mid);
    // Asked to continue a file that is complete, wget hears 416 and leaves it alone.
    r = run_command(wget);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(out.file("mid.bin")) == tree.mid);
    std::string log = wait_for_log(server, "\" 416 ", 1);
    EXPECT_NE(log.find("\"GET /downloads/qorvex_v3/mid.bin HTTP/1.1\" 206 60000 \""), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /downloads/qorvex_v3/mid.bin HTTP/1.1\" 416 "), std::string::npos) << log;
}

TEST_F(UpdateServer, PythonHttpClientResumesWithIfRangeAndReadsTheDate) {
    // python's http.client on one kept-alive connection: the validators from HEAD, the rest of the
    // file after a cut with Range and If-Range, a changed validator, and the Date read back by the
    // standard library.
    TempDir dir;
    std::string script = dir.file("client.py");
    write_file(script, R"PY(
import email.utils, hashlib, http.client, re, sys, time
host, port, path, local = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
whole = open(local, 'rb').read()
c = http.client.HTTPConnection(host, port, timeout=10)
c.request('HEAD', path)
r = c.getresponse(); r.read()
print('head', r.status, r.getheader('Content-Length'), r.getheader('Accept-Ranges'))
tag, date = r.getheader('ETag'), r.getheader('Date')
ok = re.fullmatch(r'(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d '
                  r'(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT', date)
when = email.utils.parsedate_to_datetime(date)
print('date', bool(ok), email.utils.format_datetime(when, usegmt=True) == date,
      abs(when.timestamp() - time.time()) < 120)
cut = 31337
c.request('GET', path, headers={'Range': 'bytes=%d-' % cut, 'If-Range': tag})
r = c.getresponse(); rest = r.read()
print('resume', r.status, r.getheader('Content-Range'),
      hashlib.sha256(whole[:cut] + rest).digest() == hashlib.sha256(whole).digest())
c.request('GET', path, headers={'Range': 'bytes=%d-' % cut, 'If-Range': '"elsewhere"'})
r = c.getresponse(); body = r.read()
print('changed', r.status, body == whole)
)PY");
    CommandResult r = run_command("python3 '" + script + "' " + server_address + " " + std::to_string(server.port()) +
                                  " /downloads/qorvex_v3/mid.bin '" + tree.root + "/downloads/qorvex_v3/mid.bin' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("head 200 100000 bytes\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("date True True True\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("resume 206 bytes 31337-99999/100000 True\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("changed 200 True\n"), std::string::npos) << r.output;
}

TEST_F(UpdateServer, FilesBeyondTwoGibibytesHaveExactLengthsAndRanges) {
    // A sparse file of 3 GiB and a bit, with marks around the 2 GiB line and at the end.
    const long long size = 3LL * 1024 * 1024 * 1024 + 77;
    const long long across = 2147483648LL - 10;
    std::string path = tree.root + "/huge.bin";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, size), 0);
    std::string mark = pattern(20, 5), end_mark = pattern(50, 6);
    ASSERT_EQ(pwrite(file, mark.data(), mark.size(), across), 20);
    ASSERT_EQ(pwrite(file, end_mark.data(), end_mark.size(), size - 50), 50);
    close(file);
    const std::string total = std::to_string(size);

    Fetched head = curl_fetch(server.url("/huge.bin"), "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(field(head.head, "Content-Length"), total) << head.head;

    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader reader(fd);
    ASSERT_TRUE(send_all(fd, "GET /huge.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(across) + "-" +
                             std::to_string(across + 19) + "\r\n\r\n"
                             "GET /huge.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=-50\r\n\r\n"));
    Response middle = reader.next();
    ASSERT_EQ(middle.status, 206);  // a whole 3 GiB answer is not read on
    EXPECT_EQ(field(middle.head, "Content-Range"), "bytes 2147483638-2147483657/" + total);
    EXPECT_EQ(middle.body, mark);
    Response last = reader.next();
    EXPECT_EQ(last.status, 206);
    EXPECT_EQ(field(last.head, "Content-Range"),
              "bytes " + std::to_string(size - 50) + "-" + std::to_string(size - 1) + "/" + total);
    EXPECT_EQ(last.body, end_mark);
    close(fd);

    // Bodies too long for the processor's own count: the exact length, and the end of the connection
    // as well. Only their beginnings are read.
    struct Case {
        const char *range;
        long long length;
    } cases[] = {{nullptr, size}, {"bytes=1-", size - 1}};
    for (const Case &c : cases) {
        int one = connect_to(server.port());
        ASSERT_GE(one, 0);
        std::string request = "GET /huge.bin HTTP/1.1\r\nHost: x\r\n";
        if (c.range) request += std::string("Range: ") + c.range + "\r\n";
        ASSERT_TRUE(send_all(one, request + "\r\n"));
        std::string received;
        char chunk[65536];
        while (received.find("\r\n\r\n") == std::string::npos || received.size() < 70000) {
            ssize_t n = recv(one, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received.append(chunk, n);
        }
        close(one);
        size_t end = received.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string response_head = received.substr(0, end + 2);
        EXPECT_EQ(field(response_head, "Content-Length"), std::to_string(c.length)) << response_head;
        EXPECT_EQ(field(response_head, "Connection"), "close") << response_head;
        EXPECT_EQ(received.substr(end + 4, 1000), std::string(1000, '\0'));
    }
    EXPECT_EQ(unlink(path.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------------
// Throughput of many requests: pipelining and ab.

TEST_F(UpdateServer, ThousandPipelinedRequestsFlowWithoutPauses) {
    // All in one write. Answering them takes milliseconds; a server that sleeps in poll() while
    // requests wait in its buffer takes many seconds.
    const int count = 1000;
    std::string requests;
    for (int i = 0; i < count; i++)
        requests += i % 2 ? "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                          : "GET /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n";
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { send_all(fd, requests); });
    ResponseReader reader(fd);
    int good = 0;
    for (int i = 0; i < count; i++) {
        Response r = reader.next();
        if (!r.ok) break;
        bool right = i % 2 ? (r.status == 200 && r.body == tree.small)
                           : (r.status == 206 && r.body == tree.mid.substr(0, 10));
        good += right;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    close(fd);
    EXPECT_EQ(good, count);
    EXPECT_LT(seconds, 5.0);
}

TEST_F(UpdateServer, ApacheBenchWithKeepAliveCompletesEveryRequest) {
    // ab speaks HTTP/1.0 and asks with -k to keep its connections. Every request must succeed with
    // the right length.
    struct Case {
        const char *args;
        const char *path;
        const char *requests;
        const char *document_length;
    } cases[] = {
        {"-k -n 2000 -c 8", "/small.txt", "2000", "5 bytes"},
        {"-k -n 500 -c 4 -H 'Range: bytes=100-199'", "/downloads/qorvex_v3/mid.bin", "500", "100 bytes"},
    };
    for (const Case &c : cases) {
        CommandResult r = run_command(std::string("ab -q ") + c.args + " '" + server.url(c.path) + "' 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("Complete requests:      ") + c.requests + "\n"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("Failed requests:        0\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Non-2xx responses"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("Document Length:        ") + c.document_length), std::string::npos)
            << r.output;
    }
}

// ---------------------------------------------------------------------------------------------------
// Clients that try to hold the server.

TEST_F(UpdateServer, TricklingHeadsFromManyConnectionsDoNotHoldOffANormalClient) {
    // 1,000 connections from ten addresses each start a request head and add a byte every 200 ms,
    // never finishing it. Meanwhile curl, wget and python's http.client from another address are
    // served at once.
    const int count = 1000;
    ASSERT_TRUE(allow_descriptors(count + 200)) << "needs more descriptors than the hard limit allows";
    std::vector<int> slow;
    for (int i = 0; i < count; i++) {
        std::string source = "127.0.1." + std::to_string(1 + i % 10);
        int fd = connect_to(server.port(), source.c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        const char *start = "GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        send(fd, start, std::strlen(start), MSG_NOSIGNAL);  // a refused one may be closed already
        slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    TempDir out;
    EXPECT_EQ(curl_status("-m 5 '" + server.url("/small.txt") + "'", out.file("curl")), 200);
    EXPECT_EQ(read_file(out.file("curl")), tree.small);
    CommandResult w = run_command("wget -q -T 5 -t 1 -O '" + out.file("wget") + "' '" +
                                  server.url("/downloads/qorvex_v3/mid.bin") + "' 2>&1");
    EXPECT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(read_file(out.file("wget")) == tree.mid);
    CommandResult p = run_command("python3 -c \"import http.client; c = http.client.HTTPConnection('" +
                                  std::string(server_address) + "', " + std::to_string(server.port()) +
                                  ", timeout=5); c.request('GET', '/small.txt'); r = c.getresponse(); "
                                  "print(r.status, r.read().decode())\" 2>&1");
    EXPECT_EQ(p.output, "200 hello\n");

    stop = true;
    trickle.join();
    for (int fd : slow) close(fd);
    // Each address kept its share; the rest were turned away, each with a log line.
    std::string log = server.log();
    EXPECT_GE(count_of(log, " refused: "), count - 10 * update_server_default_max_connections_per_address)
        << log.substr(0, 2000);
    EXPECT_NE(log.find("127.0.1.3:"), std::string::npos);
}

TEST(UpdateServerHeadTimeout, HeadsMustArriveWholeInTimeWhateverTrickles) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--head-timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.errors();

    // Kept alive between requests: the idle time-out applies there, not the head deadline.
    int kept = connect_to(server.port());
    ASSERT_GE(kept, 0);
    ResponseReader kept_reader(kept);
    ASSERT_TRUE(send_all(kept, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(kept_reader.next().status, 200);

    // Silent since it connected, and trickling a byte every 100 ms: both closed after a second.
    int silent = connect_to(server.port());
    int trickling = connect_to(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickling, 0);
    ASSERT_TRUE(send_all(trickling, "GET /small.txt HTTP/1.1\r\nX-Slow: "));
    bool trickling_closed = false;
    for (int i = 0; i < 60 && !trickling_closed; i++) {
        send(trickling, "a", 1, MSG_NOSIGNAL);
        trickling_closed = closed_within(trickling, 0.1);
    }
    EXPECT_TRUE(trickling_closed) << "a head trickling for six seconds was never cut off";
    EXPECT_TRUE(closed_within(silent, 3.0));
    close(silent);
    close(trickling);

    // A whole head sent slowly but within the deadline is served, and so is the next request on the
    // connection that idled meanwhile.
    int slow = connect_to(server.port());
    ASSERT_GE(slow, 0);
    for (char c : std::string("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")) {
        ASSERT_TRUE(send_all(slow, std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ResponseReader slow_reader(slow);
    EXPECT_EQ(slow_reader.next().status, 200);
    close(slow);
    ASSERT_TRUE(send_all(kept, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response again = kept_reader.next();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, tree.small);
    close(kept);
    EXPECT_EQ(count_of(server.log(), " request head not complete after 1000 ms: connection closed\n"), 2)
        << server.log();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(UpdateServerAddressCap, ConnectionsBeyondTheCapAreClosedAndLogged) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--max-per-address", "3"});
    ASSERT_GT(server.port(), 0) << server.errors();
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        int fd = connect_to(server.port(), "127.0.0.1");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        ResponseReader reader(fd);
        ASSERT_EQ(reader.next().status, 200);  // accepted and kept alive
        held.push_back(fd);
    }
    int fourth = connect_to(server.port(), "127.0.0.1");
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(closed_within(fourth, 5.0));
    close(fourth);
    // Another address is served; and once one of the three is gone, so is a new one from the first.
    TempDir out;
    EXPECT_EQ(curl_status("--interface 127.0.0.2 '" + server.url("/small.txt") + "'"), 200);
    close(held.back());
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        int fd = connect_to(server.port(), "127.0.0.1");
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        ResponseReader reader(fd);
        served = reader.next().status == 200;
        close(fd);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
    for (int fd : held) close(fd);
    std::string log = server.log();
    EXPECT_GE(count_of(log, " refused: 3 connections from this address already open\n"), 1) << log;
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

// The per-address cap counts only connections that can still send a request. ab without -k speaks
// HTTP/1.0 without asking to keep connections, so the server ends each connection after its
// response and lingers on it briefly; 20 clients from one
// address (as players behind one NAT) never hold more than 20 usable connections, and none may be
// refused however many of the ended ones still linger.
TEST(UpdateServerAddressCap, TwentyConcurrentClientsFromOneAddressAreNeverRefused) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    for (int run = 0; run < 3; run++) {
        CommandResult r = run_command("ab -q -s 20 -n 5000 -c 20 '" + server.url("/small.txt") + "' 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Complete requests:      5000\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Failed requests:        0\n"), std::string::npos) << r.output;
    }
    std::string log = server.log();
    EXPECT_EQ(count_of(log, " refused: "), 0) << log.substr(0, 2000);
    EXPECT_EQ(count_requests(log, "GET /small.txt HTTP/1.0", 200), 15000);
}

// When every connection is taken, the one that has held the server longest without a complete
// request, or without reading its answer, is closed to make room: a download that stopped reading,
// then 1,000 idle connections over 50 addresses (20 each, under the per-address cap; the head
// time-out is long, so only this rule can free a place) never hold off a new client.
TEST(UpdateServerGlobalCap, IdleConnectionsNeverHoldOffANewClient) {
    const int count = 1000;
    ASSERT_TRUE(allow_descriptors(count + 200)) << "needs more descriptors than the hard limit allows";
    Tree tree;
    // The cap is held at the old fixed size, so that a thousand connections fill it.
    ServerProcess server(tree.root, std::string(server_address) + ":0",
                         {"--head-timeout", "120", "--max-connections",
                          std::to_string(update_server_default_max_connections)});
    ASSERT_GT(server.port(), 0) << server.errors();
    // The download that stops reading: a small receive buffer, so the 5 MiB answer soon stalls.
    int stalled = connect_slow_reader(server.port());
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<int> idle;
    for (int i = 0; i < count; i++) {
        std::string source = "127.0.2." + std::to_string(1 + i % 50);
        int fd = connect_to(server.port(), source.c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // A normal client, several times over, from an address of its own: each is served at once.
    TempDir out;
    for (int i = 0; i < 5; i++) {
        long long start = testing_support::now_ms();
        EXPECT_EQ(curl_status("-m 20 --interface 127.0.2.200 '" + server.url("/small.txt") + "'", out.file("body")),
                  200);
        EXPECT_LT(testing_support::now_ms() - start, 5000) << "request " << i;
        EXPECT_EQ(read_file(out.file("body")), tree.small);
    }
    // Half of the idle ones had to go, each with a log line; at most the cap stays open.
    std::string log = server.log();
    EXPECT_GE(count_of(log, " closed to make room: 500 connections open\n"), count - update_server_default_max_connections)
        << log.substr(0, 2000);
    // Once the stalled download has taken nothing for a while, a new wave of connections, as many
    // as the server holds, turns every place over: the download is cut off too, logged with the
    // part it was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < update_server_default_max_connections; i++) {
        std::string source = "127.0.3." + std::to_string(1 + i % 50);
        int fd = connect_to(server.port(), source.c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    log = wait_for_log(server, " aborted\n", 1);
    int cut = 0;
    for (const AccessLine &a : access_lines(log))
        cut += a.request == "GET /big.bin HTTP/1.1" && a.status == 200 && a.rest == " aborted" &&
               a.bytes < (long long)tree.big.size();
    EXPECT_EQ(cut, 1) << log.substr(0, 2000);
    close(stalled);
    // Once the server has taken every waiting connection, at most its cap stay open.
    std::vector<bool> ended(idle.size(), false);
    int open_idle = 0;
    for (int round = 0; round < 50; round++) {
        open_idle = 0;
        for (size_t i = 0; i < idle.size(); i++) {
            pollfd p{idle[i], POLLIN, 0};
            char c;
            if (!ended[i]) ended[i] = poll(&p, 1, 0) > 0 && recv(idle[i], &c, 1, MSG_DONTWAIT) <= 0;
            open_idle += !ended[i];
        }
        if (open_idle <= update_server_default_max_connections) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(open_idle, update_server_default_max_connections);
    for (int fd : idle) close(fd);
}

// ---------------------------------------------------------------------------------------------------
// Kept connections for HTTP/1.0, file bodies sent straight from the file, and many connections.

// An HTTP/1.0 client that asks to keep its connection gets "Connection: keep-alive" and the
// connection stays open for the next request, whatever the answer; one that does not ask, or also
// says "close", gets "Connection: close" and the end of the connection.
TEST_F(UpdateServer, HttpOneZeroClientsThatAskKeepTheirConnection) {
    struct Case {
        const char *request;
        int status;
        const char *length;  // the Content-Length value
        bool for_head;
    } cases[] = {
        {"GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "5", false},
        {"HEAD /downloads/qorvex_v3/mid.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, "100000", true},
        {"GET /missing HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", 404, nullptr, false},
        {"GET /downloads/qorvex_v3/mid.bin HTTP/1.0\r\nRange: bytes=10-19\r\nConnection: keep-alive\r\n\r\n", 206,
         "10", false},
        {"GET /empty HTTP/1.0\r\nConnection: x-other, keep-alive\r\n\r\n", 200, "0", false},
        {"GET /big.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "5242897", false},
    };
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader reader(fd);
    // All in one write: the kept connection answers them in order.
    std::string all;
    for (const Case &c : cases) all += c.request;
    ASSERT_TRUE(send_all(fd, all));
    for (const Case &c : cases) {
        Response r = reader.next(c.for_head);
        ASSERT_TRUE(r.ok) << c.request;
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(field(r.head, "Connection"), "keep-alive") << r.head;
        if (c.length) {
            EXPECT_EQ(field(r.head, "Content-Length"), c.length) << r.head;
        }
        if (c.status == 206) {
            EXPECT_EQ(r.body, tree.mid.substr(10, 10));
        }
        if (std::string(c.request).find("big.bin") != std::string::npos) {
            EXPECT_TRUE(r.body == tree.big);
        }
    }
    // Then a request that does not ask: the answer closes the connection.
    ASSERT_TRUE(send_all(fd, "GET /small.txt HTTP/1.0\r\n\r\n"));
    Response last = reader.next();
    EXPECT_EQ(last.body, tree.small);
    EXPECT_EQ(field(last.head, "Connection"), "close") << last.head;
    EXPECT_TRUE(reader.at_end()) << reader.pending();
    close(fd);

    // "keep-alive" together with "close": close wins.
    fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader second(fd);
    ASSERT_TRUE(send_all(fd, "GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"
                             "GET /small.txt HTTP/1.0\r\n\r\n"));
    Response closing = second.next();
    EXPECT_EQ(field(closing.head, "Connection"), "close") << closing.head;
    EXPECT_TRUE(second.at_end()) << second.pending();
    close(fd);

    // ab asks for kept connections with HTTP/1.0: every request goes over one.
    CommandResult r = run_command("ab -q -k -n 2000 -c 8 '" + server.url("/small.txt") + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Complete requests:      2000\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed requests:        0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Keep-Alive requests:    2000\n"), std::string::npos) << r.output;
}

// Range after range of the large file, pipelined on one kept connection: each body comes straight
// from the file at its own offset, byte for byte, and the log counts the bytes of each.
TEST_F(UpdateServer, PipelinedRangesOfALargeFileMatchByteForByte) {
    const long long size = static_cast<long long>(tree.big.size());
    struct Span {
        long long first, last;
    };
    std::vector<Span> spans;
    for (long long first = 0; first < size; first += 397 * 1024 + 13)
        spans.push_back({first, std::min(size - 1, first + (first % 3) * 700000 + 4095)});
    spans.push_back({size - 1, size - 1});
    spans.push_back({0, size - 1});
    std::string requests;
    for (const Span &s : spans)
        requests += "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(s.first) + "-" +
                    std::to_string(s.last) + "\r\n\r\n";
    requests += "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=-1000\r\n\r\n";
    spans.push_back({size - 1000, size - 1});
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, requests));
    ResponseReader reader(fd);
    for (const Span &s : spans) {
        Response r = reader.next();
        ASSERT_TRUE(r.ok) << s.first;
        EXPECT_EQ(r.status, 206) << r.head;
        EXPECT_EQ(field(r.head, "Content-Range"),
                  "bytes " + std::to_string(s.first) + "-" + std::to_string(s.last) + "/" + std::to_string(size));
        EXPECT_TRUE(r.body == tree.big.substr(s.first, s.last - s.first + 1)) << s.first << "-" << s.last;
    }
    close(fd);
    std::string log = wait_for_log(server, "\" 206 1000 \"", 1);
    std::vector<AccessLine> lines = access_lines(log);
    ASSERT_EQ(lines.size(), spans.size()) << log;
    for (size_t i = 0; i < spans.size(); i++)
        EXPECT_EQ(lines[i].bytes, spans[i].last - spans[i].first + 1) << lines[i].request;
}

// A download cut off part way is logged with the bytes that reached the socket, no more: a client
// with a small receive buffer reads a little of the large file and leaves.
TEST_F(UpdateServer, ADownloadLeftPartWayIsLoggedWithTheBytesSent) {
    int fd = connect_slow_reader(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buffer[65536];
    size_t got = 0;
    while (got < 100000) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    // A reset, so that the server's next write fails at once.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    std::string log = wait_for_log(server, " aborted\n", 1);
    std::vector<AccessLine> lines = access_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0].rest, " aborted");
    // What the client read, at most what the socket buffers on both sides held besides, and never
    // the whole file.
    EXPECT_GE(lines[0].bytes, static_cast<long long>(got) - 1000) << log;
    EXPECT_LT(lines[0].bytes, static_cast<long long>(tree.big.size())) << log;
}

// More idle kept connections than the old fixed cap of 500, over many addresses, are all held
// while a new client is served at once: the cap follows the descriptor limit, and nothing is closed
// to make room.
TEST(UpdateServerScale, HundredsOfIdleConnectionsAreHeldWhileANewClientIsServed) {
    const int count = 800;
    ASSERT_TRUE(allow_descriptors(count + 400)) << "needs more descriptors than the hard limit allows";
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--head-timeout", "120"});
    ASSERT_GT(server.port(), 0) << server.errors();
    std::vector<int> idle;
    for (int i = 0; i < count; i++) {
        std::string source = "127.0.4." + std::to_string(1 + i % 40);
        int fd = connect_to(server.port(), source.c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        // A quarter have had an answer and are kept for the next request; the rest have sent nothing.
        if (i % 4 == 0) {
            ASSERT_TRUE(send_all(fd, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
            ResponseReader reader(fd);
            Response r = reader.next();
            ASSERT_TRUE(r.ok) << "connection " << i;
            ASSERT_EQ(r.body, tree.small);
        }
        idle.push_back(fd);
    }
    TempDir out;
    for (int i = 0; i < 3; i++) {
        long long start = testing_support::now_ms();
        EXPECT_EQ(curl_status("-m 20 --interface 127.0.4.200 '" + server.url("/big.bin") + "'", out.file("body")),
                  200);
        EXPECT_LT(testing_support::now_ms() - start, 5000) << "request " << i;
        EXPECT_TRUE(read_file(out.file("body")) == tree.big);
    }
    // Every idle connection is still open and still served.
    for (size_t i = 0; i < idle.size(); i += 50) {
        ASSERT_TRUE(send_all(idle[i], "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
        ResponseReader reader(idle[i]);
        Response r = reader.next();
        EXPECT_TRUE(r.ok && r.body == tree.small) << "connection " << i;
    }
    std::string log = server.log();
    EXPECT_EQ(count_of(log, " closed to make room"), 0) << log.substr(0, 2000);
    EXPECT_EQ(count_of(log, " refused: "), 0) << log.substr(0, 2000);
    for (int fd : idle) close(fd);
}

// The cap follows the descriptor limit: half of what is left after the server's own, or what
// --max-connections says; it is logged at start.
TEST(UpdateServerScale, TheConnectionCapFollowsTheDescriptorLimitAndIsLogged) {
    struct Case {
        int nofile;
        std::vector<std::string> extra;
        const char *line;
    } cases[] = {
        {1000, {}, "at most 492 connections at once (descriptor limit 1000)\n"},
        {4096, {}, "at most 2040 connections at once (descriptor limit 4096)\n"},
        {1000, {"--max-connections", "7"}, "at most 7 connections at once (descriptor limit 1000)\n"},
    };
    Tree tree;
    for (const Case &c : cases) {
        ServerProcess server(tree.root, std::string(server_address) + ":0", c.extra, c.nofile);
        ASSERT_GT(server.port(), 0) << server.errors();
        // The cap line follows the start line the port is read from: wait for it, not just look.
        EXPECT_EQ(count_of(wait_for_log(server, c.line, 1), c.line), 1) << server.log();
        EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
    }
    // A soft limit below the hard one is raised to it.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max >= 2048 && saved.rlim_max <= 1000000) {
        rlimit lowered{256, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        ServerProcess server(tree.root, std::string(server_address) + ":0");
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_GT(server.port(), 0) << server.errors();
        std::string want = "(descriptor limit " + std::to_string(saved.rlim_max) + ")\n";
        EXPECT_EQ(count_of(wait_for_log(server, want, 1), want), 1) << server.log();
    }
}

// ---------------------------------------------------------------------------------------------------
// Several workers.

namespace {

// The process ids of the workers, by number, from their start lines (empty until all have started).
std::vector<int> worker_processes(const ServerProcess &server, int count) {
    std::vector<int> pids;
    for (int attempt = 0; attempt < 250; attempt++) {
        std::string log = server.log();
        pids.clear();
        for (int n = 1; n <= count; n++) {
            std::string key = "worker " + std::to_string(n) + " of " + std::to_string(count) + " serving as process ";
            size_t at = log.find(key);
            if (at == std::string::npos) break;
            pids.push_back(std::atoi(log.c_str() + at + key.size()));
        }
        if (static_cast<int>(pids.size()) == count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

// Three workers share the port; one that crashes is logged and the others serve every request on;
// a stop ends them all. When the last one is gone the server ends, saying so.
TEST(UpdateServerWorkers, ACrashedWorkerIsLoggedAndTheOthersServeOn) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--workers", "3"});
    ASSERT_GT(server.port(), 0) << server.errors();
    std::vector<int> pids = worker_processes(server, 3);
    ASSERT_EQ(pids.size(), 3u) << server.log();
    CommandResult r = run_command("ab -q -k -n 3000 -c 30 '" + server.url("/small.txt") + "' 2>&1");
    EXPECT_NE(r.output.find("Complete requests:      3000\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed requests:        0\n"), std::string::npos) << r.output;

    // A worker killed outright: no handler (a sanitizer's own included) can turn it into an exit.
    ASSERT_EQ(kill(pids[1], SIGKILL), 0);
    std::string ended = "worker 2 (process " + std::to_string(pids[1]) + ") ended by signal 9; 2 serve on\n";
    std::string log = wait_for_log(server, ended, 1);
    EXPECT_EQ(count_of(log, ended), 1) << log;
    TempDir out;
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(curl_status("-m 10 '" + server.url("/big.bin") + "'", out.file("body")), 200) << i;
        EXPECT_TRUE(read_file(out.file("body")) == tree.big) << i;
    }
    EXPECT_FALSE(server.exited());
    EXPECT_EQ(server.stop(), 0) << server.errors();
    log = server.log();
    EXPECT_EQ(count_of(log, "worker 1 stopped\n") + count_of(log, "worker 3 stopped\n"), 2) << log;
    EXPECT_EQ(count_of(log, "veldrith-update-server: stopped\n"), 1) << log;

    ServerProcess second(tree.root, std::string(server_address) + ":0", {"--workers", "2"});
    ASSERT_GT(second.port(), 0) << second.errors();
    pids = worker_processes(second, 2);
    ASSERT_EQ(pids.size(), 2u) << second.log();
    for (int pid : pids) kill(pid, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 250 && !(gone = second.exited()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone);
    EXPECT_EQ(count_of(second.log(), "veldrith-update-server: no worker left\n"), 1) << second.log();
    EXPECT_EQ(second.stop(), 1);
}

// Heads ending in every way HTTP/1.1 allows (CR LF, bare LF, a stray empty line before a request),
// pipelined in one write: each is answered in turn, the small files with their heads in one piece
// and the large one from the file, none merged with the next.
TEST(UpdateServerPipelining, HeadsEndingInEveryWayAreAnsweredInOrder) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                             "\r\nGET /downloads/qorvex_v3/mid.bin HTTP/1.1\nHost: x\n\n"
                             "HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /small.txt HTTP/1.1\nHost: x\r\n\r\n"));
    ResponseReader reader(fd);
    Response first = reader.next();
    EXPECT_EQ(first.body, tree.small);
    Response mid = reader.next();
    EXPECT_TRUE(mid.body == tree.mid) << mid.head;
    Response head = reader.next(true);
    EXPECT_EQ(field(head.head, "Content-Length"), std::to_string(tree.big.size()));
    Response big = reader.next();
    EXPECT_TRUE(big.body == tree.big) << big.head;
    Response last = reader.next();
    EXPECT_EQ(last.body, tree.small);
    close(fd);
    std::string log = wait_for_log(server, "\" 200 5 \"", 2);
    EXPECT_EQ(access_lines(log).size(), 5u) << log;
}

// ---------------------------------------------------------------------------------------------------
// What the server writes: access lines alone on standard output, every other line on standard error,
// and no byte a client sent reaches either stream raw.

namespace {

// One raw request on a connection of its own: what the server answered (up to its close).
std::string raw_exchange(int port, const std::string &request) {
    int fd = connect_to(port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
    close(fd);
    return received;
}

// A request head of about size bytes: filler fields of a thousand bytes after the request line.
std::string head_of_size(size_t size) {
    std::string head = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; head.size() + 1000 <= size; i++) head += "X-Filler-" + std::to_string(1000 + i) + ": " + std::string(983, 'f') + "\r\n";
    return head + "\r\n";
}

}  // namespace

TEST(UpdateServerOutput, AccessLinesAloneOnStandardOutputAndEveryClientByteEscaped) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--head-timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string esc = "\x1b[31m\x1b]0;owned\x07";
    struct Case {
        const char *what;
        std::string request;
        const char *answer;  // the start of the status line
    } cases[] = {
        {"a file", "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
        {"a missing file", "GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
        {"escape sequences in the target and the user agent",
         "GET /" + esc + " HTTP/1.1\r\nHost: x\r\nUser-Agent: " + esc + "\r\nReferer: \"\\" + esc + "\r\n\r\n",
         "HTTP/1.1 "},
        {"escape sequences in a field the HTTP layer refuses and names",
         "GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1" + esc + "\r\n\r\n", "HTTP/1.1 400 "},
        {"escape sequences as the request line", esc + "\r\n\r\n", "HTTP/1.1 400 "},
        {"a head over 64 KiB", head_of_size(70000), "HTTP/1.1 431 "},
        {"a head that never ends", "GET /small.txt HTTP/1.1\r\nHost: x\r\n", ""},
    };
    for (const Case &c : cases) {
        std::string answer = raw_exchange(server.port(), c.request);
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.what << ": " << answer.substr(0, 200);
    }
    wait_for_log(server, " request head not complete after ", 1);
    EXPECT_EQ(server.stop(), 0) << server.errors();

    std::string out = server.access_log(), err = server.errors();
    // Standard output: access lines only, each one a line log tools read.
    std::vector<std::string> lines = testing_support::split_lines(out);
    EXPECT_EQ(access_lines(out).size(), lines.size()) << out;
    EXPECT_EQ(lines.size(), 6u) << out;
    TempDir report;
    int status = -1;
    testing_support::run_tool("/usr/bin/goaccess", {server.access_log_path(), "--log-format=COMBINED",
                                                   "--no-global-config", "-o", report.file("report.json")},
                              &status);
    ASSERT_EQ(status, 0);
    std::string json = read_file(report.file("report.json"));
    EXPECT_NE(json.find("\"failed_requests\": 0,"), std::string::npos) << json.substr(0, 600) << out;
    EXPECT_NE(json.find("\"valid_requests\": 6,"), std::string::npos) << json.substr(0, 600) << out;
    // Standard error: the start and stop lines and the cut-offs, none of them on standard output.
    for (const char *notice : {"veldrith-update-server: serving ", "veldrith-update-server: at most ",
                               " request head not complete after 1000 ms: connection closed\n",
                               " request head longer than 64 KiB: 431, connection closed\n",
                               "veldrith-update-server: stopped\n"}) {
        EXPECT_NE(err.find(notice), std::string::npos) << notice << " in " << err;
        EXPECT_EQ(out.find(notice), std::string::npos) << notice << " in " << out;
    }
    // No raw control byte of a client on either stream: only the escaped form.
    for (const std::string *stream : {&out, &err}) {
        for (char c : *stream) EXPECT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << (int)(unsigned char)c << " in " << *stream;
    }
    EXPECT_NE(out.find("\\x1b[31m\\x1b]0;owned\\x07"), std::string::npos) << out;
    EXPECT_NE(err.find("\\x1b[31m\\x1b]0;owned\\x07"), std::string::npos) << "the HTTP layer's notice: " << err;
}

TEST(UpdateServerOutput, AHeadOver64KiBIsAnswered431AndOneJustBelowIsServed) {
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(server.port(), 0) << server.errors();
    struct Case {
        size_t size;
        const char *answer;
    } cases[] = {{60 * 1024, "HTTP/1.1 200 "}, {64 * 1024 + 1000, "HTTP/1.1 431 "}, {300 * 1024, "HTTP/1.1 431 "}};
    for (const Case &c : cases) {
        std::string answer = raw_exchange(server.port(), head_of_size(c.size));
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.size << ": " << answer.substr(0, 300);
        if (std::string(c.answer) == "HTTP/1.1 431 ") {
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << answer;
        }
    }
    std::string log = wait_for_log(server, "\" 431 ", 2);
    EXPECT_EQ(count_requests(log, "GET /small.txt HTTP/1.1", 431), 2) << log;
    EXPECT_EQ(count_of(server.errors(), " request head longer than 64 KiB: 431, connection closed\n"), 2)
        << server.errors();
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
}
