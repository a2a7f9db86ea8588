// Writing and reading the resume record.
#include "update/resume_record.h"

#include <cstring>

// Writes and strictly parses the record that lets a partial download be resumed. The reader
// accepts just the layout the writer produces, so the two must change together. Hash and path are
// compared with the caller's values, and the validator alone is handed back.
void resume_record_text(const char *hash, const char *path, const char *validator, Buffer *out) {
    out->clear();
    out->append(hash);
    out->append("\n");
    out->append(path);
    out->append("\n");
    out->append(validator);
    out->append("\n");
}

// The line of length bytes at text equals want.
static int line_is(const char *text, size_t length, const char *want) {
    // Lengths are compared first, so memcmp never reads past the end of want.
    return strlen(want) == length && memcmp(text, want, length) == 0;
}

int resume_record_read(const char *text, size_t length, const char *expected_hash, const char *path,
                       Buffer *validator) {
    // Three lines, each ended by a line feed, and nothing after them.
    const char *end = text + length;
    const char *hash_end = (const char *)memchr(text, '\n', length);
    const char *path_end = hash_end ? (const char *)memchr(hash_end + 1, '\n', (size_t)(end - hash_end - 1)) : nullptr;
    const char *v = path_end ? path_end + 1 : nullptr;
    const char *validator_end = v ? (const char *)memchr(v, '\n', (size_t)(end - v)) : nullptr;
    // A missing line feed passes null down the chain to validator_end; a byte after the third line
    // feed makes the end comparison fail.
    if (!validator_end || validator_end + 1 != end) return 0;
    if (!line_is(text, (size_t)(hash_end - text), expected_hash)) return 0;
    if (!line_is(hash_end + 1, (size_t)(path_end - hash_end - 1), path)) return 0;
    size_t v_length = (size_t)(validator_end - v);
    if (v_length == 0 || v_length > resume_record_max_validator) return 0;
    for (const char *p = v; p < validator_end; p++)
        if (*p < 0x20 || *p > 0x7e) return 0;
    // Reached after every check has passed, so a refused record leaves *validator untouched.
    validator->clear();
    for (const char *p = v; p < validator_end; p++) validator->append_char(*p);
    return 1;
}
