// Word parsing: the small functions every parser of the launcher uses to treat C text as a sequence of
// words (manifest lines, HTTP header lines, host and port texts, settings, the command line).
//
// One notion of a word for all of them:
// - whitespace is the space, the tab and the line feed only; a carriage return or any other control
//   character is part of a word;
// - a word runs up to whitespace or the terminating zero;
// - letters fold from A-Z onto a-z and nothing else folds (switch_abbrev and is_int do not fold);
// - a word of 400 or more characters never compares equal and is never an abbreviation;
// - a null text never matches (allword_abbrev's second argument is the one exception).
//
// A list is searched word by word: its first word is taken at the list's first character, each
// following one with next_arg. None of these functions allocates or changes its input; they return
// positions inside the given text, lengths, or 1 for yes and 0 for no.
#ifndef VELDRITH_UTIL_WORDS_H
#define VELDRITH_UTIL_WORDS_H

// The whitespace of words (see above): words end at a space, a tab or a line feed, nothing else.
// Parsers elsewhere that split words use this rather than a list of their own.
inline bool word_is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Start of the second word of text (leading whitespace, the first word and the whitespace after it
// skipped), or null when the text holds fewer than two words. A null text is reported.
char *next_arg(const char *text);

// Like next_arg, but only the space separates words and a line feed ends the text: null whenever a
// line feed or the terminator is met before the second word starts. A null text is reported.
char *next_arg_eol(const char *text);

// Start of the last word: next_arg repeated while it finds a word. A text of one word, or of
// whitespace only, gives the text itself. A null text is reported.
char *last_arg(const char *text);

// 1 when text starts like a decimal integer (a digit, '-' and a digit, or '+') whose digits make a
// value within the range of int, storing that value through value when value is not null ('+'
// with no digit after it is 0); else 0. A number out of range is refused, never wrapped. Only the
// start is read: '12abc' gives 1 and 12.
int is_int(const char *text, int *value);

// 1 when the first words of a and b are equal, case-folded.
int wordcmp(const char *a, const char *b);

// 1 when word equals (wordcmp) some word of list.
int multiword_wordcmp(const char *word, const char *list);
int multiword_insultcmp(const char *word, const char *list);
// The same with the list first.
int insultcmp(const char *list, const char *word);

// 1 when every word of required equals some word of text. Either null gives 0.
int allword_required_insultcmp(const char *text, const char *required);

// Length of abbreviation's first word when it is a prefix of full_word (case-folded), else 0. An
// empty abbreviation abbreviates nothing.
int is_abbrev(const char *abbreviation, const char *full_word);
// The same, but an abbreviation shorter than minimum_length (when above 0) succeeds only when it is
// the whole of full_word.
int is_abbrev(const char *abbreviation, const char *full_word, int minimum_length);

// 1 when the three-argument is_abbrev of abbreviation and some word of list succeeds.
int multiword_is_abbrev(const char *abbreviation, const char *list, int minimum_length);

// 1 when abbreviation abbreviates (two-argument is_abbrev) some word of text.
int insult_abbrev(const char *text, const char *abbreviation);

// 1 when every word of abbreviations abbreviates some word of text. A null abbreviations gives 1,
// a null text 0.
int allword_abbrev(const char *text, const char *abbreviations);

// 1 when the typed command-line text abbreviates the switch name, case-sensitively: '--verb'
// abbreviates '--verbose', '-v' abbreviates 'v', and the counts of leading dashes must agree.
int switch_abbrev(const char *typed, const char *switch_name);

#endif
