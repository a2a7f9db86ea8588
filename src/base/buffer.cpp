// Heap string helpers and the bounded string copy that stand beside Buffer.
#include "base/buffer.h"

#include "base/notify.h"

#include <cstdlib>
#include <cstring>

char *xirr_string_dup(const char *s) {
    if (!s) return nullptr;
    return strdup(s);
}

// Copies at most n bytes and terminates the copy, so s needs no terminator within those n; release
// it with xirr_string_free.
char *xirr_string_dup_n(const char *s, size_t n) {
    if (!s) return nullptr;
    return strndup(s, n);
}

// Nulls the caller's pointer, so a second call does nothing.
void xirr_string_free(const char **p) {
    if (!p || !*p) return;
    std::free(const_cast<char *>(*p));
    *p = nullptr;
}

void sfree(const char **p) { xirr_string_free(p); }

// Returns 1 only if src fits with its terminator: size 4 takes "abc", but cuts "abcd" to "abc" and
// returns 0.
int safe_strcpy(char *dst, const char *src, int size) {
    if (!dst) {
        report_error(4, REPORT_FUNCTION, "NULL dest.");
        return 0;
    }
    if (size < 1) {
        report_error(4, REPORT_FUNCTION, "dest too short.");
        return 0;
    }
    if (!src) {
        dst[0] = 0;
        report_error(4, REPORT_FUNCTION, "NULL src.");
        return 0;
    }
    for (int i = 0; i < size; i++) {
        dst[i] = src[i];
        if (!src[i]) return 1;
    }
    dst[size - 1] = 0;
    report_error(4, REPORT_FUNCTION, "src overflow. String was: ->%s<-", src);
    return 0;
}
