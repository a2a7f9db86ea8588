// The debug log and the notice filter.
#include "base/notify.h"

#include "base/buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

int xirr_client_debug_log_level = 1;
unsigned char library_notify_enabled = 0;
int notify_warning_exclude_mask = 0;

static xirr_signal_safe_logfile xirr_client_debug_logfile;
static const char *xirr_client_debug_logfile_name = nullptr;
static const char *xirr_client_debug_logfile_autoopen_name = nullptr;
static std::atomic<bool> xirr_client_debug_logfile_open_failed{false};
// Serialises the opening, renaming and closing of the log: either thread may log first. Recursive,
// because opening reports its outcome through the log itself.
static std::recursive_mutex debug_logfile_state_mutex;

// ---------------------------------------------------------------------------------------------
// xirr_signal_safe_logfile

int xirr_signal_safe_logfile::open(const char *path) {
    close();
    if (!path) return 0;
    // Close-on-exec: the log must not follow the launcher into the game it boots. Opened without
    // waiting: a FIFO without a reader fails the open instead of hanging it.
    int opened = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (opened >= 0) fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    fd = opened;
    return fd >= 0 ? 1 : 0;
}

int xirr_signal_safe_logfile::use_stdout_fd() { return use_fd(1); }

int xirr_signal_safe_logfile::use_fd(int source) {
    close();
    fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? 1 : 0;
}

void xirr_signal_safe_logfile::close() {
    int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
}

// Writes text to fd in one write, escaped as escape_bytes says. The buffer is on the stack: a logged
// text is cut at 10239 characters, four times that when every byte is escaped.
static ssize_t write_escaped(int fd, const char *text) {
    static const char digits[] = "0123456789abcdef";
    char out[4 * 10240 + 8];
    size_t n = 0, length = strlen(text);
    for (size_t i = 0; i < length && n + 5 < sizeof out; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c >= 32 && c <= 126 && c != '\\') || (c == '\n' && i + 1 == length)) {
            out[n++] = (char)c;
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = digits[c >> 4];
            out[n++] = digits[c & 15];
        }
    }
    return ::write(fd, out, n);
}

int xirr_signal_safe_logfile::write(const char *text) {
    if (!text) text = "(null)";
    int depth = recursion_depth.load(std::memory_order_acquire);
    if (depth > 25) return 0;
    if (depth == 25) {
        // Hold the depth above the limit while the notice is written, so that the notice's own
        // write returns at once.
        recursion_depth.fetch_add(1000, std::memory_order_acq_rel);
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "recursion limiter triggered.");
        recursion_depth.fetch_sub(1000, std::memory_order_acq_rel);
        return 0;
    }
    recursion_depth.fetch_add(1, std::memory_order_acq_rel);
    ssize_t n = escape_bytes.load(std::memory_order_relaxed) ? write_escaped(fd, text) : ::write(fd, text, strlen(text));
    if (n < 0) {
        // Set the flag before reporting: the report goes to this same failing log and must not
        // report again.
        if (write_failed_reported.exchange(1) == 0)
            report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "write failed.");
        recursion_depth.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    write_failed_reported.store(0, std::memory_order_release);
    recursion_depth.fetch_sub(1, std::memory_order_acq_rel);
    return 1;
}

int xirr_signal_safe_logfile::write_integer(int value) {
    char text[72];
    signal_safe_print_decimal_integer(text, value);
    return write(text);
}

int recursive_print_decimal_integer(char *out, int position, int value) {
    if (value > 9 || value < -9) position = recursive_print_decimal_integer(out, position, value / 10);
    int digit = value % 10;
    if (digit < 0) digit = -digit;
    out[position] = (char)('0' + digit);
    out[position + 1] = 0;
    return position + 1;
}

void signal_safe_print_decimal_integer(char *out, int value) {
    if (value == 0) {
        out[0] = '0';
        out[1] = 0;
        return;
    }
    int position = 0;
    if (value < 0) out[position++] = '-';
    recursive_print_decimal_integer(out, position, value);
}

// ---------------------------------------------------------------------------------------------
// Log management

static void release_log_names() {
    xirr_string_free(&xirr_client_debug_logfile_name);
    xirr_string_free(&xirr_client_debug_logfile_autoopen_name);
}

void xirr_client_set_debug_logfile_name(const char *path) {
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd >= 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "logfile already open.");
        return;
    }
    release_log_names();
    xirr_client_debug_logfile_open_failed = false;
    xirr_client_debug_logfile_name = xirr_string_dup(path);
}

int xirr_client_use_debug_log_descriptor(int fd) {
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd >= 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "logfile already open.");
        return 0;
    }
    release_log_names();
    int ok = xirr_client_debug_logfile.use_fd(fd);
    xirr_client_debug_logfile_open_failed = !ok;
    return ok;
}

