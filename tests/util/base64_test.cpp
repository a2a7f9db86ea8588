/*
 * Checks Base64 encoding into a Buffer and decoding into either a Buffer or a caller's array.
 * Published vectors and random data establish the normal round trip, with OpenSSL as the
 * independent reference. The remaining tests fix the edges: how lenient the decoder is, what null
 * and empty input return, and what happens when the output is full. The two decoders report
 * differently, the Buffer form with 1 or 0 and the array form with a byte count, so their results
 * are not interchangeable.
 */
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

// Takes the length from the Buffer, because decoded data may contain zero bytes at which a plain C
// string comparison would stop.
static std::string buffer_bytes(const Buffer &b) { return std::string(b.text, b.length); }

struct Rfc4648Vector {
    const char *plain;
    const char *encoded;
};

// The lengths cover all three remainders modulo 3, which decide the padding. "f" is 0x66: its
// upper six bits are 25, Z, and the other two, shifted up, are 32, g, followed by "==".
static const Rfc4648Vector rfc4648_vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},  {"ab", "YWI="},        {"a", "YQ=="},
};

TEST(Base64, Rfc4648VectorsEncodeAndDecodeBothForms) {
    for (const Rfc4648Vector &v : rfc4648_vectors) {
        Buffer enc;
        EXPECT_EQ(base64_encode(enc, v.plain), 1) << v.plain;
        EXPECT_STREQ(enc.text, v.encoded) << v.plain;

        Buffer enc_bytes;
        // The form with an explicit length must agree with the one that finds the end itself.
        // strlen is enough here since no vector contains a zero byte.
        EXPECT_EQ(base64_encode(enc_bytes, v.plain, (int)strlen(v.plain)), 1);
        EXPECT_STREQ(enc_bytes.text, v.encoded);

        Buffer dec;
        EXPECT_EQ(base64_decode(dec, v.encoded), 1) << v.encoded;
        EXPECT_EQ(buffer_bytes(dec), v.plain) << v.encoded;

        unsigned char arr[16] = {0};
        // The result is the number of bytes written, used below as the string length; the longest
        // vector needs 6 of the 16 bytes.
        int n = base64_decode(arr, sizeof arr, v.encoded);
        EXPECT_EQ(std::string((const char *)arr, n), v.plain) << v.encoded;
    }
}

// Random byte strings of every length 0 to 64: the encoding agrees with an independent encoder, and
// both decoding forms give the bytes back, zero bytes included.
TEST(Base64, RandomRoundTripsEveryLengthUpTo64) {
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 8; round++) {
        for (int len = 0; len <= 64; len++) {
            std::vector<unsigned char> data(len);
            for (auto &b : data) b = (unsigned char)(rng() & 0xff);
            // Random data may happen to hold no zero byte, so the first round plants one in the
            // middle of every non-empty input.
            if (round == 0 && len > 0) data[len / 2] = 0;

            Buffer enc;
            // An empty vector may have no storage; the encoder wants a real pointer even for 0 bytes.
            const unsigned char *bytes = len ? data.data() : (const unsigned char *)"";
            ASSERT_EQ(base64_encode(enc, bytes, len), 1);
            // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a
            // terminator that its result does not count. For 64 bytes that is 4 * 22 + 1 = 89.
            std::vector<unsigned char> ref(4 * ((len + 2) / 3) + 1);
            int ref_len = EVP_EncodeBlock(ref.data(), bytes, len);
            ASSERT_EQ(enc.length, ref_len) << len;
            ASSERT_STREQ(enc.text, (const char *)ref.data()) << len;

            Buffer dec;
            ASSERT_EQ(base64_decode(dec, enc.text), 1);
            ASSERT_EQ(buffer_bytes(dec), std::string(data.begin(), data.end())) << len;

            // Exact-size array: the text ends right where the array fills.
            std::vector<unsigned char> arr(len + 1, 0xEE);
            // The size passed is one less than the vector really has, so its last 0xEE serves as a
            // guard. At length 0 the decoder is given no room at all and must return 0.
            int n = base64_decode(arr.data(), len, enc.text);
            ASSERT_EQ(n, len);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), arr.begin())) << len;
            ASSERT_EQ(arr[len], 0xEE) << "wrote past the array, length " << len;
        }
    }
}

TEST(Base64, EncodeByteMapsAlphabetAndPadsEverythingElse) {
    // The rows sit at both ends of each run of the alphabet: 0 to 25 capitals, 26 to 51 small
    // letters, 52 to 61 digits. Numbers outside 0 to 63, negative ones included, give the padding
    // character.
    struct {
        int value;
        char expected;
    } cases[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {51, 'z'}, {52, '0'}, {61, '9'},
                 {62, '+'}, {63, '/'}, {64, '='}, {1000, '='}, {-1, '='}};
    for (const auto &c : cases) EXPECT_EQ(base64_encode_byte(c.value), c.expected) << c.value;
}

TEST(Base64, EncodeAppendsAndRejectsNullOrEmptyInput) {
    Buffer b;
    b.append("Basic ");
    EXPECT_EQ(base64_encode(b, "user:pw"), 1);
    EXPECT_STREQ(b.text, "Basic dXNlcjpwdw==");

    Buffer n;
    n.append("x");
    // Only a null pointer makes the result 0. A zero or negative length counts as nothing to
    // encode and returns 1, and in all four calls the "x" stays as it was.
    EXPECT_EQ(base64_encode(n, nullptr, 3), 0);
    EXPECT_EQ(base64_encode(n, (const char *)nullptr), 0);
    EXPECT_EQ(base64_encode(n, "abc", 0), 1);
    EXPECT_EQ(base64_encode(n, "abc", -5), 1);
    EXPECT_STREQ(n.text, "x");
}

