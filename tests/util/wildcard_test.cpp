/*
 * Runs a table of text and pattern pairs through the matcher and expects 1 for a match and 0
 * otherwise. A star stands for any run of characters, even an empty one. The rest compares
 * case-sensitively, and the pattern must cover the whole text, so "ab" fails on "abc".
 */
#include "util/wildcard.h"

#include <gtest/gtest.h>

// Literals between stars need characters of their own: "aaa" fits "a*a*a" with both stars empty,
// while "aa" is one character short and gives 0.
TEST(WildcardMatch, Table) {
    struct Case {
        const char *text;
        const char *pattern;
        int expect;
    } cases[] = {
        {"a.txt.txt", "*.txt", 1},
        {"abc", "a*c", 1},
        {"abc", "*", 1},
        {"abc", "abc", 1},
        {"abc", "**c", 1},
        {"abc", "a*b", 0},
        {"abc", "ABC", 0},
        {"ABC", "a*", 0},
        {"", "", 1},
        {"", "*", 1},
        {"", "***", 1},
        {"", "a", 0},
        {"", "*a", 0},
        {"a", "", 0},
        {"abc", "ab", 0},
        {"ab", "abc", 0},
        {"abc", "abc*", 1},
        {"abcd", "abc*", 1},
        {"ab", "abc*", 0},
        {"abc", "*b*", 1},
        {"abc", "*x*", 0},
        {"abcabc", "a*c*c", 1},
        {"abcbd", "a*b*d", 1},
        {"ab", "a*b*b", 0},
        {"a", "a*a", 0},
        {"aa", "a*a", 1},
        {"aa", "a*a*a", 0},
        {"aaa", "a*a*a", 1},
        {"aXbXc", "a*X*c", 1},
        {"mississippi", "*sip*", 1},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*ss*ss*ss*", 0},
        {"mississippi", "*ss*ss*", 1},
        {"xyxyz", "*xyz", 1},
        {"abab", "*ab*b", 1},
        {"abab", "*ab*ab*ab", 0},
        {"log.txt.bak", "*.txt", 0},
        {"a*b", "a*b", 1},
        {"*", "*", 1},
        {"a b\tc", "a*c", 1},
        {"abc", "a**c", 1},
        {"ac", "a**c", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xirr_wildcard_string_match(c.text, c.pattern), c.expect)
            << "'" << c.text << "' against '" << c.pattern << "'";
    }
    // Null differs from empty: "" matches "*", a null text does not.
    EXPECT_EQ(xirr_wildcard_string_match(nullptr, "*"), 0);
    EXPECT_EQ(xirr_wildcard_string_match("a", nullptr), 0);
}
