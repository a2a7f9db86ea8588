// Fuzzes wildcard matching against a plain dynamic-programming matcher. The first input byte splits
// the rest into text and pattern; each is copied into a heap block of exactly its size plus the
// terminator, so a read past the end is caught.
#include "util/wildcard.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// match[i][j]: the first i characters of text match the first j of pattern.
static int reference_match(const std::string &text, const std::string &pattern) {
    size_t n = text.size(), m = pattern.size();
    std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
    match[0][0] = 1;
    for (size_t j = 1; j <= m; j++) match[0][j] = pattern[j - 1] == '*' && match[0][j - 1];
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            if (pattern[j - 1] == '*') {
                match[i][j] = match[i][j - 1] || match[i - 1][j];
            } else {
                match[i][j] = pattern[j - 1] == text[i - 1] && match[i - 1][j - 1];
            }
        }
    }
    return match[n][m];
}

static char *heap_copy(const std::string &s) {
    char *p = (char *)malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 600) return 0;
    size_t split = data[0] % size;
    std::string rest((const char *)data + 1, size - 1);
    if (split > rest.size()) split = rest.size();
    // Texts end at their first zero byte, as C strings do.
    std::string text = rest.substr(0, split).c_str();
    std::string pattern = rest.substr(split).c_str();

    char *t = heap_copy(text);
    char *p = heap_copy(pattern);
    if (xirr_wildcard_string_match(t, p) != reference_match(text, pattern)) abort();
    free(t);
    free(p);
    return 0;
}
