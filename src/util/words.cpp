// Word parsing: stepping through words, comparing them and recognising abbreviations.
#include "util/words.h"

#include "base/notify.h"
#include "util/words_internal.h"

#include <climits>

char *next_arg(const char *text) {
    if (!text) {
        report_error(NOTIFY_PROGRESS, REPORT_FUNCTION, "NULL pointer passed in.");
        return nullptr;
    }
    const char *p = text;
    while (word_is_space(*p)) p++;
    while (*p && !word_is_space(*p)) p++;
    while (word_is_space(*p)) p++;
    // A last word followed only by whitespace also ends at the terminator and gives null, which is
    // what stops the loops that step through a text with p = next_arg(p).
    return *p ? const_cast<char *>(p) : nullptr;
}

char *next_arg_eol(const char *text) {
    if (!text) {
        report_error(NOTIFY_PROGRESS, REPORT_FUNCTION, "NULL pointer passed in.");
        return nullptr;
    }
    const char *p = text;
    while (*p == ' ') p++;
    while (*p && *p != ' ' && *p != '\n') p++;
    while (*p == ' ') p++;
    // The line feed is tested again here because spaces may stand before it: "a \nb" gives null
    // although a word follows on the next line.
    return (*p && *p != '\n') ? const_cast<char *>(p) : nullptr;
}

char *last_arg(const char *text) {
    if (!text) {
        report_error(NOTIFY_PROGRESS, REPORT_FUNCTION, "NULL pointer passed in.");
        return nullptr;
    }
    // The result runs to the end of the text, so whitespace after the last word stays in it: "a b
    // " gives "b ".
    const char *p = text;
    while (const char *next = next_arg(p)) p = next;
    return const_cast<char *>(p);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

int is_int(const char *text, int *value) {
    if (!text) return 0;
    bool starts = is_digit(text[0]) || (text[0] == '-' && is_digit(text[1])) || text[0] == '+';
    if (!starts) return 0;
    // The digits are read exactly: a number outside the range of int is refused, never wrapped.
    bool negative = text[0] == '-';
    const char *p = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
    // INT_MIN is widened before it is negated, because its magnitude, one more than INT_MAX, does
    // not fit an int. So "-2147483648" is accepted while "2147483648" is refused.
    long long limit = negative ? -(long long)INT_MIN : (long long)INT_MAX;
    long long magnitude = 0;
    for (; is_digit(*p); p++) {
        magnitude = magnitude * 10 + (*p - '0');
        // Checking after every digit keeps magnitude at or below limit before the next
        // multiplication by 10, so a digit run of whatever length cannot overflow the long long.
        if (magnitude > limit) return 0;
    }
    if (value) *value = (int)(negative ? -magnitude : magnitude);
    return 1;
}

int wordcmp(const char *a, const char *b) {
    if (!a || !b) return 0;
    for (int i = 0; i < WORD_COMPARE_LIMIT; i++) {
        char ca = word_compare_char(a[i]);
        if (ca != word_compare_char(b[i])) return 0;
        // Both words end at the same position here, since the characters were just found equal.
        // "Ab c" and "ab\tx" agree at 0 and 1, and at 2 the space and the tab both read as 0,
        // which gives 1.
        if (!ca) return 1;
    }
    return 0;
}

// 1 when match(word) holds for some word of list: the first word at the list's first character, the
// rest found with next_arg.
template <class Match>
static int any_word_of(const char *list, Match match) {
    // The first pass looks at the list's first character without skipping whitespace, so a list
    // should begin with a word: for " a b" the passes see an empty word and then "b".
    for (const char *p = list; p; p = next_arg(p)) {
        if (match(p)) return 1;
    }
    return 0;
}

int multiword_wordcmp(const char *word, const char *list) {
    if (!word || !list) return 0;
    return any_word_of(list, [word](const char *p) { return wordcmp(word, p); });
}

int multiword_insultcmp(const char *word, const char *list) { return multiword_wordcmp(word, list); }

int insultcmp(const char *list, const char *word) {
    if (!list || !word) return 0;
    return any_word_of(list, [word](const char *p) { return wordcmp(p, word); });
}

int allword_required_insultcmp(const char *text, const char *required) {
    if (!text || !required) return 0;
    // The search looks for a required word that is missing from text, and the outer negation turns
    // "none missing" into 1. The first missing word ends it.
    return !any_word_of(required, [text](const char *p) { return !multiword_wordcmp(p, text); });
}

int is_abbrev(const char *abbreviation, const char *full_word) {
    if (!abbreviation || !full_word) return 0;
    // An abbreviation whose first word is empty abbreviates nothing.
    if (!word_compare_char(abbreviation[0])) return 0;
    if (word_fold(abbreviation[0]) != word_fold(full_word[0])) return 0;
    for (int i = 1; i < WORD_COMPARE_LIMIT; i++) {
        char c = abbreviation[i];
        // The end of the abbreviation is tested before the comparison, so full_word may go on:
        // "Ver" against "version" returns 3. If full_word ends first, its whitespace or terminator
        // differs from c and the next test gives 0 before anything beyond it is read.
        if (!word_compare_char(c)) return i;
        if (word_fold(c) != word_fold(full_word[i])) return 0;
    }
    return 0;
}

int is_abbrev(const char *abbreviation, const char *full_word, int minimum_length) {
    int length = is_abbrev(abbreviation, full_word);
    if (!length) return 0;
    if (minimum_length > 0 && length < minimum_length) {
        // Too short to stand for the word, unless it is the whole word.
        if (word_compare_char(full_word[length])) return 0;
    }
    // The length is returned rather than 1, so a caller can tell how much was typed.
    return length;
}

int multiword_is_abbrev(const char *abbreviation, const char *list, int minimum_length) {
    if (!abbreviation || !list) return 0;
    return any_word_of(list, [=](const char *p) { return is_abbrev(abbreviation, p, minimum_length) != 0; });
}

int insult_abbrev(const char *text, const char *abbreviation) {
    if (!text || !abbreviation) return 0;
    return any_word_of(text, [abbreviation](const char *p) { return is_abbrev(abbreviation, p) != 0; });
}

int allword_abbrev(const char *text, const char *abbreviations) {
    // This test comes before the one on text, so two null arguments give 1.
    if (!abbreviations) return 1;
    if (!text) return 0;
    return !any_word_of(abbreviations, [text](const char *p) { return !insult_abbrev(text, p); });
}

int switch_abbrev(const char *typed, const char *switch_name) {
    if (!typed || !switch_name) return 0;
    if (typed[0] != '-') return 0;
    const char *t = typed;
    const char *n = switch_name;
    if (n[0] == '-') {
        // Leading dashes are passed over in step, so their counts must agree.
        while (*t == '-' && *n == '-' && t - typed < WORD_COMPARE_LIMIT) {
            t++;
            n++;
        }
    } else {
        // A switch named without its dash is typed with one.
        t++;
    }
    // Unequal dash counts fail here: for "-v" against "--v" one step leaves 'v' facing '-'.
    if (*t != *n || *t == '-') return 0;
    if (!*t) return 1;
    while (*t && *t == *n) {
        t++;
        n++;
        if (t - typed >= WORD_COMPARE_LIMIT) return 0;
    }
    // The name may go on after the typed text has ended, but not the reverse: "-vx" against "v"
    // stops at 'x' and gives 0. Only the terminator or a space ends the typed switch here, unlike
    // the other word functions.
    return (*t == 0 || *t == ' ') ? 1 : 0;
}
