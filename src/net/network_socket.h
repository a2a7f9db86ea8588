// xirr_network_socket: a thin wrapper around one BSD socket descriptor.
//
// Every failing socket call comes back as one of the network error codes of socket_errors.h; the
// wrapper has no policy of its own: it never retries, never closes on error and logs only when a mode
// change fails. The TCP client socket owns one and builds its connection logic on it; the name lookup
// calls check_socket_stack_startup() first. Test servers use open/bind_port/listen/accept.
//
// Ownership: there is no closing destructor. The owner releases the descriptor with close().
// Because errno is per thread, every operation maps it on the calling thread right after the call.
#ifndef VELDRITH_NET_NETWORK_SOCKET_H
#define VELDRITH_NET_NETWORK_SOCKET_H

#include "net/socket_errors.h"

#include <atomic>
#include <sys/select.h>
#include <sys/socket.h>

class xirr_network_socket {
public:
    // The descriptor; -1 when no socket is open.
    int descriptor;

    // Sockets obtained through open() or accept() and not yet released through close(), for
    // diagnostics. Atomic because test servers accept on threads of their own.
    static std::atomic<int> total_open_socket_count;

    xirr_network_socket() : descriptor(-1) {}

    // Nothing to start on POSIX systems; called before a name lookup for stacks that need it.
    static void check_socket_stack_startup() {}
    static const char *get_error_code_string(int code) { return xirr_socket_error_text(code); }
    // The code for the current errno of this thread; XIRR_SOCKET_ERROR_UNKNOWN for a number without one.
    static xirr_socket_error get_error_value();
    static int is_generic_retry_error_code(int code) { return xirr_socket_error_is_generic_retry(code); }
    // As the C library's select(): the count of ready descriptors, 0 on time-out, or the code.
    static int select(int count, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
                      struct timeval *timeout);

    // 1 with descriptor set and the count raised; 0 with descriptor -1.
    int open(int family, int type, int protocol);
    // 0 on success, else the code (usually -31 for a non-blocking socket).
    int connect(const struct sockaddr *address, unsigned long length);
    // 1 on success, 0 on failure.
    int bind_port(const struct sockaddr *address, unsigned long length);
    // SO_REUSEADDR on; 1 on success, 0 on failure.
    int set_reuse_port_mode();
    // Listens with a backlog of 3 whatever the argument; 1 on success, 0 on failure.
    int listen(int unused_backlog);
    // 1 with the new descriptor stored in receiver (and the count raised); else the code, receiver
    // untouched. address and length may be null.
    int accept(xirr_network_socket *receiver, struct sockaddr *address, socklen_t *length);
    // Bytes read, 0 at end of stream, or the code.
    int read(char *destination, int size);
    // Bytes written, or the code. A closed peer gives -20 and never raises SIGPIPE.
    int write(const char *data, int count);
    // Shuts both directions down; the descriptor stays open. Nothing when no socket is open.
    void shutdown();
    // Closes the descriptor and lowers the count. Nothing when no socket is open.
    void close();
    // Clear or set O_NONBLOCK; 1 on success, 0 with a notice.
    int set_blocking();
    int set_nonblocking();

    // Waits up to timeout_ms (negative: without limit) for the descriptor and tells what it is ready
    // for, with select()'s meaning: readable (data, end of stream or error), writable (room or error),
    // exception (urgent data). Unlike select() it works for any descriptor number. Returns 1 when
    // ready, 0 on time-out (all three flags 0), or the code of the failed wait.
    int wait_ready(int want_read, int want_write, int timeout_ms, int *readable, int *writable,
                   int *exception);
    // The socket's pending error (SO_ERROR) as a code: 0 for none, else the code.
    int get_pending_error();
};

#endif
