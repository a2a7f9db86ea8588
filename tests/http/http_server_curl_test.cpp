// The message processor as a server behind a loopback listener, driven by curl: GET, HEAD, POST with
// "Expect: 100-continue", two requests on one kept-alive connection, and a bad header line that gets
// the "400" answer. The server answers /hello with a fixed text and /echo with the request body.
#include "http/http_data_processor.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// One connection: the processor and what its callbacks collect.
struct Connection {
    // The connected socket. This struct never closes it; the accept loop of ProcessorServer does
    // so once serve() has returned.
    int fd;
    xirr_http_data_processor_oline p;
    std::string body;
    std::string reply;
    // How many bytes of reply have already been handed to the processor. It is set back to 0 for
    // each new answer.
    size_t reply_pos = 0;
    bool close_requested = false;
    std::vector<std::string> *requests;
    // Guards the vector behind requests, which the server thread appends to while the test thread
    // may copy it.
    std::mutex *lock;

    Connection(int fd_, std::vector<std::string> *requests_, std::mutex *lock_)
        : fd(fd_), requests(requests_), lock(lock_) {
        // The callbacks below capture nothing and reach this object only through the pointer they
        // get as their second argument, which they cast back to Connection. The address stored
        // here must stay valid, so a Connection must not be copied or moved.
        p.owner = this;
        p.message_received_callback = [](xirr_http_data_processor_oline *proc, void *o) -> xirr_http_result {
            Connection *c = static_cast<Connection *>(o);
            // A kept-alive connection reuses this object, so without the clear a second POST to
            // /echo would be answered with the first body in front of its own.
            c->body.clear();
            std::lock_guard<std::mutex> g(*c->lock);
            // Logs an entry such as "GET /hello" or "POST /echo expect". The slash is added here
            // because proc->path comes without it, which is also why the comparisons further down
            // use "hello" and "echo".
            c->requests->push_back(std::string(proc->method) + " /" + proc->path +
                                   (proc->expect_continue_received ? " expect" : ""));
            return xirr_http_result::OK;
        };
        p.content_data_received_callback = [](xirr_http_data_processor_oline *, void *o, const unsigned char *d,
                                              int n) -> xirr_http_result {
            static_cast<Connection *>(o)->body.append(reinterpret_cast<const char *>(d), n);
            return xirr_http_result::OK;
        };
        // Chooses the answer once the whole request body is in. send_response() is given only the
        // length; the bytes are pulled later by content_body_get_tx_data_callback, so reply and
        // reply_pos have to be set before it is called.
        p.content_body_received_callback = [](xirr_http_data_processor_oline *proc, void *o) -> xirr_http_result {
            Connection *c = static_cast<Connection *>(o);
            c->reply_pos = 0;
            if (!strcmp(proc->path, "hello")) {
                c->reply = "hello";
                return proc->send_response(200, 1, 5, "OK");
            }
            if (!strcmp(proc->path, "echo")) {
                c->reply = c->body;
                return proc->send_response(200, 14, static_cast<int>(c->reply.size()), "OK");
            }
            c->reply = "no such page";
            return proc->send_response(404, 1, static_cast<int>(c->reply.size()), "Not Found");
        };
        p.content_body_get_tx_data_callback = [](xirr_http_data_processor_oline *, void *o, unsigned char *buf,
                                                 int room) {
            Connection *c = static_cast<Connection *>(o);
            // -1 tells the processor that the body is at its end. With "hello" and enough room,
            // one call copies 5 bytes and a further call would return -1; an empty reply gives -1
            // at once.
            if (c->reply_pos >= c->reply.size()) return -1;
            size_t n = std::min(c->reply.size() - c->reply_pos, static_cast<size_t>(room));
            memcpy(buf, c->reply.data() + c->reply_pos, n);
            c->reply_pos += n;
            return static_cast<int>(n);
        };
        p.connection_close_callback = [](xirr_http_data_processor_oline *, void *o) {
            static_cast<Connection *>(o)->close_requested = true;
        };
    }

    // Writes out everything the processor has queued. False when the connection broke.
    bool flush() {
        unsigned char buf[8192];
        for (;;) {
            int n = p.get_tx_data_block(buf, sizeof buf);
            if (n < 0) return false;
            if (n == 0) return true;
            // send() may accept only part of the block, so the loop goes on from off until all n
            // bytes are written.
            for (int off = 0; off < n;) {
                // MSG_NOSIGNAL turns a write to a connection closed by curl into an error return;
                // otherwise SIGPIPE would end the whole test process.
                ssize_t w = send(fd, buf + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) return false;
                off += static_cast<int>(w);
            }
        }
    }