// The result tells whether the Buffer is still below 5999 characters afterwards.
TEST(Base64, EncodeReportsAFullBuffer) {
    // Output is 4 characters for each started group of 3 bytes: 4499 bytes make 1500 groups and
    // 6000 characters, 4497 make 5996. A result of 0 does not prove a loss, since 5995 + 4 = 5999
    // fits completely and still counts as full.
    struct {
        int prefill;
        int bytes;
        int expected_result;
        int expected_length;
    } cases[] = {
        {0, 4499, 0, 5999},   // 6000 characters of output, the last one dropped
        {0, 4497, 1, 5996},
        {5994, 3, 1, 5998},   // exactly below the limit
        {5995, 3, 0, 5999},   // fills it exactly
        {5998, 3, 0, 5999},
    };
    for (const auto &c : cases) {
        Buffer b;
        b.append(std::string(c.prefill, '.').c_str());
        std::vector<unsigned char> data(c.bytes, 'q');
        EXPECT_EQ(base64_encode(b, data.data(), c.bytes), c.expected_result) << c.prefill << "+" << c.bytes;
        EXPECT_EQ(b.length, c.expected_length) << c.prefill << "+" << c.bytes;
    }
}

TEST(Base64, DecodeIntoBufferTable) {
    // Each character supplies six bits, and leftover bits at the end are dropped. In "YW Jj" the
    // values 24, 22, 0 and 9 form the bytes 0x61, 0x60 and 0x09, while the final j has too few
    // bits for another byte.
    struct {
        const char *text;
        // A std::string with an explicit length, because some expected results contain zero bytes.
        std::string expected;
    } cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YQ", "a"},                              // no padding needed
        {"YQ==YWJj", "a"},                        // '=' ends the data
        {"YW Jj", "a`\t"},                       // the space is not skipped: it counts as 0
        {"YW\r\nJj", std::string("a`\x00\x26", 4)},  // nor are line ends
        {"AAAA", std::string(3, '\0')},           // zero bytes are kept
        {"!!!!", std::string(3, '\0')},           // invalid characters count as 0
        {"Y", ""},                                // six bits give no byte
        {"", ""},
    };
    for (const auto &c : cases) {
        Buffer b;
        // The result is 1 even for invalid characters, so it says nothing about whether the text
        // was well-formed.
        EXPECT_EQ(base64_decode(b, c.text), 1) << c.text;
        EXPECT_EQ(buffer_bytes(b), c.expected) << c.text;
    }
}

TEST(Base64, DecodeIntoBufferAppendsAndReportsAFullBuffer) {
    Buffer b;
    b.append("x=");
    EXPECT_EQ(base64_decode(b, "YWJj"), 1);
    EXPECT_STREQ(b.text, "x=abc");

    Buffer full;
    std::string text(8000, 'Q');  // 6000 bytes of output
    EXPECT_EQ(base64_decode(full, text.c_str()), 0);
    EXPECT_EQ(full.length, 5999);

    Buffer edge;
    edge.append(std::string(5995, '.').c_str());
    // 5995 + 3 leaves the Buffer just below its limit. The next byte still fits as the 5999th, yet
    // the result turns to 0 because the Buffer is now full.
    EXPECT_EQ(base64_decode(edge, "YWJj"), 1);  // 5998 held
    EXPECT_EQ(base64_decode(edge, "YQ=="), 0);  // 5999 held: full
    EXPECT_EQ(edge.length, 5999);

    Buffer null_text;
    EXPECT_EQ(base64_decode(null_text, nullptr), 0);
    EXPECT_EQ(null_text.length, 0);
}

TEST(Base64, DecodeIntoArrayTable) {
    // Too little room gives 0 and not the number of bytes stored, although the bytes that did fit
    // are already in the array. With size 2, "YWJj" leaves "ab" behind and returns 0, the same
    // result as for an empty text.
    struct {
        int size;
        const char *text;
        int expected;
        std::string bytes;  // what the array holds in its first bytes afterwards
    } cases[] = {
        {2, "YWI=", 2, "ab"},
        {2, "YWI", 2, "ab"},
        {2, "YWJj", 0, "ab"},   // too small: the third byte does not fit
        {3, "YWJj", 3, "abc"},
        {3, "YWJj=junk", 3, "abc"},
        {8, "YWJj", 3, "abc"},
        {1, "YQ==", 1, "a"},
        {1, "YWJj", 0, "a"},
        {4, "", 0, ""},
        {0, "YWJj", 0, ""},
        {-3, "YWJj", 0, ""},
    };
    for (const auto &c : cases) {
        unsigned char arr[32];
        memset(arr, 0xEE, sizeof arr);
        EXPECT_EQ(base64_decode(arr, c.size, c.text), c.expected) << c.size << " " << c.text;
        EXPECT_EQ(std::string((const char *)arr, c.bytes.size()), c.bytes) << c.size << " " << c.text;
        // A negative size counts as no room, so the guard check then starts at the first byte of
        // the array.
        int size = c.size > 0 ? c.size : 0;
        for (int i = size; i < (int)sizeof arr; i++)
            ASSERT_EQ(arr[i], 0xEE) << "byte " << i << " written, size " << c.size << " " << c.text;
    }
    unsigned char arr[4];
    EXPECT_EQ(base64_decode(arr, 4, nullptr), 0);
    EXPECT_EQ(base64_decode(nullptr, 4, "YWJj"), 0);
}
