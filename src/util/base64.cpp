// Base64 encoding and decoding (see base64.h).
#include "util/base64.h"

#include <cstring>

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char base64_encode_byte(int value) {
    if (value < 0 || value > 63) return '=';
    return base64_alphabet[value];
}

// The 6-bit value of one text character; anything outside the alphabet counts as 0.
static int base64_decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

static bool base64_buffer_not_full(const Buffer &out) { return out.length < Buffer::capacity - 1; }

int base64_encode(Buffer &out, const void *data, int count) {
    if (!data) return 0;
    const unsigned char *b = static_cast<const unsigned char *>(data);
    int i = 0;
    for (; i + 3 <= count; i += 3) {
        out.append_char(base64_encode_byte(b[i] >> 2));
        out.append_char(base64_encode_byte(((b[i] & 0x03) << 4) | (b[i + 1] >> 4)));
        out.append_char(base64_encode_byte(((b[i + 1] & 0x0f) << 2) | (b[i + 2] >> 6)));
        out.append_char(base64_encode_byte(b[i + 2] & 0x3f));
    }
    int left = count - i;
    if (left == 1) {
        out.append_char(base64_encode_byte(b[i] >> 2));
        out.append_char(base64_encode_byte((b[i] & 0x03) << 4));
        out.append_char('=');
        out.append_char('=');
    } else if (left == 2) {
        out.append_char(base64_encode_byte(b[i] >> 2));
        out.append_char(base64_encode_byte(((b[i] & 0x03) << 4) | (b[i + 1] >> 4)));
        out.append_char(base64_encode_byte((b[i + 1] & 0x0f) << 2));
        out.append_char('=');
    }
    return base64_buffer_not_full(out) ? 1 : 0;
}

int base64_encode(Buffer &out, const char *text) {
    if (!text) return 0;
    return base64_encode(out, text, (int)strlen(text));
}

// Walks a text six bits per character and hands out bytes as soon as eight bits are pending. The
// data ends at the terminator or at the first '='.
struct base64_byte_reader {
    const char *p;
    unsigned int pending = 0;
    int bits = 0;

    explicit base64_byte_reader(const char *text) : p(text) {}
    bool at_end() const { return *p == 0 || *p == '='; }
    // The next byte, or -1 when the data has ended.
    int next() {
        while (!at_end()) {
            pending = ((pending << 6) | (unsigned int)base64_decode_char(*p++)) & 0xfff;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                return (int)((pending >> bits) & 0xff);
            }
        }
        return -1;
    }
};

int base64_decode(Buffer &out, const char *text) {
    if (!text) return 0;
    base64_byte_reader reader(text);
    for (int b; (b = reader.next()) >= 0;) out.append_char((char)b);
    return base64_buffer_not_full(out) ? 1 : 0;
}

int base64_decode(unsigned char *out, int size, const char *text) {
    if (!out || !text || size <= 0) return 0;
    base64_byte_reader reader(text);
    int count = 0;
    for (int b; (b = reader.next()) >= 0;) {
        out[count++] = (unsigned char)b;
        // Full: the text must end right here, or the array was too small for it.
        if (count == size) return reader.at_end() ? count : 0;
    }
    return count;
}
