/*
 * Pins down the limits of Buffer, which holds at most 5999 characters and a terminator, and of the
 * C string helpers beside it. A length of 6000 is a mark that appended text was lost; the text
 * itself still ends at 5999. append sets the mark, append_char drops its character without setting
 * it, and append_word cuts to fit. The helpers are checked with null, zero and too small sizes,
 * and with repeated frees.
 */
#include "base/buffer.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <new>
#include <string>

using testing_support::LogCapture;

TEST(Buffer, NullAppendsNullText) {
    Buffer b;
    b.append(nullptr);
    EXPECT_STREQ(b.text, "(null)");
    EXPECT_EQ(b.length, 6);
}

TEST(Buffer, FullBufferKeepsItsTextAndMarksTheLoss) {
    Buffer b;
    std::string fits(5999, 'a');
    b.append(fits.c_str());
    EXPECT_EQ(b.length, 5999);
    EXPECT_EQ(std::string(b.text), fits);

    b.append_char('x');
    EXPECT_EQ(b.length, 5999);
    EXPECT_EQ(std::string(b.text), fits);

    // Nothing fits any more, so only the length moves, from 5999 to 6000. The next append leaves
    // it there: it is a flag, not a count of lost characters.
    b.append("more");
    EXPECT_EQ(b.length, 6000);
    EXPECT_EQ(std::string(b.text), fits);

    b.append("again");
    EXPECT_EQ(b.length, 6000);
    EXPECT_EQ(std::string(b.text), fits);

    b.clear();
    EXPECT_EQ(b.length, 0);
    b.append("usable");
    EXPECT_STREQ(b.text, "usable");
}

TEST(Buffer, OverlongTextKeepsFirst5999) {
    for (int n : {6000, 6001, 20000}) {
        Buffer b;
        std::string s;
        // The running alphabet would expose text kept from the wrong offset, which a single
        // repeated letter would hide.
        for (int i = 0; i < n; i++) s += char('a' + i % 26);
        b.append(s.c_str());
        EXPECT_EQ(b.length, 6000) << n;
        EXPECT_EQ(std::string(b.text), s.substr(0, 5999)) << n;
    }
}

TEST(Buffer, AppendCharAtTheEdge) {
    struct Case {
        int start;
        int expect_length;
    } cases[] = {{0, 1}, {5998, 5999}, {5999, 5999}};
    for (const Case &c : cases) {
        Buffer b;
        b.append(std::string(c.start, 'q').c_str());
        b.append_char('z');
        EXPECT_EQ(b.length, c.expect_length) << c.start;
        EXPECT_EQ(b.text[b.length], 0);
        // With 5999 characters already stored, index 5999 holds the terminator, so there is no 'z'
        // to look for.
        if (c.expect_length > c.start) {
            EXPECT_EQ(b.text[c.start], 'z');
        }
    }
    Buffer lost;
    lost.append(std::string(7000, 'q').c_str());
    lost.append_char('z');
    EXPECT_EQ(lost.length, 6000);
}

// Space, tab and newline end a word but a carriage return does not, so "cr\r\n" keeps its '\r'. A
// leading space gives an empty word. Null adds nothing, whereas append would write "(null)".
TEST(Buffer, AppendWordTakesTheFirstWord) {
    struct Case {
        const char *input;
        const char *expect;
    } cases[] = {
        {"GET /x HTTP/1.1", "GET"}, {"abc\tdef", "abc"}, {"line\nnext", "line"},
        {"cr\r\n", "cr\r"},         {" leading", ""},     {"", ""},
    };
    for (const Case &c : cases) {
        Buffer b;
        b.append_word(c.input);
        EXPECT_STREQ(b.text, c.expect) << c.input;
        EXPECT_EQ(b.length, (int)strlen(c.expect));
    }
    Buffer n;
    n.append("keep");
    n.append_word(nullptr);
    EXPECT_STREQ(n.text, "keep");
}

TEST(Buffer, AppendWordCutsAt5999) {
    std::string word(7000, 'w');
    Buffer b;
    b.append_word(word.c_str());
    EXPECT_EQ(b.length, 5999);
    EXPECT_EQ(std::string(b.text), word.substr(0, 5999));

    Buffer lost;
    lost.append(word.c_str());
    ASSERT_EQ(lost.length, 6000);
    // append_word brings the length back to 5999, so the loss mark is gone afterwards; a caller
    // that cares has to check it before.
    lost.append_word("x");
    EXPECT_EQ(lost.length, 5999);
    EXPECT_EQ(lost.text[5999], 0);
}

TEST(Buffer, DestroyedBufferReadsDead) {
    alignas(Buffer) unsigned char storage[sizeof(Buffer)];
    Buffer *b = new (storage) Buffer;
    b->append("something stale");
    b->~Buffer();
    EXPECT_STREQ(reinterpret_cast<Buffer *>(storage)->text, "dead");
    EXPECT_EQ(reinterpret_cast<Buffer *>(storage)->length, 4);
}

TEST(SafeStrcpy, CopiesAndReportsEachFailure) {
    LogCapture log;
    char dst[8];

    EXPECT_EQ(safe_strcpy(dst, "1234567", 8), 1);
    EXPECT_STREQ(dst, "1234567");

    // Eight characters need nine bytes with the terminator, so the first seven are kept and the
    // result is 0.
    EXPECT_EQ(safe_strcpy(dst, "12345678", 8), 0);
    EXPECT_STREQ(dst, "1234567");
    EXPECT_TRUE(log.contains("Error in safe_strcpy(), src overflow. String was: ->12345678<-\n"));

    EXPECT_EQ(safe_strcpy(dst, "x", 1), 0);
    EXPECT_STREQ(dst, "");

    // With size zero not even a terminator may be written, so the old text must survive.
    strcpy(dst, "keep");
    EXPECT_EQ(safe_strcpy(dst, "abc", 0), 0);
    EXPECT_STREQ(dst, "keep");
    EXPECT_TRUE(log.contains("Error in safe_strcpy(), dest too short.\n"));

    // A null source still leaves an empty string in dst.
    EXPECT_EQ(safe_strcpy(dst, nullptr, 8), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_TRUE(log.contains("Error in safe_strcpy(), NULL src.\n"));

    EXPECT_EQ(safe_strcpy(nullptr, "abc", 8), 0);
    EXPECT_TRUE(log.contains("Error in safe_strcpy(), NULL dest.\n"));
}

TEST(StringDup, FreeTwiceFreesOnce) {
    const char *owned = xirr_string_dup("host.example");
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned, "host.example");
    // The free takes the pointer's address so that it can set it to null, which makes the repeated
    // calls below harmless.
    xirr_string_free(&owned);
    EXPECT_EQ(owned, nullptr);
    xirr_string_free(&owned);  // must not double-free
    sfree(&owned);
    xirr_string_free(static_cast<const char **>(nullptr));
    EXPECT_EQ(xirr_string_dup(nullptr), nullptr);
}

TEST(StringDup, DupNCopiesAtMostNCharactersAndTerminates) {
    const struct {
        const char *text;
        size_t n;
        const char *expected;
    } cases[] = {
        {"0123456789abcdef 42 bin/a", 16, "0123456789abcdef"},
        {"short", 99, "short"},
        {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        // n does not count the terminator. A count of 0 still gives an allocated empty string that
        // has to be freed; only null text gives null.
        const char *copy = xirr_string_dup_n(c.text, c.n);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.expected);
        xirr_string_free(&copy);
    }
    EXPECT_EQ(xirr_string_dup_n(nullptr, 4), nullptr);
}
