/*
 * Pins down the exact text that notices, levelled log lines and error or warning reports leave in
 * the debug log, and how that log is named, opened, cut and closed. Most tests hold a LogCapture,
 * set the level or exclude mask, emit something and compare the whole captured text, often with a
 * marker line behind it. The level, the mask and the log's name are process-wide, so tests put
 * them back before they end. Tests that name the log themselves first create and drop a
 * LogCapture, because a name is refused while a log is open.
 */
#include "base/notify.h"

#include "base/buffer.h"
#include "test_support.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

// The rows show how level, mask and switch combine. Category 256 needs level 3, and it keeps that
// demand when joined with 4: 256|4 is dropped at level 1 although 4 alone passes there. The mask
// stops a category only when it covers all its bits: with mask 4, category 4 is dropped, while 6
// still has bit 2 outside the mask and is written.
TEST(Notify, LevelAndCategoryFilter) {
    struct Case {
        int level;
        int category;
        int mask;
        bool disabled;
        bool written;
    } cases[] = {
        {1, 256, 0, false, false}, {2, 256, 0, false, false}, {3, 256, 0, false, true},
        {1, 4, 0, false, true},    {0, 4, 0, false, false},   {1, 4, 4, false, false},
        {1, 2, 4, false, true},    {1, 6, 4, false, true},    {1, 2, 0, true, false},
        {3, 256 | 4, 0, false, true}, {1, 256 | 4, 0, false, false},
    };
    // Every way of issuing a notice obeys the same filter.
    void (*const emitters[])(int category) = {
        [](int category) { library_code_notify("the notice", category); },
        [](int category) { notifyf(category, "the %s", "notice"); },
        [](int category) { notify_parts(category, {"the ", nullptr, "notice"}); },
    };
    // The bound must match the number of emitters. Each pairing of emitter and row gets a fresh
    // capture, so the comparison below sees one notice at most, plus the marker.
    for (int e = 0; e < 3; e++) {
        for (const Case &c : cases) {
            LogCapture log(1);
            xirr_client_get_debug_logfile_pointer();  // open now, so the open notice stays out of the table
            xirr_client_debug_log_level = c.level;
            set_library_code_notify_exclude_mask(c.mask);
            if (c.disabled) disable_library_code_notify();
            // The query is asked under the same settings as the emitter that follows, so a caller
            // that uses it to skip work gets the same answer as the notice itself would.
            EXPECT_EQ(notify_passes(c.category), c.written) << e << " " << c.level << " " << c.category;
            emitters[e](c.category);
            // Level, switch and mask go back to passing values before the marker is sent. The
            // marker shows that the log still works and that a stopped notice left nothing behind,
            // not even an empty line: the text is then just "marker\n".
            xirr_client_debug_log_level = 1;
            enable_library_code_notify();
            set_library_code_notify_exclude_mask(0);
            library_code_notify("marker", 4);
            std::string expect = std::string(c.written ? "the notice\n" : "") + "marker\n";
            EXPECT_EQ(log.text(), expect) << e << " " << c.level << " " << c.category << " " << c.mask;
        }
    }
}

