// Option words in free text and keyword lists: taking an option such as "-force" out of a line typed
// by a user and getting the rest of the line, deleting filler words, and toggling a keyword in a
// space-separated list kept in an owned C string. Words, whitespace and case folding are those of
// util/words.h.
#ifndef VELDRITH_UTIL_OPTIONS_H
#define VELDRITH_UTIL_OPTIONS_H

#include "base/buffer.h"

// Where extract_string_option looks for the option (combined by OR).
enum {
    OPTION_FIRST_WORD = 1,  // the option may be the first word
    OPTION_LAST_WORD = 2,   // the option may be the last word
    OPTION_ANY_WORD = 4,    // the option may be any word
    OPTION_ABBREVIATE = 8,  // an abbreviation of the option is accepted
};

// Looks for option among the words of text, where flags allow. Returns 1 when found, with out
// holding the text without the option; 0 otherwise. out is cleared first. Leading whitespace of the
// text is passed over. A word matches an option "-name" also when the word from its second character
// on equals it ("--force" for "-force"). An empty option is never found.
//  - found as the first word: out is everything after it, from the next word on, unchanged;
//  - found as the last word: out is the text up to the spaces and tabs before it;
//  - found in between: out is the words before it joined by single spaces, one space, and everything
//    after it unchanged. When not found with OPTION_ANY_WORD, out holds all words joined by spaces.
int extract_string_option(const char *text, Buffer &out, const char *option, int flags);

// Whether option (or an abbreviation of it) appears anywhere in text. Sets *found (when given) to 1
// or 0. Returns null for a null or empty text, the text itself when the option is absent, else the
// rest of the text in out (null when nothing is left).
const char *extract_string_flag(const char *text, Buffer &out, const char *option, int *found);

// extract_string_flag with the option "-force".
const char *extract_force_flag(const char *text, Buffer &out, int *found);

// Appends text to out (not cleared first) and then removes every occurrence of each word of list.
void remove_string_chaff(const char *text, Buffer &out, const char *list);

// Toggles the first word of keyword in the space-separated list *list, an owned C string (null for
// an empty list): "null" deletes the list, a listed keyword is removed (an emptied list becomes
// null), any other keyword is added at the front. Returns the message for the user: "List is
// already empty.", "List deleted.", "Keyword removed." or "Keyword added."; null after an error
// (null arguments, or a keyword with no word in it), with a notice.
const char *add_remove_keyword_line(const char *keyword, char **list);

#endif
