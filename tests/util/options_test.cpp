/*
 * Drives the option, chaff and keyword-list functions with tables of inputs and expected results.
 * Each row of the extraction tables gets a fresh Buffer, and the checks cover the return value as
 * well as what the Buffer then holds, because the functions report through both. The keyword-list
 * tests hand over the address of a heap string instead, since a call may replace the list or turn
 * it into null, and the test frees whatever is left. Failure messages carry the row's inputs, so a
 * broken row can be found without a debugger.
 */
#include "util/options.h"

#include "base/notify.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>

using testing_support::LogCapture;

// The flags add up: 1 tries the first word, 2 the last word, 4 the words in between as well, and 8
// together with 4 admits abbreviations, so "-fo" finds "-force" with 12 but not with 4. A search
// with 4 squeezes the blanks it passes to one and copies what follows the option unchanged: "a  b
// \t-force  c   d" gives "a b c   d". If such a search fails, the squeezed text stays in the
// output, whereas a failed search with 1, 2 or 3 leaves it empty.
TEST(ExtractStringOption, Table) {
    struct Case {
        const char *text;
        const char *option;
        int flags;
        int expect;
        const char *out;
    } cases[] = {
        {"give -force sword", "-force", 4, 1, "give sword"},
        {"-force give sword", "-force", 1, 1, "give sword"},
        {"-force give  sword", "-force", 1, 1, "give  sword"},   // the rest is kept unchanged
        {"give sword -force", "-force", 1, 0, ""},
        {"give  sword   -force", "-force", 2, 1, "give  sword"},
        {"give sword\t -force", "-force", 2, 1, "give sword"},
        {"give sword\n-force", "-force", 2, 1, "give sword\n"},   // a line feed is not cut
        {"-force", "-force", 1, 1, ""},
        {"-force", "-force", 2, 1, ""},
        {"-force", "-force", 4, 1, ""},
        {"-fo x", "-force", 12, 1, "x"},
        {"-fo x", "-force", 4, 0, "-fo x"},
        {"--force x", "-force", 1, 1, "x"},
        {"x-force y", "-force", 1, 1, "y"},           // the first character is not compared
        {"a -FORCE b", "-force", 4, 1, "a b"},
        {"a  b \t-force  c   d", "-force", 4, 1, "a b c   d"},
        {"a  b  c", "-force", 4, 0, "a b c"},
        {"give sword -force", "-force", 4, 1, "give sword"},
        {"-force a -force", "-force", 7, 1, "a -force"},   // the first word is tried first
        {"a -force", "-force", 1, 0, ""},
        {"a -force b", "-force", 3, 0, ""},           // neither first nor last
        {"a -forc b", "-force", 4, 0, "a -forc b"},
        {"a -forc b", "-force", 12, 1, "a b"},
        {"a -forcex b", "-force", 12, 0, "a -forcex b"},
        {"a - b", "-force", 12, 0, "a - b"},          // a lone dash abbreviates nothing ...
        {"a - b", "-", 12, 1, "a b"},                 // ... but the option "-"
        {"take all gold", "gold", 4, 1, "take all"},
        {"take al gold", "all", 12, 1, "take gold"},
        {"take a gold", "all", 12, 1, "take gold"},
        {"take al gold", "all", 4, 0, "take al gold"},
        {"take xall", "all", 12, 0, "take xall"},
        {"  -force give", "-force", 1, 1, "give"},    // leading blanks do not hide the first word
        {"  give -force sword", "-force", 4, 1, "give sword"},
        {"", "-force", 7, 0, ""},
        {"a b", "", 15, 0, ""},                       // an empty option is never found
        {"a b", " a", 15, 0, ""},
        {"a b", "-force", 0, 0, ""},
    };
    for (const Case &c : cases) {
        Buffer out;
        // Old text goes in first, so the rows that expect an empty output also prove that the call
        // clears the Buffer when it finds nothing.
        out.append("stale");
        EXPECT_EQ(extract_string_option(c.text, out, c.option, c.flags), c.expect)
            << "'" << c.text << "' '" << c.option << "' " << c.flags;
        EXPECT_STREQ(out.text, c.out) << "'" << c.text << "' '" << c.option << "' " << c.flags;
        // The Buffer keeps its length beside the text, so a cut that shortened one and not the
        // other would pass the string comparison alone.
        EXPECT_EQ(out.length, int(std::string(c.out).size())) << "'" << c.text << "'";
    }
}