// What the composing calls write, each call followed by a marker line: parts joined, formats, level
// gating, and long texts whole up to the cut that Buffer-built notices and log lines have always had.
TEST(Notify, ComposedNoticesAndLevelledLines) {
    // The lengths sit around the two cuts. 3000 fits in a composed notice, 3000 + 4000 = 7000
    // passes its limit of 5999, 9000 passes that limit but still fits in a log line, and 20000
    // passes the log line's 10239 too.
    const std::string long_a(3000, 'a'), long_b(4000, 'b'), huge(20000, 'h'), line9000(9000, 'n');
    struct Case {
        const char *name;
        int level;
        // A plain function pointer, so the lambdas below can capture nothing. That is why the long
        // texts come in as arguments, and why each lambda takes all four even when it uses none.
        void (*emit)(const std::string &a, const std::string &b, const std::string &h, const std::string &n);
        std::string written;
    } cases[] = {
        {"parts joined, nulls left out", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             // A null part is skipped and does not end the list: "' lost." stands after the null
             // and still has to appear.
             notify_parts(NOTIFY_RUNTIME, {"Error in f(), file '", "x.txt", nullptr, "' lost."});
         },
         "Error in f(), file 'x.txt' lost.\n"},
        {"no parts", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             // An empty list is still a notice: it passes the filter and leaves its line end, so
             // the marker starts on the second line.
             notify_parts(NOTIFY_RUNTIME, {});
         },
         "\n"},
        {"formatted notice", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             notifyf(NOTIFY_MALFORMED, "Error in g(), %d of %s left, %c.", -7, "ten", 'q');
         },
         "Error in g(), -7 of ten left, q.\n"},
        {"formatted null text", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             const char *volatile none = nullptr;  // volatile: a known null would be a compile-time warning
             notifyf(NOTIFY_RUNTIME, "got %s", none);
         },
         "got (null)\n"},
        {"progress notice at level 3", 3,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             notifyf(NOTIFY_PROGRESS, "step %d", 2);
         },
         "step 2\n"},
        {"progress notice at level 2", 2,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             notifyf(NOTIFY_PROGRESS, "step %d", 2);
         },
         ""},
        {"long formatted notice whole", 1,
         [](const std::string &a, const std::string &, const std::string &, const std::string &) {
             notifyf(NOTIFY_RUNTIME, "<%s>", a.c_str());
         },
         "<" + long_a + ">\n"},
        {"long parts notice whole", 1,
         [](const std::string &a, const std::string &, const std::string &, const std::string &) {
             notify_parts(NOTIFY_RUNTIME, {"<", a.c_str(), ">"});
         },
         "<" + long_a + ">\n"},
        {"formatted notice cut at 5999", 1,
         [](const std::string &a, const std::string &b, const std::string &, const std::string &) {
             // The cut applies to the text before the line end is added: 3000 a's leave room for
             // 2999 b's, and the newline still follows, so the next notice starts on a line of its
             // own.
             notifyf(NOTIFY_RUNTIME, "%s%s", a.c_str(), b.c_str());
         },
         long_a + std::string(2999, 'b') + "\n"},
        {"parts notice cut at 5999", 1,
         [](const std::string &a, const std::string &b, const std::string &, const std::string &) {
             notify_parts(NOTIFY_RUNTIME, {a.c_str(), b.c_str()});
         },
         long_a + std::string(2999, 'b') + "\n"},
        {"plain notice of 20000 cut at 10239 like before", 1,
         [](const std::string &, const std::string &, const std::string &h, const std::string &) {
             // Here the line end counts towards the limit and is lost with the rest of the text.
             // The expected text therefore has no "\n", and the marker follows directly after the
             // last h.
             library_code_notify(h.c_str(), NOTIFY_RUNTIME);
         },
         std::string(10239, 'h')},
        {"normal line at level 1", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_NORMAL, "value %d\n", 42);
         },
         "value 42\n"},
        {"normal line at level 0", 0,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_NORMAL, "value %d\n", 42);
         },
         ""},
        {"detail line at level 1", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_DETAIL, "detail\n");
         },
         ""},
        {"detail line at level 2", 2,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_DETAIL, "detail\n");
         },
         "detail\n"},
        {"trace line at level 2", 2,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_TRACE, "trace\n");
         },
         ""},
        {"trace line at level 3", 3,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             log_at(LOG_TRACE, "trace\n");
         },
         "trace\n"},
        {"line added to nothing", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &) {
             // A log line gets no line end of its own, unlike a notice. The dot is followed at
             // once by the marker, giving ".marker\n", which lets callers build up one line from
             // several calls.
             log_at(LOG_NORMAL, "%s", ".");
         },
         "."},
        {"long line whole", 1,
         [](const std::string &, const std::string &, const std::string &, const std::string &n) {
             log_at(LOG_NORMAL, "%s|\n", n.c_str());
         },
         line9000 + "|\n"},
        {"line cut at 10239", 1,
         [](const std::string &, const std::string &, const std::string &h, const std::string &) {
             log_at(LOG_NORMAL, "%s", h.c_str());
         },
         std::string(10239, 'h')},
    };
    for (const Case &c : cases) {
        LogCapture log(1);
        xirr_client_get_debug_logfile_pointer();
        // The level changes only after the log has been opened at level 1. Opening it at level 3
        // would add the open notice to the captured text and break the comparison for the level 3
        // rows.
        xirr_client_debug_log_level = c.level;
        c.emit(long_a, long_b, huge, line9000);
        xirr_client_debug_log_level = 1;
        library_code_notify("marker", 4);
        EXPECT_EQ(log.text(), c.written + "marker\n") << c.name;
    }
    int old_level = xirr_client_debug_log_level;
    // The thresholds are 1, 2 and 3: at level 2, for example, normal and detail lines are on and
    // trace lines are off. Levels 0 and 4 check both ends, below the lowest threshold and above
    // the highest.
    for (int level = 0; level <= 4; level++) {
        xirr_client_debug_log_level = level;
        EXPECT_EQ(log_enabled(LOG_NORMAL), level >= 1) << level;
        EXPECT_EQ(log_enabled(LOG_DETAIL), level >= 2) << level;
        EXPECT_EQ(log_enabled(LOG_TRACE), level >= 3) << level;
    }
    xirr_client_debug_log_level = old_level;
}

