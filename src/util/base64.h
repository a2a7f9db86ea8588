// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/'), '=' filling the last group and no line
// breaks. The HTTP request builder encodes basic-authentication credentials with base64_encode straight
// into its header Buffer; decoding goes into a Buffer or into a caller's byte array.
//
// Nothing here reports: characters outside the alphabet decode as the value 0 (nothing is skipped), and
// output that does not fit is cut as each function describes. No function allocates.
#ifndef VELDRITH_UTIL_BASE64_H
#define VELDRITH_UTIL_BASE64_H

#include "base/buffer.h"

// The alphabet character for 0 to 63; '=' for any other value.
char base64_encode_byte(int value);

// Appends the encoding of count bytes to out (which is not cleared). A count of 0 or less appends
// nothing. Returns 1 when out is not full afterwards (length below 5999), else 0 (characters beyond
// 5999 were dropped); 0 for null data.
int base64_encode(Buffer &out, const void *data, int count);

// The same over the characters of a C text (terminator excluded); a null text encodes nothing and gives 0.
int base64_encode(Buffer &out, const char *text);

// Decodes text up to its terminator or its first '=' and appends the bytes to out, zero bytes included.
// Returns 1 when out is not full afterwards, else 0 (bytes beyond 5999 were dropped); 0 for a null text.
int base64_decode(Buffer &out, const char *text);

// Decodes text into out, which holds size bytes. Returns the number of bytes stored; 0 when the array
// filled up while more data followed (it was too small), for a size of 0 or less, and for null pointers.
int base64_decode(unsigned char *out, int size, const char *text);

#endif
