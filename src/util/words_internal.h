// Character rules of word parsing, shared by the word, option and keyword functions of util.
#ifndef VELDRITH_UTIL_WORDS_INTERNAL_H
#define VELDRITH_UTIL_WORDS_INTERNAL_H

#include "util/words.h"

// A and Z fold onto a and z; no other character folds.
inline char word_fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The character as word comparison sees it: folded, with whitespace read as the terminator.
inline char word_compare_char(char c) { return word_is_space(c) ? char(0) : word_fold(c); }

// A compared word must end within this many positions, or it matches nothing.
enum { WORD_COMPARE_LIMIT = 400 };

#endif
