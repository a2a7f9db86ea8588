// The debug log and library notices: the spine every subsystem reports through.
//
// Library code reports failures, warnings and progress with library_code_notify(text, category), or
// with notifyf (printf-style) and notify_parts (pieces joined) when the text quotes values. A failure
// goes through report_error (or log_error_at for a direct log line), which writes the "Error in
// <function>(), " heading itself from the name the compiler gives the reporting function, so that the
// name cannot go stale; a warning goes the same way through report_warning (or log_warning_at), headed
// "Warning in <function>(), ". A notice that passes the global switch, the exclusion mask and the log
// level becomes one line of the debug log. Code that writes the log directly calls log_at(level, ...),
// which tests xirr_client_debug_log_level itself (LOG_NORMAL errors, warnings and progress; LOG_DETAIL
// detail; LOG_TRACE trace) and adds nothing to the text: callers end their lines with "\n". Several
// lines of one level may share one log_enabled(level) test. xirr_client_debug_log_function is the
// unguarded writer under them all.
//
// The composing calls format on the stack up to a few hundred characters and in a heap buffer above
// that, so a long text still leaves whole, in one write, up to the cut every text has always had:
// 10239 characters for a log line, 5999 for a notice (the capacity of a Buffer).
//
// The log is opened lazily at the first message: the explicit name if one is set, else "/tmp/" and
// the auto-open name, else a duplicate of standard output. Every message leaves in one write() on a
// descriptor opened for appending, so the main thread and the worker can both log without a lock;
// only the first-use opening (and renaming or closing the log) is serialised, so that two threads
// logging their first message at once open the log once.
//
// xirr_end_process is the one way to end the process from any thread: it flushes the log and the C
// output streams and ends without running static destructors, which a still running thread could
// otherwise meet half torn down.
#ifndef VELDRITH_BASE_NOTIFY_H
#define VELDRITH_BASE_NOTIFY_H

#include <atomic>
#include <initializer_list>

// Notice categories (one bit per notice). Category 256 is written only at log level 3 or more.
enum {
    NOTIFY_RESOURCE = 1,      // a resource cannot be created
    NOTIFY_RUNTIME = 2,       // an operation failed at run time
    NOTIFY_MISUSE = 4,        // a null or too small argument, a call in the wrong state
    NOTIFY_CONSISTENCY = 8,   // internal consistency report
    NOTIFY_DATA_FILE = 16,    // a data file is wrong or cannot be saved
    NOTIFY_INTEGRITY = 32,    // data integrity warning
    NOTIFY_MALFORMED = 64,    // malformed input
    NOTIFY_CONNECTION = 128,  // connection failure or questionable input
    NOTIFY_PROGRESS = 256,    // progress and information
};

// A log file written with raw descriptor calls only (no heap, no stdio), so that it can be used from
// a signal handler.
class xirr_signal_safe_logfile {
public:
    // Written when the log is opened or closed, read by every writer on any thread.
    std::atomic<int> fd{-1};
    // Writes in progress on this object, over all threads; a runaway recursion is cut at 25.
    std::atomic<int> recursion_depth{0};
    // A failed write has been reported and not yet followed by a good one.
    std::atomic<int> write_failed_reported{0};
    // Set: every byte outside printable ASCII (and the backslash) is written as \xhh, but for a text's
    // final line feed; for a log that carries a peer's bytes to a terminal or a journal (a server's).
    std::atomic<int> escape_bytes{0};

    xirr_signal_safe_logfile() = default;
    ~xirr_signal_safe_logfile() { close(); }
    xirr_signal_safe_logfile(const xirr_signal_safe_logfile &) = delete;
    xirr_signal_safe_logfile &operator=(const xirr_signal_safe_logfile &) = delete;

    // Opens path for appending (created 0644, never truncated). 1 when open, else 0.
    int open(const char *path);
    // Takes a duplicate of standard output. 1 when the duplicate is valid.
    int use_stdout_fd();
    // Takes a duplicate of the open descriptor source (close-on-exec). 1 when the duplicate is valid.
    int use_fd(int source);
    void close();
    // Writes the text with one write() call. 1 on success (a short write counts), 0 on failure.
    int write(const char *text);
    // Writes the decimal form of value.
    int write_integer(int value);
};

// Decimal printing without the C library: out must hold 12 characters.
void signal_safe_print_decimal_integer(char *out, int value);
// Stores the digits of value from position on; returns the position after the last digit.
int recursive_print_decimal_integer(char *out, int position, int value);