TEST(ExtractStringOption, NullArgumentsAndLongText) {
    Buffer out;
    out.append("stale");
    EXPECT_EQ(extract_string_option(nullptr, out, "-force", 7), 0);
    EXPECT_STREQ(out.text, "");
    // The first call has emptied the Buffer, so it needs stale text again before the null option
    // can be shown to clear it too.
    out.append("stale");
    EXPECT_EQ(extract_string_option("a -force", out, nullptr, 7), 0);
    EXPECT_STREQ(out.text, "");

    // The option lies past what a Buffer holds: found, and the held text is the cut text.
    std::string text = std::string(7000, 'a') + " -force";
    EXPECT_EQ(extract_string_option(text.c_str(), out, "-force", 2), 1);
    EXPECT_EQ(std::string(out.text), std::string(5999, 'a'));
    // After an overflow the length is 6000 although the text holds 5999 characters, so here length
    // is not the string length. In the fitting case below both are 5000.
    EXPECT_EQ(out.length, 6000);

    // Found at the end of a text that fits.
    text = std::string(5000, 'b') + "   -force";
    // All three blanks before the option go with it, which leaves exactly the 5000 letters.
    EXPECT_EQ(extract_string_option(text.c_str(), out, "-force", 2), 1);
    EXPECT_EQ(std::string(out.text), std::string(5000, 'b'));
    EXPECT_EQ(out.length, 5000);
}

TEST(ExtractStringFlag, Table) {
    // The three outcomes a caller must tell apart: NONE is a null result because no text remains,
    // TEXT is the caller's own pointer because the option was not found, and OUT is the Buffer's
    // text with the option taken out.
    enum Result { NONE, TEXT, OUT };
    struct Case {
        const char *text;
        const char *option;
        Result result;
        const char *out;
        int found;
    } cases[] = {
        {"", "-force", NONE, "", 0},
        {nullptr, "-force", NONE, "", 0},
        {"x y", "-force", TEXT, "", 0},
        {"-force", "-force", NONE, "", 1},
        {"-f", "-force", NONE, "", 1},
        {"give -fo sword", "-force", OUT, "give sword", 1},
        {"give sword --force", "-force", OUT, "give sword", 1},
        {"give -quiet", "-quiet", OUT, "give", 1},
    };
    for (const Case &c : cases) {
        Buffer out;
        // Starts at a value that no row expects, so a call that forgot to write the flag would
        // fail in the rows for 0 as well as those for 1.
        int found = -1;
        const char *r = extract_string_flag(c.text, out, c.option, &found);
        const char *shown = c.text ? c.text : "(null)";
        EXPECT_EQ(found, c.found) << shown;
        switch (c.result) {
        case NONE: EXPECT_EQ(r, nullptr) << shown; break;
        // EXPECT_EQ on two char pointers compares addresses, not characters. This proves that the
        // text was handed back uncopied, so the result lives as long as the caller's string and
        // not as long as the Buffer.
        case TEXT: EXPECT_EQ(r, c.text) << shown; break;
        case OUT:
            EXPECT_EQ(r, out.text) << shown;
            EXPECT_STREQ(out.text, c.out) << shown;
            break;
        }
        // The found pointer is optional. This second call reuses the Buffer that the first one
        // filled and checks just whether the result is null.
        EXPECT_EQ(extract_string_flag(c.text, out, c.option, nullptr) != nullptr, c.result != NONE) << shown;
    }

    Buffer out;
    int found = 0;
    // The shortened "-forc" is accepted, so this wrapper allows abbreviations like the general
    // flag function does.
    EXPECT_STREQ(extract_force_flag("get -forc all", out, &found), "get all");
    EXPECT_EQ(found, 1);
    const char *plain = "get all";
    EXPECT_EQ(extract_force_flag(plain, out, &found), plain);
    // The flag was 1 from the call before, so a 0 here shows that it is written on a miss too.
    EXPECT_EQ(found, 0);
}

// Words of the list are dropped whatever their case, and the blanks around them go too: "the big
// the dog" without "the a" is "big dog". Blanks between words that stay are kept, as in "big
// dog". A null text comes out as "(null)", while a null or empty list removes nothing.
TEST(RemoveStringChaff, Table) {
    struct Case {
        const char *before;  // already in the output
        const char *text;
        const char *list;
        const char *out;
    } cases[] = {
        {"", "the big the dog", "the a", "big dog"},
        {"", "a the a", "the a", ""},
        {"", "The THE the", "the", ""},
        {"", "theory the", "the", "theory"},       // whole words only
        {"", "big  dog", "the", "big  dog"},
        {"", "the dog", nullptr, "the dog"},
        {"", nullptr, "the", "(null)"},
        {"x: ", "the dog", "the", "x: dog"},       // the output is not cleared first
        {"", "the dog", "", "the dog"},
    };
    for (const Case &c : cases) {
        Buffer out;
        // Puts the prefix in place before the call, since the function appends: "x: " followed by
        // "the dog" must end as "x: dog".
        out.append(c.before);
        remove_string_chaff(c.text, out, c.list);
        EXPECT_STREQ(out.text, c.out) << (c.text ? c.text : "(null)") << " / " << (c.list ? c.list : "(null)");
    }
}

