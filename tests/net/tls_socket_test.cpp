// The TCP socket over TLS against a real `openssl s_server` on loopback, with certificates from a
// test CA made for the run: the handshake, data both ways, and the peer check (chain and name).
#include "net/ssl_startup.h"
#include "net/tcp_socket.h"

#include "loopback.h"
#include "support/test_support.h"
#include "test_pki.h"

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <gtest/gtest.h>
#include <string>

using net_test::loopback_address;
using net_test::SServer;
using net_test::TestPki;
using testing_support::LogCapture;

namespace {

class TlsSocket : public testing::Test {
protected:
    static TestPki *pki;

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // as the launcher does at start-up
        pki = new TestPki;
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(pki->ok());
        xirr_ssl_disable_null_auth();
        start_with_chain("ca.pem");
    }
    void TearDown() override {
        xirr_ssl_disable_null_auth();
        xirr_ssl_set_rsa_chain_file(nullptr);
    }
    void start_with_chain(const char *chain) {
        xirr_ssl_set_rsa_chain_file(pki->file(chain).c_str());
        ASSERT_EQ(xirr_ssl_startup(), 1);
    }
    void start_without_chain() {
        xirr_ssl_set_rsa_chain_file(nullptr);
        ASSERT_EQ(xirr_ssl_startup(), 1);
    }
    SServer server(const char *name) { return SServer(pki->file(std::string(name) + ".pem"), pki->file(std::string(name) + ".key")); }

    // Connects with TLS to the server as host_name (null: no name given); the blocking_connect result.
    static int connect_tls(xirr_tcp_socket &tcp, const SServer &peer, const char *host_name) {
        EXPECT_GT(peer.port(), 0);
        EXPECT_EQ(tcp.enable_ssl(), 1);
        tcp.set_peer_host_name(host_name);
        sockaddr_in address = loopback_address(0);
        return tcp.blocking_connect(&address, peer.port(), 5000);
    }

    // Sends a line and reads back the server's answer up to its line feed.
    static std::string exchange_line(xirr_tcp_socket &tcp, const std::string &line) {
        std::string out = line + "\n";
        int sent = 0;
        while (sent < static_cast<int>(out.size())) {
            int n = tcp.blocking_write(out.data() + sent, static_cast<int>(out.size()) - sent, 2000);
            if (n < 0) return "write failed";
            sent += n;
        }
        // A wait may end on TLS records that carry no data (session tickets): 0 means "nothing now".
        std::string answer;
        char buf[256];
        long long deadline = net_test::now_ms() + 3000;
        while (answer.find('\n') == std::string::npos && net_test::now_ms() < deadline) {
            int n = tcp.blocking_read(buf, sizeof buf, 500);
            if (n < 0) return answer + "<read failed>";
            answer.append(buf, static_cast<size_t>(n));
        }
        return answer;
    }
};

TestPki *TlsSocket::pki = nullptr;

TEST_F(TlsSocket, HandshakeWithTheTrustedCaAndMatchingNameCarriesDataBothWays) {
    SServer peer = server("server");
    xirr_tcp_socket tcp;
    ASSERT_EQ(connect_tls(tcp, peer, "test.veldrith.example"), 1);
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_connected);
    ASSERT_NE(tcp.ssl, nullptr);
    EXPECT_EQ(exchange_line(tcp, "hello veldrith"), "htirdlev olleh\n");
    std::string big(3000, 'x');
    big += "end";
    EXPECT_EQ(exchange_line(tcp, big), "dne" + std::string(3000, 'x') + "\n");
    tcp.disconnect_close();
    EXPECT_EQ(tcp.socket.descriptor, -1);
}

TEST_F(TlsSocket, NonblockingConnectStepsThroughTheHandshake) {
    SServer peer = server("server");
    xirr_tcp_socket tcp;
    ASSERT_EQ(tcp.enable_ssl(), 1);
    tcp.set_peer_host_name("test.veldrith.example");
    sockaddr_in address = loopback_address(0);
    // The peer is held still until the client has sent its hello, so that its answer cannot arrive
    // within the client's first handshake step (the kernel still completes the TCP connect).
    ASSERT_EQ(kill(peer.pid(), SIGSTOP), 0);
    int result = tcp.start_nonblocking_connect(&address, peer.port());
    int seen = tcp.state;
    for (int i = 0; i < 500 && result == 0 && tcp.state != xirr_tcp_socket::state_ssl_handshake; i++) {
        usleep(2000);
        result = tcp.retry_nonblocking_connect();
        seen |= tcp.state;
    }
    EXPECT_EQ(kill(peer.pid(), SIGCONT), 0);
    for (int i = 0; i < 500 && result == 0; i++) {
        usleep(2000);
        result = tcp.retry_nonblocking_connect();
        seen |= tcp.state;
    }
    EXPECT_EQ(result, 1);
    EXPECT_NE(seen & xirr_tcp_socket::state_ssl_handshake, 0);
    EXPECT_EQ(tcp.get_connection_status(), xirr_tcp_socket::state_connected);
    EXPECT_EQ(exchange_line(tcp, "abc"), "cba\n");
    tcp.disconnect_close();
}

