// Certificates made at test time with the openssl command, and a real `openssl s_server` peer on
// loopback, for the TLS tests.
#ifndef VELDRITH_TESTS_NET_TEST_PKI_H
#define VELDRITH_TESTS_NET_TEST_PKI_H

#include "test_support.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace net_test {

// Runs a shell command line built by the test itself; true when it exits with status 0.
bool run_command(const std::string &command);

// A test certificate authority and certificates it issued, in a temporary directory:
//   ca.pem / ca.key                   the trusted test CA
//   other_ca.pem                      an unrelated CA that issued nothing the servers use
//   server.pem / server.key           for "test.veldrith.example" and the address 127.0.0.1
//   name_only.pem / name_only.key     for "test.veldrith.example" only
//   rsa_server.pem / rsa_server.key   an RSA certificate and key (PEM, traditional RSA form)
class TestPki {
public:
    TestPki();
    bool ok() const { return ok_; }
    // Issues name.pem / name.key from the test CA for the subjectAltName san ("IP:127.0.20.1,
    // DNS:..."); expired: valid only in 2020. True when it worked.
    bool issue(const std::string &name, const std::string &san, bool expired = false);
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    testing_support::TempDir dir_;
    bool ok_ = false;
};

// `openssl s_server` on 127.0.0.1 with a kernel-chosen port, in reverse mode: each line received is
// sent back reversed. Stopped (by its process id) at scope end.
class SServer {
public:
    SServer(const std::string &cert, const std::string &key, const std::vector<std::string> &extra = {});
    ~SServer();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int output_fd_ = -1;
};

}  // namespace net_test

#endif
