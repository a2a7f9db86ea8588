// Record file readers and array writers (see record_readers.h).
#include "util/record_readers.h"

#include "base/buffer.h"
#include "base/notify.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Refuses a call whose stream or array is null or whose size leaves no room for the terminator.
static int refuse_bad_arguments(const char *function) {
    report_error(NOTIFY_MISUSE, function, "bad arguments.");
    return 0;
}

static bool ends_line(int c) { return c == EOF || c == '\n' || c == '\r' || c == 0; }
static bool ends_tag(int c) { return c == EOF || c == '\t' || c == '\n' || c == '\r' || c == ' '; }
static bool ends_long(int c) { return c == EOF || c == 0 || c == ';'; }
static bool ends_pound(int c) { return c == EOF || c == '\n' || c == '\r'; }

// Stores characters from c on until one that ends the field (consumed, not stored) and returns it. At
// most size - 1 characters are kept; the rest of a longer field is read and dropped. *count gets the
// number stored; the array is terminated.
static int store_field(FILE *f, char *s, int size, int c, bool (*ends)(int), int *count) {
    int n = 0;
    while (!ends(c)) {
        if (n < size - 1) s[n++] = (char)c;
        c = getc(f);
    }
    s[n] = 0;
    *count = n;
    return c;
}

// A field that filled its array (size - 1 characters) may have been cut: say so, with the text kept.
static void warn_if_overflow(const char *function, const char *s, int count, int size) {
    if (count < size - 1) return;
    report_warning(NOTIFY_RUNTIME, function, "string overflow.  String was:");
    library_code_notify(s, NOTIFY_RUNTIME);
}

int fget_line(FILE *f, char *s, int size) {
    if (!f || !s || size < 1) return refuse_bad_arguments(REPORT_FUNCTION);
    int c = getc(f);
    // Leave the empty text at end of file, so that a caller who ignores the result reads nothing stale.
    s[0] = 0;
    if (c == EOF) return 0;
    int count;
    store_field(f, s, size, c, ends_line, &count);
    warn_if_overflow(REPORT_FUNCTION, s, count, size);
    return count + 1;
}

int fget_tag(FILE *f, char *s, int size) {
    if (!f || !s || size < 1) return refuse_bad_arguments(REPORT_FUNCTION);
    s[0] = 0;
    int c = getc(f);
    if (c == EOF) return 0;
    while (c != EOF && c != '#') c = getc(f);
    if (c == '#') c = getc(f);
    int count;
    store_field(f, s, size, c, ends_tag, &count);
    warn_if_overflow(REPORT_FUNCTION, s, count, size);
    return count + 1;
}

int fget_long(FILE *f, char *s, int size) {
    if (!f || !s || size < 1) return refuse_bad_arguments(REPORT_FUNCTION);
    int c = getc(f);
    s[0] = 0;
    if (c == EOF) return 0;
    int count;
    int end = store_field(f, s, size, c, ends_long, &count);
    if (end == ';' || end == 0) getc(f);  // the line end after the field
    warn_if_overflow(REPORT_FUNCTION, s, count, size);
    return count + 1;
}

int fget_tilde_string(FILE *f, char *s) {
    if (!f || !s) return refuse_bad_arguments(REPORT_FUNCTION);
    int count = 0;
    while (count < FGET_TILDE_STRING_SIZE - 2) {
        int c = getc(f);
        if (c == EOF) break;
        if (c == '~') {
            int next = getc(f);
            if (next != '~' && !(next >= 'A' && next <= 'Z')) break;  // the field's end
            s[count++] = '~';
            s[count++] = (char)next;
            continue;
        }
        s[count++] = (char)c;
    }
    s[count] = 0;
    return count + 1;
}

int fget_semi_string(FILE *f, char *s) {
    if (!f || !s) return refuse_bad_arguments(REPORT_FUNCTION);
    getc(f);
    int count = 0;
    int c;
    while ((c = getc(f)) != EOF && c != ';') {
        if (count < FGET_SEMI_STRING_SIZE - 1) s[count++] = (char)c;
    }
    s[count] = 0;
    getc(f);
    return count + 1;
}

