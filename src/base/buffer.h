// Buffer: the one text type of the launcher. Every path, log message, HTTP header block and assembled
// line is built in one, usually on the stack. It never allocates and never fails: text that does not
// fit in its 6000 characters is cut without a report, and a length of 6000 tells the caller that text
// was lost (a length below 5999 means everything fitted).
//
// Beside it stand the small helpers for heap-owned C strings (xirr_string_dup / xirr_string_free) and
// for copying into fixed character arrays (safe_strcpy).
#ifndef VELDRITH_BASE_BUFFER_H
#define VELDRITH_BASE_BUFFER_H

#include <cstring>

class Buffer {
public:
    enum { capacity = 6000 };

    char text[capacity];
    int length;

    Buffer() { clear(); }
    ~Buffer() {
        // A Buffer read after its destruction shows "dead" rather than stale text.
        std::memcpy(text, "dead", 5);
        length = 4;
        // Keep the compiler from dropping these stores as dead.
        __asm__ __volatile__("" : : "r"(this) : "memory");
    }

    void clear() {
        length = 0;
        text[0] = 0;
    }

    // Appends a C text; null appends "(null)". Text past 5999 characters is dropped and the length
    // then reads 6000.
    void append(const char *s) {
        if (!s) s = "(null)";
        while (length < capacity) {
            char c = *s++;
            text[length] = c;
            if (!c) return;
            length++;
        }
        text[capacity - 1] = 0;
    }

    void append_char(char c) {
        if (length < capacity - 1) {
            text[length++] = c;
            text[length] = 0;
        }
    }

    // Appends the first word of s: everything up to a space, tab, line feed or the end. A carriage
    // return is part of the word. A cut word leaves the length at 5999.
    void append_word(const char *s) {
        if (!s) return;
        if (length <= capacity - 1) {
            while (length < capacity) {
                char c = *s;
                if (c == ' ' || c == '\t' || c == '\n' || c == 0) break;
                text[length++] = c;
                s++;
            }
        }
        if (length >= capacity) length = capacity - 1;
        text[length] = 0;
    }
};

// A heap copy of s (null for null). Release it with xirr_string_free.
char *xirr_string_dup(const char *s);
// A heap copy of the first n characters of s (fewer if s ends sooner), terminated; null for null.
char *xirr_string_dup_n(const char *s, size_t n);

// Frees *p and nulls it; a null p or *p does nothing, so a second call is harmless.
void xirr_string_free(const char **p);
void sfree(const char **p);

// Convenience overloads for owners that hold a plain char * member.
inline void xirr_string_free(char **p) { xirr_string_free(const_cast<const char **>(p)); }
inline void sfree(char **p) { xirr_string_free(const_cast<const char **>(p)); }

// Copies src into dst, which holds size characters. Returns 1 when all of src fitted, 0 otherwise
// (dst then holds what fitted, terminated) with a notice that says why.
int safe_strcpy(char *dst, const char *src, int size);

#endif
