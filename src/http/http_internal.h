// Small helpers shared by the source files of the HTTP subsystem: silent bounded copies into the
// processor's fixed text fields.
#ifndef VELDRITH_HTTP_HTTP_INTERNAL_H
#define VELDRITH_HTTP_HTTP_INTERNAL_H

#include "base/buffer.h"
#include "base/notify.h"
#include "http/http_text.h"
#include "util/words.h"

// Copies src into dst (size characters with the terminator), cutting it without a report. Null
// copies the empty text.
inline void http_copy_cut(char *dst, const char *src, int size) {
    int i = 0;
    if (src)
        for (; i < size - 1 && src[i]; i++) dst[i] = src[i];
    dst[i] = 0;
}

// Copies the first word of src (up to a space, tab, line feed or the end) into dst, cut silently.
inline void http_copy_word_cut(char *dst, const char *src, int size) {
    int i = 0;
    if (src)
        for (; i < size - 1 && src[i] && !word_is_space(src[i]); i++) dst[i] = src[i];
    dst[i] = 0;
}

// A message head under construction: it grows with what is appended, so that a long path, many
// cookies or a long Location go out whole. lost is set when memory ran out; the head must then not be
// sent. A null text appends "(null)", as a Buffer does.
struct http_head_text {
    xirr_http_text text;
    int lost = 0;
    void append(const char *s) {
        if (!text.append(s ? s : "(null)")) lost = 1;
    }
    void append_char(char c) {
        if (!text.append_char(c)) lost = 1;
    }
};

#endif
