// The veldrith-update-server program run by a test: started on an address and port given as
// "ADDR:PORT" (port 0: the system picks one, read back from the server's first notice), its standard
// output (the access log) and standard error (the start, stop and cut-off notices and the HTTP
// layer's) kept in files, stopped with SIGTERM.
#ifndef VELDRITH_TESTS_UPDATE_SERVER_PROCESS_H
#define VELDRITH_TESTS_UPDATE_SERVER_PROCESS_H

#include "test_support.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace update_server_testing {

// veldrith-update-server beside the running test binary (<build>/bin)
std::string server_binary();

// One line of the server's access log, in the combined log format that log tools read: peer address,
// time, request line, status, body bytes actually sent, referer, user agent, and whatever follows
// them (" aborted" for a response cut off before its end).
struct AccessLine {
    std::string peer, time, request;
    int status = 0;
    long long bytes = -1;
    std::string referer, agent, rest;
};

// The access lines of a log, in order; the other lines (start, stop, connections cut off) are left
// out. A line that looks like neither is left out too, so tests that expect a line fail.
std::vector<AccessLine> access_lines(const std::string &log);

// How many access lines have this request line and status.
int count_requests(const std::string &log, const std::string &request, int status);

class ServerProcess {
public:
    // Starts the server (with extra options after --root and --listen) and waits up to five seconds
    // for it to listen; port() is 0 when it did not.
    // nofile_limit above 0 caps the server's descriptors (RLIMIT_NOFILE). program_path names another
    // build of the server (an installed one); empty: server_binary().
    ServerProcess(const std::string &root, const std::string &listen, const std::vector<std::string> &extra = {},
                  int nofile_limit = 0, const std::string &program_path = "");
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int port() const { return port_; }
    // http://ADDR:PORT + path
    std::string url(const std::string &path) const;
    // The access log, then the notices: every line the server wrote, for a test that looks for one.
    std::string log() const;
    // Standard output alone: the access lines (and the file that holds them).
    std::string access_log() const;
    const std::string &access_log_path() const { return out_path_; }
    // Standard error alone: the notices.
    std::string errors() const;

    // True once the process has ended (it is reaped here).
    bool exited();
    // SIGTERM, then the exit status; -1 when it had to be killed or did not exit normally.
    int stop();

private:
    testing_support::TempDir dir_;
    std::string address_;
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

}  // namespace update_server_testing

#endif
