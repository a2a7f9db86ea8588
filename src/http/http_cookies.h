// Cookies kept by the HTTP message processor: one heap block per cookie, chained newest first.
//
// The processor owns two lists of them: the outgoing cookies, written as "Set-Cookie:" lines into
// every message it builds, and the received cookies, read from "Cookie:" lines of incoming messages.
// The list operations (create, destroy, look up, extract, print) are members of the processor
// (http_data_processor.h); this header holds the cookie record itself.
#ifndef VELDRITH_HTTP_HTTP_COOKIES_H
#define VELDRITH_HTTP_HTTP_COOKIES_H

class xirr_http_cookie {
public:
    xirr_http_cookie *next_cookie = nullptr;
    int secure = 0;
    int max_age = 0;
    char key[64] = {0};
    char domain[64] = {0};
    char value[256] = {0};

    // Each stores the text and returns 1; null stores the empty text. A text that does not fit
    // (64 characters or more for key and domain, 256 or more for value) leaves the field unchanged,
    // issues an error notice and returns 0.
    int set_key(const char *text);
    int set_domain(const char *text);
    int set_value(const char *text);
};

#endif
