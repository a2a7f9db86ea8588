// A scripted loopback server for network tests. Each accepted connection plays the next scripted
// case: it reads the request head (and a body announced by Content-Length), records the bytes it
// received, then sends the case's answer, possibly late, in pieces, only in part, and ends the
// connection in the chosen way (orderly close, a stall that keeps it open and silent, or a reset).
//
// It listens on 127.0.0.1 with an ephemeral port, or on a given loopback address and port, and serves
// connections one after another on its own thread until it is destroyed. Connections beyond the
// scripted cases get the last case again.
#ifndef VELDRITH_TESTS_SCRIPTED_SERVER_H
#define VELDRITH_TESTS_SCRIPTED_SERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedServer {
public:
    enum Ending {
        CLOSE,  // orderly close after sending
        STALL,  // keep the connection open and send nothing more for stall_ms, then close
        RESET,  // close with a reset (SO_LINGER 0), so the peer sees ECONNRESET
    };

    struct Case {
        std::string response;            // bytes to send back
        int delay_ms = 0;                // wait after the request before the first byte
        size_t send_limit = std::string::npos;  // send only this many bytes of response
        size_t piece = 0;                // send in pieces of this many bytes (0: all at once)
        int piece_delay_ms = 0;          // pause between pieces
        Ending ending = CLOSE;
        int stall_ms = 0;                // how long a STALL keeps the connection open
        bool read_request = true;        // read the request before answering
    };

    // 127.0.0.1, ephemeral port.
    ScriptedServer();
    // A given loopback address and port (0: ephemeral).
    ScriptedServer(const std::string &address, int port);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    // True when the server is listening.
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    const std::string &address() const { return address_; }

    // Appends a case; connection n plays case n.
    void add_case(const Case &c);
    // Shorthand: a case that sends response, in pieces of piece bytes when given, and closes.
    void add_response(const std::string &response, size_t piece = 0);

    // Requests received so far, one per connection, as raw bytes.
    std::vector<std::string> requests() const;
    int connection_count() const { return connections_.load(); }

private:
    void start(const std::string &address, int port);
    void run();
    void serve(int fd, const Case &c);
    std::string read_request(int fd);
    // Sleeps up to ms, returning early (false) when the server is stopping.
    bool pause(int ms);

    std::string address_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Case> cases_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testing_support

#endif
