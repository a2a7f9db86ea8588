// The TCP client socket: connect, read and write in non-blocking and blocking forms, with TLS.
#include "net/tcp_socket.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "net/ssl_startup.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>


// A socket starts unconnected, moves to connecting, with TLS on to the handshake, and then to
// connected. fail() and disconnect_close() lead back to unconnected.
xirr_tcp_socket::xirr_tcp_socket()
    : ssl(nullptr), ssl_enabled(0), state(state_unconnected), rx_error(0), tx_error(0), peer_host_name(nullptr) {
    memset(&address, 0, sizeof address);
}

xirr_tcp_socket::~xirr_tcp_socket() {
    // The owner is expected to call disconnect_close() first; a descriptor still open here is
    // reported and then closed.
    if (socket.descriptor != -1) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "socket not closed.");
        socket.close();
    }
    // SSL_set_fd leaves the descriptor with this class, so freeing the SSL object does not close
    // it. That is why the socket is closed separately.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    xirr_string_free(&peer_host_name);
}

// Moves the connection, its TLS session and its peer name out of other, closing what this socket
// held before. Afterwards other has descriptor -1, no SSL object and no name, so its destructor
// neither reports nor closes anything.
void xirr_tcp_socket::take_over(xirr_tcp_socket &other) {
    if (socket.descriptor != -1) disconnect_close();
    if (ssl) SSL_free(ssl);
    ssl = other.ssl;
    other.ssl = nullptr;
    ssl_enabled = other.ssl_enabled;
    socket.descriptor = other.socket.descriptor;
    other.socket.descriptor = -1;
    address = other.address;
    state = other.state;
    other.state = state_unconnected;
    // Errors belong to the connection this object had before, so they start again at 0 and other's
    // are not carried over.
    rx_error = 0;
    tx_error = 0;
    xirr_string_free(&peer_host_name);
    peer_host_name = other.peer_host_name;
    other.peer_host_name = nullptr;
}

// Only sets the flag; the SSL object is made in ssl_try_connect() once TCP is connected. A second
// call is reported but still returns 1.
int xirr_tcp_socket::enable_ssl() {
    if (state != state_unconnected) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "socket not in unconnected state.");
        return 0;
    }
    if (ssl_enabled) report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "ssl already enabled.");
    ssl_enabled = 1;
    return 1;
}

int xirr_tcp_socket::disable_ssl() {
    if (state != state_unconnected) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "socket not in unconnected state.");
        return 0;
    }
    // fail() and disconnect_close() keep the SSL object of the ended connection, so one may still
    // be here although the socket is unconnected.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    ssl_enabled = 0;
    return 1;
}

// Must be set before the TLS step, because apply_peer_check() reads it there. Null clears it, and
// the check then falls back to the connected address. The old name is released first, so name must
// not point into it.
void xirr_tcp_socket::set_peer_host_name(const char *name) {
    xirr_string_free(&peer_host_name);
    if (name) peer_host_name = xirr_string_dup(name);
}

// The common end of a connection: stores the code in the read or write error the caller picked,
// closes the socket and returns -1 so that callers can return it directly. A code of 0 records an
// orderly close by the peer rather than a failure.
int xirr_tcp_socket::fail(int *error_field, int code) {
    *error_field = code;
    state = state_unconnected;
    socket.close();
    return -1;
}

// Waits for one direction only. Gives 1 when the transfer can be tried, 0 after a time-out or a
// try-again code, and -1 when fail() has closed the connection.
int xirr_tcp_socket::wait_for_transfer(int reading, int timeout_ms, int *error_field) {
    int readable, writable, exception;
    int ready = socket.wait_ready(reading, !reading, timeout_ms, &readable, &writable, &exception);
    if (ready == 0) return 0;
    if (ready < 0) {
        if (xirr_network_socket::is_generic_retry_error_code(ready)) return 0;
        return fail(error_field, ready);
    }
    // Tested before readiness, so an exceptional condition ends the connection even if the socket
    // also shows as readable or writable.
    if (exception) return fail(error_field, XIRR_SOCKET_ERROR_RESET);
    return (reading ? readable : writable) ? 1 : 0;
}