namespace {

// Reporting sites of every shape the report call names by itself.
void report_from_free_function() { report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "lost %d of %s.", 3, "ten"); }

// Each member gives the compiler a different spelling to reduce to a name: constructor,
// destructor, const member with a pointer return type, static member and lambda. Constructor and
// destructor both report, so a sample's lifetime shows in the log, and tests that create one must
// expect those two lines around the others.
class report_sample {
public:
    report_sample() { report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "built."); }
    ~report_sample() { report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "gone."); }
    const char *member(int value) const {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "value %d.", value);
        return "";
    }
    static void dashed() { report_error_dash(NOTIFY_RUNTIME, REPORT_FUNCTION, "incoming string '%s' too long.", "k"); }
    void from_lambda() {
        // REPORT_FUNCTION stands inside the lambda's body, so the compiler's spelling there is
        // that of the lambda's call operator. The expected heading still names
        // report_sample::from_lambda(), the member around it.
        auto inner = [](int n) { report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "%d left.", n); };
        inner(2);
    }
    void warned(int value) const {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION, "odd %d.", value);
        report_warning_dash(NOTIFY_MALFORMED, REPORT_FUNCTION, "got '%s'?", "x");
        auto inner = [](const char *what) { report_warning(NOTIFY_CONNECTION, REPORT_FUNCTION, "%s", what); };
        inner("from a lambda.");
        // The text carries its own "\n" because this goes out as a log line; the notices above get
        // theirs added.
        log_warning_at(LOG_NORMAL, REPORT_FUNCTION, "as a log line %d.\n", value);
    }
};

}  // namespace

// The report call writes "Error in <function>(), <text>" with the name the compiler gives the
// reporting function: free, member, constructor, destructor (by its tilde name), a lambda's enclosing
// member, anything in an unnamed namespace without that qualifier; a typed name passes as it is.
TEST(Report, NamesTheReportingFunction) {
    LogCapture log(1);
    xirr_client_get_debug_logfile_pointer();
    report_from_free_function();
    {
        // The inner block ends the sample's life here, so "Error in ~report_sample(), gone." comes
        // before the "OnInit" line. Moving the sample out of the block would put that line after
        // the comparison.
        report_sample sample;
        sample.member(7);
        report_sample::dashed();
        sample.from_lambda();
    }
    report_error(NOTIFY_RUNTIME, "OnInit", "got %s.", "this");
    // The _in calls take the heading as a whole, with its parentheses and separator, and put only
    // "Error in " before it. report_error adds "(), " itself, so a bare name such as "OnInit" is
    // enough there.
    report_error_in(NOTIFY_MISUSE, "xirr_xml_reader::read_data(int), ", "NULL dest?");
    report_error_in(NOTIFY_RUNTIME, "some_class, ", "attempt to '%s' early.", "send");
    log_error_at(LOG_NORMAL, "OnInit", "size %d.\n", -5);
    // GoogleTest turns this test into a class called Report_NamesTheReportingFunction_Test with
    // the body in TestBody(), and the last expected line holds that name. Renaming the test means
    // changing that line as well.
    log_error_at(LOG_NORMAL, REPORT_FUNCTION, "in a test.\n");
    EXPECT_EQ(log.text(),
              "Error in report_from_free_function(), lost 3 of ten.\n"
              "Error in report_sample::report_sample(), built.\n"
              "Error in report_sample::member(), value 7.\n"
              "Error in report_sample::dashed() - incoming string 'k' too long.\n"
              "Error in report_sample::from_lambda(), 2 left.\n"
              "Error in ~report_sample(), gone.\n"
              "Error in OnInit(), got this.\n"
              "Error in xirr_xml_reader::read_data(int), NULL dest?\n"
              "Error in some_class, attempt to 'send' early.\n"
              "Error in OnInit(), size -5.\n"
              "Error in Report_NamesTheReportingFunction_Test::TestBody(), in a test.\n");
}