    // Feeds received bytes to the processor and writes out what it queues, until the peer closes,
    // an error occurs, the processor asks to close, or the server is stopping.
    void serve(std::atomic<bool> &stopping) {
        unsigned char buf[4096];
        while (!stopping && !close_requested) {
            pollfd pf = {fd, POLLIN, 0};
            // The 100 ms limit lets the loop look at stopping again even when the client sends
            // nothing.
            if (poll(&pf, 1, 100) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                p.indicate_connection_closed();
                flush();
                return;
            }
            xirr_http_result r = p.process_rx_data_block(buf, static_cast<int>(n));
            // The flush comes before the result is looked at, so an answer queued for a bad
            // request still reaches curl. Only ERROR leaves at once; after FAILED the loop ends
            // through close_requested.
            if (!flush() || r == xirr_http_result::ERROR) return;
            // On FAILED the processor discards the rest; its answer is out and it asked to close.
        }
    }
};

// Accepts and serves on a single thread, one connection at a time. A second client waits in the
// listen queue until the first connection has ended.
class ProcessorServer {
public:
    ProcessorServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, (sockaddr *)&sa, sizeof sa);
        listen(listen_fd_, 8);
        socklen_t len = sizeof sa;
        // The address was bound with port 0, so the kernel picked a free port; it is read back
        // here for url().
        getsockname(listen_fd_, (sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
        // Started last, when the socket is already listening: curl can connect as soon as the
        // constructor returns, even if the thread has not reached accept() yet.
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd pf = {listen_fd_, POLLIN, 0};
                if (poll(&pf, 1, 100) <= 0) continue;
                int fd = accept(listen_fd_, nullptr, nullptr);
                if (fd < 0) continue;
                // Counted before the connection is served, so the number is up to date by the time
                // curl has its answer.
                connections_++;
                Connection c(fd, &requests_, &lock_);
                c.serve(stopping_);
                close(fd);
            }
        });
    }
    ~ProcessorServer() {
        stopping_ = true;
        // The join has to come before the close, or the thread could still be polling a descriptor
        // that is closed or already reused.
        thread_.join();
        close(listen_fd_);
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    // Returns a copy made under the lock, so the caller can compare it while the server thread
    // runs on.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    int listen_fd_;
    int port_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

std::string run_curl(const std::string &args) {
    return testing_support::run_shell("curl -s --max-time 10 " + args);
}

class HttpServerCurl : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running. The server member is already built
        // by then and is torn down as usual.
        if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    }
    ProcessorServer server;
};

TEST_F(HttpServerCurl, Get) {
    std::string out = run_curl("-i " + server.url("/hello"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello", out);
    EXPECT_EQ(std::vector<std::string>{"GET /hello"}, server.requests());
}

TEST_F(HttpServerCurl, Head) {
    std::string out = run_curl("-I " + server.url("/hello"));
    // The length announced is that of the body a GET would return, while no body bytes follow the
    // blank line.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n", out);
}

TEST_F(HttpServerCurl, NotFound) {
    std::string out = run_curl("-i " + server.url("/missing"));
    EXPECT_EQ(0u, out.find("HTTP/1.1 404 Not Found\r\n")) << out;
    EXPECT_EQ("no such page", out.substr(out.size() - 12));
}

TEST_F(HttpServerCurl, PostWithExpectContinue) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 3000; i++) data += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_file(dir.file("body"), data));
    // A long wait for the interim answer: without it curl would not send the body in time.
    std::string out = run_curl("--expect100-timeout 30 -H 'Expect: 100-continue' -H 'Content-Type: text/plain' "
                               "--data-binary @" + dir.file("body") + " " + server.url("/echo"));
    EXPECT_EQ(data, out);
    EXPECT_EQ(std::vector<std::string>{"POST /echo expect"}, server.requests());
}

TEST_F(HttpServerCurl, KeepAliveServesTwoRequestsOnOneConnection) {
    std::string out = run_curl(server.url("/hello") + " " + server.url("/echo") + " " + server.url("/hello"));
    // The GET of /echo has no body, so its answer is empty and only the two "hello" texts are
    // printed.
    EXPECT_EQ("hellohello", out);
    EXPECT_EQ((std::vector<std::string>{"GET /hello", "GET /echo", "GET /hello"}), server.requests());
    EXPECT_EQ(1, server.connections());
}

TEST_F(HttpServerCurl, MalformedHeaderGetsBadRequestAndTheConnectionCloses) {
    std::string out = run_curl("-i -H 'Expect: teapot' " + server.url("/hello"));
    EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", out);
    // The request list stays empty because the header error is found before
    // message_received_callback would run.
    EXPECT_TRUE(server.requests().empty());
    // The server is ready for the next connection.
    EXPECT_EQ("hello", run_curl(server.url("/hello")));
    EXPECT_EQ(2, server.connections());
}

}  // namespace