void xirr_tcp_socket::disconnect_close() {
    socket.close();
    state = state_unconnected;
}

// Takes the oldest entry off the OpenSSL error queue for the text; number is the SSL_get_error()
// result, or 0 when there was none.
void xirr_tcp_socket::notify_ssl_error(int number) {
    char error_text[256];
    ERR_error_string_n(ERR_get_error(), error_text, sizeof error_text);
    notifyf(NOTIFY_PROGRESS, "%s - err code %d.", error_text, number);
}

// Gives 1 when connected (with TLS, after the handshake), 0 while the attempt is still under way,
// and a negative value on failure.
int xirr_tcp_socket::start_nonblocking_connect(const sockaddr_in *peer, int port) {
    if (state == state_connecting || state == state_ssl_handshake) {
        // A call during a running attempt or on a live connection changes only tx_error; the
        // connection itself goes on undisturbed.
        tx_error = XIRR_SOCKET_ERROR_IN_PROGRESS;
        return -1;
    }
    if (state == state_connected) {
        tx_error = XIRR_SOCKET_ERROR_IS_CONNECTED;
        return -1;
    }
    if (!peer) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL address.");
        tx_error = XIRR_SOCKET_ERROR_BAD_ARGUMENT;
        return -1;
    }
    if (socket.descriptor != -1) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "socket not closed.");
        socket.close();
    }
    if (!socket.open(AF_INET, SOCK_STREAM, 0)) {
        report_error(NOTIFY_RESOURCE, REPORT_FUNCTION, "unable to create new socket?");
        tx_error = XIRR_SOCKET_ERROR_NO_DESCRIPTORS;
        return -1;
    }
    state = state_connecting;
    memcpy(&address, peer, sizeof address);
    // Family and port are set on the copy, so the port argument replaces whatever port peer
    // carries. The copy is also what the peer check uses when no host name is set.
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Must come before connect(), which would otherwise hold the caller until the TCP handshake
    // ends.
    socket.set_nonblocking();
    int result = socket.connect(reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (result == 0 || result == XIRR_SOCKET_ERROR_IS_CONNECTED) {
        tx_error = 0;
        return ssl_try_connect(0);
    }
    // The attempt goes on in the background; retry_nonblocking_connect() or the wait in
    // blocking_connect() picks it up from the connecting state.
    if (xirr_network_socket::is_generic_retry_error_code(result) || result == XIRR_SOCKET_ERROR_ALREADY) {
        tx_error = result;
        return 0;
    }
    // The result here is the code itself, for example -40 for a refused connection, so callers
    // must test for below 0 and not for -1.
    fail(&tx_error, result);
    return result;
}

int xirr_tcp_socket::finish_tcp_connect(int blocking, long long deadline_ms) {
    // A connect refused or timed out after it started still shows as writable: its outcome is the
    // socket's pending error.
    int pending = socket.get_pending_error();
    if (pending != 0) return fail(&tx_error, pending);
    return ssl_try_connect(blocking, deadline_ms);
}

// Alternates a handshake step with a wait until the handshake ends or the deadline passes. The
// deadline is a point on the monotonic clock, so several waits share one budget: with 5000 ms
// given and 1200 ms used, the next wait gets at most 3800. A negative deadline waits without
// limit.
int xirr_tcp_socket::ssl_handshake_until(long long deadline_ms) {
    for (;;) {
        int result = ssl_retry_connect();
        if (result != 0) return result;
        int remaining = -1;
        if (deadline_ms >= 0) {
            long long left = deadline_ms - monotonic_ms();
            if (left <= 0) break;
            // Capped so that the long long difference fits the int the wait takes; a longer
            // deadline simply goes round the loop again.
            remaining = left > 1000000000 ? 1000000000 : (int)left;
        }
        int readable, writable, exception;
        // Only the direction OpenSSL asked for is waited on. An idle socket is nearly always
        // writable, so waiting for both would return at once and spin while the server's answer is
        // awaited.
        int want_write = SSL_want_write(ssl);
        int ready = socket.wait_ready(!want_write, want_write, remaining, &readable, &writable, &exception);
        if (ready < 0 && !xirr_network_socket::is_generic_retry_error_code(ready)) return fail(&tx_error, ready);
        if (ready > 0 && exception) return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    }
    report_warning(NOTIFY_CONNECTION, "xirr_tcp_socket::blocking_connect",
                   "TLS handshake timed out.");
    return fail(&tx_error, XIRR_SOCKET_ERROR_TIMEOUT);
}