void xirr_client_set_autoopen_debug_logfile_name(const char *name) {
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd >= 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "logfile already open.");
        return;
    }
    release_log_names();
    xirr_client_debug_logfile_open_failed = false;
    xirr_client_debug_logfile_autoopen_name = xirr_string_dup(name);
}

void xirr_client_debug_logfile_close() {
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd < 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "no logfile open.");
        return;
    }
    xirr_client_debug_logfile.close();
    release_log_names();
    xirr_client_debug_logfile_open_failed = false;
}

int xirr_client_is_debug_logfile_open() { return xirr_client_debug_logfile.fd >= 0 ? 1 : 0; }

int xirr_client_try_open_debug_logfile() {
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd >= 0) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "logfile already open.");
        return 1;
    }
    if (xirr_client_debug_logfile_name) {
        if (xirr_client_debug_logfile.open(xirr_client_debug_logfile_name)) {
            xirr_client_debug_logfile_open_failed = false;
            notifyf(NOTIFY_PROGRESS,
                    "xirr_client_try_open_debug_logfile() opened logfile '%s'", xirr_client_debug_logfile_name);
            return 1;
        }
        xirr_client_debug_logfile_open_failed = true;
        notifyf(NOTIFY_PROGRESS,
                "xirr_client_try_open_debug_logfile() failed to open logfile '%s'", xirr_client_debug_logfile_name);
        return 0;
    }
    if (xirr_client_debug_logfile.use_stdout_fd()) {
        xirr_client_debug_logfile_open_failed = false;
        library_code_notify("xirr_client_try_open_debug_logfile() - using STDOUT.", NOTIFY_PROGRESS);
        return 1;
    }
    xirr_client_debug_logfile_open_failed = true;
    library_code_notify("xirr_client_try_open_debug_logfile() - unable to use STDOUT for log data.", NOTIFY_PROGRESS);
    return 0;
}

// Opens the log at the first need: the explicit name, else "/tmp/" + the auto-open name, else
// standard output. A failed open is not retried until a name is set again.
static void lazy_open_debug_logfile() {
    if (xirr_client_debug_logfile.fd >= 0 || xirr_client_debug_logfile_open_failed) return;
    // Checked again under the lock: another thread may have opened the log meanwhile.
    std::lock_guard<std::recursive_mutex> hold(debug_logfile_state_mutex);
    if (xirr_client_debug_logfile.fd >= 0 || xirr_client_debug_logfile_open_failed) return;
    if (!xirr_client_debug_logfile_name && xirr_client_debug_logfile_autoopen_name) {
        Buffer path;
        path.append("/tmp/");
        path.append(xirr_client_debug_logfile_autoopen_name);
        xirr_client_debug_logfile_name = xirr_string_dup(path.text);
    }
    xirr_client_try_open_debug_logfile();
}

const char *xirr_client_get_debug_logfile_name() {
    lazy_open_debug_logfile();
    return xirr_client_debug_logfile_name;
}

xirr_signal_safe_logfile *xirr_client_get_debug_logfile_pointer() {
    lazy_open_debug_logfile();
    return &xirr_client_debug_logfile;
}

int xirr_client_get_debug_logfile_open_failed() {
    lazy_open_debug_logfile();
    return xirr_client_debug_logfile_open_failed ? 1 : 0;
}

int xirr_client_try_debug_logfile_open() {
    lazy_open_debug_logfile();
    return xirr_client_debug_logfile_open_failed ? 1 : 0;
}

const char *xirr_client_get_debug_logfile_autoopen_name() { return xirr_client_debug_logfile_autoopen_name; }

// ---------------------------------------------------------------------------------------------
// Writing

// Opens the log at the first message. True when there is a log to write to.
static bool debug_log_ready() {
    if (xirr_client_debug_logfile.fd >= 0) return true;
    if (xirr_client_debug_logfile_open_failed) return false;
    lazy_open_debug_logfile();
    return !xirr_client_debug_logfile_open_failed && xirr_client_debug_logfile.fd >= 0;
}

void xirr_client_debug_log_function(const char *format, ...) {
    if (!debug_log_ready()) return;
    char text[10240];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    xirr_client_debug_logfile.write(text);
}

namespace {

// The longest log line and the longest notice text, as the fixed buffers have always cut them.
constexpr int log_line_limit = 10239;
constexpr int notice_text_limit = 5999;

// A text composed for one write: in the stack array when it fits, else in a heap buffer, so that
// ordinary messages cost no allocation and long ones still leave whole up to the limit. Should the
// heap buffer be refused, the text stays cut at the stack array's size.
class composed_text {
public:
    explicit composed_text(int limit) : limit_(limit) { local_[0] = 0; }
    ~composed_text() { free(heap_); }
    composed_text(const composed_text &) = delete;
    composed_text &operator=(const composed_text &) = delete;

