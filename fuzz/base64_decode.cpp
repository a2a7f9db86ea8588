// Fuzzes base64 decoding into a byte array: the input's first byte picks the array size, the rest is
// the text. The array is exactly that size on the heap, so any write past it is caught. A second check
// encodes the raw input and decodes it back, which must give the input exactly.
#include "util/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int out_size = data[0];
    std::string text((const char *)data + 1, size - 1);

    unsigned char *out = (unsigned char *)malloc(out_size > 0 ? out_size : 1);
    int n = base64_decode(out, out_size, text.c_str());
    if (n < 0 || n > out_size) abort();
    free(out);

    if (size <= 3000) {
        Buffer encoded;
        if (!base64_encode(encoded, data, (int)size)) abort();
        unsigned char *back = (unsigned char *)malloc(size);
        int m = base64_decode(back, (int)size, encoded.text);
        if (m != (int)size || memcmp(back, data, size) != 0) abort();
        free(back);
    }
    return 0;
}