int xirr_tcp_socket::blocking_connect(const sockaddr_in *peer, int port, int timeout_ms) {
    // One time-out for the TCP connect and the TLS handshake together.
    long long deadline_ms = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
    int result = start_nonblocking_connect(peer, port);
    if (result == 1) return 1;
    if (result < 0) return -1;
    // TCP connected at once and the first handshake step wants more data, so only the handshake is
    // left to wait for.
    if (state == state_ssl_handshake) return ssl_handshake_until(deadline_ms);
    if (state != state_connecting) return result;

    int readable, writable, exception;
    int ready = socket.wait_ready(0, 1, timeout_ms, &readable, &writable, &exception);
    if (ready < 0 && xirr_network_socket::is_generic_retry_error_code(ready)) {
        tx_error = ready;
        ready = 1;
        writable = 1;
        exception = 0;
    }
    if (ready < 0) return fail(&tx_error, ready);
    if (ready == 0) return fail(&tx_error, XIRR_SOCKET_ERROR_TIMEOUT);
    // The handshake gets what the TCP connect left over: with a time-out of 5000 ms and 2000 spent
    // connecting, about 3000 remain.
    if (writable && !exception) return finish_tcp_connect(1, deadline_ms);
    return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
}

// Turns a connected plain socket into a TLS one on the same descriptor. The caller must have read
// all plain bytes meant for it and nothing beyond them, since bytes already taken from the socket
// do not reach the handshake.
int xirr_tcp_socket::blocking_start_tls(int timeout_ms) {
    if (state != state_connected || ssl_enabled) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "not a plain connected socket.");
        return -1;
    }
    ssl_enabled = 1;
    // The TLS step runs from where a TCP connect would have finished.
    state = state_connecting;
    int result = ssl_try_connect(1, timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1);
    // An unfinished result of 0 counts as failure too, so callers see only 1 or -1.
    return result == 1 ? 1 : -1;
}

// One polling step of a non-blocking connect: 1 when connected, 0 to call again later, negative on
// failure. Depending on the state it continues the TLS handshake or checks whether TCP has
// finished.
int xirr_tcp_socket::retry_nonblocking_connect() {
    if (state == state_connected) {
        tx_error = XIRR_SOCKET_ERROR_IS_CONNECTED;
        return -1;
    }
    if (state == state_ssl_handshake) return ssl_retry_connect();
    if (state != state_connecting) {
        tx_error = XIRR_SOCKET_ERROR_NOT_CONNECTED;
        return -1;
    }
    int readable, writable, exception;
    // A time-out of 0 only looks at the socket and returns at once.
    int ready = socket.wait_ready(0, 1, 0, &readable, &writable, &exception);
    if (ready < 0) {
        if (xirr_network_socket::is_generic_retry_error_code(ready)) return 0;
        return fail(&tx_error, ready);
    }
    if (ready == 0) return 0;
    if (exception) return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    if (writable) return finish_tcp_connect(0);
    return 0;
}

// Asking for the status also advances a TCP connect that is under way, and the step that completes
// it makes the first handshake attempt. A handshake already begun is not advanced here; that takes
// retry_nonblocking_connect().
int xirr_tcp_socket::get_connection_status() {
    if (state == state_connecting) retry_nonblocking_connect();
    return state;
}