    void format(const char *format, va_list args) {
        va_list again;
        va_copy(again, args);
        int length = vsnprintf(local_, sizeof local_, format, args);
        if (length >= (int)sizeof local_) {
            if (reserve(length) != local_)
                vsnprintf(heap_, (size_t)(length < limit_ ? length : limit_) + 1, format, again);
        }
        va_end(again);
    }

    void join(std::initializer_list<const char *> parts) {
        size_t total = 0;
        for (const char *part : parts)
            if (part) total += strlen(part);
        int length = total < (size_t)limit_ ? (int)total : limit_;
        char *out = length < (int)sizeof local_ ? local_ : reserve(length);
        int room = out == local_ ? (int)sizeof local_ - 1 : length;
        if (room > length) room = length;
        int used = 0;
        for (const char *part : parts) {
            if (!part) continue;
            int n = (int)strlen(part);
            if (n > room - used) n = room - used;
            memcpy(out + used, part, (size_t)n);
            used += n;
        }
        out[used] = 0;
    }

    // A heading of pieces, then the format: one text, cut at the limit like format(). The heading is
    // copied, never formatted, so a name cannot be read as a conversion.
    struct piece {
        const char *text;
        int length;
    };
    void format_headed(std::initializer_list<piece> heading, const char *format, va_list args) {
        int head = 0;
        for (const piece &p : heading) head += p.length;
        va_list again;
        va_copy(again, args);
        int body = 0;
        if (head < (int)sizeof local_) {
            copy_heading(heading, local_, head + 1);
            body = vsnprintf(local_ + head, sizeof local_ - (size_t)head, format, args);
        } else {
            body = vsnprintf(nullptr, 0, format, args);
        }
        if (body < 0) body = 0;
        int total = head + body;
        if (total >= (int)sizeof local_) {
            char *out = reserve(total);
            int room = out == local_ ? (int)sizeof local_ - 1 : (total < limit_ ? total : limit_);
            int copied = copy_heading(heading, out, room + 1);
            if (copied < room) vsnprintf(out + copied, (size_t)(room - copied) + 1, format, again);
        }
        va_end(again);
    }

    const char *text() const { return heap_ ? heap_ : local_; }

private:
    // A heap buffer for a text of length characters (cut at the limit), or the stack array when the
    // heap refuses.
    char *reserve(int length) {
        if (length > limit_) length = limit_;
        heap_ = static_cast<char *>(malloc((size_t)length + 1));
        return heap_ ? heap_ : local_;
    }

    // Copies the heading into out (capacity bytes with the terminator); returns the characters copied.
    static int copy_heading(std::initializer_list<piece> heading, char *out, int capacity) {
        int used = 0;
        for (const piece &p : heading) {
            int n = p.length < capacity - 1 - used ? p.length : capacity - 1 - used;
            memcpy(out + used, p.text, (size_t)n);
            used += n;
        }
        out[used] = 0;
        return used;
    }

    int limit_;
    char local_[512];
    char *heap_ = nullptr;
};

// One notice line: the text and a line end, in one write, cut like the "%s\n" format of old.
void write_notice_line(const char *text) {
    if (!debug_log_ready()) return;
    composed_text line(log_line_limit);
    line.join({text ? text : "(null)", "\n"});
    xirr_client_debug_logfile.write(line.text());
}

}  // namespace

bool notify_passes(int category) {
    if (library_notify_enabled) return false;
    int left = category & ~notify_warning_exclude_mask;
    if (!left) return false;
    int needed = (left & NOTIFY_PROGRESS) ? 3 : 1;
    return xirr_client_debug_log_level >= needed;
}

void library_code_notify(const char *message, int category) {
    if (notify_passes(category)) write_notice_line(message);
}

void notifyf(int category, const char *format, ...) {
    if (!notify_passes(category)) return;
    composed_text text(notice_text_limit);
    va_list args;
    va_start(args, format);
    text.format(format, args);
    va_end(args);
    write_notice_line(text.text());
}

void notify_parts(int category, std::initializer_list<const char *> parts) {
    if (!notify_passes(category)) return;
    composed_text text(notice_text_limit);
    text.join(parts);
    write_notice_line(text.text());
}

void log_at(int level, const char *format, ...) {
    if (!log_enabled(level) || !debug_log_ready()) return;
    composed_text text(log_line_limit);
    va_list args;
    va_start(args, format);
    text.format(format, args);
    va_end(args);
    xirr_client_debug_logfile.write(text.text());
}

