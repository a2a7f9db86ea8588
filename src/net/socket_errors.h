// The network layer's error codes: negative ints with short texts, shared by the socket wrapper, the
// TCP socket (which also sets some of them directly) and the HTTP downloader that reports them.
//
// The codes, their texts and the errno names of each are one list (XIRR_SOCKET_ERROR_LIST). One
// function maps an errno value to a code, by error name, so that a build for another system maps
// that system's numbers of the same names. Four codes only ask the caller to try again later:
// "interrupted", "in progress", "would block" and "no error"; every other code is a real failure.
#ifndef VELDRITH_NET_SOCKET_ERRORS_H
#define VELDRITH_NET_SOCKET_ERRORS_H

// The one list of codes: X(name, value, text, (errno names that map to it)). The enum, the errno
// mapping and the texts below are generated from it. 0 maps to NONE; every errno not named here maps
// to UNKNOWN.
#define XIRR_SOCKET_ERROR_LIST(X)                                                                   \
    X(UNKNOWN, -1, "unknown error", ())                                                             \
    X(NONE, -2, "no error", (0))                                                                    \
    X(UNINITIALIZED, -10, "network socket subsystem uninitialized", ())                             \
    X(BAD_ARGUMENT, -11, "bad function argument", (EBADF, EINVAL, ENOTSOCK))                        \
    X(FAULT, -12, "address/segmentation fault", (EFAULT))                                           \
    X(NO_DESCRIPTORS, -13, "out of file descriptors", (ENFILE, EMFILE))                             \
    X(NO_MEMORY, -14, "oom or buffer space", (ENOMEM, ENOBUFS))                                     \
    X(TOO_BIG, -15, "data too big for operation", (EMSGSIZE))                                       \
    X(ADDRESS_IN_USE, -16, "address in use", (EADDRINUSE))                                          \
    X(BROKEN_PIPE, -20, "broken network pipe", (EPIPE, ESHUTDOWN))                                  \
    X(RESET, -21, "connection aborted/reset", (ECONNABORTED, ECONNRESET))                           \
    X(HOST_DOWN, -22, "remote host down", (EHOSTDOWN))                                              \
    X(HOST_UNREACHABLE, -23, "remote host unreachable", (EHOSTUNREACH))                             \
    X(NETWORK_DOWN, -24, "network down", (ENETDOWN))                                                \
    X(NETWORK_UNREACHABLE, -25, "network unreachable", (ENETUNREACH))                               \
    X(NETWORK_RESET, -26, "network was reset", (ENETRESET))                                         \
    X(WOULD_BLOCK, -30, "would block", (EAGAIN, EWOULDBLOCK))                                       \
    X(IN_PROGRESS, -31, "in progress", (EINPROGRESS))                                               \
    X(INTERRUPTED, -32, "interrupted", (EINTR))                                                     \
    X(REFUSED, -40, "connection refused", (ECONNREFUSED))                                           \
    X(TIMEOUT, -41, "timeout", (ETIMEDOUT))                                                         \
    X(ALREADY, -42, "already done", (EALREADY))                                                     \
    X(IS_CONNECTED, -43, "already is connected", (EISCONN))                                         \
    X(NOT_CONNECTED, -44, "is not connected", (ENOTCONN))

// The codes' type. Unscoped, so that a code still goes into the int results that carry either a count
// or a code (a read's, a write's); a value of another named list does not go into it.
enum xirr_socket_error : int {
#define XIRR_SOCKET_ERROR_ENUM(name, value, text, errnos) XIRR_SOCKET_ERROR_##name = value,
    XIRR_SOCKET_ERROR_LIST(XIRR_SOCKET_ERROR_ENUM)
#undef XIRR_SOCKET_ERROR_ENUM
};

// The code for an errno value: XIRR_SOCKET_ERROR_NONE for 0, XIRR_SOCKET_ERROR_UNKNOWN for every
// number without a code of its own.
xirr_socket_error xirr_socket_error_for_errno(int error_number);

// The code's text; "unknown error" for every value that is not a code (UNKNOWN and 0 included). Never
// null. The int form takes a code as an int result carries it (a count or a code).
const char *xirr_socket_error_text(xirr_socket_error code);
const char *xirr_socket_error_text(int code);

// 1 for the try-again codes (INTERRUPTED, IN_PROGRESS, WOULD_BLOCK, NONE), else 0; code may be any
// int result.
int xirr_socket_error_is_generic_retry(int code);

#endif
