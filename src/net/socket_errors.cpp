// errno to error code mapping and the texts of the codes.
#include "net/socket_errors.h"

#include <cerrno>
#include <initializer_list>

// Whether error_number is one of numbers (an errno list of XIRR_SOCKET_ERROR_LIST).
static bool errno_is_one_of(int error_number, std::initializer_list<int> numbers) {
    // An empty list, as UNKNOWN and UNINITIALIZED have, runs no pass and gives false, so no errno
    // maps to those two through the list.
    for (int number : numbers)
        if (number == error_number) return true;
    return false;
}

// Drops the parentheses that keep an errno list one macro argument: (ENFILE, EMFILE) becomes
// ENFILE, EMFILE inside the braces.
#define XIRR_SOCKET_ERROR_UNPAREN(...) __VA_ARGS__

// Tests the entries in list order. Comparisons, unlike case labels, also accept two names with one
// number, as EAGAIN and EWOULDBLOCK have on Linux.
xirr_socket_error xirr_socket_error_for_errno(int error_number) {
#define XIRR_SOCKET_ERROR_MAP(name, value, text, errnos) \
    if (errno_is_one_of(error_number, {XIRR_SOCKET_ERROR_UNPAREN errnos})) return XIRR_SOCKET_ERROR_##name;
    XIRR_SOCKET_ERROR_LIST(XIRR_SOCKET_ERROR_MAP)
#undef XIRR_SOCKET_ERROR_MAP
    return XIRR_SOCKET_ERROR_UNKNOWN;
}

const char *xirr_socket_error_text(int code) { return xirr_socket_error_text((xirr_socket_error)code); }

const char *xirr_socket_error_text(xirr_socket_error code) {
    switch (code) {
#define XIRR_SOCKET_ERROR_TEXT(name, value, text, errnos) \
    case XIRR_SOCKET_ERROR_##name: return text;
        XIRR_SOCKET_ERROR_LIST(XIRR_SOCKET_ERROR_TEXT)
#undef XIRR_SOCKET_ERROR_TEXT
    default: return "unknown error";
    }
}

int xirr_socket_error_is_generic_retry(int code) {
    // A plain count of 0 gives 0 here, since NONE is -2.
    return code == XIRR_SOCKET_ERROR_INTERRUPTED || code == XIRR_SOCKET_ERROR_IN_PROGRESS ||
           code == XIRR_SOCKET_ERROR_WOULD_BLOCK || code == XIRR_SOCKET_ERROR_NONE;
}