const char *report_function_name(const char *function, int *length) {
    if (!function) function = "(null)";
    // The compilers spell an unnamed namespace "{anonymous}::" or "(anonymous namespace)::"; it is
    // left out of the name.
    static const char *const unnamed[] = {"{anonymous}::", "(anonymous namespace)::"};
    // The name starts after the return type (the last space, '*' or '&' outside template
    // arguments) and ends where the parameters begin; a lambda's own part comes after its enclosing
    // function's parameters and so is never reached.
    const char *start = function;
    const char *p = function;
    int angle_depth = 0;
    for (; *p; p++) {
        bool skipped = false;
        for (const char *prefix : unnamed) {
            size_t n = strlen(prefix);
            if (!strncmp(p, prefix, n)) {
                if (p == start) start = p + n;
                p += n - 1;
                skipped = true;
                break;
            }
        }
        if (skipped) continue;
        if (*p == '<') angle_depth++;
        else if (*p == '>' && angle_depth > 0) angle_depth--;
        else if (angle_depth == 0 && (*p == ' ' || *p == '*' || *p == '&')) start = p + 1;
        else if (angle_depth == 0 && *p == '(') break;
    }
    const char *end = p;
    // A destructor goes by its tilde name alone.
    for (const char *q = end; q > start; q--) {
        if (q[-1] != ':') continue;
        if (*q == '~') start = q;
        break;
    }
    *length = (int)(end - start);
    return start;
}

namespace {

// The leading words of the two kinds of report.
const char *const error_word = "Error in ";
const char *const warning_word = "Warning in ";

// The one core of every report: word + heading + the formatted text. With after set, heading is the
// reporting function (REPORT_FUNCTION or a bare name), printed by its name and followed by after;
// with after null, heading is a typed heading printed whole.
void compose_report(composed_text &text, const char *word, const char *heading, const char *after,
                    const char *format, va_list args) {
    int name_length = 0;
    const char *name = nullptr;
    if (after) {
        name = report_function_name(heading, &name_length);
    } else {
        name = heading ? heading : "(null)";
        name_length = (int)strlen(name);
        after = "";
    }
    text.format_headed({{word, (int)strlen(word)}, {name, name_length}, {after, (int)strlen(after)}}, format, args);
}

// A report as one notice, filtered like notifyf.
void report_notice(int category, const char *word, const char *heading, const char *after, const char *format,
                   va_list args) {
    if (!notify_passes(category)) return;
    composed_text text(notice_text_limit);
    compose_report(text, word, heading, after, format, args);
    write_notice_line(text.text());
}

// A report as a direct log line at level, like log_at.
void report_log_line(int level, const char *word, const char *heading, const char *after, const char *format,
                     va_list args) {
    if (!log_enabled(level) || !debug_log_ready()) return;
    composed_text text(log_line_limit);
    compose_report(text, word, heading, after, format, args);
    xirr_client_debug_logfile.write(text.text());
}

}  // namespace

void report_error(int category, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, error_word, function, "(), ", format, args);
    va_end(args);
}

void report_error_dash(int category, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, error_word, function, "() - ", format, args);
    va_end(args);
}

void report_error_in(int category, const char *heading, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, error_word, heading, nullptr, format, args);
    va_end(args);
}

void log_error_at(int level, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_log_line(level, error_word, function, "(), ", format, args);
    va_end(args);
}

void report_warning(int category, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, warning_word, function, "(), ", format, args);
    va_end(args);
}

void report_warning_dash(int category, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, warning_word, function, "() - ", format, args);
    va_end(args);
}

void report_warning_in(int category, const char *heading, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_notice(category, warning_word, heading, nullptr, format, args);
    va_end(args);
}

void log_warning_at(int level, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_log_line(level, warning_word, function, "(), ", format, args);
    va_end(args);
}

void log_warning_in(int level, const char *heading, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_log_line(level, warning_word, heading, nullptr, format, args);
    va_end(args);
}

void enable_library_code_notify() { library_notify_enabled = 0; }
void disable_library_code_notify() { library_notify_enabled = 1; }
void set_library_code_notify_exclude_mask(int mask) { notify_warning_exclude_mask = mask; }

void xirr_end_process(int status) {
    // The log itself is written unbuffered, straight to the kernel, so it is complete once the stdio
    // streams are flushed. No fsync: it could hold the ending for seconds on a busy disk.
    fflush(nullptr);
    _exit(status);
}

int hexdump_data(const void *data, int length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (int i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (c != '\n' && (c < 32 || c > 126)) c = '.';
        log_at(LOG_DETAIL, "%c", c);
    }
    return fflush(nullptr);
}