struct RefusedPeer {
    const char *name;
    const char *chain;
    const char *server;
    const char *host_name;
};

TEST_F(TlsSocket, TheHandshakeFailsForAWrongNameOrAnUntrustedCa) {
    const RefusedPeer cases[] = {
        {"wrong host name", "ca.pem", "server", "other.veldrith.example"},
        {"untrusted CA", "other_ca.pem", "server", "test.veldrith.example"},
        {"no name given, certificate without the address", "ca.pem", "name_only", nullptr},
    };
    for (const RefusedPeer &c : cases) {
        SCOPED_TRACE(c.name);
        start_with_chain(c.chain);
        SServer peer = server(c.server);
        LogCapture log(3);
        xirr_tcp_socket tcp;
        EXPECT_EQ(connect_tls(tcp, peer, c.host_name), -1);
        EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_RESET);
        // A failed handshake waits for its owner to close it.
        EXPECT_EQ(tcp.state, xirr_tcp_socket::state_ssl_handshake);
        EXPECT_NE(tcp.socket.descriptor, -1);
        EXPECT_TRUE(log.contains("SSL connect failed in xirr_tcp_socket::ssl_retry_connect().\n")) << log.text();
        EXPECT_TRUE(log.contains("certificate verify failed - err code 1.\n")) << log.text();
        tcp.disconnect_close();
        EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    }
}

TEST_F(TlsSocket, WithoutANameTheCertificateMustCarryThePeerAddress) {
    SServer peer = server("server");
    xirr_tcp_socket tcp;
    ASSERT_EQ(connect_tls(tcp, peer, nullptr), 1);
    EXPECT_EQ(exchange_line(tcp, "ip"), "pi\n");
    tcp.disconnect_close();

    xirr_tcp_socket by_literal;
    ASSERT_EQ(connect_tls(by_literal, peer, "127.0.0.1"), 1);
    by_literal.disconnect_close();
}

// Without a chain file the system's default store is trusted; OpenSSL takes its location from
// SSL_CERT_FILE, which lets the test CA stand in for it. The store is read at the first connection,
// not at start-up, so a store named only after start-up is the one used.
TEST_F(TlsSocket, WithoutAChainFileTheSystemStoreIsTrustedFromTheFirstConnection) {
    testing_support::TempDir dir;
    std::string empty_store = dir.file("empty.pem");
    FILE *f = fopen(empty_store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    {
        testing_support::ScopedEnv store("SSL_CERT_FILE", empty_store.c_str());
        testing_support::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().c_str());
        start_without_chain();
    }
    testing_support::ScopedEnv store("SSL_CERT_FILE", pki->file("ca.pem").c_str());
    testing_support::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().c_str());
    SServer peer = server("server");
    for (int i = 0; i < 2; i++) {  // the second connection finds the store already loaded
        xirr_tcp_socket tcp;
        ASSERT_EQ(connect_tls(tcp, peer, "test.veldrith.example"), 1) << "connection " << i;
        EXPECT_EQ(exchange_line(tcp, "store"), "erots\n");
        tcp.disconnect_close();
    }

    // A fresh start-up forgets the store; one that does not hold the CA refuses the peer.
    start_without_chain();
    testing_support::ScopedEnv other("SSL_CERT_FILE", pki->file("other_ca.pem").c_str());
    LogCapture log(3);
    xirr_tcp_socket tcp;
    EXPECT_EQ(connect_tls(tcp, peer, "test.veldrith.example"), -1);
    EXPECT_TRUE(log.contains("certificate verify failed - err code 1.\n")) << log.text();
    tcp.disconnect_close();
}

TEST_F(TlsSocket, AllowingNullAuthenticationSkipsThePeerCheck) {
    start_with_chain("other_ca.pem");
    xirr_ssl_allow_null_auth();
    SServer peer = server("server");
    xirr_tcp_socket tcp;
    ASSERT_EQ(connect_tls(tcp, peer, "other.veldrith.example"), 1);
    EXPECT_EQ(exchange_line(tcp, "unchecked"), "dekcehcnu\n");
    tcp.disconnect_close();
}

