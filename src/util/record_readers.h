// Readers for line- and record-oriented text files on C stdio streams, and writers for arrays of
// numbers. fget_line reads the local and exclude manifests, the crash-detect file and the first line of
// the settings file; the other readers (tilde, semicolon and pound-delimited fields, blocks of numbers,
// arrays written ten values per line) serve the shared utility library.
//
// Every reader takes the stream and a caller-owned character array and allocates nothing. The int a
// reader returns is the number of characters stored plus one for the terminator: 0 means that nothing
// could be read (end of file; the array then holds the empty text), 1 an empty field. A sized reader
// that runs out of room cuts the text, consumes the rest of the field and reports a warning, which is
// not a failure. A null stream or array, or a size below 1, is refused with a report and gives 0.
#ifndef VELDRITH_UTIL_RECORD_READERS_H
#define VELDRITH_UTIL_RECORD_READERS_H

#include <cstdint>
#include <cstdio>

// A block of up to twelve numbers read from one line.
struct fblock {
    int32_t value[12];
};
struct dblock {
    double value[12];
};

// One line: characters up to a line feed, a carriage return, a zero byte or end of file; the ending
// character is consumed and not stored. At most size - 1 characters are stored; a line that reaches
// size - 1 is reported as an overflow. A CR LF pair therefore gives the line and then an empty line.
int fget_line(FILE *f, char *s, int size);

// The word after the next '#': it ends at end of file, a tab, a line feed, a carriage return or a space.
// Returns 1 (empty) when no '#' comes before end of file. Same size rule as fget_line.
int fget_tag(FILE *f, char *s, int size);

// A field ending with ';' or a zero byte, both followed by one dropped character (the line end), or
// ending at end of file. Same size rule as fget_line.
int fget_long(FILE *f, char *s, int size);

// Sizes of the fixed arrays of the two unsized field readers.
enum { FGET_TILDE_STRING_SIZE = 3992, FGET_SEMI_STRING_SIZE = 4000 };

// A field ending with a '~' that is followed by anything but '~' or an uppercase letter (that character
// is consumed), or at end of file. The escape pairs "~~" and "~A".."~Z" are stored as they are. At most
// 3991 characters are stored, so s must hold FGET_TILDE_STRING_SIZE characters.
int fget_tilde_string(FILE *f, char *s);

// Drops one character, then stores characters up to end of file or ';' (not kept), then drops one more
// character. At most 3999 characters are stored (s must hold FGET_SEMI_STRING_SIZE); the rest of a longer
// field is consumed.
int fget_semi_string(FILE *f, char *s);

// The rest of the line after the next '#': everything up to end of file, a line feed or a carriage
// return (a zero byte is stored). 0 when no '#' comes before end of file. Same size rule as fget_line.
int fget_pound_string(FILE *f, char *s, int size);

// 1 when header is a prefix of text (an empty header matches any text); 0 when not or when either is null.
int file_header_cmp(const char *text, const char *header);
// Reads one line as fget_line does (at most 2047 characters) and compares it as above.
int file_header_cmp(FILE *f, const char *header);

// Up to 12 integers ("%20d") of one line; a line feed or carriage return before a value ends the block,
// and so does a field that is not a number. After the twelfth value the rest of the line is skipped.
// Unread values are set to 0. End of file is reported. Returns the number of values read.
int fget_block(FILE *f, fblock &block);
// The same for doubles ("%20lf").
int fget_dblock(FILE *f, dblock &block);

// Writes count values as lines of the label, the line number and up to ten values each preceded by a
// space, then a blank line that ends the array. The char form writes each byte as a signed number.
// Returns 1 when everything was written, 0 (reported) when writing failed or an argument was null.
int file_array_write(FILE *f, const char *label, const int *values, int count);
int file_array_write(FILE *f, const char *label, const char *values, int count);

// Reads the rest of one written line (the caller has read the label and passes the line number text that
// followed it) and stores its values at positions 10 * number onward. Returns 1 when stored; 0 with the
// array unchanged when the line number lies outside the array. The line is consumed either way. The char
// form keeps the low byte of each value.
int file_array_read(FILE *f, const char *number_text, int *values, int count);
int file_array_read(FILE *f, const char *number_text, char *values, int count);

#endif
