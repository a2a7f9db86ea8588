/*
 * Checks helpers that step through words, read a leading integer, compare words and recognise
 * abbreviations. The tests walk local tables whose rows hold the input and the exact result, and a
 * failure prints the strings of its row. Where a helper returns a pointer, the row gives its
 * offset in the text instead. Null arguments are checked apart from the tables, with the debug log
 * captured, because the stepping helpers report them and the comparisons do not.
 */
#include "util/words.h"

#include "base/notify.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>

using testing_support::LogCapture;

namespace {

// Offset of a result inside its text, -1 for null.
long offset_of(const char *text, const char *result) { return result ? result - text : -1; }

// Builds words of an exact length, for the rows around the point where words become too long to
// match.
std::string word_of(int length, char c) { return std::string(length, c); }

}  // namespace

// Leading blanks are skipped, then the first word, then the blanks after it. In "  get
// /index.html" the word get fills offsets 2 to 4 and the blank is at 5, so the result is 6.
// Without a second word the result is null, shown as -1, even when blanks follow the first word.
TEST(NextArg, StepsToTheSecondWord) {
    struct Case {
        const char *text;
        long expect;
    } cases[] = {
        {"  get /index.html HTTP/1.1", 6},
        {"single", -1},
        {"single   ", -1},
        {"", -1},
        {"   ", -1},
        {"a b", 2},
        {"a\tb", 2},
        {"a\nb", 2},
        {"a \t\n b", 5},
        {"a\rb c", 4},       // a carriage return is part of a word
        {"a\r", -1},
        {"a\r b", 3},
        {"a\vb c", 4},       // so is a vertical tab
        {"\n\tx  y  z", 5},
        {"x\x01 y", 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(offset_of(c.text, next_arg(c.text)), c.expect) << "'" << c.text << "'";
    }
}

// A line feed ends the search wherever it is met before the second word: "a \nb" gives -1 although
// b follows. In "a\tb c" only the space separates, so the second word is c at offset 4, where
// next_arg would stop at b, offset 2.
TEST(NextArg, EolVariantSeparatesOnSpacesAndStopsAtLineFeeds) {
    struct Case {
        const char *text;
        long expect;
    } cases[] = {
        {"a\tb c", 4},     // the tab belongs to the first word
        {"a\nb", -1},
        {"a \nb", -1},
        {"\nb c", -1},
        {"  a  b", 5},
        {"a", -1},
        {"a   ", -1},
        {"", -1},
        {"a b\nc", 2},
        {"a\rb c", 4},
        {"\ta b", 3},      // a leading tab is not skipped: it starts the first word
    };
    for (const Case &c : cases) {
        EXPECT_EQ(offset_of(c.text, next_arg_eol(c.text)), c.expect) << "'" << c.text << "'";
    }
}

// Trailing blanks do not count as a further word: "a b c " still gives 4. In "give  sword
// -force" the words start at 0, 6 and 14, so the result is 14. Text without a second word comes
// back unchanged as offset 0, never as null.
TEST(NextArg, LastArgFindsTheLastWord) {
    struct Case {
        const char *text;
        long expect;
    } cases[] = {
        {"a b c ", 4},
        {"a b c", 4},
        {"one", 0},
        {"   ", 0},
        {"", 0},
        {"  lone", 0},     // one word: the text itself, leading blanks included
        {"x\ty\nzz", 4},
        {"give  sword   -force", 14},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(offset_of(c.text, last_arg(c.text)), c.expect) << "'" << c.text << "'";
    }
}

TEST(NextArg, NullTextIsReportedAsProgress) {
    {
        // Level 3 is needed here, as these reports are not written below it.
        LogCapture log(3);
        xirr_client_get_debug_logfile_pointer();  // open now, so the open notice stays out of the text
        log.clear();
        EXPECT_EQ(next_arg(nullptr), nullptr);
        EXPECT_EQ(next_arg_eol(nullptr), nullptr);
        EXPECT_EQ(last_arg(nullptr), nullptr);
        // The three reports must appear in call order, each naming the function that was called.
        EXPECT_EQ(log.text(),
                  "Error in next_arg(), NULL pointer passed in.\n"
                  "Error in next_arg_eol(), NULL pointer passed in.\n"
                  "Error in last_arg(), NULL pointer passed in.\n");
    }
    {
        // Category 256: below log level 3 nothing is written.
        LogCapture log(2);
        // The null result does not depend on whether the report is written.
        EXPECT_EQ(next_arg(nullptr), nullptr);
        EXPECT_EQ(log.text(), "");
    }
}

// An optional sign and the digits after it are read, and whatever follows is ignored, so "12abc"
// gives 12. Leading blanks are not skipped. A plus sign without digits is accepted as 0, while a
// minus sign without digits is refused. The range check concerns the value and not the number of
// digits: 2147483647 behind twelve zeros is accepted, 2147483648 is not.
TEST(IsInt, LooksOnlyAtTheStart) {
    struct Case {
        const char *text;
        int expect;
        // Compared only where expect is 1; in refused rows the 0 is a filler.
        int value;
    } cases[] = {
        {"-5", 1, -5},   {"-x", 0, 0},    {"+", 1, 0},      {"", 0, 0},       {"12abc", 1, 12},
        {"0", 1, 0},     {"+7", 1, 7},    {"+x", 1, 0},     {" 5", 0, 0},     {"--5", 0, 0},
        {"x5", 0, 0},    {"-", 0, 0},     {"9 8", 1, 9},    {"2147483647", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},
        // Out of the range of int: refused, never wrapped (atoi gave 100 for the first).
        {"4294967396", 0, 0},   {"2147483648", 0, 0},   {"-2147483649", 0, 0},  {"+2147483648", 0, 0},
        {"99999999999999999999", 0, 0},                  {"4294967296x", 0, 0},
        {"+2147483647", 1, 2147483647},                  {"0000000000002147483647", 1, 2147483647},
        {"-0", 1, 0},           {"2147483647abc", 1, 2147483647},
    };
    for (const Case &c : cases) {
        // A marker that no accepted row produces. If it is still there after a refusal, the
        // function left the caller's variable untouched.
        int value = 12345;
        EXPECT_EQ(is_int(c.text, &value), c.expect) << "'" << c.text << "'";
        EXPECT_EQ(value, c.expect ? c.value : 12345) << "'" << c.text << "'";
        // The output pointer is optional: with null the answer must be the same, so callers can
        // test a text without wanting its value.
        EXPECT_EQ(is_int(c.text, nullptr), c.expect) << "'" << c.text << "'";
    }
    EXPECT_EQ(is_int(nullptr, nullptr), 0);
}

TEST(Wordcmp, ComparesFirstWordsFolded) {
    // The rows below keep c_str() pointers into these strings, so the strings must outlive the
    // table and stay unmodified. They mark the length limit: a word of 399 characters equals
    // itself, but one of 400 matches nothing, not even itself.
    std::string w399 = word_of(399, 'q');
    std::string w400 = word_of(400, 'q');
    std::string w399x = w399 + " tail";
    struct Case {
        const char *a;
        const char *b;
        // Equality is 1 here, the reverse of strcmp, where equal strings give 0.
        int expect;
    } cases[] = {
        {"Host:", "host: x", 1},
        {"ab", "abc", 0},
        {"abc", "ab", 0},
        {"ABC", "abc", 1},
        {"a b", "a\tc", 1},
        {"a\nb", "a", 1},
        {"a\r", "a", 0},        // a carriage return is a word character
        {"a\r", "A\r x", 1},
        {"", "", 1},
        {"", " x", 1},           // two empty first words
        {"x", "", 0},
        {"\xc9", "\xe9", 0},     // only A to Z fold
        {"[", "{", 0},
        {"@", "`", 0},
        {w399.c_str(), w399.c_str(), 1},
        {w399.c_str(), w399x.c_str(), 1},
        {w400.c_str(), w400.c_str(), 0},
        {w400.c_str(), w399.c_str(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wordcmp(c.a, c.b), c.expect) << "'" << c.a << "' vs '" << c.b << "'";
    }
}

// One table serves three functions, which must agree on every row. The word has to equal a whole
// list entry apart from case, so "--he" does not find "--help".
TEST(Wordcmp, ListSearches) {
    struct Case {
        const char *word;
        const char *list;
        int expect;
    } cases[] = {
        {"--HELP", "-h --help", 1},
        {"-H", "-h --help", 1},
        {"-h", "-h --help", 1},
        {"--he", "-h --help", 0},
        {"-b", "-b --beta", 1},
        {"--unbeta", "-u --unbeta", 1},
        {"-x", "-v --verbose", 0},
        {"c", "a\tb\nc", 1},
        {"a", " a b", 0},         // leading whitespace hides the list's first word
        {"b", " a b", 1},
        {"", " a b", 1},          // ... and compares an empty word in its place
        {"b extra", "a b", 1},    // only the first word of the word counts
    };
    for (const Case &c : cases) {
        EXPECT_EQ(multiword_wordcmp(c.word, c.list), c.expect) << "'" << c.word << "' in '" << c.list << "'";
        EXPECT_EQ(multiword_insultcmp(c.word, c.list), c.expect) << "'" << c.word << "' in '" << c.list << "'";
        // The arguments are swapped in this call: insultcmp takes the list first and the word
        // second.
        EXPECT_EQ(insultcmp(c.list, c.word), c.expect) << "'" << c.word << "' in '" << c.list << "'";
    }
}

// Each required word must occur somewhere in the text; order, case and repeats do not matter. "b b
// b" is satisfied by the single b in "a b c", whereas "x y" fails on "x" because y is absent.
TEST(Wordcmp, AllRequiredWords) {
    struct Case {
        const char *text;
        const char *required;
        int expect;
    } cases[] = {
        {"a b c", "C a", 1},
        {"a b c", "a d", 0},
        {"a b c", "c", 1},
        {"a b c", "b b b", 1},
        {"alpha beta", "alp", 0},   // equal words, not abbreviations
        {"x", "x y", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(allword_required_insultcmp(c.text, c.required), c.expect)
            << "'" << c.required << "' in '" << c.text << "'";
    }
}

// A match returns the length of the abbreviation, so "ver" gives 3, and callers can use the result
// both as a count and as a truth value. An empty abbreviation therefore gives 0, the same as no
// match.
TEST(Abbrev, TwoArguments) {
    // The limit applies to the abbreviation: 399 characters match the 500-character word and
    // return 399, while 400 characters return 0 although they are a true prefix.
    std::string w399 = word_of(399, 'k');
    std::string w400 = word_of(400, 'k');
    std::string w500 = word_of(500, 'k');
    struct Case {
        const char *abbreviation;
        const char *full;
        int expect;
    } cases[] = {
        {"ver", "version", 3},
        {"verx", "version", 0},
        {"versions", "version", 0},
        {"version", "version", 7},
        {"VeR", "vErsion", 3},
        {"v", "version", 1},
        {"x", "version", 0},
        {"ver sion", "version", 3},   // only the first word of the abbreviation counts
        {"ver\tx", "version", 3},
        {"ver\r", "version", 0},
        {"", "version", 0},           // empty abbreviates nothing
        {"", "", 0},
        {" ver", "version", 0},
        {"a", "", 0},
        {"ab", "a b", 0},
        {w399.c_str(), w500.c_str(), 399},
        {w400.c_str(), w500.c_str(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_abbrev(c.abbreviation, c.full), c.expect)
            << "'" << c.abbreviation << "' of '" << c.full << "'";
    }
}

// The minimum is waived when the abbreviation is the whole first word: "ab" passes against "AB
// more" with a minimum of 3, but not against "abc". A minimum of 0 or below still needs one
// matching letter, and meeting the minimum does not help text that is no prefix, such as "verx".
TEST(Abbrev, ThreeArgumentsWithMinimumLength) {
    struct Case {
        const char *abbreviation;
        const char *full;
        int minimum;
        int expect;
    } cases[] = {
        {"ve", "version", 3, 0},
        {"ver", "version", 3, 3},
        {"vers", "version", 3, 4},
        {"ab", "ab", 3, 2},          // shorter than the minimum but the whole word
        {"ab", "AB more", 3, 2},
        {"ab", "abc", 3, 0},
        {"v", "version", 0, 1},
        {"v", "version", -4, 1},
        {"verx", "version", 1, 0},
        {"", "", 3, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_abbrev(c.abbreviation, c.full, c.minimum), c.expect)
            << "'" << c.abbreviation << "' of '" << c.full << "' min " << c.minimum;
    }
}

// These three return 1 for a match, not the matched length. In the first table "ve" passes with
// minimum 2 and fails with 3, while "help" passes with minimum 9 because it equals a whole entry.
TEST(Abbrev, ListsAndTexts) {
    struct Multi {
        const char *abbreviation;
        const char *list;
        int minimum;
        int expect;
    } multi[] = {
        {"ve", "help version", 2, 1},
        {"ve", "help version", 3, 0},
        {"he", "help version", 0, 1},
        {"help", "help version", 9, 1},
        {"hex", "help version", 0, 0},
        {"", "help version", 0, 0},
    };
    for (const Multi &c : multi) {
        EXPECT_EQ(multiword_is_abbrev(c.abbreviation, c.list, c.minimum), c.expect)
            << "'" << c.abbreviation << "' in '" << c.list << "' min " << c.minimum;
    }

    // Here the text comes first, and the abbreviation may begin any of its words, so "dra" finds
    // dragon. "dragons" is longer than the word and fails.
    struct Insult {
        const char *text;
        const char *abbreviation;
        int expect;
    } insult[] = {
        {"the green dragon", "dra", 1},
        {"the green dragon", "GR", 1},
        {"the green dragon", "dog", 0},
        {"the green dragon", "", 0},
        {"the green dragon", "dragons", 0},
    };
    for (const Insult &c : insult) {
        EXPECT_EQ(insult_abbrev(c.text, c.abbreviation), c.expect)
            << "'" << c.abbreviation << "' in '" << c.text << "'";
    }

    // Each abbreviation has to begin some word of the text: "gr dr" is met by green and dragon,
    // while "gr dog" fails on its second part. An empty list gives 0.
    struct All {
        const char *text;
        const char *abbreviations;
        int expect;
    } all[] = {
        {"the green dragon", "gr dr", 1},
        {"the green dragon", "gr dog", 0},
        {"the green dragon", "T", 1},
        {"the green dragon", "", 0},
    };
    for (const All &c : all) {
        EXPECT_EQ(allword_abbrev(c.text, c.abbreviations), c.expect)
            << "'" << c.abbreviations << "' in '" << c.text << "'";
    }
}

// A name stored without a dash is typed with exactly one: "-ve" fits "verbose", but "--v" does not
// fit "v". A name that has its own dashes needs the same number typed. Dashes alone are no
// abbreviation of a longer name, so "--" matches "--" and not "--verbose".
TEST(Abbrev, SwitchNames) {
    // The two dashes count towards the length limit: 397 letters make a typed text of 399
    // characters, which matches, and 398 letters make 400, which does not. The stored name has 502
    // characters, so it may exceed the limit.
    std::string long_name = "--" + word_of(500, 'z');
    std::string typed_397 = "--" + word_of(397, 'z');
    std::string typed_398 = "--" + word_of(398, 'z');
    struct Case {
        const char *typed;
        const char *name;
        int expect;
    } cases[] = {
        {"--verb", "--verbose", 1},
        {"--verb extra", "--verbose", 1},
        {"--verbose", "--verbose", 1},
        {"--verbosex", "--verbose", 0},
        {"--Verbose", "--verbose", 0},     // case-sensitive
        {"--", "--", 1},
        {"--", "--verbose", 0},
        {"-", "-", 1},
        {"-x", "--x", 0},
        {"--x", "-x", 0},
        {"---x", "--x", 0},
        {"-v", "v", 1},
        {"-ve", "verbose", 1},
        {"v", "v", 0},                      // the typed text needs its dash
        {"--v", "v", 0},
        {"-v", "-v", 1},
        {"-v\t", "-verbose", 0},            // only a space ends the typed text early
        {"-vx", "-v", 0},
        {"", "--verbose", 0},
        {typed_397.c_str(), long_name.c_str(), 1},
        {typed_398.c_str(), long_name.c_str(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(switch_abbrev(c.typed, c.name), c.expect) << "'" << c.typed << "' for '" << c.name << "'";
    }
}

TEST(Words, NullArgumentsNeverMatch) {
    // Captured at the level where the stepping helpers do report nulls; at a lower level the empty
    // log expected at the end would prove nothing.
    LogCapture log(3);
    xirr_client_get_debug_logfile_pointer();
    log.clear();
    EXPECT_EQ(wordcmp(nullptr, "a"), 0);
    EXPECT_EQ(wordcmp("a", nullptr), 0);
    EXPECT_EQ(multiword_wordcmp(nullptr, "a"), 0);
    EXPECT_EQ(multiword_wordcmp("a", nullptr), 0);
    EXPECT_EQ(multiword_insultcmp("a", nullptr), 0);
    EXPECT_EQ(insultcmp(nullptr, "a"), 0);
    EXPECT_EQ(insultcmp("a", nullptr), 0);
    EXPECT_EQ(allword_required_insultcmp(nullptr, "a"), 0);
    EXPECT_EQ(allword_required_insultcmp("a", nullptr), 0);
    EXPECT_EQ(is_abbrev(nullptr, "a"), 0);
    EXPECT_EQ(is_abbrev("a", nullptr), 0);
    EXPECT_EQ(is_abbrev(nullptr, "a", 1), 0);
    EXPECT_EQ(is_abbrev("a", nullptr, 1), 0);
    EXPECT_EQ(multiword_is_abbrev(nullptr, "a", 0), 0);
    EXPECT_EQ(multiword_is_abbrev("a", nullptr, 0), 0);
    EXPECT_EQ(insult_abbrev(nullptr, "a"), 0);
    EXPECT_EQ(insult_abbrev("a", nullptr), 0);
    // A null list of abbreviations gives 1, unlike the empty list, which gives 0 in the
    // ListsAndTexts table, so callers must keep the two apart.
    EXPECT_EQ(allword_abbrev("a", nullptr), 1);
    EXPECT_EQ(allword_abbrev(nullptr, "a"), 0);
    EXPECT_EQ(switch_abbrev(nullptr, "-a"), 0);
    EXPECT_EQ(switch_abbrev("-a", nullptr), 0);
    // Only the stepping functions report; the comparisons answer quietly.
    EXPECT_EQ(log.text(), "");
}
