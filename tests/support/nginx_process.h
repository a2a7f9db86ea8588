// A real nginx for the hosting tests: started with the server blocks a test writes (TLS, redirects,
// a caching front), its temporary paths and logs in a directory of its own, stopped (by its process
// id) at scope end. The access log has one line per request: server address and port, scheme, the
// Host field, the request line in quotes, the status and the cache status.
#ifndef VELDRITH_TESTS_NGINX_PROCESS_H
#define VELDRITH_TESTS_NGINX_PROCESS_H

#include "launcher_process.h"
#include "test_support.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class NginxProcess {
public:
    // servers: the text inside http { } after the common settings, where "@DIR@" stands for the
    // server's own directory (for a cache, for instance); listens: the address and port pairs it must
    // accept on before ready() is true.
    NginxProcess(const std::string &servers, const std::vector<std::pair<std::string, int>> &listens);
    bool ready() const { return ready_; }
    // The access log's lines so far.
    std::vector<std::string> log_lines() const;
    // How many logged lines contain needle.
    int count(const std::string &needle) const;
    std::string error_log() const { return read_file(dir_.file("error.log")); }

private:
    TempDir dir_;
    std::unique_ptr<LauncherProcess> process_;
    bool ready_ = false;
};

// True when a TCP connect to address:port succeeds.
bool accepts_connections(const std::string &address, int port);

}  // namespace testing_support

#endif
