// The network layer's error codes: negative ints with short texts, shared by the socket wrapper, the
// TCP socket (which also sets some of them directly) and the HTTP downloader that reports them.
//
// One function maps an errno value to a code, by error name, so that a build for another system maps
// that system's numbers of the same names. Four codes only ask the caller to try again later:
// "interrupted", "in progress", "would block" and "no error"; every other code is a real failure.
#ifndef VELDRITH_NET_SOCKET_ERRORS_H
#define VELDRITH_NET_SOCKET_ERRORS_H

enum {
    XIRR_SOCKET_ERROR_UNKNOWN = -1,
    XIRR_SOCKET_ERROR_NONE = -2,
    XIRR_SOCKET_ERROR_UNINITIALIZED = -10,
    XIRR_SOCKET_ERROR_BAD_ARGUMENT = -11,
    XIRR_SOCKET_ERROR_FAULT = -12,
    XIRR_SOCKET_ERROR_NO_DESCRIPTORS = -13,
    XIRR_SOCKET_ERROR_NO_MEMORY = -14,
    XIRR_SOCKET_ERROR_TOO_BIG = -15,
    XIRR_SOCKET_ERROR_ADDRESS_IN_USE = -16,
    XIRR_SOCKET_ERROR_BROKEN_PIPE = -20,
    XIRR_SOCKET_ERROR_RESET = -21,
    XIRR_SOCKET_ERROR_HOST_DOWN = -22,
    XIRR_SOCKET_ERROR_HOST_UNREACHABLE = -23,
    XIRR_SOCKET_ERROR_NETWORK_DOWN = -24,
    XIRR_SOCKET_ERROR_NETWORK_UNREACHABLE = -25,
    XIRR_SOCKET_ERROR_NETWORK_RESET = -26,
    XIRR_SOCKET_ERROR_WOULD_BLOCK = -30,
    XIRR_SOCKET_ERROR_IN_PROGRESS = -31,
    XIRR_SOCKET_ERROR_INTERRUPTED = -32,
    XIRR_SOCKET_ERROR_REFUSED = -40,
    XIRR_SOCKET_ERROR_TIMEOUT = -41,
    XIRR_SOCKET_ERROR_ALREADY = -42,
    XIRR_SOCKET_ERROR_IS_CONNECTED = -43,
    XIRR_SOCKET_ERROR_NOT_CONNECTED = -44,
};

// The code for an errno value: -2 for 0, -1 for every number without a code of its own.
int xirr_socket_error_for_errno(int error_number);

// The code's text; "unknown error" for every value that is not a code (-1 and 0 included). Never null.
const char *xirr_socket_error_text(int code);

// 1 for the try-again codes (-32, -31, -30, -2), else 0.
int xirr_socket_error_is_generic_retry(int code);

#endif
