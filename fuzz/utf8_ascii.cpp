// Fuzzes the UTF-8 to ASCII rewriting with arbitrary bytes. The input is copied into a heap block of
// exactly its size plus the terminator, so a read past the end is caught. Checks: every glyph advances
// one to four bytes and stays inside the text, the output is plain printable ASCII (with tab, line
// feed and carriage return), and the bounded Buffer output is a prefix of the unbounded output.
#include "util/ascii.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    size_t length = strlen(text);

    int code_point = 0;
    for (const char *p = text;;) {
        const char *next = utf8_extract_glyph(p, &code_point);
        if (!next) {
            if (p != text + length) abort();
            break;
        }
        if (next - p < 1 || next - p > 4 || next > text + length) abort();
        if (code_point < 0 || code_point >= (1 << 21)) abort();
        p = next;
    }

    std::string out;
    utf8_ascii_print(text, out);
    for (char c : out) {
        bool plain = (c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r';
        if (!plain) abort();
    }

    Buffer b;
    utf8_ascii_print(text, b);
    size_t held = strlen(b.text);
    if (b.length < 0 || b.length > 6000 || held > 5999) abort();
    if (out.compare(0, held, b.text) != 0) abort();
    if (out.size() < 5999 && (held != out.size() || b.length != (int)held)) abort();
    if (out.size() >= 5999 && held != 5999) abort();

    free(text);
    return 0;
}
