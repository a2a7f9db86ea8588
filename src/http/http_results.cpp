// The texts of the HTTP layer's result codes.
#include "http/http_results.h"

const char *xirr_http_result_text(int result) {
    switch (result) {
#define XIRR_HTTP_RESULT_TEXT(name, value, text) \
    case value: return text;
        XIRR_HTTP_RESULT_LIST(XIRR_HTTP_RESULT_TEXT)
#undef XIRR_HTTP_RESULT_TEXT
    default: return "unknown result";
    }
}