// A warning has the same heading shapes as a failure, with "Warning in " leading: by the reporting
// function's own name, with the dash, under a typed heading, and as a direct log line.
TEST(Report, WarningsShareTheHeadings) {
    LogCapture log(1);
    xirr_client_get_debug_logfile_pointer();
    report_sample::dashed();
    {
        const report_sample sample;
        sample.warned(4);
    }
    report_warning(NOTIFY_RUNTIME, "OnInit", "got %s.", "this");
    // The heading brings its own separator, here " - ", so the same call serves both the comma and
    // the dash shape.
    report_warning_in(NOTIFY_MALFORMED, "xirr_xml_reader::read_data(int) - ", "got non-number'%s'.", "q");
    log_warning_in(LOG_NORMAL, "load_system_config_file() - ", "bad %s.\n", "header");
    EXPECT_EQ(log.text(),
              "Error in report_sample::dashed() - incoming string 'k' too long.\n"
              "Error in report_sample::report_sample(), built.\n"
              "Warning in report_sample::warned(), odd 4.\n"
              "Warning in report_sample::warned() - got 'x'?\n"
              "Warning in report_sample::warned(), from a lambda.\n"
              "Warning in report_sample::warned(), as a log line 4.\n"
              "Error in ~report_sample(), gone.\n"
              "Warning in OnInit(), got this.\n"
              "Warning in xirr_xml_reader::read_data(int) - got non-number'q'.\n"
              "Warning in load_system_config_file() - bad header.\n");
}

// The name taken from each compiler's spelling of a function, including what neither test compiler
// writes for the sites above: templates in the return type, clang's unnamed namespace and lambdas.
TEST(Report, NameFromEachCompilersSpelling) {
    const struct {
        const char *spelled;
        const char *name;
    } cases[] = {
        {"int next_arg(const char*)", "next_arg"},
        {"OnInit", "OnInit"},
        {"", ""},
        {"const char* xirr_tcp_socket::enable_ssl(int) const", "xirr_tcp_socket::enable_ssl"},
        {"xirr_tcp_socket::~xirr_tcp_socket()", "~xirr_tcp_socket"},
        {"xirr_xml_file_reader::xirr_xml_file_reader(FILE*)", "xirr_xml_file_reader::xirr_xml_file_reader"},
        {"static int {anonymous}::helper(int)", "helper"},
        {"int (anonymous namespace)::helper(int)", "helper"},
        {"const char *(anonymous namespace)::sample::member(int) const", "sample::member"},
        {"const std::string &table::name() const", "table::name"},
        {"(anonymous namespace)::sample::~sample()", "~sample"},
        {"std::map<int, std::pair<int, int> > table::build(int)", "table::build"},
        {"int xirr_http_downloader::download(const char*)::<lambda(int)>", "xirr_http_downloader::download"},
        {"auto (anonymous namespace)::sample::from_lambda()::(lambda at a.cpp:3:9)::operator()(int) const",
         "sample::from_lambda"},
        {"T pick(T) [with T = int]", "pick"},
    };
    for (const auto &c : cases) {
        // Starts at a value that no right answer has. If a spelling, such as the empty one, left
        // it unset, the cast to size_t would make it huge and building the string would throw
        // instead of passing by chance.
        int length = -1;
        // The result is a start and a length, not a string that ends with the name, so it has to
        // be read with both. For "int next_arg(const char*)" the length is 8, which stops before
        // the parenthesis.
        const char *start = report_function_name(c.spelled, &length);
        EXPECT_EQ(std::string(start, (size_t)length), c.name) << c.spelled;
    }
}

