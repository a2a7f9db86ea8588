// The socket wrapper: each C library call, with its failure mapped to a network error code.
#include "net/network_socket.h"

#include "base/notify.h"
#include "platform/system_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::atomic<int> xirr_network_socket::total_open_socket_count{0};

xirr_socket_error xirr_network_socket::get_error_value() { return xirr_socket_error_for_errno(errno); }

int xirr_network_socket::select(int count, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
                                struct timeval *timeout) {
    int result = ::select(count, read_set, write_set, exception_set, timeout);
    if (result < 0) return get_error_value();
    return result;
}

int xirr_network_socket::open(int family, int type, int protocol) {
    // Close-on-exec: the game that the launcher may start while a transfer runs inherits no socket.
    descriptor = platform_socket_cloexec(family, type, protocol);
    if (descriptor < 0) {
        descriptor = -1;
        return 0;
    }
    total_open_socket_count++;
    return 1;
}

int xirr_network_socket::connect(const struct sockaddr *address, unsigned long length) {
    int result = ::connect(descriptor, address, static_cast<socklen_t>(length));
    if (result < 0) return get_error_value();
    return result;
}

int xirr_network_socket::bind_port(const struct sockaddr *address, unsigned long length) {
    return ::bind(descriptor, address, static_cast<socklen_t>(length)) == 0 ? 1 : 0;
}

int xirr_network_socket::set_reuse_port_mode() {
    int on = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 1 : 0;
}

int xirr_network_socket::listen(int unused_backlog) { return ::listen(descriptor, 3) == 0 ? 1 : 0; }

int xirr_network_socket::accept(xirr_network_socket *receiver, struct sockaddr *address, socklen_t *length) {
    int result = ::accept(descriptor, address, length);
    if (result < 0) return get_error_value();
    receiver->descriptor = result;
    total_open_socket_count++;
    return 1;
}

int xirr_network_socket::read(char *destination, int size) {
    ssize_t result = ::read(descriptor, destination, static_cast<size_t>(size));
    if (result < 0) return get_error_value();
    return static_cast<int>(result);
}

int xirr_network_socket::write(const char *data, int count) {
    // Without SIGPIPE, so that a closed peer gives EPIPE even where SIGPIPE is not ignored.
    ssize_t result = platform_send_no_signal(descriptor, data, static_cast<size_t>(count));
    if (result < 0) return get_error_value();
    return static_cast<int>(result);
}

void xirr_network_socket::shutdown() {
    if (descriptor != -1) ::shutdown(descriptor, SHUT_RDWR);
}

void xirr_network_socket::close() {
    if (descriptor == -1) return;
    ::close(descriptor);
    total_open_socket_count--;
    descriptor = -1;
}

// Reads the status flags, changes O_NONBLOCK and writes them back; only the write is tested.
static int change_nonblocking_flag(int descriptor, int nonblocking) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (nonblocking)
        flags |= O_NONBLOCK;
    else
        flags &= ~O_NONBLOCK;
    return fcntl(descriptor, F_SETFL, flags) == -1 ? 0 : 1;
}

int xirr_network_socket::set_blocking() {
    if (change_nonblocking_flag(descriptor, 0)) return 1;
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "setting blocking mode failed.");
    return 0;
}

int xirr_network_socket::set_nonblocking() {
    if (change_nonblocking_flag(descriptor, 1)) return 1;
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "setting nonblocking mode failed.");
    return 0;
}

int xirr_network_socket::wait_ready(int want_read, int want_write, int timeout_ms, int *readable,
                                    int *writable, int *exception) {
    *readable = *writable = *exception = 0;
    struct pollfd entry;
    entry.fd = descriptor;
    entry.events = POLLPRI;
    if (want_read) entry.events |= POLLIN;
    if (want_write) entry.events |= POLLOUT;
    entry.revents = 0;
    int result = ::poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (result < 0) return get_error_value();
    if (result == 0) return 0;
    // The same sets as select(): an error or hang-up makes a descriptor readable, an error writable.
    // An invalid descriptor is a failed wait, as select() reports it.
    if (entry.revents & POLLNVAL) return XIRR_SOCKET_ERROR_BAD_ARGUMENT;
    if (want_read && (entry.revents & (POLLIN | POLLHUP | POLLERR))) *readable = 1;
    if (want_write && (entry.revents & (POLLOUT | POLLERR))) *writable = 1;
    if (entry.revents & POLLPRI) *exception = 1;
    return 1;
}

int xirr_network_socket::get_pending_error() {
    int error_number = 0;
    socklen_t length = sizeof error_number;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error_number, &length) < 0) return get_error_value();
    return error_number == 0 ? 0 : xirr_socket_error_for_errno(error_number);
}
