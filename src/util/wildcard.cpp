// Wildcard matching with '*' only.
#include "util/wildcard.h"

#include <cstring>

int xirr_wildcard_string_match(const char *text, const char *pattern) {
    if (!text || !pattern) return 0;
    const char *t = text;
    const char *p = pattern;

    // Up to the first '*', text and pattern agree character by character.
    while (*p && *p != '*') {
        if (*t != *p) return 0;
        t++;
        p++;
    }
    if (!*p) return *t == 0;

    for (;;) {
        while (*p == '*') p++;
        if (!*p) return 1;

        const char *star = std::strchr(p, '*');
        size_t piece = star ? size_t(star - p) : std::strlen(p);
        size_t remaining = std::strlen(t);
        if (!star) {
            // The last piece must end exactly at the end of the text.
            return remaining >= piece && std::memcmp(t + remaining - piece, p, piece) == 0;
        }
        // A middle piece takes its first occurrence; an earlier match never leaves less room for
        // the pieces after it.
        const char *found = nullptr;
        for (const char *s = t; size_t(remaining - (s - t)) >= piece; s++) {
            if (std::memcmp(s, p, piece) == 0) {
                found = s;
                break;
            }
        }
        if (!found) return 0;
        t = found + piece;
        p = star;
    }
}
