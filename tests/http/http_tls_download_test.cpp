// The downloader over TLS against a real `openssl s_server -WWW` on loopback, with certificates from a
// test CA made at test time: the host name given to set_connection is the name the peer's certificate
// is checked against, so the right name downloads the file and a wrong one fails the connect.
#include "http/http_downloader.h"

#include "downloader_fixture.h"
#include "net/ssl_startup.h"
#include "test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// `openssl s_server -WWW` serving the files of a directory; stopped at scope end.
class WwwServer {
public:
    WwwServer(const std::string &root, const std::string &cert, const std::string &key) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(root.c_str()) != 0) _exit(126);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                   key.c_str(), "-WWW", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_fd_ = out[0];
        // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string text;
        while (pid_ > 0 && text.find('\n', text.find("ACCEPT")) == std::string::npos) {
            pollfd p = {output_fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            char chunk[256];
            ssize_t n = read(output_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        size_t at = text.find("ACCEPT");
        size_t colon = at == std::string::npos ? at : text.find(':', at);
        if (colon != std::string::npos) port_ = atoi(text.c_str() + colon + 1);
    }
    ~WwwServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) close(output_fd_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int output_fd_ = -1;
};

TEST(HttpTlsDownload, PeerCertificateIsCheckedAgainstTheDownloadHostName) {
    net_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    // Both names below lead to this server; only "localhost" is in its certificate.
    ASSERT_TRUE(pki.issue("localhost_only", "DNS:localhost"));
    xirr_ssl_set_rsa_chain_file(pki.file("ca.pem").c_str());
    ASSERT_EQ(1, xirr_ssl_startup());

    TempDir www;
    std::string body = test_bytes(50000, 5);
    ASSERT_TRUE(write_file(www.file("file.bin"), body));
    WwwServer server(www.path(), pki.file("localhost_only.pem"), pki.file("localhost_only.key"));
    ASSERT_GT(server.port(), 0);
    TempDir out;

    xirr_http_downloader good;
    ASSERT_EQ(xirr_http_result::OK, good.set_connection("localhost", server.port(), 1));
    ASSERT_EQ(xirr_http_result::OK, good.download_to("/file.bin", out.file("good").c_str()));
    EXPECT_TRUE(body == read_file(out.file("good")));
    EXPECT_FALSE(file_is_open_in_this_process(out.file("good")));

    LogCapture log;
    xirr_http_downloader wrong;
    ASSERT_EQ(xirr_http_result::OK, wrong.set_connection("127.0.0.1", server.port(), 1));
    EXPECT_EQ(xirr_http_result::FAILED, wrong.download_to("/file.bin", out.file("wrong").c_str()));
    EXPECT_TRUE(log.contains("Error in xirr_http_downloader::download(), connect failed."));
    EXPECT_EQ("", read_file(out.file("wrong")));
}

}  // namespace
