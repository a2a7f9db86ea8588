// xirr_http_text: a text of the HTTP layer that grows as needed, for what has no length fixed in
// advance: a received line, a Location, a request target, a URL. Where a Buffer would cut such a
// text silently, this one holds all of it; the bound, if any, is the caller's to check (the header
// section's size, the redirect Location limit), with its own report.
//
// It allocates on the heap; when an allocation fails the text is left as it was and the call returns
// 0, so that the caller can report and fail. It is always terminated: text() is "" while empty.
#ifndef VELDRITH_HTTP_HTTP_TEXT_H
#define VELDRITH_HTTP_HTTP_TEXT_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

class xirr_http_text {
public:
    xirr_http_text() {}
    ~xirr_http_text() { std::free(heap_); }
    // A copy that cannot be allocated is empty.
    xirr_http_text(const xirr_http_text &other) { append(other.text(), (size_t)other.length()); }
    xirr_http_text &operator=(const xirr_http_text &other) {
        if (this != &other) assign(other.text(), (size_t)other.length());
        return *this;
    }

    const char *text() const { return heap_ ? heap_ : ""; }
    int length() const {
        if (used_ < 0) used_ = (long)std::strlen(text());
        return (int)used_;
    }
    void clear() {
        if (heap_) heap_[0] = 0;
        used_ = 0;
    }

    // 1, or 0 when the room could not be allocated (the text is then unchanged).
    int append(const char *s, size_t n) {
        size_t have = (size_t)length();
        if (have + n + 1 > room_) {
            size_t want = room_ ? room_ : 64;
            while (want < have + n + 1) want *= 2;
            char *grown = static_cast<char *>(std::realloc(heap_, want));
            if (!grown) return 0;
            if (!heap_) grown[0] = 0;
            heap_ = grown;
            room_ = want;
        }
        if (n) std::memmove(heap_ + have, s, n);
        heap_[have + n] = 0;
        used_ = (long)(have + n);
        return 1;
    }
    int append(const char *s) { return s ? append(s, std::strlen(s)) : 1; }
    int append_char(char c) { return append(&c, 1); }
    int assign(const char *s, size_t n) {
        clear();
        return append(s, n);
    }
    int assign(const char *s) { return assign(s ? s : "", s ? std::strlen(s) : 0); }

    // The text as a writable C text, for code that reads it as a character array and may shorten it
    // in place by writing a terminator; the length is then read again from the text.
    operator char *() {
        used_ = -1;
        return heap_ ? heap_ : empty_;
    }
    operator const char *() const { return text(); }

private:
    char *heap_ = nullptr;
    size_t room_ = 0;
    mutable long used_ = 0;  // -1: not known since the text was lent out for writing
    char empty_[1] = {0};
};

#endif
