// Small helpers shared by the source files of the HTTP subsystem: silent bounded copies into the
// processor's fixed text fields.
#ifndef VELDRITH_HTTP_HTTP_INTERNAL_H
#define VELDRITH_HTTP_HTTP_INTERNAL_H

#include "base/buffer.h"
#include "base/notify.h"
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

#endif