TEST_F(TlsSocket, APeerThatIsNotTlsFailsTheHandshake) {
    net_test::LoopbackListener plain;
    LogCapture log(3);
    xirr_tcp_socket tcp;
    ASSERT_EQ(tcp.enable_ssl(), 1);
    sockaddr_in address = loopback_address(0);
    ASSERT_EQ(tcp.start_nonblocking_connect(&address, plain.port()), 0);
    int peer = plain.accept_one();
    ASSERT_GE(peer, 0);
    const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    ASSERT_EQ(write(peer, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
    int result = 0;
    for (int i = 0; i < 500 && result == 0; i++) {
        usleep(2000);
        result = tcp.retry_nonblocking_connect();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_RESET);
    EXPECT_TRUE(log.contains("SSL connect failed in xirr_tcp_socket::ssl_retry_connect().\n")) << log.text();
    EXPECT_TRUE(log.contains("wrong version number - err code 1.\n")) << log.text();
    tcp.disconnect_close();
    close(peer);
}

// A peer that takes the TCP connection and never answers the handshake: the connect's time-out covers
// the handshake too. (Before, the handshake waited for ever; the listener's close frees such a wait.)
TEST_F(TlsSocket, AHandshakeWithoutAnswerFailsAtTheConnectTimeOut) {
    std::unique_ptr<net_test::LoopbackListener> silent(new net_test::LoopbackListener);
    int port = silent->port();
    LogCapture log(1);
    xirr_tcp_socket tcp;
    ASSERT_EQ(tcp.enable_ssl(), 1);
    tcp.set_peer_host_name("localhost");
    long long start = net_test::now_ms();
    std::future<int> connected = std::async(std::launch::async, [&] {
        sockaddr_in address = loopback_address(0);
        return tcp.blocking_connect(&address, port, 700);
    });
    if (connected.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the handshake waited past its time-out";
        silent.reset();
    }
    EXPECT_EQ(connected.get(), -1);
    EXPECT_GE(net_test::now_ms() - start, 650);
    EXPECT_EQ(tcp.tx_error, XIRR_SOCKET_ERROR_TIMEOUT);
    EXPECT_EQ(tcp.get_connection_status(), xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
    EXPECT_TRUE(log.contains("Warning in xirr_tcp_socket::blocking_connect(), TLS handshake timed out.\n"))
        << log.text();
}

TEST_F(TlsSocket, AServerThatGoesAwayEndsTheConnection) {
    xirr_tcp_socket tcp;
    {
        SServer peer = server("server");
        ASSERT_EQ(connect_tls(tcp, peer, "test.veldrith.example"), 1);
        EXPECT_EQ(exchange_line(tcp, "bye"), "eyb\n");
    }
    LogCapture log(3);
    char buf[16];
    int result = 0;
    for (int i = 0; i < 50 && result == 0; i++) result = tcp.blocking_read(buf, sizeof buf, 100);
    EXPECT_EQ(result, -1);
    // The server ends without a TLS close message: an unexpected end, not an orderly one.
    EXPECT_EQ(tcp.rx_error, XIRR_SOCKET_ERROR_RESET);
    EXPECT_TRUE(log.contains("Unexpected ssl close in xirr_tcp_socket::nonblocking_read().\n")) << log.text();
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_unconnected);
    EXPECT_EQ(tcp.socket.descriptor, -1);
}

TEST_F(TlsSocket, WithoutAContextTheTlsStepWaitsAndReports) {
    SSL_CTX *saved = global_ssl_context;
    global_ssl_context = nullptr;
    net_test::LoopbackListener plain;
    LogCapture log(3);
    xirr_tcp_socket tcp;
    ASSERT_EQ(tcp.enable_ssl(), 1);
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(tcp.blocking_connect(&address, plain.port(), 1000), 0);
    global_ssl_context = saved;
    EXPECT_EQ(tcp.state, xirr_tcp_socket::state_connecting);
    EXPECT_NE(tcp.socket.descriptor, -1);
    EXPECT_TRUE(log.contains(
        "Unable to allocate SSL struct in xirr_tcp_socket::ssl_try_connect(), did you run xirr_ssl_startup()?\n"));
    EXPECT_TRUE(log.contains(" - err code 0.\n"));
    tcp.disconnect_close();
}

}  // namespace