// The first word of the keyword line toggles: if the list has it, in any case, each copy is
// removed, otherwise it goes to the front. "axe sword axe" with "axe" becomes "sword". The word
// "null" in any case deletes the whole list, but "nullify" is an ordinary keyword.
TEST(AddRemoveKeywordLine, Table) {
    struct Case {
        const char *list;     // null for no list
        const char *keyword;
        const char *message;
        const char *after;    // null for no list
    } cases[] = {
        {"axe sword", "sword", "Keyword removed.", "axe"},
        {"axe sword", "bow", "Keyword added.", "bow axe sword"},
        {"axe sword", "null", "List deleted.", nullptr},
        {"axe sword", "NULL extra", "List deleted.", nullptr},
        {nullptr, "NULL", "List is already empty.", nullptr},
        {nullptr, "bow", "Keyword added.", "bow"},
        {"axe", "AXE", "Keyword removed.", nullptr},
        {"axe sword axe", "axe", "Keyword removed.", "sword"},
        {"axe  sword\tbow", "sword", "Keyword removed.", "axe bow"},
        {"axe sword", "Sword now", "Keyword removed.", "axe"},
        {"axe sword", "bow and arrow", "Keyword added.", "bow axe sword"},
        {"axe sword", "  bow", "Keyword added.", "bow axe sword"},
        {"axe", "nullify", "Keyword added.", "nullify axe"},
        {"axe", "ax", "Keyword added.", "ax axe"},   // equal words only, no abbreviations
        {" axe sword", "axe", "Keyword removed.", "sword"},
    };
    for (const Case &c : cases) {
        // Each row works on its own heap copy, because the call changes the list through the
        // pointer and the table holds literals.
        char *list = xirr_string_dup(c.list);
        const char *message = add_remove_keyword_line(c.keyword, &list);
        EXPECT_STREQ(message, c.message) << c.keyword;
        if (c.after) {
            EXPECT_STREQ(list, c.after) << c.keyword;
        } else {
            // A list that loses its last keyword must become a null pointer, not an empty string,
            // so callers can test for "no list" in one way.
            EXPECT_EQ(list, nullptr) << c.keyword;
        }
        xirr_string_free(&list);
    }
}

TEST(AddRemoveKeywordLine, ToggleSequence) {
    char *list = nullptr;
    EXPECT_STREQ(add_remove_keyword_line("axe", &list), "Keyword added.");
    EXPECT_STREQ(add_remove_keyword_line("sword", &list), "Keyword added.");
    // The newest keyword stands first, so adding "axe" and then "sword" reads in reverse order.
    EXPECT_STREQ(list, "sword axe");
    EXPECT_STREQ(add_remove_keyword_line("SWORD", &list), "Keyword removed.");
    EXPECT_STREQ(list, "axe");
    EXPECT_STREQ(add_remove_keyword_line("axe", &list), "Keyword removed.");
    EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(add_remove_keyword_line("null", &list), "List is already empty.");
}

TEST(AddRemoveKeywordLine, MisuseIsReported) {
    LogCapture log(1);
    char *list = xirr_string_dup("axe");
    EXPECT_EQ(add_remove_keyword_line(nullptr, &list), nullptr);
    EXPECT_EQ(add_remove_keyword_line("bow", nullptr), nullptr);
    EXPECT_EQ(add_remove_keyword_line(" \t", &list), nullptr);
    EXPECT_STREQ(list, "axe");
    xirr_string_free(&list);
    std::string text = log.text();
    std::string null_line = "Error in add_remove_keyword_line(), null dest?\n";
    // A null keyword and a null list pointer share one message, and a keyword of blanks has its
    // own. Searching for the three joined together also checks their order and that nothing was
    // logged between them.
    EXPECT_NE(text.find(null_line + null_line + "Error in add_remove_keyword_line(), empty keyword.\n"),
              std::string::npos)
        << text;
}
