// veldrith-update-server's parts as functions, without the program: the confinement of request
// targets to the root (on a real tree with symbolic links), HTTP dates, byte ranges and their
// validators, the request head's own fields and preconditions, and the command line.
#include "byte_range.h"
#include "cache_policy.h"
#include "conditional_request.h"
#include "http_date.h"
#include "request_head.h"
#include "request_target.h"
#include "update_server.h"

#include "served_tree.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::Tree;

// ---------------------------------------------------------------------------------------------------
// Request targets, on a real tree.

TEST(RequestTarget, DecodeTable) {
    // The decoded column is compared only for rows that are ok, so the empty strings in the
    // refused rows are never looked at. Decoding does not judge the path: /%2e%2E/x comes out as
    // /../x and is ok here, and refusing it is left to resolve_request_target, whose table below
    // forbids such targets.
    struct Case {
        const char *target;
        int result;
        const char *decoded;
    } cases[] = {
        {"/a/b.txt", request_target_ok, "/a/b.txt"},
        {"/a%20b%2Fc", request_target_ok, "/a b/c"},
        {"/%2e%2E/x", request_target_ok, "/../x"},
        {"/x?y=/../z#f", request_target_ok, "/x"},
        {"/x#frag", request_target_ok, "/x"},
        {"http://host:80/d/e", request_target_ok, "/d/e"},
        {"http://host", request_target_ok, "/"},
        {"/p://q", request_target_ok, "/p://q"},
        {"/bad%2", request_target_bad_request, ""},
        {"/bad%zz", request_target_bad_request, ""},
        {"/nul%00.txt", request_target_bad_request, ""},
        {"relative", request_target_bad_request, ""},
        {"*", request_target_bad_request, ""},
    };
    // In /a%20b%2Fc the escape %2F becomes a real slash, so whatever judges the path has to do so
    // after decoding, or an escaped separator would go unseen. A query or fragment is cut off
    // first, which is why the dots in ?y=/../z do not matter.
    for (const Case &c : cases) {
        char out[64];
        int r = decode_request_target(c.target, out, sizeof out);
        EXPECT_EQ(r, c.result) << c.target;
        if (r == request_target_ok) {
            EXPECT_STREQ(out, c.decoded) << c.target;
        }
    }
    // The text /abcd takes five characters and a terminator, six bytes in all, and has to be
    // refused for a buffer of four rather than cut to a shorter path that could name another file.
    char tiny[4];
    EXPECT_EQ(decode_request_target("/abcd", tiny, sizeof tiny), request_target_too_long);
}

// Two kinds of escape are tried, dots in the path and symbolic links. A ".." component is
// forbidden even where it would stay inside, as in /downloads/../small.txt, while a link is judged
// by where it leads: /inlink is served as small.txt, /out is forbidden. Directories and paths that
// go on below a plain file are not found.
TEST(RequestTarget, ResolveKeepsEveryPathInsideTheRoot) {
    Tree tree;
    std::string root = tree.real_root();
    ASSERT_FALSE(root.empty());
    // A null file marks a row that must be refused. The query row /sm%61ll.txt?v=.. is ok because
    // %61 is the letter a and the dots stand after the question mark, outside the path.
    struct Case {
        const char *target;
        int result;
        const char *file;  // relative to the root, for ok
    } cases[] = {
        {"/small.txt", request_target_ok, "small.txt"},
        {"//small.txt", request_target_ok, "small.txt"},
        {"/./small.txt", request_target_ok, "small.txt"},
        {"/sm%61ll.txt?v=..", request_target_ok, "small.txt"},
        {"/downloads/qorvex_v3/mid.bin", request_target_ok, "downloads/qorvex_v3/mid.bin"},
        {"/inlink", request_target_ok, "small.txt"},
        {"/indir/mid.bin", request_target_ok, "downloads/qorvex_v3/mid.bin"},
        {"/../rootsecret", request_target_forbidden, nullptr},
        {"/downloads/../small.txt", request_target_forbidden, nullptr},
        {"/%2e%2e/rootsecret", request_target_forbidden, nullptr},
        {"/%2E%2E%2frootsecret", request_target_forbidden, nullptr},
        {"/downloads/..%2f..%2frootsecret", request_target_forbidden, nullptr},
        {"/..", request_target_forbidden, nullptr},
        {"/out", request_target_forbidden, nullptr},
        {"/outdir/secret.txt", request_target_forbidden, nullptr},
        {"/sibling", request_target_forbidden, nullptr},
        {"/missing", request_target_not_found, nullptr},
        {"/small.txt/more", request_target_not_found, nullptr},
        {"/downloads", request_target_not_found, nullptr},
        {"/", request_target_not_found, nullptr},
        {"/%zz", request_target_bad_request, nullptr},
    };
    for (const Case &c : cases) {
        char file[PATH_MAX];
        int r = resolve_request_target(root.c_str(), c.target, file);
        EXPECT_EQ(r, c.result) << c.target;
        // The buffer is not initialised and is read only when a file is expected. The resolved
        // name must be the real path below the root, with links, doubled slashes and "."
        // components gone, so /indir/mid.bin has to come back as downloads/qorvex_v3/mid.bin.
        if (c.file) {
            EXPECT_EQ(std::string(file), root + "/" + c.file) << c.target;
        }
    }
    // An absolute path in an escape still lands inside the root, never at the system's file.
    char file[PATH_MAX];
    // The target decodes to //etc/passwd. Doubled slashes count as one, as with //small.txt above,
    // so the lookup is for etc/passwd below the root, and the answer is not found rather than
    // forbidden.
    EXPECT_EQ(resolve_request_target(root.c_str(), "/%2fetc%2fpasswd", file), request_target_not_found);
}