// Sets the server name to send and what the certificate must match: the host name, the literal
// address given as a name, or the connected address when there is no name. Returns 0 if OpenSSL
// refuses a setting.
int xirr_tcp_socket::apply_peer_check() {
    const char *name = peer_host_name && peer_host_name[0] ? peer_host_name : nullptr;
    unsigned char literal[16];
    int name_is_address = name && (inet_pton(AF_INET, name, literal) == 1 || inet_pton(AF_INET6, name, literal) == 1);
    // The server name extension is for host names only, so literal addresses are left out. It is
    // sent even when the peer check is off, as servers choose their certificate by it.
    if (name && !name_is_address && !SSL_set_tlsext_host_name(ssl, name)) return 0;
    if (!xirr_ssl_peer_check_enabled()) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return 1;
    }
    // On a client this makes the handshake itself fail when the chain or the name does not verify,
    // so no data is exchanged with such a peer.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    if (name && name_is_address) return X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
    if (name) {
        // Refuses a wildcard that covers only part of a label, such as www*.example.com;
        // *.example.com still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        return SSL_set1_host(ssl, name) == 1;
    }
    // No name given: the certificate must be issued for the address connected to.
    return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char *>(&address.sin_addr), 4) == 1;
}

// Runs once TCP is connected. Without TLS that completes the connection; otherwise it builds a new
// SSL object, sets it up and starts the handshake, either one step or until the deadline.
int xirr_tcp_socket::ssl_try_connect(int blocking, long long deadline_ms) {
    if (!ssl_enabled) {
        state = state_connected;
        return 1;
    }
    if (state != state_connecting) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "socket not in connecting state.");
        return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    }
    if (ssl) SSL_free(ssl);
    // Has to happen before the handshake, which checks the server's chain against the context's
    // trust store.
    xirr_ssl_load_default_trust();
    ssl = global_ssl_context ? SSL_new(global_ssl_context) : nullptr;
    if (!ssl) {
        library_code_notify(
            "Unable to allocate SSL struct in xirr_tcp_socket::ssl_try_connect(), did you run xirr_ssl_startup()?",
            NOTIFY_RUNTIME);
        notify_ssl_error(0);
        return 0;
    }
    // A write may complete in part, and a retried write may come from a moved buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Replaces the list taken over from the context, so a null-authentication mode chosen after
    // start-up still applies to new connections.
    if (SSL_set_cipher_list(ssl, global_ssl_cipher_parms) != 1) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to set cipher list?");
        return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    }
    if (SSL_set_fd(ssl, socket.descriptor) != 1) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "set_fd failed?");
        return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    }
    // Must precede the first SSL_connect(), because the server name travels in the client's first
    // message.
    if (!apply_peer_check()) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to set up the peer check?");
        return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
    }
    state = state_ssl_handshake;
    if (!blocking) return ssl_retry_connect();
    return ssl_handshake_until(deadline_ms);
}

// Makes one handshake step: 1 when complete, 0 when the socket must become readable or writable
// first, -1 on failure.
int xirr_tcp_socket::ssl_retry_connect() {
    if (!ssl) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "NULL ssl context?");
        tx_error = XIRR_SOCKET_ERROR_RESET;
        return -1;
    }
    // SSL_get_error() also looks at this thread's error queue, so an entry left by an earlier call
    // could make a mere wait look like a failure.
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result > 0) {
        state = state_connected;
        return 1;
    }
    if (result == 0) {
        report_warning(NOTIFY_CONNECTION, REPORT_FUNCTION,
                       "SSL connect failed due to protocol issue.");
        tx_error = XIRR_SOCKET_ERROR_RESET;
        return -1;
    }
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        library_code_notify("Controlled ssl close in xirr_tcp_socket::ssl_retry_connect(), bailing.", NOTIFY_CONNECTION);
    } else {
        library_code_notify("SSL connect failed in xirr_tcp_socket::ssl_retry_connect().", NOTIFY_CONNECTION);
        notify_ssl_error(error);
    }
    tx_error = XIRR_SOCKET_ERROR_RESET;
    return -1;
}