int fget_pound_string(FILE *f, char *s, int size) {
    if (!f || !s || size < 1) return refuse_bad_arguments(REPORT_FUNCTION);
    s[0] = 0;
    int c;
    while ((c = getc(f)) != EOF && c != '#') {
    }
    if (c == EOF) return 0;
    int count;
    store_field(f, s, size, getc(f), ends_pound, &count);
    warn_if_overflow(REPORT_FUNCTION, s, count, size);
    return count + 1;
}

int file_header_cmp(const char *text, const char *header) {
    if (!text || !header) return 0;
    size_t n = strlen(header);
    return strncmp(text, header, n) == 0 ? 1 : 0;
}

int file_header_cmp(FILE *f, const char *header) {
    char line[2048];
    fget_line(f, line, sizeof line);  // reports a null stream
    if (!f || !header) return 0;
    return file_header_cmp(line, header);
}

static int scan_int(FILE *f, int32_t *v) { return fscanf(f, "%20d", v); }
static int scan_double(FILE *f, double *v) { return fscanf(f, "%20lf", v); }

// Reads up to 12 numbers of one line with scan; the rest of the block is zeroed.
template <typename T>
static int read_number_block(FILE *f, T *values, int (*scan)(FILE *, T *), const char *function) {
    int n = 0;
    if (!f) {
        refuse_bad_arguments(function);
    } else {
        while (n < 12) {
            int c = getc(f);
            if (c == '\n' || c == '\r') break;
            if (c != EOF) ungetc(c, f);
            T v;
            int r = scan(f, &v);
            if (r == EOF) {
                report_error(NOTIFY_RUNTIME, function, "EOF encountered.");
                break;
            }
            if (r != 1) break;
            values[n++] = v;
        }
        if (n == 12) {
            int c;
            do c = getc(f);
            while (c != EOF && c != 0 && c != '\n');
        }
    }
    for (int i = n; i < 12; i++) values[i] = 0;
    return n;
}

int fget_block(FILE *f, fblock &block) { return read_number_block<int32_t>(f, block.value, scan_int, REPORT_FUNCTION); }

int fget_dblock(FILE *f, dblock &block) {
    return read_number_block<double>(f, block.value, scan_double, REPORT_FUNCTION);
}

template <typename T>
static int write_array(FILE *f, const char *label, const T *values, int count) {
    if (!f || !label || (!values && count > 0)) return refuse_bad_arguments("file_array_write");
    bool ok = true;
    for (int line = 0; 10LL * line < count; line++) {
        ok = ok && fprintf(f, "%s%d", label, line) >= 0;
        for (int i = 10 * line; i < count && i < 10 * line + 10; i++) ok = ok && fprintf(f, " %d", (int)values[i]) >= 0;
        ok = ok && putc('\n', f) != EOF;
    }
    ok = ok && putc('\n', f) != EOF;
    if (!ok) {
        report_error(NOTIFY_DATA_FILE, "file_array_write", "write failed.");
        return 0;
    }
    return 1;
}

int file_array_write(FILE *f, const char *label, const int *values, int count) {
    return write_array(f, label, values, count);
}

int file_array_write(FILE *f, const char *label, const char *values, int count) {
    return write_array(f, label, reinterpret_cast<const signed char *>(values), count);
}

template <typename T>
static int read_array_line(FILE *f, const char *number_text, T *values, int count) {
    if (!f || !number_text || !values) return refuse_bad_arguments(REPORT_FUNCTION);
    // Read like atoi, but a line number out of the range of int is refused, never wrapped onto
    // another line.
    long long line = strtoll(number_text, nullptr, 10);
    if (line > INT_MAX) line = -1;
    fblock block;
    fget_block(f, block);
    if (line < 0 || 10 * line >= count) return 0;
    int first = (int)(10 * line);
    int n = count - first < 10 ? count - first : 10;
    for (int i = 0; i < n; i++) values[first + i] = (T)block.value[i];
    return 1;
}

int file_array_read(FILE *f, const char *number_text, int *values, int count) {
    return read_array_line(f, number_text, values, count);
}

int file_array_read(FILE *f, const char *number_text, char *values, int count) {
    return read_array_line(f, number_text, values, count);
}
