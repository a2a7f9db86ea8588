// The HTTP layer's result codes: what the downloader's download() and its steps, and the message
// processor's request, response and receive calls return. The numbers (1 success, 0 failure) are
// the values below and never change.
//
// The codes and their texts are one list (XIRR_HTTP_RESULT_LIST); the type xirr_http_result and
// the text functions are generated from it. The downloader, the processor's calls and the owners'
// callbacks return xirr_http_result, so that a result cannot be mixed up with a count or a flag and
// is compared by name.
#ifndef VELDRITH_HTTP_HTTP_RESULTS_H
#define VELDRITH_HTTP_HTTP_RESULTS_H

// X(name, value, text).
#define XIRR_HTTP_RESULT_LIST(X)                                                                    \
    /* A fault the processor cannot read past: it has failed until reset(). */                      \
    X(ERROR, -1, "error")                                                                           \
    /* Failed or refused, reported where it was found; the processor's receive call: stop reading, */ \
    /* the rest of the input is dropped. */                                                         \
    X(FAILED, 0, "failed")                                                                          \
    X(OK, 1, "done")                                                                                \
    /* Inside one transfer of the downloader: the processor has completed the response. */          \
    X(RESPONSE_RECEIVED, 2, "response received")

// The codes as a type of their own, with the list's numbers: xirr_http_result::OK is 1.
enum class xirr_http_result : int {
#define XIRR_HTTP_RESULT_TYPED(name, value, text) name = value,
    XIRR_HTTP_RESULT_LIST(XIRR_HTTP_RESULT_TYPED)
#undef XIRR_HTTP_RESULT_TYPED
};

// The code's text; "unknown result" for every value that is not a code. Never null.
const char *xirr_http_result_text(int result);
inline const char *xirr_http_result_text(xirr_http_result result) { return xirr_http_result_text(static_cast<int>(result)); }

#endif