// The server opens what a request names with one open that refuses links, and resolves the path the
// long way only when a link is on it: both ways must give the same answer and the same file for every
// target, trailing slashes, "." components and links (relative, absolute, inside and out) included.
// A FIFO or a device under the root is not found, and opening it never waits.
TEST(RequestTarget, OpeningAgreesWithResolvingAndNeverWaits) {
    // No expected results are listed: resolve_request_target gives the reference answer for each
    // target and open_request_target has to match it. What the reference itself must answer is
    // fixed by the table of the test before this one.
    Tree tree;
    std::string root = tree.real_root();
    ASSERT_FALSE(root.empty());
    // Nothing ever opens this FIFO for writing. A plain blocking open for reading would wait for a
    // writer for good, so a wrong open shows here as a test that hangs, not as a failed
    // comparison.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    // This link is relative and so is followed from the directory that holds it, the root. The
    // next one reaches a file inside the root by an absolute path, and the last leads to a
    // character device outside it.
    ASSERT_EQ(symlink("fifo", (root + "/fifolink").c_str()), 0);
    ASSERT_EQ(symlink((root + "/small.txt").c_str(), (root + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (root + "/device").c_str()), 0);
    const char *targets[] = {
        "/small.txt", "//small.txt", "/./small.txt", "/small.txt/", "/small.txt/.", "/small.txt//",
        "/small.txt/./", "/small.txt/more", "/downloads/qorvex_v3/mid.bin", "/downloads//qorvex_v3/./mid.bin",
        "/downloads/", "/downloads/.", "/", "/.", "//", "/inlink", "/inlink/", "/indir/mid.bin",
        "/indir/./mid.bin", "/absolute", "/out", "/outdir/secret.txt", "/sibling", "/missing", "/../rootsecret",
        "/%2e%2e/rootsecret", "/fifo", "/fifolink", "/device", "/empty", "/%zz", "http://h/small.txt",
    };
    // For each target the path is first resolved by name, then opened, and the two answers are
    // compared before anything else, since the remaining checks depend on whether the target was
    // ok.
    for (const char *target : targets) {
        char resolved[PATH_MAX];
        int want = resolve_request_target(root.c_str(), target, resolved);
        char opened[PATH_MAX];
        // The start value is neither a descriptor nor -1, so the check for -1 below passes only if
        // open_request_target wrote it itself when refusing the target.
        int fd = -2;
        struct stat info;
        int got = open_request_target(root.c_str(), target, opened, &fd, &info);
        EXPECT_EQ(got, want) << target;
        // A refused target must hand back no descriptor, or the caller would leak one for each
        // such request. The path and the stat data mean something only for an accepted target, so
        // the row ends here.
        if (got != request_target_ok) {
            EXPECT_EQ(fd, -1) << target;
            continue;
        }
        EXPECT_STREQ(opened, resolved) << target;
        struct stat named;
        // This has to be an ASSERT: if the lookup by name failed, the comparison after it would
        // read a structure that was never filled.
        ASSERT_EQ(stat(resolved, &named), 0) << target;
        // Equal path strings do not prove that the descriptor belongs to that file. Inode and
        // device number together identify it, and both must agree with what the name leads to.
        EXPECT_TRUE(named.st_ino == info.st_ino && named.st_dev == info.st_dev) << target;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << target;
        // Without the close-on-exec flag a program started by the process would inherit the open
        // file.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
        // On success the descriptor belongs to the caller, which closes it. Leaving this out would
        // use up one descriptor for each accepted target.
        close(fd);
    }
}

// The file exists, but its directory may not be searched. The answer has to be forbidden, which
// keeps a permission problem apart from a name that is really missing.
TEST(RequestTarget, UnreadableDirectoryIsForbidden) {
    // The superuser passes over directory permissions, so mode 0 would hide nothing and the
    // expectation below could not hold.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    Tree tree;
    std::string root = tree.real_root();
    mkdir((root + "/closed").c_str(), 0755);
    write_file(root + "/closed/f", "x");
    // The file is written before the mode is taken away, because afterwards an ordinary user could
    // not create it either.
    chmod((root + "/closed").c_str(), 0);
    char file[PATH_MAX];
    EXPECT_EQ(resolve_request_target(root.c_str(), "/closed/f", file), request_target_forbidden);
    // An ordinary user cannot remove the contents of a directory with mode 0, so the mode is given
    // back before the tree goes out of scope. The check above is an EXPECT, not an ASSERT, so this
    // line is reached even when it fails.
    chmod((root + "/closed").c_str(), 0755);
}

// ---------------------------------------------------------------------------------------------------
// HTTP dates, byte ranges and validators.

TEST(HttpDate, FormatsAndReadsImfFixdate) {
    // The rows sit where calendar arithmetic tends to go wrong: the epoch, the second before it,
    // the days around a leap day and the last second of a four-digit year. For example 1 March
    // 1972 is 730 days for two years, 31 for January and 29 for February, 790 days of 86400
    // seconds, or 68256000. The year 2000 has a leap day and 2100 has none.
    struct Case {
        long long seconds;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {68256000, "Wed, 01 Mar 1972 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {1781512200, "Mon, 15 Jun 2026 08:30:00 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    // Neither the time zone nor the locale of the process may show in the text.
    setenv("TZ", "UTC-9", 1);
    // The C library reads TZ again when tzset is called. In POSIX notation UTC-9 lies nine hours
    // ahead of UTC, so a conversion that went through local time by mistake would be off by 32400
    // seconds in every row.
    tzset();
    // Each row is checked in both directions: the seconds must give the exact text, and that text
    // must give the same seconds back.
    for (const Case &c : cases) {
        char text[http_date_size];
        ASSERT_EQ(format_http_date(static_cast<time_t>(c.seconds), text), 1) << c.text;
        EXPECT_STREQ(text, c.text);
        time_t back = 0;
        EXPECT_EQ(parse_http_date(c.text, &back), 1) << c.text;
        EXPECT_EQ(static_cast<long long>(back), c.seconds) << c.text;
    }
    // The zone set above belongs to the whole process, not to this test. Removing the variable and
    // calling tzset leaves the tests that follow with the system's default zone.
    unsetenv("TZ");
    tzset();
    char text[http_date_size];
    // One second after the last row of the table the year needs five digits, which the fixed-width
    // form has no room for. The function returns 0 and leaves an empty string, so the buffer never
    // holds a partial date.
    EXPECT_EQ(format_http_date(static_cast<time_t>(253402300800LL), text), 0);  // year 10000
    EXPECT_STREQ(text, "");

    time_t when;
    // This date is accepted, and rows such as the wrong day name, hour 24, minute 60 and the
    // trailing blank differ from it in one detail, so their refusal comes from that detail. The
    // row for 29 February 2023 says Wednesday because 1 March 2023 was one: a parser that let the
    // day roll over would find the day name right and accept it.
    EXPECT_EQ(parse_http_date("Tue, 15 Dec 2026 08:30:00 GMT", &when), 1);
    const char *refused[] = {
        "Mon, 15 Dec 2026 08:30:00 GMT",   // wrong day name
        "Wed, 29 Feb 2023 00:00:00 GMT",   // no such day
        "Tue, 31 Apr 2026 00:00:00 GMT",   // no such day
        "Tue, 15 dec 2026 08:30:00 GMT",   // month names are case-sensitive
        "Tue, 15 Dec 2026 24:00:00 GMT",
        "Tue, 15 Dec 2026 08:60:00 GMT",
        "Tue, 15 Dec 2026 08:30:00 UTC",
        "Tue, 15 Dec 2026 08:30:00 GMT ",
        "Tue, 15 Dec 2026 8:30:00 GMT",
        "Tuesday, 15-Dec-26 08:30:00 GMT",  // the obsolete forms
        "Tue Dec 15 08:30:00 2026",
        "",
    };
    for (const char *text : refused) EXPECT_EQ(parse_http_date(text, &when), 0) << text;
}

// Three results have to be kept apart. A satisfiable range yields two inclusive offsets, an
// unsatisfiable one is well formed but selects no byte, and an ignored one is treated as if the
// field were absent, because it is malformed, of another unit or a list of several ranges.
TEST(ByteRange, ParseTable) {
    // With 1000 bytes the last offset is 999. So bytes=500-5000 ends at 999, bytes=-10 starts at
    // 1000 - 10 = 990, and bytes=-1001 asks for more than there is and starts at 0. A start of
    // 1000 is already past the end.
    const long long size = 1000;
    // Both offsets are inclusive, so 0-0 is one byte long. In rows that are not satisfiable they
    // are zero only to fill the row and are not compared.
    struct Case {
        const char *value;
        long long size;
        int result;
        long long first, last;
    } cases[] = {
        {"bytes=0-0", size, byte_range_satisfiable, 0, 0},
        {"bytes=0-499", size, byte_range_satisfiable, 0, 499},
        {"bytes=999-999", size, byte_range_satisfiable, 999, 999},
        {"bytes=999-", size, byte_range_satisfiable, 999, 999},
        {"bytes=500-", size, byte_range_satisfiable, 500, 999},
        {"bytes=500-5000", size, byte_range_satisfiable, 500, 999},
        {"bytes=0-99999999999999999999999", size, byte_range_satisfiable, 0, 999},
        {"bytes=-1", size, byte_range_satisfiable, 999, 999},
        {"bytes=-10", size, byte_range_satisfiable, 990, 999},
        {"bytes=-1000", size, byte_range_satisfiable, 0, 999},
        {"bytes=-1001", size, byte_range_satisfiable, 0, 999},
        {"bytes=-99999999999999999999999", size, byte_range_satisfiable, 0, 999},
        {"BYTES=1-2", size, byte_range_satisfiable, 1, 2},
        {" bytes=1-2 ", size, byte_range_satisfiable, 1, 2},
        {"bytes= 1-2", size, byte_range_satisfiable, 1, 2},
        {"bytes=1000-", size, byte_range_unsatisfiable, 0, 0},
        {"bytes=1000-1000", size, byte_range_unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", size, byte_range_unsatisfiable, 0, 0},
        {"bytes=-0", size, byte_range_unsatisfiable, 0, 0},
        {"bytes=0-0", 0, byte_range_unsatisfiable, 0, 0},
        {"bytes=-5", 0, byte_range_ignored, 0, 0},  // all of an empty file: a whole 200
        {"bytes=0-1,5-6", size, byte_range_ignored, 0, 0},
        {"bytes=0-1, 5-6", size, byte_range_ignored, 0, 0},
        {"bytes=5-2", size, byte_range_ignored, 0, 0},
        {"bytes=-", size, byte_range_ignored, 0, 0},
        {"bytes=", size, byte_range_ignored, 0, 0},
        {"bytes=--1", size, byte_range_ignored, 0, 0},
        {"bytes=1-2-3", size, byte_range_ignored, 0, 0},
        {"bytes=+1-2", size, byte_range_ignored, 0, 0},
        {"bytes=0x10-", size, byte_range_ignored, 0, 0},
        {"bytes=1 -2", size, byte_range_ignored, 0, 0},
        {"bytes 1-2", size, byte_range_ignored, 0, 0},
        {"bytes1-2", size, byte_range_ignored, 0, 0},
        {"items=1-2", size, byte_range_ignored, 0, 0},
        {"", size, byte_range_ignored, 0, 0},
    };
    for (const Case &c : cases) {
        // The start value -7 is no possible offset, so a result of satisfiable that leaves an
        // offset unset is noticed.
        long long first = -7, last = -7;
        int r = parse_byte_range(c.value, c.size, &first, &last);
        EXPECT_EQ(r, c.result) << "'" << c.value << "' of " << c.size;
        // The expected result is tested as well as the actual one: where they differ the row has
        // already failed, and its offsets may be mere zeros that would only add misleading
        // failures.
        if (r == byte_range_satisfiable && c.result == byte_range_satisfiable) {
            EXPECT_EQ(first, c.first) << c.value;
            EXPECT_EQ(last, c.last) << c.value;
        }
    }
    // Offsets beyond 32 bits.
    long long first = 0, last = 0;
    // The size is 6442450949 bytes. The offset 4294967296 is 2 to the power of 32, which a 32-bit
    // variable would turn into 0, and the last three bytes start at 6442450946.
    const long long big = 6LL * 1024 * 1024 * 1024 + 5;
    EXPECT_EQ(parse_byte_range("bytes=4294967296-", big, &first, &last), byte_range_satisfiable);
    EXPECT_EQ(first, 4294967296LL);
    EXPECT_EQ(last, big - 1);
    EXPECT_EQ(parse_byte_range("bytes=-3", big, &first, &last), byte_range_satisfiable);
    EXPECT_EQ(first, big - 3);
}

// The tag is built from size, seconds and nanoseconds of the last change, and if_range_allows then
// decides whether a range may be served for a given If-Range value. A wrong yes would let a client
// join parts of two different files, so anything unreadable has to give no.
TEST(ByteRange, EntityTagAndIfRange) {
    char tag[entity_tag_size];
    // The parts are written in hexadecimal and joined by hyphens: 5 stays 5, the seconds appear as
    // given, and 500000000 becomes 1dcd6500. The double quotes belong to the tag itself, so
    // comparisons include them.
    format_entity_tag(5, 0x6581f2a0, 500000000, tag);
    EXPECT_STREQ(tag, "\"5-6581f2a0-1dcd6500\"");
    char other[entity_tag_size];
    format_entity_tag(5, 0x6581f2a0, 500000001, other);
    EXPECT_STRNE(tag, other);  // a change within the same second shows
    // The size alone must change the tag too, even when both parts of the time are the same.
    format_entity_tag(6, 0x6581f2a0, 500000000, other);
    EXPECT_STRNE(tag, other);

    // Tag rows are compared with the tag's text and date rows with this time, so the two need not
    // describe the same moment, and here they do not.
    const time_t modified = 1781512200;  // Mon, 15 Jun 2026 08:30:00 GMT
    // A date must match exactly: one second later is refused just as one second earlier is. It
    // also counts only once the second of the change has passed, since the file could change again
    // within that second and keep the same date. That is why now = modified gives 0 and modified +
    // 1 gives 1.
    struct Case {
        const char *value;
        time_t now;
        int allows;
    } cases[] = {
        {"\"5-6581f2a0-1dcd6500\"", modified + 100, 1},
        {"  \"5-6581f2a0-1dcd6500\"  ", modified + 100, 1},
        {"\"5-6581f2a0-1dcd6500\"", modified, 1},  // a tag stays exact whenever it was made
        {"W/\"5-6581f2a0-1dcd6500\"", modified + 100, 0},  // weak tags never allow a range
        {"\"5-6581f2a0-1dcd6501\"", modified + 100, 0},
        {"\"5-6581f2a0-1dcd6500", modified + 100, 0},
        {"\"\"", modified + 100, 0},
        {"Mon, 15 Jun 2026 08:30:00 GMT", modified + 100, 1},
        {"Mon, 15 Jun 2026 08:30:00 GMT", modified + 1, 1},
        {"Mon, 15 Jun 2026 08:30:00 GMT", modified, 0},  // changed within the current second
        {"Mon, 15 Jun 2026 08:30:01 GMT", modified + 100, 0},
        {"Mon, 15 Jun 2026 08:29:59 GMT", modified + 100, 0},
        {"Monday, 15-Jun-26 08:30:00 GMT", modified + 100, 0},
        {"", modified + 100, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(if_range_allows(c.value, tag, modified, c.now), c.allows) << "'" << c.value << "'";
}

// The head read as the update server reads it: each byte is checked as it arrives (check_byte) and
// then given to a message processor in server mode that has the server's readers, one byte at a time.
struct head_reading {
    // The fields have three outcomes between them. An accepted head leaves all defaults, a verdict
    // of the server's sets verdict and at, and a refusal by the processor alone sets refused while
    // verdict stays at "go on" and at stays 0. Code that looks only at verdict cannot tell the
    // first from the last.
    request_head_verdict verdict = request_head_go_on;  // the first verdict other than "go on"
    size_t at = 0;                                        // the byte it came at
    int refused = 0;  // the processor refused the head on its own (no verdict of the server's)
};

// The processor lives only for this call, and what was read stays behind in fields, which the
// caller owns and can inspect afterwards. Reading stops at the first refusal, so fields may then
// hold part of a head.
static head_reading read_head(request_head_fields &fields, const std::string &head) {
    xirr_http_data_processor_oline processor;
    request_head_read_with(processor, &fields);
    // Both callbacks merely agree, so a result other than OK in the loop below comes from reading
    // the head and not from the handling of a message or body.
    processor.message_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    processor.content_body_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    head_reading reading;
    // One byte at a time makes the index of a refusal exact, and it also shows that nothing
    // depends on a line arriving in one piece.
    for (size_t i = 0; i < head.size(); i++) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        reading.verdict = fields.check_byte(c);
        // The order matters: a byte that check_byte refuses is never given to the processor, so
        // the verdict belongs to that byte and the processor's state no longer counts.
        if (reading.verdict == request_head_go_on && processor.process_rx_data_block(&c, 1) != xirr_http_result::OK) {
            // The processor stops both when one of the server's readers objects and when it
            // dislikes the head itself. Asking fields for its verdict separates the two: if that
            // still says "go on", the refusal was the processor's own.
            reading.verdict = fields.reading_verdict();
            reading.refused = reading.verdict == request_head_go_on;
            if (reading.refused) return reading;
        }
        if (reading.verdict != request_head_go_on) {
            reading.at = i;
            return reading;
        }
    }
    return reading;
}

// The range the server would serve for head: none for a head it refuses.
static const char *served_range(request_head_fields &fields, const std::string &head, const char *etag,
                                time_t modified, time_t now) {
    head_reading reading = read_head(fields, head);
    // A refused head gives null just as a head without a usable range does. In the table below,
    // null can therefore mean either: the folded Range line refuses the head, while the doubled
    // one leaves the head accepted and only voids the range.
    if (reading.refused || reading.verdict != request_head_go_on) return nullptr;
    return fields.range.range_to_serve(etag, modified, now);
}

TEST(ByteRange, FieldsArePickedFromTheHeadFedByteByByte) {
    const char *tag = "\"a-b-c\"";
    const time_t modified = 1781512200;
    // The clock stands a minute after the change, so an If-Range date that equals the time of the
    // change is old enough to be trusted and only its value decides.
    const time_t now = modified + 60;
    // If-Range may come before or after Range, so the decision can be made only when the whole
    // head has been read. A repeated If-Range voids the range even when both lines carry the
    // matching tag.
    struct Case {
        const char *head;
        const char *range;  // what range_to_serve gives; null for none
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n", "bytes=1-2"},
        {"GET / HTTP/1.1\nrange:bytes=1-2  \n\n", "bytes=1-2"},
        {"GET / HTTP/1.1\r\nRANGE: \t bytes=-5\r\nIf-Range: \"a-b-c\"\r\n\r\n", "bytes=-5"},
        {"GET / HTTP/1.1\r\nIf-Range: Mon, 15 Jun 2026 08:30:00 GMT\r\nRange: bytes=3-\r\n\r\n", "bytes=3-"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nX-Range: bytes=1-2\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange : bytes=1-2\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nRange: bytes=1-2\r\n\r\n", nullptr},  // twice
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\n ,5-6\r\n\r\n", nullptr},              // folded
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: \"other\"\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: W/\"a-b-c\"\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: \"a-b-c\"\r\nIf-Range: \"a-b-c\"\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: \"a-b-c\"\r\n\t\"x\"\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: Mon, 15 Jun 2026 08:30:01 GMT\r\n\r\n", nullptr},
    };
    for (const Case &c : cases) {
        request_head_fields fields;
        const char *range = served_range(fields, c.head, tag, modified, now);
        if (c.range) {
            EXPECT_STREQ(range, c.range) << c.head;
        } else {
            EXPECT_EQ(range, nullptr) << c.head;
        }
        // reset() forgets the head: the next one starts clean.
        fields.reset();
        // The second head has no Range field. If reset left anything of the first one behind, its
        // range would be served to a request that never asked for one.
        EXPECT_EQ(served_range(fields, "GET / HTTP/1.1\r\n\r\n", tag, modified, now), nullptr) << c.head;
    }
    // A value too long to keep voids the range rather than being cut into a different one.
    request_head_fields fields;
    // The value ends in a 0 after 300 blanks. Cut at a buffer's end and trimmed, it would look
    // like the well-formed bytes=1-2, so an overlong value has to be noticed and not shortened.
    std::string head = "GET / HTTP/1.1\r\nRange: bytes=1-2" + std::string(300, ' ') + "0\r\n\r\n";
    EXPECT_EQ(served_range(fields, head, tag, modified, now), nullptr);
    // Long lines of other fields do not matter; a folded line refuses the whole head, range and all.
    fields.reset();
    head = "GET / HTTP/1.1\r\nX-Long: " + std::string(300, 'x') + "\r\nRange: bytes=0-0\r\n\r\n";
    EXPECT_STREQ(served_range(fields, head, tag, modified, now), "bytes=0-0");
    fields.reset();
    head = "GET / HTTP/1.1\r\nX-Long: " + std::string(300, 'x') + "\r\n  more\r\nRange: bytes=0-0\r\n\r\n";
    // This looks at refused directly, because served_range would return null for a dropped range
    // as well and could not show that the head itself was turned down.
    EXPECT_TRUE(read_head(fields, head).refused);
}

// ---------------------------------------------------------------------------------------------------
// The request head's own fields and the preconditions.

// Feeds head as the server reads it (read_head); the first verdict other than "go on" and the byte it
// came at.
static int feed_head(request_head_fields &fields, const std::string &head, size_t *at = nullptr) {
    // A head that only the processor refuses comes out as "go on" with position 0 here, since its
    // verdict is never set. Where that difference matters, call read_head and look at refused.
    head_reading reading = read_head(fields, head);
    if (at) *at = reading.at;
    return reading.verdict;
}

// The request line GET / HTTP/1.1 fills positions 0 to 13, its carriage return is at 14, and the
// byte after that, at 15, must be a line feed. A stray carriage return is therefore reported at
// the byte behind it. Expect is judged at the end of its line: "Expect: teapot" fills 16 to 29, so
// the verdict comes at the line feed at 31 and the Host line is never read.
TEST(RequestHead, RefusalsComeAtTheByteThatShowsThem) {
    // Heads with a NUL byte give their length explicitly, since a string built from the bare
    // literal would end at the NUL. Changing such a row means counting its bytes again.
    struct Case {
        std::string head;
        int verdict;
        size_t at;  // index of the byte that gives the verdict
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", request_head_go_on, 0},
        {"GET / HTTP/1.1\nHost: x\n\n", request_head_go_on, 0},  // bare line feeds end lines
        {"GET / HTTP/1.1\rX", request_head_bad_line, 15},
        {"GET / HTTP/1.1\r\r\n", request_head_bad_line, 15},
        {"GET / HTTP/1.1\r\nHost: x\rY: z\r\n", request_head_bad_line, 24},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n", 24), request_head_bad_line, 20},
        {std::string("GE\0T / HTTP/1.1\r\n", 17), request_head_bad_line, 2},
        {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", request_head_go_on, 0},
        {"GET / HTTP/1.1\r\nexpect:  100-Continue \r\n\r\n", request_head_go_on, 0},
        {"GET / HTTP/1.1\r\nExpect: teapot\r\nHost: x\r\n", request_head_bad_expect, 31},
        {"GET / HTTP/1.1\r\nExpect: 100-continue, teapot\r\n", request_head_bad_expect, 45},
        {"GET / HTTP/1.1\r\nExpect:\r\n", request_head_bad_expect, 24},
        {"GET / HTTP/1.1\r\nX-Expect: teapot\r\n\r\n", request_head_go_on, 0},
    };
    for (const Case &c : cases) {
        request_head_fields fields;
        size_t at = 0;
        EXPECT_EQ(feed_head(fields, c.head, &at), c.verdict) << c.head;
        if (c.verdict != request_head_go_on) {
            EXPECT_EQ(at, c.at) << c.head;
        }
    }
}

// The version decides the kind: 1 for HTTP/1 with a single minor digit, 2 for a well-formed
// version with another major number, 0 for anything else, such as a lower-case name, two minor
// digits, a missing version or a further word after it.
TEST(RequestHead, RequestLineFieldsAndVersions) {
    struct Case {
        std::string head;
        const char *method;
        // The minor number is compared only for kind 1. The hosts column counts Host lines in any
        // letter case, and X-Host or a name followed by a blank does not count.
        int kind, minor, hosts;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 1, 1, 1},
        {"\r\nHEAD /a HTTP/1.0\r\n\r\n", "HEAD", 1, 0, 0},  // an empty line before the request line
        {"GET /a HTTP/1.9\r\nHost: x\r\nhost: y\r\n\r\n", "GET", 1, 9, 2},
        {"GET /a HTTP/2.0\r\n\r\n", "GET", 2, 0, 0},
        {"GET /a HTTP/0.9\r\n\r\n", "GET", 2, 0, 0},
        {"GET /a http/1.1\r\n\r\n", "GET", 0, 0, 0},
        {"GET /a HTTP/1.10\r\n\r\n", "GET", 0, 0, 0},
        {"GET /a\r\n\r\n", "GET", 0, 0, 0},
        {"GET /a HTTP/1.1 x\r\n\r\n", "GET", 0, 0, 0},
        {"GET /" + std::string(7000, 'a') + " HTTP/1.1\r\n\r\n", "GET", 1, 1, 0},  // a long target hides nothing
        {"GET /a HTTP/1.1\r\nX-Host: x\r\nHost : y\r\n\r\n", "GET", 1, 1, 0},
    };
    for (const Case &c : cases) {
        request_head_fields fields;
        // This ASSERT rules out a verdict of the server's own. The odd versions pass it, so a bad
        // version is not refused while reading and has to be asked for with version_kind
        // afterwards.
        ASSERT_EQ(feed_head(fields, c.head), request_head_go_on) << c.head;
        int minor = -1;
        EXPECT_STREQ(fields.method, c.method) << c.head;
        EXPECT_EQ(fields.version_kind(&minor), c.kind) << c.head;
        if (c.kind == 1) {
            EXPECT_EQ(minor, c.minor) << c.head;
        }
        EXPECT_EQ(fields.host_count, c.hosts) << c.head;
    }
}

// The server's readers run inside the processor's one pass over the head: each reader is wrapped to
// count its calls, and a head that carries every field the server reads gives each exactly one call,
// the start line one call, while the processor reads its own fields of the same head.
struct counted_reading {
    // The wrapped readers pass this pointer on as the slots of the server's own readers. It has to
    // be set before the first byte is fed, because they do not check it for null.
    request_head_fields *fields = nullptr;
    int start_lines = 0;
    std::vector<std::string> calls;  // the field name of every reader call, in lower case
};

// Finds the server's reader for a whole field line such as "Host: example.org" by comparing the
// part before the colon without regard to case. The lengths must be equal first, so a name that
// merely begins like another does not match. The table ends at an entry with a null name, and a
// line without a colon or with an unknown name gives null.
static const xirr_http_field_reader *server_reader_for(const char *line) {
    const char *colon = std::strchr(line, ':');
    for (const xirr_http_field_reader *r = request_head_readers.fields; r->name; r++)
        if (colon && std::strlen(r->name) == static_cast<size_t>(colon - line) &&
            !strncasecmp(r->name, line, colon - line))
            return r;
    return nullptr;
}

// Accepts a bare name as well as a whole line, because it stops at a colon or at the end. That
// lets the recorded calls and the table's names be compared in the same form.
static std::string lower_name(const char *name) {
    std::string out;
    for (const char *c = name; *c && *c != ':'; c++)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    // The cast to unsigned char before tolower is needed because a negative char value other than
    // EOF is undefined there.
    return out;
}

// The test replaces the server's reader table with one of the same names whose readers count and
// then call the originals. The counts show how often each was called, and the filled slots at the
// end show that the calls still did their work.
TEST(RequestHead, EveryFieldIsReadOnceInTheProcessorsPass) {
    // Each name occurs once, since the counts below expect exactly one call for each reader. A
    // field added to the server's readers also needs a line here, or the check that follows stops
    // the test.
    std::vector<const char *> lines = {
        "Host: example.org", "Expect: 100-continue", "Connection: keep-alive",
        "If-Match: \"a\"", "If-None-Match: \"b\"", "If-Modified-Since: Mon, 15 Jun 2026 08:30:00 GMT",
        "If-Unmodified-Since: Mon, 15 Jun 2026 08:30:00 GMT", "Referer: http://r/", "User-Agent: probe/1",
        "Range: bytes=0-9", "If-Range: \"a\"", "Content-Length: 0", "X-Other: y",
    };
    std::string head = "GET /f HTTP/1.1\r\n";
    for (const char *l : lines) head += std::string(l) + "\r\n";
    head += "\r\n";

    // Every field the server reads is in the head.
    for (const xirr_http_field_reader *r = request_head_readers.fields; r->name; r++) {
        bool present = false;
        // The comparison is by address, so a line counts only for the very table entry that its
        // name leads to.
        for (const char *l : lines) present |= server_reader_for(l) == r;
        ASSERT_TRUE(present) << r->name;
    }

    // One counting reader per server field, each passing the line on to the server's own.
    std::vector<xirr_http_field_reader> table;
    // A lambda can be stored as a plain function pointer only if it captures nothing. The counter
    // and the server's slots therefore arrive through the slots argument, and the reader has to be
    // looked up anew from the line.
    for (const xirr_http_field_reader *r = request_head_readers.fields; r->name; r++)
        table.push_back({r->name, [](void *slots, const char *line, const char *value, int length) {
                             counted_reading &c = *static_cast<counted_reading *>(slots);
                             c.calls.push_back(lower_name(line));
                             // The lookup cannot give null here, because this function is
                             // registered only under names taken from the server's table. The
                             // reader receives the server's slots in place of the counter, and its
                             // result goes back unchanged so that a refusal would still take
                             // effect.
                             return server_reader_for(line)->read(c.fields, line, value, length);
                         }});
    // The entry with the null name ends the table for every loop over it. It has to be added
    // before table.data() is taken below, as a growing vector may move its contents and leave that
    // pointer dangling.
    table.push_back({nullptr, nullptr});
    xirr_http_head_readers readers = {[](void *slots, const char *line) {
                                          counted_reading &c = *static_cast<counted_reading *>(slots);
                                          c.start_lines++;
                                          // The start line is passed on as well, otherwise the
                                          // method checked at the end would never be filled in.
                                          request_head_readers.start_line(c.fields, line);
                                      },
                                      table.data()};

    request_head_fields fields;
    counted_reading counted;
    counted.fields = &fields;
    xirr_http_data_processor_oline processor;
    // The processor is given pointers to readers and counted, not copies, so both have to live and
    // stay in place until the head has been fed.
    processor.head_readers = &readers;
    processor.head_slots = &counted;
    int messages = 0;
    // The message callback treats its second argument as an int and increments it, so the owner
    // must point to one.
    processor.owner = &messages;
    processor.message_received_callback = [](xirr_http_data_processor_oline *, void *o) -> xirr_http_result {
        ++*static_cast<int *>(o);
        return xirr_http_result::OK;
    };
    processor.content_body_received_callback = [](xirr_http_data_processor_oline *, void *) -> xirr_http_result {
        return xirr_http_result::OK;
    };
    // Here the whole head goes in as one block, where read_head feeds single bytes, so the readers
    // are seen to work in both ways.
    ASSERT_EQ(processor.process_rx_data_block(reinterpret_cast<const unsigned char *>(head.data()),
                                              static_cast<int>(head.size())),
              xirr_http_result::OK);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(counted.start_lines, 1);
    // The loop runs over the counting table and stops at its null entry. Both sides go through
    // lower_name, so the spelling in the head does not matter.
    for (const xirr_http_field_reader *r = table.data(); r->name; r++) {
        int n = 0;
        for (const std::string &name : counted.calls) n += name == lower_name(r->name);
        EXPECT_EQ(n, 1) << r->name;
    }
    // One entry is taken off for the null terminator. Together with one call for each name, an
    // equal total leaves no room for a call under another name.
    EXPECT_EQ(counted.calls.size(), table.size() - 1);  // nothing else reached the server's readers
    // The server's slots and the processor's own fields come from the same pass.
    EXPECT_STREQ(fields.method, "GET");
    // Host is used on both sides: the server's slot holds how many there were, while the processor
    // keeps the value, checked below.
    EXPECT_EQ(fields.host_count, 1);
    EXPECT_STREQ(fields.range.range, "bytes=0-9");
    EXPECT_STREQ(fields.user_agent.text, "probe/1");
    EXPECT_STREQ(processor.host, "example.org");
    EXPECT_EQ(processor.content_length, 0);
    EXPECT_EQ(processor.expect_continue_received, 1);
}

// The slots a head leaves, as one line: only what the head set.
static std::string slots_summary(const request_head_fields &f) {
    // Builds a text that a table row can state in full, so a field that lands in a wrong slot
    // shows up as well as one that is missing. Parts come in the fixed order of this function, not
    // in that of the head. A number after # counts the lines, the brackets hold the kept text, and
    // ! marks a value that was too long.
    std::string out;
    auto add = [&out](const std::string &part) { out += (out.empty() ? "" : " ") + part; };
    if (f.host_count) add("host#" + std::to_string(f.host_count));
    if (f.expect_count)
        add(std::string(f.expect_continue ? "expect#" : "bad-expect#") + std::to_string(f.expect_count));
    if (f.connection_keep_alive) add("keep-alive");
    if (f.connection_close) add("close");
    struct {
        const char *name;
        // The member is a reference, so the table looks at the slots in f directly and must not
        // outlive it.
        const request_head_value &v;
    } values[] = {{"if-match", f.if_match},   {"if-none-match", f.if_none_match}, {"ims", f.if_modified_since},
                  {"ius", f.if_unmodified_since}, {"referer", f.referer},          {"ua", f.user_agent}};
    for (const auto &v : values)
        if (v.v.count)
            add(std::string(v.name) + "=[" + v.v.text + "]#" + std::to_string(v.v.count) + (v.v.overflow ? "!" : ""));
    // Range and If-Range keep no overflow mark of their own. A value that is too long shows as
    // empty brackets together with range-void at the end.
    if (f.range.range_count) add("range=[" + std::string(f.range.range) + "]#" + std::to_string(f.range.range_count));
    if (f.range.if_range_count)
        add("if-range=[" + std::string(f.range.if_range) + "]#" + std::to_string(f.range.if_range_count));
    if (f.range.malformed) add("range-void");
    return out;
}

TEST(RequestHead, EachFieldLandsInItsSlot) {
    // The padding brings the line to its limit: 12 characters for "Connection: ", 1006 blanks and
    // 5 for "close" make 1023. The row with one more blank makes 1024, and its option is no longer
    // read.
    const std::string pad1006(1006, ' ');
    // Repeated fields are treated by their kind. If-Match lines are joined with a comma into one
    // list, whereas two dates run together as [ab], which no longer reads as a date. Range has two
    // limits: the line may have 143 characters, and the value 127, which is 6 for "bytes=", 120
    // digits and the hyphen.
    struct Case {
        std::string fields;  // field lines after "GET / HTTP/1.1", each ending in CR LF
        std::string slots;   // slots_summary; "refused" when the processor refuses the head
    } cases[] = {
        {"", ""},
        {"Host: a\r\n", "host#1"},
        {"hOsT: a\r\nHOST: a\r\n", "host#2"},  // repeated, any case: counted
        {"Expect: 100-CONTINUE\r\n", "expect#1"},
        {"Expect: 100-continue\r\nExpect: 100-continue\r\n", "expect#2"},
        {"Expect: \r\n", "bad-expect#1"},
        {"Connection: Keep-Alive, CLOSE\r\n", "keep-alive close"},
        {"Connection: ,,close ,\r\nConnection: keep-alive\r\n", "keep-alive close"},
        {"Connection: te\r\n", ""},
        {"Connection: " + pad1006 + "close\r\n", "close"},   // a line of 1023 characters is read
        {"Connection: " + pad1006 + " close\r\n", ""},       // beyond them nothing is
        {"If-Match: \"a\"\r\nif-match: \"b\" \r\n", "if-match=[\"a\", \"b\"]#2"},  // lines joined
        {"If-None-Match:\t\"x\"\t\r\n", "if-none-match=[\"x\"]#1"},
        {"If-None-Match: \"" + std::string(600, 'x') + "\"\r\n", "if-none-match=[]#1!"},
        {"If-Modified-Since: a\r\nIf-Modified-Since: b\r\n", "ims=[ab]#2"},
        {"If-Unmodified-Since: Mon, 15 Jun 2026 08:30:00 GMT\r\n", "ius=[Mon, 15 Jun 2026 08:30:00 GMT]#1"},
        {"Referer: first\r\nReferer: second\r\n", "referer=[first]#1"},  // the first line is kept
        {"Referer:\r\n", "referer=[]#1"},                                // empty: logged as "-"
        {"USER-AGENT: probe (x)\r\n", "ua=[probe (x)]#1"},
        {"User-Agent: " + std::string(1100, 'u') + "\r\n", "ua=[]#1!"},
        {"Range: bytes=1-2\r\n", "range=[bytes=1-2]#1"},
        {"range:bytes=1-2\r\nRange: bytes=1-2\r\n", "range=[bytes=1-2]#2 range-void"},
        {"Range:" + std::string(128, ' ') + "bytes=1-2\r\n", "range=[bytes=1-2]#1"},   // 143 characters
        {"Range:" + std::string(129, ' ') + "bytes=1-2\r\n", "range=[]#1 range-void"},  // 144
        {"Range: bytes=" + std::string(120, '1') + "-\r\n", "range=[bytes=" + std::string(120, '1') + "-]#1"},
        {"Range: bytes=" + std::string(121, '1') + "-\r\n", "range=[]#1 range-void"},  // a value of 128
        {"If-Range: \"a\"\r\nIF-RANGE: \"a\"\r\n", "if-range=[\"a\"]#2 range-void"},
        {"X-Host: a\r\nHost-X: b\r\nReferer-: c\r\n", ""},  // other names, however close
        {"Referer: a\r\n folded\r\n", "refused"},           // a folded line refuses the head
        {"Host : a\r\n", "refused"},                         // a blank before the colon too
    };
    for (const Case &c : cases) {
        request_head_fields fields;
        head_reading reading = read_head(fields, "GET / HTTP/1.1\r\n" + c.fields + "\r\n");
        // Refusal is asked first, because the lines before the refused one may already have filled
        // slots that would otherwise be shown.
        std::string got = reading.refused ? "refused" : slots_summary(fields);
        EXPECT_EQ(got, c.slots) << c.fields;
    }
}

// Each list is matched twice against the same tag, strictly and weakly. The only difference is the
// W/ prefix: it rules a tag out in the strict comparison and is passed over in the weak one.
TEST(ConditionalRequest, EntityTagLists) {
    const char *tag = "\"5-a-b\"";
    // The columns are the results with the last argument 0 and 1. Tags must be equal as a whole,
    // so neither \"5-a-b-c\" nor \"5-a\" matches, and an unreadable element is skipped without
    // spoiling those after it.
    struct Case {
        const char *list;
        int strong, weak;
    } cases[] = {
        {"\"5-a-b\"", 1, 1},
        {"W/\"5-a-b\"", 0, 1},
        {"*", 1, 1},
        {" * ", 1, 1},
        {"\"x\", \"5-a-b\"", 1, 1},
        {"\"x\",W/\"5-a-b\"", 0, 1},
        {"\"5-a-b", 0, 0},          // no closing quote
        {"5-a-b", 0, 0},             // not quoted
        {"w/\"5-a-b\"", 0, 0},       // W/ is case-sensitive
        {"\"5-a-b-c\"", 0, 0},
        {"\"5-a\"", 0, 0},
        {"junk, \"5-a-b\"", 1, 1},  // an element that is not a tag is skipped
        {"*x", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(entity_tag_list_matches(c.list, tag, 0), c.strong) << c.list;
        EXPECT_EQ(entity_tag_list_matches(c.list, tag, 1), c.weak) << c.list;
    }
}

// If-Match is judged first and, when present, leaves If-Unmodified-Since without effect. Then
// comes If-None-Match, which in the same way silences If-Modified-Since. The rows with two fields
// are chosen so that the wrong order would give a different result: a failed If-Match wins
// although If-None-Match alone would give not modified.
TEST(ConditionalRequest, EvaluatedInTheOrderOfRfc9110) {
    const char *tag = "\"5-a-b\"";
    const time_t modified = 1781512200;  // Mon, 15 Jun 2026 08:30:00 GMT
    // The clock reads 09:30, an hour after the change. The date called future is 10:30 and so
    // still ahead of it, while the one called after, a second past the change, is not.
    const time_t now = modified + 3600;
    const std::string at = "Mon, 15 Jun 2026 08:30:00 GMT";
    const std::string before = "Mon, 15 Jun 2026 08:29:59 GMT";
    const std::string after = "Mon, 15 Jun 2026 08:30:01 GMT";
    const std::string future = "Mon, 15 Jun 2026 10:30:00 GMT";
    // The time is a column because one row needs the clock at the very second of the change, where
    // an equal date proves nothing yet. Dates that are unreadable or given twice are ignored. A
    // list too long to keep fails If-Match but lets If-None-Match proceed, even with the right tag
    // in it, so an unknown list never leads to a wrong 304.
    struct Case {
        std::string fields;
        int result;
        time_t now;
    } cases[] = {
        {"", conditional_proceed, now},
        {"If-Match: \"5-a-b\"\r\n", conditional_proceed, now},
        {"If-Match: \"x\"\r\n", conditional_failed, now},
        {"If-Match: \"x\"\r\nIf-Match: \"5-a-b\"\r\n", conditional_proceed, now},  // two lines, one list
        {"If-Match: \"x\"\r\nIf-None-Match: \"5-a-b\"\r\n", conditional_failed, now},
        {"If-Match: \"5-a-b\"\r\nIf-Unmodified-Since: " + before + "\r\n", conditional_proceed, now},
        {"If-Unmodified-Since: " + before + "\r\n", conditional_failed, now},
        {"If-Unmodified-Since: " + at + "\r\n", conditional_proceed, now},
        {"If-Unmodified-Since: yesterday\r\n", conditional_proceed, now},
        {"If-Unmodified-Since: " + before + "\r\nIf-Unmodified-Since: " + before + "\r\n", conditional_proceed, now},
        {"If-Unmodified-Since: " + before + "\r\nIf-None-Match: *\r\n", conditional_failed, now},
        {"If-None-Match: W/\"5-a-b\"\r\n", conditional_not_modified, now},
        {"If-None-Match: \"x\"\r\n", conditional_proceed, now},
        {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + at + "\r\n", conditional_proceed, now},
        {"If-Modified-Since: " + at + "\r\n", conditional_not_modified, now},
        {"If-Modified-Since: " + after + "\r\n", conditional_not_modified, now},
        {"If-Modified-Since: " + before + "\r\n", conditional_proceed, now},
        {"If-Modified-Since: " + at + "\r\n", conditional_proceed, modified},       // changed this very second
        {"If-Modified-Since: " + future + "\r\n", conditional_proceed, now},       // ahead of the clock
        {"If-Modified-Since: " + at + "\r\nIf-Modified-Since: " + at + "\r\n", conditional_proceed, now},
        {"If-Modified-Since: Monday\r\n", conditional_proceed, now},
        {"If-Match: \"" + std::string(600, 'x') + "\"\r\n", conditional_failed, now},  // too long to judge
        {"If-None-Match: \"" + std::string(600, 'x') + "\", \"5-a-b\"\r\n", conditional_proceed, now},
    };
    for (const Case &c : cases) {
        request_head_fields fields;
        // The Host line is in every head, and the row's own lines follow it. A verdict here would
        // leave the fields incomplete, so the row is not evaluated after one.
        ASSERT_EQ(feed_head(fields, "GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n"), request_head_go_on)
            << c.fields;
        EXPECT_EQ(evaluate_conditional_request(fields, tag, modified, c.now), c.result) << c.fields;
    }
}

// ---------------------------------------------------------------------------------------------------
// Command line.

// update_server_parse_options on the program's name and args.
static int parse_arguments(const std::vector<const char *> &args, update_server_options *options, char *error, int size) {
    // The vector has no null pointer at its end, unlike the argv of a real program, so the parser
    // has to go by the count. The casts only satisfy the parameter type.
    std::vector<char *> argv{const_cast<char *>("veldrith-update-server")};
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    return update_server_parse_options(static_cast<int>(argv.size()), argv.data(), options, error, size);
}

TEST(UpdateServerOptions, Table) {
    struct Case {
        std::vector<const char *> args;
        int result;
        const char *address;
        int port;
    } cases[] = {
        {{"--root", "/srv"}, 1, "127.0.0.1", 80},
        {{"--root=/srv", "--listen", "127.0.0.5:8080"}, 1, "127.0.0.5", 8080},
        {{"--listen=10.1.2.3:0", "--root", "/srv"}, 1, "10.1.2.3", 0},
        {{"--root", "/srv", "--listen", "0.0.0.0:65535"}, 1, "0.0.0.0", 65535},
        {{"--help"}, 2, nullptr, 0},
        {{}, 0, nullptr, 0},
        {{"--root"}, 0, nullptr, 0},
        {{"--root", ""}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "localhost:80"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:65536"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:-1"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:8o"}, 0, nullptr, 0},
        {{"--root", "/srv", "--port", "80"}, 0, nullptr, 0},
        {{"--rooted", "/srv"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "12x"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "-5"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "1234567890"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit"}, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        update_server_options options;
        char error[256];
        int r = parse_arguments(c.args, &options, error, sizeof error);
        // The last argument labels a failure. The empty row needs its own label, since back() on
        // an empty vector is undefined.
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r, c.result) << shown;
        if (r == 1) {
            // The rows that succeed name no rate limit, so 0 is what the options hold when none is
            // asked for.
            EXPECT_EQ(options.rate_limit, 0) << shown;
            EXPECT_STREQ(options.root, "/srv") << shown;
            EXPECT_STREQ(options.address, c.address) << shown;
            EXPECT_EQ(options.port, c.port) << shown;
        }
        if (r == 0) {
            // On an error the caller has only this text to show, so it must not be empty.
            EXPECT_NE(error[0], 0) << shown;
        }
    }
}

// The connection cap: sized from the descriptor limit at start unless given, from 1 to the most the
// server ever holds.
TEST(UpdateServerOptions, ConnectionCap) {
    // The given flag tells a cap the user chose from the default. The value alone could not,
    // because a user may ask for exactly the default number. Both ends of the range are tried
    // together with their neighbours, 0 and 500001.
    struct Case {
        std::vector<const char *> args;
        int result;
        int max_connections;
        int given;
    } cases[] = {
        {{}, 1, update_server_default_max_connections, 0},
        {{"--max-connections", "1"}, 1, 1, 1},
        {{"--max-connections=20000"}, 1, 20000, 1},
        {{"--max-connections", "500000"}, 1, update_server_most_connections, 1},
        {{"--max-connections", "500001"}, 0, 0, 0},
        {{"--max-connections", "0"}, 0, 0, 0},
        {{"--max-connections", "1e4"}, 0, 0, 0},
        {{"--max-connections"}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // A valid root comes first in each row, so a refusal can only be due to the option being
        // tried.
        std::vector<const char *> args{"--root", "/srv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        update_server_options options;
        char error[256];
        int r = parse_arguments(args, &options, error, sizeof error);
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r, c.result) << shown;
        // Rows that expect an error carry zeros, so the values are compared only when success was
        // both expected and reached.
        if (r == 1 && c.result == 1) {
            EXPECT_EQ(options.max_connections, c.max_connections) << shown;
            EXPECT_EQ(options.max_connections_given, c.given) << shown;
        }
        if (r == 0) {
            EXPECT_NE(error[0], 0) << shown;
        }
    }
}

// Workers: one by default, from 1 to the most there may be.
TEST(UpdateServerOptions, Workers) {
    // The row with 64 is tied to update_server_most_workers and the one with 65 must fail, so
    // changing that constant means changing both rows.
    struct Case {
        std::vector<const char *> args;
        int result;
        int workers;
    } cases[] = {
        {{}, 1, 1},
        {{"--workers", "4"}, 1, 4},
        {{"--workers=64"}, 1, update_server_most_workers},
        {{"--workers", "65"}, 0, 0},
        {{"--workers", "0"}, 0, 0},
        {{"--workers", "two"}, 0, 0},
        {{"--workers"}, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<const char *> args{"--root", "/srv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        update_server_options options;
        char error[256];
        int r = parse_arguments(args, &options, error, sizeof error);
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r, c.result) << shown;
        if (r == 1 && c.result == 1) {
            EXPECT_EQ(options.workers, c.workers) << shown;
        }
        if (r == 0) {
            EXPECT_NE(error[0], 0) << shown;
        }
    }
}

TEST(UpdateServerOptions, LimitsOfOneClient) {
    // The head time-out is given in whole seconds and kept in milliseconds: 2 becomes 2000, and
    // the largest value, 3600, becomes 3600000. A fraction such as 1.5 is refused rather than
    // rounded.
    struct Case {
        std::vector<const char *> args;
        int result;
        int head_timeout_ms;
        int per_address;
    } cases[] = {
        {{}, 1, update_server_default_head_timeout_ms, update_server_default_max_connections_per_address},
        {{"--head-timeout", "2"}, 1, 2000, update_server_default_max_connections_per_address},
        {{"--head-timeout=3600", "--max-per-address=1"}, 1, 3600000, 1},
        {{"--max-per-address", "100000"}, 1, update_server_default_head_timeout_ms, 100000},
        {{"--head-timeout", "0"}, 0, 0, 0},
        {{"--head-timeout", "3601"}, 0, 0, 0},
        {{"--head-timeout", "1.5"}, 0, 0, 0},
        {{"--head-timeout"}, 0, 0, 0},
        {{"--max-per-address", "0"}, 0, 0, 0},
        {{"--max-per-address", "100001"}, 0, 0, 0},
        {{"--max-per-address", "-3"}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<const char *> args{"--root", "/srv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        update_server_options options;
        char error[256];
        int r = parse_arguments(args, &options, error, sizeof error);
        // The option's name labels the row here, not its value, since a bare 0 would not say which
        // of the two options failed.
        std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r, c.result) << shown;
        if (r == 1 && c.result == 1) {
            EXPECT_EQ(options.head_timeout_ms, c.head_timeout_ms) << shown;
            EXPECT_EQ(options.max_connections_per_address, c.per_address) << shown;
            // Setting one limit must not move the others, so the idle time-out and the total cap
            // are checked to be at their defaults in each accepted row.
            EXPECT_EQ(options.idle_timeout_ms, update_server_default_idle_timeout_ms);
            EXPECT_EQ(options.max_connections, update_server_default_max_connections);
        }
        if (r == 0) {
            EXPECT_NE(error[0], 0) << shown;
        }
    }
    // A head deadline shorter than the idle time-out, and an address cap below the connection limit,
    // or neither limit would stop one client.
    EXPECT_LT(update_server_default_head_timeout_ms, update_server_default_idle_timeout_ms);
    // The factor 4 means that four addresses, each at its own cap, still leave connections free
    // for others.
    EXPECT_LT(update_server_default_max_connections_per_address * 4, update_server_default_max_connections);
}

TEST(UpdateServerOptions, RateLimit) {
    const char *argv[] = {"veldrith-update-server", "--root", "/srv", "--rate-limit=250000"};
    update_server_options options;
    char error[256];
    // The count must match the number of entries in argv. This is the one rate limit that is
    // accepted, in the form with an equals sign, and it has to arrive unchanged.
    ASSERT_EQ(update_server_parse_options(4, const_cast<char **>(argv), &options, error, sizeof error), 1);
    EXPECT_EQ(options.rate_limit, 250000);
}

// The policy follows from the path alone. Names that begin with manifest_ or transfers_ are
// revalidated, while old_manifest_macos merely contains the word and is kept long. Immutable needs
// all of it at once: the launcher.transfers directory, 64 lower-case hexadecimal digits and
// nothing but .zst after them. Each near miss, such as upper-case digits, another directory or a
// further suffix, falls back to the long lifetime.
TEST(CachePolicy, ListsAreRevalidatedReleasesKeptAndContentAddressedNamesImmutable) {
    const std::string hex(64, 'a');
    struct {
        std::string path;
        const char *expected;
    } cases[] = {
        {"/srv/site/downloads/qorvex_v3/manifest_macos_executables.txt.gz", cache_control_revalidate},
        {"/srv/site/downloads/qorvex_v3/transfers_macos_executables.txt.gz", cache_control_revalidate},
        {"/srv/site/downloads/qorvex_v3/veldrith-client-1.0", cache_control_long},
        {"/srv/site/downloads/qorvex_v3/launcher.transfers/" + hex + ".zst", cache_control_immutable},
        {"/srv/site/downloads/qorvex_v3/launcher.transfers/" + hex + ".from-" + hex + ".zst", cache_control_long},
        {"/srv/site/downloads/qorvex_v3/launcher.transfers/" + std::string(64, 'A') + ".zst", cache_control_long},
        {"/srv/site/downloads/qorvex_v3/other/" + hex + ".zst", cache_control_long},
        {"/srv/site/downloads/qorvex_v3/launcher.transfers/" + hex + ".zst.old", cache_control_long},
        {"/srv/site/downloads/qorvex_v3/old_manifest_macos", cache_control_long},
    };
    for (auto &c : cases) EXPECT_STREQ(c.expected, update_server_cache_control(c.path.c_str())) << c.path;
}