// A notice that the filter or a log line that the level stops is never formatted: a text pointer
// that cannot be read would end the test if it were. Long texts are cut like notifyf and log_at.
TEST(Report, FilteredNotFormattedLongTextsCut) {
    const char *const unreadable = reinterpret_cast<const char *>(16);
    {
        LogCapture log(1);
        xirr_client_get_debug_logfile_pointer();
        // The log is at level 1, which stops progress notices, so these six calls are dropped by
        // level. The two under the mask below are dropped by category, and the LOG_DETAIL lines by
        // their own threshold of 2.
        report_error(NOTIFY_PROGRESS, REPORT_FUNCTION, "%s", unreadable);
        report_error_dash(NOTIFY_PROGRESS, REPORT_FUNCTION, "%s", unreadable);
        report_error_in(NOTIFY_PROGRESS, "x, ", "%s", unreadable);
        report_warning(NOTIFY_PROGRESS, REPORT_FUNCTION, "%s", unreadable);
        report_warning_dash(NOTIFY_PROGRESS, REPORT_FUNCTION, "%s", unreadable);
        report_warning_in(NOTIFY_PROGRESS, "x, ", "%s", unreadable);
        set_library_code_notify_exclude_mask(NOTIFY_RUNTIME);
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "%s", unreadable);
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "%s", unreadable);
        set_library_code_notify_exclude_mask(0);
        log_error_at(LOG_DETAIL, REPORT_FUNCTION, "%s", unreadable);
        log_warning_at(LOG_DETAIL, REPORT_FUNCTION, "%s", unreadable);
        log_warning_in(LOG_DETAIL, "x, ", "%s", unreadable);
        library_code_notify("marker", 4);
        EXPECT_EQ(log.text(), "marker\n");
    }
    const std::string tail(20000, 't'), long_name(700, 'n');
    struct Case {
        const char *name;
        void (*emit)(const std::string &tail, const std::string &long_name);
        std::string written;
    } cases[] = {
        {"notice cut at 5999 with its heading", [](const std::string &t, const std::string &) {
             // The heading counts towards the limit. "Error in f(), " has 14 characters, which
             // leaves 5999 - 14 = 5985 for the text; "Warning in f(), " has 16 and leaves 5983.
             // The line end is added after the cut.
             report_error(NOTIFY_RUNTIME, "f", "%s", t.c_str());
         },
         "Error in f(), " + std::string(5999 - 14, 't') + "\n"},
        {"notice just over the stack array whole", [](const std::string &t, const std::string &) {
             report_error(NOTIFY_RUNTIME, "f", "%.*s|", 600, t.c_str());
         },
         "Error in f(), " + std::string(600, 't') + "|\n"},
        {"a name longer than the stack array", [](const std::string &, const std::string &n) {
             report_error(NOTIFY_RUNTIME, n.c_str(), "%s", "ok.");
         },
         "Error in " + long_name + "(), ok.\n"},
        {"log line cut at 10239", [](const std::string &t, const std::string &) {
             // A log line has the larger limit, so 10239 - 14 = 10225 characters of text remain.
             // No line end is added, and the marker follows directly.
             log_error_at(LOG_NORMAL, "g", "%s", t.c_str());
         },
         "Error in g(), " + std::string(10239 - 14, 't')},
        {"a percent sign in the name is not a conversion", [](const std::string &, const std::string &) {
             // The name is copied as text and does not become part of the format. If it did, its
             // %s would take the argument 1 as a pointer and try to read from it.
             report_error(NOTIFY_RUNTIME, "odd%s", "%d.", 1);
         },
         "Error in odd%s(), 1.\n"},
        {"warning notice cut at 5999 with its longer heading", [](const std::string &t, const std::string &) {
             report_warning(NOTIFY_RUNTIME, "f", "%s", t.c_str());
         },
         "Warning in f(), " + std::string(5999 - 16, 't') + "\n"},
        {"warning under a typed heading longer than the stack array", [](const std::string &, const std::string &n) {
             report_warning_in(NOTIFY_RUNTIME, n.c_str(), "%s", "ok.");
         },
         "Warning in " + long_name + "ok.\n"},
        {"warning log line cut at 10239", [](const std::string &t, const std::string &) {
             log_warning_at(LOG_NORMAL, "g", "%s", t.c_str());
         },
         "Warning in g(), " + std::string(10239 - 16, 't')},
    };
    for (const Case &c : cases) {
        LogCapture log(1);
        xirr_client_get_debug_logfile_pointer();
        c.emit(tail, long_name);
        library_code_notify("marker", 4);
        EXPECT_EQ(log.text(), c.written + "marker\n") << c.name;
    }
}