// Gives the bytes read, 0 when nothing is available now, and -1 when the connection is over. After
// -1, rx_error tells the cases apart: 0 for an orderly close by the peer, otherwise the error
// code.
int xirr_tcp_socket::nonblocking_read(char *destination, int size) {
    if (state != state_connected) {
        rx_error = XIRR_SOCKET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!destination || size < 1) return 0;
    if (!ssl_enabled) {
        int result = socket.read(destination, size);
        if (result > 0) return result;
        // A read of 0 bytes on a stream socket means the peer has finished sending.
        if (result == 0) return fail(&rx_error, 0);
        rx_error = result;
        if (xirr_network_socket::is_generic_retry_error_code(result)) return 0;
        return fail(&rx_error, result);
    }
    ERR_clear_error();
    int result = SSL_read(ssl, destination, size);
    // Taken straight after SSL_read(), before later calls can change the system's error value; the
    // SSL_ERROR_SYSCALL test below depends on it.
    int error_code = xirr_network_socket::get_error_value();
    if (result > 0) return result;
    int error = SSL_get_error(ssl, result);
    // A TLS read may need to write first, for instance to answer a protocol message, so both wants
    // mean nothing to deliver yet.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && error_code == XIRR_SOCKET_ERROR_NONE))
        return fail(&rx_error, 0);
    library_code_notify("Unexpected ssl close in xirr_tcp_socket::nonblocking_read().", NOTIFY_PROGRESS);
    notify_ssl_error(error);
    return fail(&rx_error, XIRR_SOCKET_ERROR_RESET);
}

int xirr_tcp_socket::blocking_read(char *destination, int size, int timeout_ms) {
    if (state != state_connected) {
        rx_error = XIRR_SOCKET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!destination || size <= 0) return 0;
    // One read attempt before waiting: while data streams in, it is usually there already, and the
    // wait would cost a system call per read. TLS may also hold decrypted bytes that the descriptor
    // does not show. An attempt that finds nothing leaves rx_error as it was.
    int previous_error = rx_error;
    int result = nonblocking_read(destination, size);
    if (result != 0) return result;
    rx_error = previous_error;
    int ready = wait_for_transfer(1, timeout_ms, &rx_error);
    if (ready != 1) return ready;
    // May still give 0 before the time-out has passed: a TLS socket is readable as soon as part of
    // a record arrives, but data comes out only once the record is whole. Callers must take 0 as
    // nothing yet, not as the end.
    return nonblocking_read(destination, size);
}

// May take only part of the data. If 4096 of 10000 bytes are taken, the caller goes on with the
// remaining 5904 from data + 4096.
int xirr_tcp_socket::nonblocking_write(const char *data, int length) {
    if (state != state_connected) {
        tx_error = XIRR_SOCKET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length < 1) return 0;
    if (!ssl_enabled) {
        int result = socket.write(data, length);
        if (result >= 0) return result;
        tx_error = result;
        if (xirr_network_socket::is_generic_retry_error_code(result)) return 0;
        return fail(&tx_error, result);
    }
    ERR_clear_error();
    int result = SSL_write(ssl, data, length);
    if (result > 0) return result;
    int error = SSL_get_error(ssl, result);
    // After 0 from a TLS write the caller must offer the same bytes again, since OpenSSL may
    // already have encrypted them; they may lie at another address, but the length must not
    // shrink.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        library_code_notify("Clean SSL shutdown in xirr_tcp_socket::nonblocking_write().", NOTIFY_PROGRESS);
        return fail(&tx_error, 0);
    }
    library_code_notify("Unexpected ssl close in xirr_tcp_socket::nonblocking_write().", NOTIFY_PROGRESS);
    return fail(&tx_error, XIRR_SOCKET_ERROR_RESET);
}

// Waits until the socket is writable, then makes a single write, so the count may be short of
// length and the caller has to loop. 0 means nothing was sent, after a time-out or because the
// write has to be tried again.
int xirr_tcp_socket::blocking_write(const char *data, int length, int timeout_ms) {
    if (state != state_connected) {
        tx_error = XIRR_SOCKET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length <= 0) return 0;
    int ready = wait_for_transfer(0, timeout_ms, &tx_error);
    if (ready != 1) return ready;
    return nonblocking_write(data, length);
}
