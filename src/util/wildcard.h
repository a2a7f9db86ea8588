// Matching a text against a pattern in which '*' stands for any run of characters (a run of several
// '*' acts as one). Every other character matches only itself, case-sensitively.
#ifndef VELDRITH_UTIL_WILDCARD_H
#define VELDRITH_UTIL_WILDCARD_H

// 1 when the whole text matches the pattern, else 0 (also for a null argument).
int xirr_wildcard_string_match(const char *text, const char *pattern);

#endif