// Logging opens the file lazily and appends, so the line already there stays in front. The second
// message is cut to 10239 characters. The log is closed before the name is reset, since a name is
// refused while it is open.
TEST(DebugLog, AppendsAcrossOpensAndCutsLongMessages) {
    TempDir dir;
    std::string path = dir.file("log.txt");
    testing_support::write_file(path, "earlier run\n");
    {
        LogCapture capture;  // takes the log away from whatever had it
    }
    xirr_client_set_debug_logfile_name(path.c_str());
    xirr_client_debug_log_function("value %d\n", 42);
    std::string huge(20000, 'z');
    xirr_client_debug_log_function("%s", huge.c_str());
    xirr_client_debug_logfile_close();
    xirr_client_set_debug_logfile_name(nullptr);

    std::string text = read_file(path);
    EXPECT_EQ(text, "earlier run\nvalue 42\n" + std::string(10239, 'z'));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The game the launcher boots must not inherit the log: it is opened close-on-exec, file and standard
// output alike.
TEST(DebugLog, TheLogIsOpenedCloseOnExec) {
    TempDir dir;
    {
        LogCapture capture;
    }
    for (bool to_file : {true, false}) {
        xirr_client_set_debug_logfile_name(to_file ? dir.file("log.txt").c_str() : nullptr);
        xirr_signal_safe_logfile *log = xirr_client_get_debug_logfile_pointer();
        // This has to stop the test on failure: fcntl on a bad descriptor returns -1, which has
        // the FD_CLOEXEC bit set, and the check below would then pass without an open log.
        ASSERT_GE(log->fd, 0) << to_file;
        EXPECT_NE(fcntl(log->fd, F_GETFD) & FD_CLOEXEC, 0) << to_file;
        // Closing in every round lets the next round's name be accepted and makes its first use
        // open the log afresh.
        xirr_client_debug_logfile_close();
    }
    xirr_client_set_debug_logfile_name(nullptr);
}

// The log's directory does not exist, so the first message fails to open the file and sets the
// failure flag. While the flag stands, messages are dropped without another attempt. Setting a
// name clears it, even when the name is the same as before.
TEST(DebugLog, OpenFailureTurnsLoggingOffUntilRenamed) {
    TempDir dir;
    {
        LogCapture capture;
    }
    std::string bad = dir.file("missing/dir/log.txt");
    xirr_client_set_debug_logfile_name(bad.c_str());
    xirr_client_debug_log_function("lost\n");
    EXPECT_EQ(xirr_client_is_debug_logfile_open(), 0);
    EXPECT_EQ(xirr_client_get_debug_logfile_open_failed(), 1);
    // Creating the directory later does not bring the log back: no retry.
    mkdir(dir.file("missing").c_str(), 0700);
    mkdir(dir.file("missing/dir").c_str(), 0700);
    xirr_client_debug_log_function("still lost\n");
    EXPECT_EQ(read_file(bad), "");
    // A new name clears the failure.
    xirr_client_set_debug_logfile_name(bad.c_str());
    xirr_client_debug_log_function("back\n");
    // Only the last message is in the file: the two sent while logging was off were dropped, not
    // held back for a later open.
    EXPECT_EQ(read_file(bad), "back\n");
    xirr_client_debug_logfile_close();
    xirr_client_set_debug_logfile_name(nullptr);
}

TEST(DebugLog, NamingAnOpenLogIsRefused) {
    LogCapture log;
    TempDir other;
    xirr_client_debug_log_function("first\n");
    xirr_client_set_debug_logfile_name(other.file("x").c_str());
    xirr_client_set_autoopen_debug_logfile_name("y");
    xirr_client_debug_log_function("second\n");
    // Both refusals are written to the log that is already open, between the two messages, and its
    // name stays that of the capture.
    EXPECT_EQ(log.text(),
              "first\nError in xirr_client_set_debug_logfile_name(), logfile already open.\n"
              "Error in xirr_client_set_autoopen_debug_logfile_name(), logfile already open.\nsecond\n");
    EXPECT_STREQ(xirr_client_get_debug_logfile_name(), log.path().c_str());
}

TEST(DebugLog, CloseWithoutLogIsReportedOnTheNextLog) {
    {
        LogCapture capture;
    }
    xirr_client_set_debug_logfile_name(nullptr);
    // Nothing is open: the close is refused (its notice goes to standard output, which the lazy open
    // takes when no name is set).
    testing::internal::CaptureStdout();
    xirr_client_debug_logfile_close();
    std::string out = testing::internal::GetCapturedStdout();
    // The refused close leaves a log open: reporting it opened standard output, with no name set.
    // The second close below therefore has something to close.
    EXPECT_EQ(xirr_client_is_debug_logfile_open(), 1);
    EXPECT_EQ(xirr_client_get_debug_logfile_name(), nullptr);
    xirr_client_debug_logfile_close();
}

TEST(DebugLog, AutoOpenNameLivesUnderTmp) {
    {
        LogCapture capture;
    }
    // The process id keeps test runs apart that happen at the same time, as /tmp is shared between
    // them.
    std::string name = "veldrith-autoopen-" + std::to_string(getpid()) + ".txt";
    xirr_client_set_autoopen_debug_logfile_name(name.c_str());
    EXPECT_STREQ(xirr_client_get_debug_logfile_autoopen_name(), name.c_str());
    xirr_client_debug_log_function("auto\n");
    EXPECT_EQ(read_file("/tmp/" + name), "auto\n");
    // The auto-open name stays as it was given, while the log's own name becomes the full path
    // once the first message has opened it. The file lies outside any TempDir, so the test removes
    // it itself.
    EXPECT_EQ(std::string(xirr_client_get_debug_logfile_name()), "/tmp/" + name);
    xirr_client_debug_logfile_close();
    xirr_client_set_debug_logfile_name(nullptr);
    unlink(("/tmp/" + name).c_str());
}

TEST(SignalSafeLogfile, WritesIntegers) {
    TempDir dir;
    xirr_signal_safe_logfile f;
    ASSERT_EQ(f.open(dir.file("ints").c_str()), 1);
    // INT_MIN is the case to watch: its magnitude, 2147483648, does not fit in an int, so simply
    // negating the value before taking its digits would overflow. Zero has to give one digit and
    // not an empty text.
    for (int v : {0, -7, 7, 10, -10, 123456789, INT_MAX, INT_MIN}) {
        EXPECT_EQ(f.write_integer(v), 1);
        f.write(" ");
    }
    f.close();
    EXPECT_EQ(read_file(dir.file("ints")), "0 -7 7 10 -10 123456789 2147483647 -2147483648 ");
    // Exactly enough for the longest value: a minus sign, ten digits and the terminating zero.
    char out[12];
    signal_safe_print_decimal_integer(out, INT_MIN);
    EXPECT_STREQ(out, "-2147483648");
}

TEST(SignalSafeLogfile, RecursionLimitAndWriteFailure) {
    // Receives what f reports about its own failures, since those go to the debug log and not into
    // f's file.
    LogCapture log;
    xirr_signal_safe_logfile f;
    TempDir dir;
    ASSERT_EQ(f.open(dir.file("f").c_str()), 1);
    f.recursion_depth = 26;
    EXPECT_EQ(f.write("x"), 0);
    // A depth of 25 is already refused. The refused write leaves the count as it found it, so a
    // refusal does not use up depth for later writes.
    f.recursion_depth = 25;
    EXPECT_EQ(f.write("x"), 0);
    EXPECT_EQ(f.recursion_depth.load(), 25);
    f.recursion_depth = 0;
    EXPECT_EQ(f.write("ok"), 1);
    EXPECT_EQ(read_file(dir.file("f")), "ok");

    f.close();
    f.fd = 987;  // not open: every write fails, reported once
    EXPECT_EQ(f.write("a"), 0);
    EXPECT_EQ(f.write("b"), 0);
    EXPECT_EQ(f.recursion_depth.load(), 0);
    f.fd = -1;
    std::string text = log.text();
    EXPECT_NE(text.find("Error in xirr_signal_safe_logfile::write(), recursion limiter triggered.\n"), std::string::npos);
    size_t first = text.find("Error in xirr_signal_safe_logfile::write(), write failed.\n");
    EXPECT_NE(first, std::string::npos);
    // The first report is 58 characters long with its line end, so a search from 60 onwards starts
    // behind it and finds only a second report. Two writes failed, and only one may be reported.
    EXPECT_EQ(text.find("write failed.", first + 60), std::string::npos);
}

TEST(HexDump, WritesPrintableBytesAtLevel2Only) {
    // Tab, 0xC3 and 0x7F come out as dots, while newline and space pass unchanged: the first four
    // bytes give "A.B\n" and the last three give ".. ". No line end is added after the data.
    const unsigned char bytes[] = {'A', '\t', 'B', '\n', 0xC3, 0x7F, ' '};
    {
        LogCapture log(2);
        hexdump_data(bytes, 4);
        EXPECT_EQ(log.text(), "A.B\n");
        log.clear();
        hexdump_data(bytes + 4, 3);
        EXPECT_EQ(log.text(), ".. ");
    }
    {
        LogCapture log(1);
        hexdump_data(bytes, 4);
        EXPECT_EQ(log.text(), "");
    }
}

// Both threads of the launcher may log first. Their first messages, started at the same instant, must
// open the log once: one "opened" notice, no descriptor left behind, both messages in the file.
TEST(DebugLog, FirstMessagesFromTwoThreadsOpenTheLogOnce) {
    TempDir dir;
    {
        LogCapture capture;  // takes the log away from whatever had it
    }
    xirr_client_debug_log_level = 3;  // the "opened logfile" notice is written
    int double_opens = 0, lost = 0;
    // A race may not show in one round, so up to 400 are run, and the loop stops at the first
    // round that goes wrong.
    for (int round = 0; round < 400 && double_opens + lost == 0; round++) {
        // The log appends, so each round needs a file of its own. With a shared one, the "opened
        // logfile" notices of earlier rounds would be counted again.
        std::string path = dir.file("log" + std::to_string(round) + ".txt");
        xirr_client_set_debug_logfile_name(path.c_str());
        std::atomic<int> ready{0};
        auto writer = [&ready](const char *text) {
            // Each thread announces itself and then spins until both have done so. This brings the
            // two first messages close together, which starting the threads alone would not do.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            xirr_client_debug_log_function("%s", text);
        };
        std::thread first(writer, "first\n"), second(writer, "second\n");
        first.join();
        second.join();
        xirr_client_debug_logfile_close();
        std::string text = read_file(path);
        size_t opened = 0;
        for (size_t at = text.find("opened logfile"); at != std::string::npos; at = text.find("opened logfile", at + 1))
            opened++;
        // No open notice at all counts as a failure here too, not only two of them.
        if (opened != 1) double_opens++;
        if (text.find("first\n") == std::string::npos || text.find("second\n") == std::string::npos) lost++;
    }
    xirr_client_debug_log_level = 1;
    xirr_client_set_debug_logfile_name(nullptr);
    EXPECT_EQ(double_opens, 0) << "the log was opened twice by racing first messages";
    EXPECT_EQ(lost, 0);
}
