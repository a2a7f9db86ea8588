// errno to error code mapping and the texts of the codes.
#include "net/socket_errors.h"

#include <cerrno>

int xirr_socket_error_for_errno(int error_number) {
    switch (error_number) {
    case 0: return XIRR_SOCKET_ERROR_NONE;
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return XIRR_SOCKET_ERROR_BAD_ARGUMENT;
    case EFAULT: return XIRR_SOCKET_ERROR_FAULT;
    case ENFILE:
    case EMFILE: return XIRR_SOCKET_ERROR_NO_DESCRIPTORS;
    case ENOMEM:
    case ENOBUFS: return XIRR_SOCKET_ERROR_NO_MEMORY;
    case EMSGSIZE: return XIRR_SOCKET_ERROR_TOO_BIG;
    case EADDRINUSE: return XIRR_SOCKET_ERROR_ADDRESS_IN_USE;
    case EPIPE:
    case ESHUTDOWN: return XIRR_SOCKET_ERROR_BROKEN_PIPE;
    case ECONNABORTED:
    case ECONNRESET: return XIRR_SOCKET_ERROR_RESET;
    case EHOSTDOWN: return XIRR_SOCKET_ERROR_HOST_DOWN;
    case EHOSTUNREACH: return XIRR_SOCKET_ERROR_HOST_UNREACHABLE;
    case ENETDOWN: return XIRR_SOCKET_ERROR_NETWORK_DOWN;
    case ENETUNREACH: return XIRR_SOCKET_ERROR_NETWORK_UNREACHABLE;
    case ENETRESET: return XIRR_SOCKET_ERROR_NETWORK_RESET;
    case EAGAIN: return XIRR_SOCKET_ERROR_WOULD_BLOCK;
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return XIRR_SOCKET_ERROR_WOULD_BLOCK;
#endif
    case EINPROGRESS: return XIRR_SOCKET_ERROR_IN_PROGRESS;
    case EINTR: return XIRR_SOCKET_ERROR_INTERRUPTED;
    case ECONNREFUSED: return XIRR_SOCKET_ERROR_REFUSED;
    case ETIMEDOUT: return XIRR_SOCKET_ERROR_TIMEOUT;
    case EALREADY: return XIRR_SOCKET_ERROR_ALREADY;
    case EISCONN: return XIRR_SOCKET_ERROR_IS_CONNECTED;
    case ENOTCONN: return XIRR_SOCKET_ERROR_NOT_CONNECTED;
    default: return XIRR_SOCKET_ERROR_UNKNOWN;
    }
}

const char *xirr_socket_error_text(int code) {
    switch (code) {
    case XIRR_SOCKET_ERROR_NONE: return "no error";
    case XIRR_SOCKET_ERROR_UNINITIALIZED: return "network socket subsystem uninitialized";
    case XIRR_SOCKET_ERROR_BAD_ARGUMENT: return "bad function argument";
    case XIRR_SOCKET_ERROR_FAULT: return "address/segmentation fault";
    case XIRR_SOCKET_ERROR_NO_DESCRIPTORS: return "out of file descriptors";
    case XIRR_SOCKET_ERROR_NO_MEMORY: return "oom or buffer space";
    case XIRR_SOCKET_ERROR_TOO_BIG: return "data too big for operation";
    case XIRR_SOCKET_ERROR_ADDRESS_IN_USE: return "address in use";
    case XIRR_SOCKET_ERROR_BROKEN_PIPE: return "broken network pipe";
    case XIRR_SOCKET_ERROR_RESET: return "connection aborted/reset";
    case XIRR_SOCKET_ERROR_HOST_DOWN: return "remote host down";
    case XIRR_SOCKET_ERROR_HOST_UNREACHABLE: return "remote host unreachable";
    case XIRR_SOCKET_ERROR_NETWORK_DOWN: return "network down";
    case XIRR_SOCKET_ERROR_NETWORK_UNREACHABLE: return "network unreachable";
    case XIRR_SOCKET_ERROR_NETWORK_RESET: return "network was reset";
    case XIRR_SOCKET_ERROR_WOULD_BLOCK: return "would block";
    case XIRR_SOCKET_ERROR_IN_PROGRESS: return "in progress";
    case XIRR_SOCKET_ERROR_INTERRUPTED: return "interrupted";
    case XIRR_SOCKET_ERROR_REFUSED: return "connection refused";
    case XIRR_SOCKET_ERROR_TIMEOUT: return "timeout";
    case XIRR_SOCKET_ERROR_ALREADY: return "already done";
    case XIRR_SOCKET_ERROR_IS_CONNECTED: return "already is connected";
    case XIRR_SOCKET_ERROR_NOT_CONNECTED: return "is not connected";
    default: return "unknown error";
    }
}

int xirr_socket_error_is_generic_retry(int code) {
    return code == XIRR_SOCKET_ERROR_INTERRUPTED || code == XIRR_SOCKET_ERROR_IN_PROGRESS ||
           code == XIRR_SOCKET_ERROR_WOULD_BLOCK || code == XIRR_SOCKET_ERROR_NONE;
}