extern int xirr_client_debug_log_level;
extern unsigned char library_notify_enabled;  // 0 lets notices through, 1 suppresses them
extern int notify_warning_exclude_mask;

void xirr_client_set_debug_logfile_name(const char *path);
void xirr_client_set_autoopen_debug_logfile_name(const char *name);
// Logs to a duplicate of an open descriptor (standard error, say) instead of a file opened by name:
// a descriptor that is a socket or a pipe, as under a service manager, cannot be opened again by its
// /dev or /proc path. 1 when the log now writes there; 0 when a log is already open or fd is not open.
int xirr_client_use_debug_log_descriptor(int fd);
void xirr_client_debug_logfile_close();
int xirr_client_is_debug_logfile_open();
const char *xirr_client_get_debug_logfile_name();
xirr_signal_safe_logfile *xirr_client_get_debug_logfile_pointer();
int xirr_client_get_debug_logfile_open_failed();
int xirr_client_try_debug_logfile_open();
const char *xirr_client_get_debug_logfile_autoopen_name();
// Opens the log by its current name (or standard output) and reports the outcome.
int xirr_client_try_open_debug_logfile();

// printf-formatted text to the debug log, unchanged; cut at 10239 characters.
void xirr_client_debug_log_function(const char *format, ...) __attribute__((format(printf, 1, 2)));

void library_code_notify(const char *message, int category);

// Log levels of log_at and log_enabled: a line of level L is written when xirr_client_debug_log_level
// is L or more.
enum {
    LOG_NORMAL = 1,  // errors, warnings and normal progress
    LOG_DETAIL = 2,  // detail
    LOG_TRACE = 3,   // trace
};

// True when lines of this level are written.
inline bool log_enabled(int level) { return xirr_client_debug_log_level >= level; }

// printf-formatted text to the debug log when log_enabled(level); nothing is formatted otherwise.
// The text is written unchanged, cut at 10239 characters.
void log_at(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// True when a notice of this category passes the switch, the exclusion mask and the log level.
bool notify_passes(int category);

// A notice whose text is printf-formatted, cut at 5999 characters; filtered like
// library_code_notify, and not formatted at all when filtered out.
void notifyf(int category, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A notice whose text is the parts joined in order (null parts are left out), cut at 5999
// characters; filtered like library_code_notify.
void notify_parts(int category, std::initializer_list<const char *> parts);
// Failure reports: "Error in <function>(), <text>", the text printf-formatted. function is
// REPORT_FUNCTION at the reporting site, so that the name follows the code: the compiler's spelling is
// cut to the qualified name ("xirr_tcp_socket::enable_ssl", "next_arg"), a destructor to its tilde name
// ("~xirr_tcp_socket"), with any unnamed-namespace qualifier left out. A plain name ("OnInit") passes
// as it is. Filtered like notifyf and not formatted at all when filtered out; the whole text is cut
// at 5999 characters.
#define REPORT_FUNCTION __PRETTY_FUNCTION__
void report_error(int category, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the older heading "Error in <function>() - <text>" that some notices keep.
void report_error_dash(int category, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// "Error in <heading><text>" for a heading that is not a bare name: an overload told apart by its
// parameter ("xirr_xml_reader::read_data(int), "), or a class alone.
void report_error_in(int category, const char *heading, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// "Error in <function>(), <text>" as a direct log line at level (see log_at): nothing is formatted
// when the level is off; the caller ends the line with "\n". Cut at 10239 characters.
void log_error_at(int level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Warnings, for what is odd but survivable: the same forms with "Warning in " in place of
// "Error in ", filtered, formatted and cut alike.
void report_warning(int category, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void report_warning_dash(int category, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void report_warning_in(int category, const char *heading, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_warning_at(int level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
// "Warning in <heading><text>" as a direct log line at level.
void log_warning_in(int level, const char *heading, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The name report_error prints for function: its first length characters from the returned start.
const char *report_function_name(const char *function, int *length);

void enable_library_code_notify();
void disable_library_code_notify();
void set_library_code_notify_exclude_mask(int mask);

// Ends the process with status from any thread: flushes the C output streams (the debug log itself
// is unbuffered), then ends at once with _exit, so that no static destructor or atexit handler runs
// under a thread that is still working. Never returns.
[[noreturn]] void xirr_end_process(int status);

// Writes bytes to the log as characters ('.' for anything but line feed and 32..126) at level > 1;
// returns the result of flushing all output streams.
int hexdump_data(const void *data, int length);

#endif
