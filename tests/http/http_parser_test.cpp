// The receiving half of the HTTP message processor, from raw bytes. Every case is fed three ways:
// in one block, one byte at a time, and in two pieces split at every position; all of them must
// report the same events, the same result, the same queued answer and the same failed flag.
#include "http/http_data_processor.h"
#include "http_recorder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::LogCapture;

namespace {

// Which side of the connection the processor plays in a case. SERVER needs no preparation: run()
// starts no request and the first bytes fed are a request. The CLIENT roles queue a request first,
// and its kind decides the framing: after HEAD a response with "Content-Length: 100" is complete
// at its empty line, while after GET it would wait for 100 bytes. CLIENT_GET_CLOSE also sets
// close_connection, so the final response ends the connection.
enum Role { SERVER, CLIENT_GET, CLIENT_HEAD, CLIENT_GET_CLOSE };

// The processor's results, short for the case tables and checks.
const xirr_http_result OK = xirr_http_result::OK;
// From a feeding call, FAILED means that a server refused the request and queued a 400, or that an
// owner's field reader stopped the reading.
const xirr_http_result FAILED = xirr_http_result::FAILED;
// ERROR means that nothing is answered to the peer: a client met a bad response, a server got a
// response, a callback refused, or the processor had already failed. Empty or null input gives it
// too, but without setting the failed flag.
const xirr_http_result ERROR = xirr_http_result::ERROR;

// One row of a case table, filled by position, so the order of the members must match the rows.
// The two optional members stand last so that most rows can leave them out. A row that lowers the
// header bound has to spell out refuse as well, as in "0, 40" for no refusal and a bound of 40
// bytes.
struct RxCase {
    const char *name;
    Role role;
    std::string input;
    int closed;          // indicate_connection_closed after the input
    std::string events;  // recorder log (see http_recorder.h), after the output queue was drained
    xirr_http_result result;  // result of the last feeding call
    int failed;          // the processor's failed flag at the end
    std::string tx;      // answer queued by the processor itself
    // A part of the message is enough: some rows give the whole text and others only its end. Null
    // checks nothing; it does not claim that the log stayed empty.
    const char *notice;  // a notice text expected in the log, or null
    int refuse = 0;      // 1 message, 2 data, 3 body callback answers FAILED
    int max_header = 0;  // a lowered bound on the header section (0: the default)
};

// What one run produced, member for member what RxCase expects. The result begins as FAILED, so an
// Outcome that run() has not worked on does not pass for a success.
struct Outcome {
    std::string events;
    xirr_http_result result = FAILED;
    int failed = 0;
    std::string tx;
};

// The ways run() cuts the input into blocks. Its split argument counts for SPLIT alone.
enum Feed { WHOLE, BYTEWISE, SPLIT };

// Plays one case on a processor and recorder of its own, so nothing carries over between feeds.
// The order is fixed: callbacks, refusals and bounds first, then the client's request, then the
// input, then the optional close, and last the draining of the output, after which the log and the
// failed flag are read.
Outcome run(const RxCase &c, Feed feed, size_t split = 0) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    // Turns the row's number into at most one refusing callback; with 0 the three flags stay off
    // and the recorder accepts everything.
    r.refuse_message = c.refuse == 1;
    r.refuse_data = c.refuse == 2;
    r.refuse_body = c.refuse == 3;
    // Set before the request is started, because it is the request that asks the server to close.
    // A later change would come after the request was already built.
    if (c.role == CLIENT_GET_CLOSE) p.close_connection = 1;
    // A row with 0 keeps the processor's own bound, so a bound of zero bytes cannot be expressed
    // in the tables.
    if (c.max_header) p.max_header_bytes = c.max_header;
    if (c.role == CLIENT_GET || c.role == CLIENT_GET_CLOSE) {
        // EXPECT and not ASSERT, since the ASSERT macros of GoogleTest return without a value and
        // so do not compile in a function that returns an Outcome.
        EXPECT_EQ(OK, p.start_http_GET("example.org", "/"));
    }
    if (c.role == CLIENT_HEAD) {
        EXPECT_EQ(OK, p.start_http_HEAD("example.org", "/"));
    }
    // Without this the request's bytes would still be queued at the end and would show up in the
    // tx that is compared with the row.
    drain_tx(p);  // the request itself

    std::vector<std::string> pieces;
    if (feed == WHOLE) {
        pieces.push_back(c.input);
    } else if (feed == BYTEWISE) {
        for (char ch : c.input) pieces.push_back(std::string(1, ch));
    } else {
        // Both pieces must hold at least one byte, as the processor answers ERROR to an empty
        // block. The caller keeps split between 1 and size - 1 for that reason; the default of 0
        // would make the first piece empty.
        pieces.push_back(c.input.substr(0, split));
        pieces.push_back(c.input.substr(split));
    }
    Outcome o;
    o.result = OK;
    for (const std::string &piece : pieces) {
        o.result = p.process_rx_data_block(reinterpret_cast<const unsigned char *>(piece.data()),
                                           static_cast<int>(piece.size()));
        // Going on would also hide the result. A server that has refused a head answers OK while
        // it drops what follows, so in the bytewise feed of "Content-Length: x" the FAILED at the
        // end of the head would be replaced by the OK of the next byte.
        if (o.result != OK) break;  // the owner stops reading on FAILED or ERROR
    }
    // Comes before the output is drained and also after a feed that stopped early: the row
    // "identity transfer coding fails" is closed after its ERROR, and the close must add no event.
    if (c.closed) p.indicate_connection_closed();
    // Draining comes before the two reads below. A server that refused a request is still
    // discarding input while its 400 is queued and reports failed() once the answer is out; the
    // log must also hold whatever is reported during the drain.
    o.tx = drain_tx(p);
    o.events = r.log;
    o.failed = p.failed();
    return o;
}

// Compares the four results with EXPECT, so one run shows every difference at once. The trace adds
// the case name and the way of feeding, without which a failure at one split position could not be
// found again.
void expect_outcome(const RxCase &c, const Outcome &o, const std::string &how) {
    SCOPED_TRACE(std::string(c.name) + " fed " + how);
    EXPECT_EQ(c.events, o.events);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.failed, o.failed);
    EXPECT_EQ(c.tx, o.tx);
}

// The answer a server queues by itself for an accepted HTTP/1.1 request with POST, or with
// "Expect: 100-continue" on another method. A refused head gets H400 alone. A request whose head
// was accepted and whose chunk size is bad gets H100 followed by H400. The text is compared byte
// for byte, the lower-case "continue" included.
const char *const H100 = "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n";
// Announces the close, and the rows that expect it also expect a C event at the end of their log.
const char *const H400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A status line only, 17 bytes long: a row has to add its fields and the empty line. With
// "Content-Length: 0" (19 bytes with its line end) and the empty line (2) the head has 38 bytes,
// which is the bound in the row "a head just within the bound".
const char *const OK_HEAD = "HTTP/1.1 200 OK\r\n";
// A whole head, empty line included, so what a row appends is already chunk data. It is 47 bytes
// long and passes the bound of 50 in the trailer row, where three trailer lines of 17 bytes, 51
// together, do not.
const char *const CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Cases for a client. In the events, RSP is an accepted head, D(...) the body, B a complete
// message and C the closing of the connection. Body runs that follow each other share one D(...),
// which is why the bytewise feed can give the same log as the whole one. The version is written as
// 11 for HTTP/1.1, and len=-1 stands for a head without Content-Length. B comes for a message
// without a body too, and it is missing when the body was cut short.
std::vector<RxCase> response_cases() {
    // A std::string has to stand on the left of each +, because two character pointers or literals
    // cannot be added.
    std::string ok = OK_HEAD;
    std::string ch = CHUNKED_HEAD;
    // The head is reported once it is complete and accepted, so a row with a bad field expects no
    // events at all, whereas a bad chunk leaves the RSP, and any D before it, in the log. Chunk
    // sizes are hexadecimal: in the row with odd sizes, 1, A, 3 and 1f announce 1, 10, 3 and 31
    // bytes, 45 in total.
    return {
        {"length-delimited body", CLIENT_GET, ok + "Content-Length: 5\r\n\r\nhello", 0,
         "RSP 200 v=11 len=5 reason=OK D(hello) B", OK, 0, "", nullptr},
        {"reason phrase of several words", CLIENT_GET, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0,
         "RSP 404 v=11 len=0 reason=Not Found B", OK, 0, "", nullptr},
        {"lines ended by lone line feeds", CLIENT_GET, "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 0,
         "RSP 200 v=11 len=3 reason=OK D(abc) B", OK, 0, "", nullptr},
        {"a carriage return after a line feed fails", CLIENT_GET, "HTTP/1.1 200 OK\n\rContent-Length: 2\n\r\n\rok", 0,
         "", ERROR, 1, "", "got a carriage return inside a header line."},
        {"a carriage return alone does not end a line", CLIENT_GET, "HTTP/1.1 200 OK\rContent-Length: 2\r\n\r\nok", 0,
         "", ERROR, 1, "", "got a carriage return inside a header line."},
        {"a carriage return inside a field value fails", CLIENT_GET,
         ok + "X-A: 1\rContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 0, "", ERROR, 1, "",
         "Error in xirr_http_data_processor_oline::process_rx_data_block(), got a carriage return inside a header "
         "line."},
        {"head ended by lone LFs is complete at its last LF", CLIENT_GET, "HTTP/1.1 204 No Content\n\n", 0,
         "RSP 204 v=11 len=-1 reason=No Content B", OK, 0, "", nullptr},
        {"status line without reason phrase", CLIENT_GET, "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", 0,
         "RSP 200 v=11 len=1 reason= D(z) B", OK, 0, "", nullptr},
        {"status line with an empty reason phrase", CLIENT_GET, "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nz", 0,
         "RSP 200 v=11 len=1 reason= D(z) B", OK, 0, "", nullptr},
        {"status 0 fails", CLIENT_GET, "HTTP/1.1 0 OK\r\n\r\n", 0, "", ERROR, 1, "", nullptr},
        {"negative Content-Length fails", CLIENT_GET, ok + "Content-Length: -1\r\n\r\n", 0, "", ERROR, 1, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got bad content length, line: "
         "Content-Length: -1"},
        {"Content-Length beyond an int fails", CLIENT_GET, ok + "Content-Length: 4294967296\r\n\r\nx", 0, "", ERROR, 1,
         "", "got bad content length, line: Content-Length: 4294967296"},
        {"Content-Length without value fails", CLIENT_GET, ok + "Content-Length:\r\n\r\n", 0, "", ERROR, 1, "",
         nullptr},
        {"Content-Length with trailing text fails", CLIENT_GET, ok + "Content-Length: 2abc\r\n\r\nok", 0, "", ERROR, 1,
         "", "got bad content length, line: Content-Length: 2abc"},
        {"Content-Length in hexadecimal fails", CLIENT_GET, ok + "Content-Length: 0x22\r\n\r\nok", 0, "", ERROR, 1, "",
         "got bad content length, line: Content-Length: 0x22"},
        {"Content-Length with a sign fails", CLIENT_GET, ok + "Content-Length: +2\r\n\r\nok", 0, "", ERROR, 1, "",
         "got bad content length, line: Content-Length: +2"},
        {"Content-Length as a list fails", CLIENT_GET, ok + "Content-Length: 2, 2\r\n\r\nok", 0, "", ERROR, 1, "",
         "got bad content length"},
        {"Content-Length with blanks around the value", CLIENT_GET, ok + "Content-Length:  \t2 \t\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"two equal Content-Length fields", CLIENT_GET, ok + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"two differing Content-Length fields fail", CLIENT_GET,
         ok + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nokabc", 0, "", ERROR, 1, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got conflicting content lengths, line: "
         "Content-Length: 5"},
        {"blank before the colon fails", CLIENT_GET, ok + "Content-Length : 2\r\n\r\nok", 0, "", ERROR, 1, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got white space in a field name, line: "
         "Content-Length : 2"},
        {"a folded field line continues the field before it", CLIENT_GET,
         ok + "X-Note: a\r\n Content-Length: 2\r\n\r\nok", 1, "RSP 200 v=11 len=-1 reason=OK D(ok) B", OK, 0, "",
         nullptr},
        {"a folded value is joined to its field with one blank", CLIENT_GET,
         ok + "Content-Length:\r\n \t 2\r\nX-Other: 1\r\n\r\nok", 0, "RSP 200 v=11 len=2 reason=OK D(ok) B", OK,
         0, "", nullptr},
        {"a joined field is judged whole", CLIENT_GET, ok + "Content-Length: 2\r\n 3\r\n\r\nok", 0, "", ERROR, 1, "",
         "got bad content length, line: Content-Length: 2 3"},
        {"a folded line right after the status line fails", CLIENT_GET,
         ok + " Content-Length: 2\r\n\r\nok", 0, "", ERROR, 1, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got a folded line with no field line "
         "before it:  Content-Length: 2"},
        {"Content-Length with Transfer-Encoding fails", CLIENT_GET,
         ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "Error in xirr_http_data_processor_oline::process_rx_data_block(), got Content-Length together with "
         "Transfer-Encoding."},
        {"Transfer-Encoding with Content-Length fails", CLIENT_GET,
         ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "got Content-Length together with Transfer-Encoding."},
        {"transfer coding before chunked fails", CLIENT_GET,
         ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "got a transfer coding other than chunked alone."},
        {"transfer coding list not ending in chunked fails", CLIENT_GET,
         ok + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "got a transfer coding other than chunked alone."},
        {"chunked named on two lines fails", CLIENT_GET,
         ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "got a transfer coding other than chunked alone."},
        {"Transfer-Encoding in an HTTP/1.0 response fails", CLIENT_GET,
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, "", ERROR, 1, "",
         "got Transfer-Encoding in a message older than HTTP/1.1."},
        {"Transfer-Encoding glued to its colon selects chunks", CLIENT_GET,
         ok + "transfer-encoding:chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0, "RSP 200 v=11 len=-1 reason=OK D(ok) B", OK,
         0, "", nullptr},
        {"chunked body", CLIENT_GET, ch + "5\r\nhello\r\n0\r\n\r\n", 0, "RSP 200 v=11 len=-1 reason=OK D(hello) B", OK,
         0, "", nullptr},
        {"chunked with odd sizes and extensions", CLIENT_GET,
         ch + "1\r\na\r\nA;name=val\r\n0123456789\r\n3 ; e=\"1\"\r\nxyz\r\n1f\r\n" + std::string(31, 'q') + "\r\n0\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(a0123456789xyz" + std::string(31, 'q') + ") B", OK, 0, "",
         nullptr},
        {"chunk size padded with more leading zeros than an int has digits", CLIENT_GET,
         ch + std::string(24, '0') + "3\r\nabc\r\n" + std::string(30, '0') + "\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(abc) B", OK, 0, "", nullptr},
        {"chunked transfer coding named in capitals", CLIENT_GET,
         ok + "TRANSFER-ENCODING: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0, "RSP 200 v=11 len=-1 reason=OK D(ok) B", OK,
         0, "", nullptr},
        {"non-hexadecimal chunk size fails", CLIENT_GET, ch + "zz\r\n", 0, "RSP 200 v=11 len=-1 reason=OK", ERROR, 1,
         "", "Error in xirr_http_data_processor_oline::process_rx_data_block(), got bad chunk size line."},
        {"empty chunk size line fails", CLIENT_GET, ch + "\r\n", 0, "RSP 200 v=11 len=-1 reason=OK", ERROR, 1, "",
         nullptr},
        {"negative chunk size fails", CLIENT_GET, ch + "-5\r\nhello\r\n", 0, "RSP 200 v=11 len=-1 reason=OK", ERROR, 1,
         "", nullptr},
        {"chunk size with a 0x prefix fails", CLIENT_GET, ch + "0x5\r\nhello\r\n0\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK", ERROR, 1, "", "got bad chunk size line."},
        {"chunk size after a blank fails", CLIENT_GET, ch + " 5\r\nhello\r\n0\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK", ERROR, 1, "", "got bad chunk size line."},
        {"chunk size followed by text that is no extension fails", CLIENT_GET, ch + "5 x\r\nhello\r\n0\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK", ERROR, 1, "", "got bad chunk size line."},
        {"chunk size beyond an int fails", CLIENT_GET, ch + "fffffffff\r\nabc", 0, "RSP 200 v=11 len=-1 reason=OK",
         ERROR, 1, "", nullptr},
        {"chunk data followed by text instead of the empty line", CLIENT_GET, ch + "3\r\nabcX\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(abc)", ERROR, 1, "", "got text instead of the end of chunk data."},
        {"trailer fields after the last chunk are dropped", CLIENT_GET,
         ch + "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nContent-Length: 99\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(hello) B", OK, 0, "", nullptr},
        {"chunked body is complete only with the empty line after the last chunk", CLIENT_GET,
         ch + "5\r\nhello\r\n0\r\n", 0, "RSP 200 v=11 len=-1 reason=OK D(hello)", OK, 0, "", nullptr},
        {"chunk lines with bare line feeds", CLIENT_GET, ch + "5\nhello\n0\n\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(hello) B", OK, 0, "", nullptr},
        {"answer to HEAD with a length completes at its head", CLIENT_HEAD, ok + "Content-Length: 100\r\n\r\n", 0,
         "RSP 200 v=11 len=100 reason=OK B", OK, 0, "", nullptr},
        {"204 with a length completes at its head", CLIENT_GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
         0, "RSP 204 v=11 len=5 reason=No Content B", OK, 0, "", nullptr},
        {"304 completes at its head", CLIENT_GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 0,
         "RSP 304 v=11 len=5 reason=Not Modified B", OK, 0, "", nullptr},
        {"interim 100 then the answer", CLIENT_GET,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0,
         "RSP 100 v=11 len=-1 reason=Continue B RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"body framed by the close with no byte never completes", CLIENT_GET, ok + "\r\n", 1,
         "RSP 200 v=11 len=-1 reason=OK", OK, 0, "", nullptr},
        {"body framed by the close completes when it closes", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc", 1,
         "RSP 200 v=10 len=-1 reason=OK D(abc) B", OK, 0, "", nullptr},
        {"body framed by the close stays open until it closes", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc", 0,
         "RSP 200 v=10 len=-1 reason=OK D(abc)", OK, 0, "", nullptr},
        {"length-delimited body cut short by the close is not complete", CLIENT_GET,
         ok + "Content-Length: 10\r\n\r\nabc", 1, "RSP 200 v=11 len=10 reason=OK D(abc)", OK, 0, "", nullptr},
        {"chunked body cut short by the close is not complete", CLIENT_GET, ch + "5\r\nhel", 1,
         "RSP 200 v=11 len=-1 reason=OK D(hel)", OK, 0, "", nullptr},
        {"Connection close with another word", CLIENT_GET,
         ok + "Connection: close, upgrade\r\nContent-Length: 2\r\n\r\nok", 0, "RSP 200 v=11 len=2 reason=OK D(ok) B C",
         OK, 0, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got questionable Connection: line: "
         "Connection: close, upgrade"},
        {"Connection keep-alive and te change nothing", CLIENT_GET,
         ok + "Connection: keep-alive;TE\r\nContent-Length: 2\r\n\r\nok", 0, "RSP 200 v=11 len=2 reason=OK D(ok) B", OK,
         0, "", nullptr},
        {"empty lines before the start line are ignored", CLIENT_GET,
         "\r\n\r\n\n" + ok + "Content-Length: 1\r\n\r\nx", 0, "RSP 200 v=11 len=1 reason=OK D(x) B", OK, 0, "",
         nullptr},
        {"header names in capitals are recognised", CLIENT_GET, ok + "CONTENT-LENGTH: 2\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"a name glued to its value is recognised", CLIENT_GET, ok + "Content-Length:2\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"a line without a colon is ignored", CLIENT_GET, ok + "Content-Length 5\r\nContent-Length: 2\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", OK, 0, "", nullptr},
        {"unknown header lines are ignored", CLIENT_GET, ok + "X-Thing: 5\r\nServer:\r\nContent-Length: 1\r\n\r\nz",
         0, "RSP 200 v=11 len=1 reason=OK D(z) B", OK, 0, "", nullptr},
        {"identity transfer coding fails", CLIENT_GET, ok + "Transfer-Encoding: identity\r\n\r\nok", 1, "", ERROR, 1,
         "", "got a transfer coding other than chunked alone."},
        {"a bad Content-Type line is accepted by a client", CLIENT_GET,
         ok + "Content-Type:\r\nContent-Length: 1\r\n\r\nz", 0, "RSP 200 v=11 len=1 reason=OK D(z) B", OK, 0, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got bad content type line: Content-Type:"},
        {"a Connection line without value is accepted by a client", CLIENT_GET,
         ok + "Connection:\r\nContent-Length: 1\r\n\r\nz", 0, "RSP 200 v=11 len=1 reason=OK D(z) B", OK, 0, "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got bad Connection: line: Connection:"},
        {"a Transfer-Encoding line without value is accepted by a client", CLIENT_GET,
         ok + "Transfer-Encoding:\r\nContent-Length: 1\r\n\r\nz", 0, "RSP 200 v=11 len=1 reason=OK D(z) B", OK, 0,
         "",
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got bad transfer encoding line: "
         "Transfer-Encoding:"},
        {"request arriving at a client fails", CLIENT_GET, "GET / HTTP/1.1\r\n\r\n", 0, "", ERROR, 1, "", nullptr},
        {"a second response after the complete one fails", CLIENT_GET,
         ok + "Content-Length: 1\r\n\r\na" + ok + "Content-Length: 1\r\n\r\nb", 0, "RSP 200 v=11 len=1 reason=OK D(a) B",
         ERROR, 1, "",
         "Error in xirr_http_data_processor_oline::process_rx_data_block(), data after the complete response."},
        {"a second response after a chunked one fails", CLIENT_GET,
         ch + "1\r\na\r\n0\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nb", 0, "RSP 200 v=11 len=-1 reason=OK D(a) B",
         ERROR, 1, "", "data after the complete response."},
        {"an empty line after the complete response fails", CLIENT_GET, ok + "Content-Length: 1\r\n\r\na\r\n", 0,
         "RSP 200 v=11 len=1 reason=OK D(a) B", ERROR, 1, "", "data after the complete response."},
        // On a connection that ends after the response nothing that follows can be an answer: it is
        // dropped unread, whoever ends the connection.
        {"bytes after the response on a connection the client closes are dropped", CLIENT_GET_CLOSE,
         ok + "Content-Length: 1\r\n\r\na\r\n" + ok + "Content-Length: 1\r\n\r\nb", 0,
         "RSP 200 v=11 len=1 reason=OK D(a) B C", OK, 0, "", nullptr},
        {"bytes after a response with Connection: close are dropped", CLIENT_GET,
         ok + "Connection: close\r\nContent-Length: 1\r\n\r\na\r\n", 0, "RSP 200 v=11 len=1 reason=OK D(a) B C", OK,
         0, "", nullptr},
        {"bytes after an HTTP/1.0 response are dropped", CLIENT_GET,
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na\r\n", 0, "RSP 200 v=10 len=1 reason=OK D(a) B", OK, 0, "",
         nullptr},
        {"interim answers before the final one", CLIENT_GET,
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok +
             "Content-Length: 1\r\n\r\nz",
         0, "RSP 103 v=11 len=-1 reason=Early Hints B RSP 100 v=11 len=-1 reason=Continue B RSP 200 v=11 len=1 "
            "reason=OK D(z) B",
         OK, 0, "", nullptr},
        {"header lines beyond the bound fail", CLIENT_GET, ok + "X-Pad: 0123456789\r\nX-Pad: 0123456789\r\n\r\n", 0, "",
         ERROR, 1, "",
         "Error in xirr_http_data_processor_oline::process_rx_data_block(), header section longer than 40 bytes.",
         0, 40},
        {"empty lines before the start line count towards the bound", CLIENT_GET,
         std::string(41, '\n') + ok + "\r\n", 0, "", ERROR, 1, "", "header section longer than 40 bytes.", 0, 40},
        {"a head just within the bound", CLIENT_GET, ok + "Content-Length: 0\r\n\r\n", 0,
         "RSP 200 v=11 len=0 reason=OK B", OK, 0, "", nullptr, 0, 38},
        {"trailer fields beyond the bound fail", CLIENT_GET,
         ch + "1\r\na\r\n0\r\nX-T: 0123456789\r\nX-T: 0123456789\r\nX-T: 0123456789\r\n\r\n", 0,
         "RSP 200 v=11 len=-1 reason=OK D(a)", ERROR, 1, "", "header section longer than 50 bytes.", 0, 50},
        {"version below 1.0", CLIENT_GET, "HTTP/0.9 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
         "RSP 200 v=0 len=0 reason=OK B", OK, 0, "", nullptr},
        {"version above 1.1", CLIENT_GET, "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
         "RSP 200 v=20 len=0 reason=OK B", OK, 0, "", nullptr},
        {"version word in lower case", CLIENT_GET, "http/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
         "RSP 200 v=10 len=0 reason=OK B", OK, 0, "", nullptr},
        {"refused head fails", CLIENT_GET, ok + "Content-Length: 2\r\n\r\nok", 0, "RSP 200 v=11 len=2 reason=OK", ERROR,
         1, "", nullptr, 1},
        {"refused completion fails", CLIENT_GET, ok + "Content-Length: 2\r\n\r\nok", 0,
         "RSP 200 v=11 len=2 reason=OK D(ok) B", ERROR, 1, "", nullptr, 3},
        {"request that asked to close: the complete answer closes", CLIENT_GET_CLOSE,
         ok + "Content-Length: 2\r\n\r\nok", 0, "RSP 200 v=11 len=2 reason=OK D(ok) B C", OK, 0, "", nullptr},
        {"interim answer does not close", CLIENT_GET_CLOSE,
         "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 0\r\n\r\n", 0,
         "RSP 100 v=11 len=-1 reason=Continue B RSP 200 v=11 len=0 reason=OK B C", OK, 0, "", nullptr},
    };
}

// Cases for a server. REQ shows the path without its leading slashes and the query without its
// question mark; a missing Host leaves host= empty. Unlike a response, a request without
// Content-Length or chunks has no body, so len=-1 is followed by B at once and the next bytes
// begin another request.
std::vector<RxCase> request_cases() {
    // The rows that are answered with H400 end in FAILED with the failed flag set. Several of them
    // carry a second request behind the bad head; their log is just "C", which shows that those
    // bytes were not taken for a request. A folded line, which a client joins to its field, is
    // refused here. In the bound row the request line takes 16 bytes and the field 25, so the head
    // passes 30 inside the field.
    return {
        {"request with a query", SERVER, "GET /dir/file.txt?a=1&b HTTP/1.1\r\nHost: example.org\r\n\r\n", 0,
         "REQ GET host=example.org path=dir/file.txt query=a=1&b v=11 len=-1 B", OK, 0, "", nullptr},
        {"absolute target", SERVER, "GET http://example.org:8080/a/b?q=1 HTTP/1.1\r\nHost: example.org:8080\r\n\r\n",
         0, "REQ GET host=example.org:8080 path=a/b query=q=1 v=11 len=-1 B", OK, 0, "", nullptr},
        {"several leading slashes", SERVER, "GET ///x HTTP/1.0\r\n\r\n", 0,
         "REQ GET host= path=x query= v=10 len=-1 B", OK, 0, "", nullptr},
        {"Host different from the absolute target gets 400", SERVER, "GET http://a/x HTTP/1.1\r\nHost: b\r\n\r\n", 0,
         "C", FAILED, 1, H400, nullptr},
        {"empty Host line gets 400", SERVER, "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, "C", FAILED, 1, H400,
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got empty host line 'Host:'."},
        {"POST gets 100 continue by itself", SERVER, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         0, "REQ POST host=h path=form query= v=11 len=5 D(hello) B", OK, 0, H100, nullptr},
        {"Expect on a GET gets 100 continue", SERVER, "GET / HTTP/1.1\r\nExpect: 100-continue;x=1\r\n\r\n", 0,
         "REQ GET host= path= query= v=11 len=-1 B", OK, 0, H100, nullptr},
        {"PUT over HTTP/1.0 gets no 100", SERVER, "PUT /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", 0,
         "REQ PUT host= path=x query= v=10 len=2 D(hi) B", OK, 0, "", nullptr},
        {"negative Content-Length gets 400", SERVER, "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nxxxxx", 0, "C",
         FAILED, 1, H400, nullptr},
        {"bad request line gets 400", SERVER, "GARBAGE\r\n\r\n", 0, "C", FAILED, 1, H400, nullptr},
        {"unknown expectation gets 400", SERVER, "GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 0, "C", FAILED, 1, H400,
         "Warning in xirr_http_data_processor_oline::header_line_parse(), got bad Expect: line: Expect: 200-ok"},
        {"response arriving at a server fails", SERVER, "HTTP/1.1 200 OK\r\n\r\n", 0, "", ERROR, 1, "", nullptr},
        {"chunked request body", SERVER, "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         0, "REQ POST host= path=u query= v=11 len=-1 D(abc) B", OK, 0, H100, nullptr},
        {"two requests on one connection", SERVER, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0,
         "REQ GET host= path=a query= v=11 len=-1 B REQ GET host= path=b query= v=11 len=-1 B", OK, 0, "", nullptr},
        {"request asking to close", SERVER, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0,
         "REQ GET host= path= query= v=11 len=-1 B C", OK, 0, "", nullptr},
        {"bad version word", SERVER, "GET / HTTP/x\r\n\r\n", 0, "REQ GET host= path= query= v=20 len=-1 B", OK, 0, "",
         nullptr},
        {"version word that is no HTTP version", SERVER, "GET / FOO\r\n\r\n", 0,
         "REQ GET host= path= query= v=20 len=-1 B", OK, 0, "",
         "Warning in xirr_http_data_processor_oline::try_extract_http_version_number(), got bad http version 'FOO'."},
        {"request line without version gets 400", SERVER, "GET /\r\n\r\n", 0, "C", FAILED, 1, H400, nullptr},
        {"body of a request after a bad line is discarded", SERVER,
         "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1, H400, nullptr},
        // Framing that two peers could read differently is refused, and what follows the head is never
        // read as a request of its own.
        {"blank before the colon gets 400", SERVER,
         "POST / HTTP/1.1\r\nContent-Length : 18\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1, H400,
         "got white space in a field name, line: Content-Length : 18"},
        {"Content-Length in hexadecimal gets 400", SERVER,
         "POST / HTTP/1.1\r\nContent-Length: 0x12\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1, H400,
         "got bad content length, line: Content-Length: 0x12"},
        {"differing Content-Length fields get 400", SERVER,
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 18\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1,
         H400, "got conflicting content lengths"},
        {"equal Content-Length fields are one length", SERVER,
         "PUT /x HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", 0,
         "REQ PUT host= path=x query= v=10 len=2 D(hi) B", OK, 0, "", nullptr},
        {"Content-Length with Transfer-Encoding gets 400", SERVER,
         "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0,
         "C", FAILED, 1, H400, "got Content-Length together with Transfer-Encoding."},
        {"transfer coding not ending in chunked gets 400", SERVER,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1,
         H400, "got a transfer coding other than chunked alone."},
        {"folded field line gets 400", SERVER,
         "POST / HTTP/1.1\r\nX-A: b\r\n\tContent-Length: 18\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 0, "C", FAILED, 1, H400,
         "got folded header line"},
        {"carriage return alone gets 400", SERVER, "GET / HTTP/1.1\r\nX-A: b\rContent-Length: 5\r\n\r\nhello", 0, "C",
         FAILED, 1, H400, "got a carriage return inside a header line."},
        {"bad chunk size gets 400", SERVER, "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n",
         0, "REQ POST host= path=u query= v=11 len=-1 C", FAILED, 1, std::string(H100) + H400,
         "got bad chunk size line."},
        {"request head beyond the bound gets 400", SERVER, "GET / HTTP/1.1\r\nX-Pad: 0123456789012345\r\n\r\n", 0, "C",
         FAILED, 1, H400, "header section longer than 30 bytes.", 0, 30},
        {"requests with bare line feeds are answered at once", SERVER, "GET /a HTTP/1.1\nHost: h\n\nGET /b HTTP/1.1\n\n",
         0, "REQ GET host=h path=a query= v=11 len=-1 B REQ GET host= path=b query= v=11 len=-1 B", OK, 0, "", nullptr},
        {"Transfer-Encoding glued to its colon", SERVER,
         "POST /u HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 0,
         "REQ POST host= path=u query= v=11 len=-1 D(abc) B", OK, 0, H100, nullptr},
    };
}

// Runs each row once whole, once bytewise and once for every split, so an input of n bytes costs n
// + 1 runs. A row that fails does not stop the ones after it.
void check_all_feeds(const std::vector<RxCase> &cases) {
    for (const RxCase &c : cases) {
        {
            // The capture lives for this block only, so every case has a log of its own and a
            // notice is looked for in the whole feed, not in the other two.
            LogCapture log;
            Outcome whole = run(c, WHOLE);
            expect_outcome(c, whole, "whole");
            if (c.notice) {
                EXPECT_TRUE(log.contains(c.notice)) << c.name << "\n" << log.text();
            }
        }
        // Makes the processor stop and resume after each byte, so whatever it needs from earlier
        // input must be kept in its own state and not in the caller's block.
        expect_outcome(c, run(c, BYTEWISE), "byte by byte");
        // Runs from 1 to size - 1, which leaves neither piece empty. For "HTTP/1.1 200 OK\r\n",
        // split 16 ends the first piece with the carriage return and begins the second with the
        // line feed.
        for (size_t k = 1; k < c.input.size(); k++)
            expect_outcome(c, run(c, SPLIT, k), "split at " + std::to_string(k));
    }
}

// To cover another rule for responses, add a row to response_cases(); the three ways of feeding
// come with it.
TEST(HttpParser, ResponsesFedWholeBytewiseAndSplit) { check_all_feeds(response_cases()); }

TEST(HttpParser, RequestsFedWholeBytewiseAndSplit) { check_all_feeds(request_cases()); }

// The event log joins neighbouring runs of body bytes, so it cannot show how many calls brought
// them. This test counts the calls instead: a body that arrives in one block is handed over in one
// call, or in one call per chunk, and not in smaller portions.
TEST(HttpParser, BodyGoesToTheOwnerInTheLargestRunsTheFramingAllows) {
    struct {
        std::string input;
        // Expected number of data callbacks: 1 for the length-delimited body, 2 for the chunks of
        // 4 and 3 bytes, and 1 for the 20000 bytes that run until the connection closes.
        int pieces;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 1},
        {std::string(CHUNKED_HEAD) + "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", 2},
        {"HTTP/1.0 200 OK\r\n\r\n" + std::string(20000, 'z'), 1},
    };
    for (auto &c : cases) {
        xirr_http_data_processor_oline p;
        HttpRecorder r;
        r.attach(p);
        p.start_http_GET("h", "/");
        drain_tx(p);
        // The input goes in as one block on purpose; cut into several blocks, the body would need
        // at least one call for each block that holds a part of it.
        EXPECT_EQ(OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(c.input.data()),
                                             static_cast<int>(c.input.size())));
        // The first 40 characters are enough to tell the cases apart and keep the long body out of
        // a failure message.
        EXPECT_EQ(c.pieces, r.data_pieces) << c.input.substr(0, 40);
    }
}

// The message state through the steps where it matters most: what a byte after a final response
// means depends on whether the connection goes on, a new request makes a response welcome again,
// and a server drops what follows a refused head until its answer is out, then stops.
TEST(HttpParser, MessageStateTransitions) {
    // Shortens the names of the message states, which are constants inside the processor's class.
    typedef xirr_http_data_processor_oline P;
    auto feed = [](P &p, const std::string &bytes) {
        return p.process_rx_data_block(reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    };
    // A client with one GET sent (asking to close when close is 1).
    struct Client {
        // The recorder is attached to this very processor, so the blocks below work on c.p through
        // a reference and do not copy it.
        P p;
        HttpRecorder r;
        explicit Client(int close = 0) {
            r.attach(p);
            // As in run(), the wish to close is set before the request is started; 0 keeps the
            // connection open for further requests.
            p.close_connection = close;
            p.start_http_GET("h", "/");
            drain_tx(p);
        }
    };
    // A complete response with a body of one byte, for the steps where the states inside the
    // message do not matter.
    const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
    {
        // Walks through one response line by line, then repeats it in one block for a second
        // request.
        SCOPED_TRACE("kept connection: a second request takes the next response, a stray byte fails");
        Client c;
        P &p = c.p;
        HttpRecorder &r = c.r;
        EXPECT_EQ(P::msg_start, p.state());
        EXPECT_EQ(OK, feed(p, "HTTP/1.1 200 OK\r\n"));
        // The status line alone moves the state on from msg_start; the fields and the empty line
        // are still to come.
        EXPECT_EQ(P::msg_header, p.state());
        EXPECT_EQ(OK, feed(p, "Content-Length: 1\r\n\r\n"));
        EXPECT_EQ(P::msg_body, p.state());
        EXPECT_TRUE(p.in_body());
        EXPECT_EQ(OK, feed(p, "a"));
        // The one announced byte completes the response, and as no other request is waiting the
        // processor is done rather than back at msg_start.
        EXPECT_EQ(P::msg_done_kept, p.state());
        // The new request is what makes another response acceptable; without it the next feed
        // would count as data after the complete response.
        ASSERT_EQ(OK, p.start_http_GET("h", "/2"));
        drain_tx(p);
        EXPECT_EQ(P::msg_start, p.state());
        EXPECT_EQ(OK, feed(p, one));
        EXPECT_EQ(P::msg_done_kept, p.state());
        // A lone line feed is ignored before a start line, but here no response is due, so even
        // this one byte is an error.
        EXPECT_EQ(ERROR, feed(p, "\n"));
        EXPECT_TRUE(p.failed());
        EXPECT_EQ("RSP 200 v=11 len=1 reason=OK D(a) B RSP 200 v=11 len=1 reason=OK D(a) B", r.log);
    }
    {
        // The processor keeps track of how many requests are still unanswered. The second request
        // goes out before the first response is fed, so that response leads back to msg_start and
        // not to a done state.
        SCOPED_TRACE("two requests sent at once: done only after the second response");
        Client c;
        P &p = c.p;
        p.start_http_GET("h", "/2");
        drain_tx(p);
        EXPECT_EQ(OK, feed(p, one));
        EXPECT_EQ(P::msg_start, p.state());
        EXPECT_EQ(OK, feed(p, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // A chunked body has a state of its own, apart from the msg_body of a body framed by
        // length or by the close.
        EXPECT_EQ(P::msg_chunked_body, p.state());
        EXPECT_EQ(OK, feed(p, "1\r\nb\r\n0\r\n\r\n"));
        EXPECT_EQ(P::msg_done_kept, p.state());
    }
    {
        SCOPED_TRACE("ending connection: what follows is dropped and counted");
        Client c(1);
        P &p = c.p;
        // 19 bytes: an empty line of 2 and a status line of 17. The counter must read 19 after the
        // first feed and 22 after "xyz", so it adds up over calls and counts the bytes that shared
        // a block with the response.
        const std::string after = "\r\nHTTP/1.1 200 OK\r\n";
        EXPECT_EQ(OK, feed(p, one + after));
        EXPECT_EQ(P::msg_done_ending, p.state());
        EXPECT_EQ(static_cast<long long>(after.size()), p.discarded_after_response);
        // Bytes that come later are taken with OK as well, and the processor does not fail,
        // because on an ending connection they cannot answer another request.
        EXPECT_EQ(OK, feed(p, "xyz"));
        EXPECT_EQ(static_cast<long long>(after.size() + 3), p.discarded_after_response);
        EXPECT_FALSE(p.failed());
    }
    {
        SCOPED_TRACE("a body framed by the end of the connection completes there");
        Client c;
        P &p = c.p;
        HttpRecorder &r = c.r;
        // The head gives no length and no chunks, so after "abc" the processor cannot know whether
        // more will come and stays in msg_body.
        EXPECT_EQ(OK, feed(p, "HTTP/1.0 200 OK\r\n\r\nabc"));
        EXPECT_EQ(P::msg_body, p.state());
        // The close is what completes this body and adds the B to the log. The state then returns
        // to msg_start, not to one of the done states.
        p.indicate_connection_closed();
        EXPECT_EQ(P::msg_start, p.state());
        EXPECT_EQ("RSP 200 v=10 len=-1 reason=OK D(abc) B", r.log);
    }
    {
        SCOPED_TRACE("server: input after a refused head is dropped until the answer is out");
        P p;
        HttpRecorder r;
        r.attach(p);
        // The refused head and the request behind it arrive in one block. FAILED is the answer for
        // the head, and the rest of the block is already dropped in the same call.
        EXPECT_EQ(FAILED, feed(p, "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(p.discarding());
        EXPECT_EQ(OK, feed(p, "GET /more HTTP/1.1\r\n\r\n"));  // taken and dropped unread
        EXPECT_TRUE(p.discarding());
        // Taking the 400 out of the queue ends the discarding. From then on the processor has
        // failed, and input that was dropped with OK a moment ago gives ERROR.
        EXPECT_EQ(H400, drain_tx(p));
        EXPECT_TRUE(p.failed());
        EXPECT_EQ(ERROR, feed(p, "GET / HTTP/1.1\r\n\r\n"));
        // Neither the two requests that followed nor the refused one reached the owner; the log
        // holds the close alone.
        EXPECT_EQ("C", r.log);
    }
}

// A failure lasts: a correct response, reading the output and starting a request are refused one
// after the other, until reset().
TEST(HttpParser, FailedProcessorRefusesEveryLaterCall) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    p.start_http_GET("h", "/");
    drain_tx(p);
    // (A field line is judged once the next line shows it is not folded: here the end of the head.)
    const std::string bad = "HTTP/1.1 200 OK\r\nContent-Length: 0x1\r\n\r\n";
    // The hexadecimal length breaks the head, so it is not reported and the log checked further
    // down is empty.
    EXPECT_EQ(ERROR, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(bad.data()), (int)bad.size()));
    const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // This response is correct in itself and is accepted after the reset below, so the ERROR here
    // comes from the earlier failure and not from its bytes.
    EXPECT_EQ(ERROR, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(good.data()), (int)good.size()));
    unsigned char buf[16];
    // On a failed processor the result is -1 and not a number of bytes, so a caller must test it
    // before using it as a length.
    EXPECT_EQ(-1, p.get_tx_data_block(buf, sizeof buf));
    EXPECT_EQ(FAILED, p.start_http_GET("h", "/"));
    EXPECT_EQ("", r.log);
    // reset() makes it usable again and keeps the owner and callbacks.
    p.reset();
    // A request is started again before the good response is fed, as a client takes a response
    // only when one is due.
    p.start_http_GET("h", "/");
    drain_tx(p);
    EXPECT_EQ(OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(good.data()), (int)good.size()));
    EXPECT_EQ("RSP 200 v=11 len=0 reason=OK B", r.log);
}

// The refusal takes effect at the first run of data. The head announces 4 bytes and 2 have come,
// so the processor fails in the middle of the body. The refused run is in the log because the
// recorder notes it before answering, and no B follows.
TEST(HttpParser, RefusedDataFailsTheProcessor) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    r.refuse_data = 1;
    p.start_http_GET("h", "/");
    drain_tx(p);
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab";
    EXPECT_EQ(ERROR, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(resp.data()), (int)resp.size()));
    EXPECT_EQ(1, p.failed());
    EXPECT_EQ("RSP 200 v=11 len=4 reason=OK D(ab)", r.log);
}

// Only OK lets the processor go on: a callback that answers any other result, ERROR and
// RESPONSE_RECEIVED included, stops it where it stands.
TEST(HttpParser, EveryCallbackAnswerButOkFailsTheProcessor) {
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab";
    struct {
        // A pointer to member picks the recorder flag that a row switches on, so one loop can
        // serve the three callbacks.
        int HttpRecorder::*refuse;
        // The log up to and including the refusing callback; what would come after it must be
        // missing.
        const char *log;
    } callbacks[] = {
        {&HttpRecorder::refuse_message, "RSP 200 v=11 len=2 reason=OK"},
        {&HttpRecorder::refuse_data, "RSP 200 v=11 len=2 reason=OK D(ab)"},
        {&HttpRecorder::refuse_body, "RSP 200 v=11 len=2 reason=OK D(ab) B"},
    };
    for (auto &c : callbacks) {
        // Three answers for each of three callbacks make nine runs, each on a fresh processor,
        // since the one before has failed.
        for (xirr_http_result answer : {FAILED, ERROR, xirr_http_result::RESPONSE_RECEIVED}) {
            xirr_http_data_processor_oline p;
            HttpRecorder r;
            r.attach(p);
            // Reads as r.*(c.refuse): the flag that the row names is set in this recorder.
            r.*c.refuse = 1;
            // Replaces the result that the recorder gives when it refuses, so the check does not
            // rest on FAILED alone.
            r.refusal = answer;
            p.start_http_GET("h", "/");
            drain_tx(p);
            // The caller sees ERROR whichever result the callback gave; the callback's own answer
            // is not passed through.
            EXPECT_EQ(ERROR, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(resp.data()),
                                                     static_cast<int>(resp.size())))
                << c.log << " / " << xirr_http_result_text(answer);
            EXPECT_EQ(1, p.failed()) << c.log << " / " << xirr_http_result_text(answer);
            EXPECT_EQ(c.log, r.log);
        }
    }
}

// A call without usable input is turned down with ERROR before it touches the message state. The
// failed flag stays 0, so a wrong call does not use up the processor, unlike a bad message. No
// recorder is needed, as no callback is reached.
TEST(HttpParser, EmptyOrNullInputIsAnError) {
    xirr_http_data_processor_oline p;
    const unsigned char byte = 'x';
    EXPECT_EQ(ERROR, p.process_rx_data_block(&byte, 0));
    EXPECT_EQ(ERROR, p.process_rx_data_block(nullptr, 5));
    EXPECT_EQ(0, p.failed());
}

// The fields of the last request can still be read after its body is complete. The path has lost
// its leading slash and the query its question mark, while the content type keeps the spelling and
// the parameter it was sent with.
TEST(HttpParser, MessageFieldsOfARequest) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    const std::string req =
        "POST /api/items?page=2 HTTP/1.1\r\nHost: shop.example\r\nContent-Type: application/JSON; charset=utf-8\r\n"
        "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n{}";
    ASSERT_EQ(OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(req.data()), (int)req.size()));
    EXPECT_STREQ("POST", p.method);
    EXPECT_STREQ("shop.example", p.host);
    EXPECT_STREQ("api/items", p.path);
    EXPECT_STREQ("page=2", p.query);
    EXPECT_STREQ("HTTP/1.1", p.version_text);
    EXPECT_STREQ("application/JSON; charset=utf-8", p.content_type);
    // Found without regard to case and without the "; charset=utf-8" parameter: the same index as
    // plain application/json.
    EXPECT_EQ(13, p.content_type_index);
    EXPECT_EQ(1, p.expect_continue_received);
    // The request line as it was received, without its line end.
    EXPECT_STREQ("POST /api/items?page=2 HTTP/1.1", p.first_line.text);
}

// A value that is too long for its field is cut and does not fail the request: 400 characters of
// path and of query and 300 of host become 255, and 100 of content type become 63. An owner that
// compares such a value has to expect the cut.
TEST(HttpParser, LongFieldsAreCutToTheirSize) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    const std::string req = "GET /" + std::string(400, 'p') + "?" + std::string(400, 'q') + " HTTP/1.1\r\nHost: " +
                            std::string(300, 'h') + "\r\nContent-Type: " + std::string(100, 't') + "\r\n\r\n";
    ASSERT_EQ(OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(req.data()), (int)req.size()));
    EXPECT_EQ(std::string(255, 'p'), p.path);
    EXPECT_EQ(std::string(255, 'q'), p.query);
    EXPECT_EQ(std::string(255, 'h'), p.host);
    EXPECT_EQ(std::string(63, 't'), p.content_type);
    // 99 is the index for a content type that is not in the processor's list.
    EXPECT_EQ(99, p.content_type_index);
}

// The status line has 13 + 7000 = 7013 characters, of which 5999 are kept; the reason phrase is
// then cut again to its own 255. The remainder of the line is skipped up to its line end, so the
// Content-Length after it is read as usual and the response is accepted.
TEST(HttpParser, OverlongLinesAreCutAt5999Characters) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    p.start_http_GET("h", "/");
    drain_tx(p);
    const std::string resp = "HTTP/1.1 200 " + std::string(7000, 'r') + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(OK, p.process_rx_data_block(reinterpret_cast<const unsigned char *>(resp.data()), (int)resp.size()));
    EXPECT_EQ(5999, p.first_line.length);
    EXPECT_EQ(std::string(255, 'r'), p.reason);
}

// An owner's table of field readers: what the readers get, whole lines and folded values included,
// and what a reader's stop does to the processor.
struct ReaderLog {
    // One entry per message head, without the line end.
    std::vector<std::string> start_lines;
    std::vector<std::string> fields;  // "line|value" per call
};

// Ends with a row of null pointers, which marks the end of the table. Names are matched whole and
// without regard to case: "x-seen" goes to the X-Seen reader and "X-Seen-Not" does not. The
// readers capture nothing and reach their log through slots.
static const xirr_http_field_reader test_field_readers[] = {
    {"X-Seen",
     [](void *slots, const char *line, const char *value, int length) {
         // The length counts the characters of the value without its terminating null, and is 0
         // for a field with an empty value.
         EXPECT_EQ(static_cast<int>(std::string(value).size()), length);
         static_cast<ReaderLog *>(slots)->fields.push_back(std::string(line) + "|" + value);
         return xirr_http_head_go_on;
     }},
    {"X-Stop",
     [](void *slots, const char *line, const char *, int) {
         // Writes "stop" in place of the value, so a log shows that this reader ran and not the
         // one for X-Seen.
         static_cast<ReaderLog *>(slots)->fields.push_back(std::string(line) + "|stop");
         // Ends the reading at this field: the fields after it in the same head are not offered to
         // a reader, and the message is not reported.
         return xirr_http_head_stop;
     }},
    {nullptr, nullptr},
};

// The function for the start line returns nothing, so a head can be stopped from a field reader
// but not from here.
static const xirr_http_head_readers test_head_readers = {
    [](void *slots, const char *line) { static_cast<ReaderLog *>(slots)->start_lines.push_back(line); },
    test_field_readers};

static xirr_http_result feed_text(xirr_http_data_processor_oline &p, const std::string &text) {
    return p.process_rx_data_block(reinterpret_cast<const unsigned char *>(text.data()), (int)text.size());
}

// The readers work beside the processor's own reading and do not replace it: the message is still
// reported to the recorder. In the first head "x-seen:  a b \t" arrives as the untouched line with
// the trimmed value "a b", "X-SEEN:" still causes a call with an empty value, and Host, which has
// no reader in the table, causes none.
TEST(HttpParser, OwnerReadersTakeTheirFieldsInTheOnePass) {
    struct Case {
        Role role;
        std::string head;
        std::vector<std::string> fields;
    } cases[] = {
        {SERVER, "GET /a HTTP/1.1\r\nx-seen:  a b \t\r\nHost: h\r\nX-SEEN:\r\nX-Seen-Not: c\r\n\r\n",
         {"x-seen:  a b \t|a b", "X-SEEN:|"}},
        // A response's folded line reaches the reader joined, as the processor reads it.
        {CLIENT_GET, "HTTP/1.1 200 OK\r\nX-Seen: a\r\n  b\r\nContent-Length: 0\r\n\r\n", {"X-Seen: a b|a b"}},
    };
    for (const Case &c : cases) {
        xirr_http_data_processor_oline p;
        HttpRecorder r;
        r.attach(p);
        ReaderLog log;
        p.head_readers = &test_head_readers;
        p.head_slots = &log;
        // The response in the second case needs a request before it, while a server starts reading
        // at once.
        if (c.role == CLIENT_GET) {
            ASSERT_EQ(OK, p.start_http_GET("example.org", "/"));
            drain_tx(p);
        }
        EXPECT_EQ(OK, feed_text(p, c.head)) << c.head;
        EXPECT_EQ(log.fields, c.fields) << c.head;
        // ASSERT, because the next check reads the first entry and must not run when there is
        // none.
        ASSERT_EQ(1u, log.start_lines.size()) << c.head;
        EXPECT_EQ(c.head.substr(0, c.head.find('\r')), log.start_lines[0]);
        EXPECT_NE(std::string::npos, r.log.find(c.role == SERVER ? "REQ" : "RSP")) << r.log;
    }
}

// The processor cuts a line to 5999 characters for its own use, but hands it to the readers in
// full. An owner that needs longer values therefore has to take them in a reader.
TEST(HttpParser, AServersLongLinesReachTheReadersWholeWhileItReadsTheirStart) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    ReaderLog log;
    p.head_readers = &test_head_readers;
    p.head_slots = &log;
    // 5 + 7000 + 9 = 7014 characters; the version at the end lies beyond the part that the
    // processor reads for itself.
    const std::string start = "GET /" + std::string(7000, 'a') + " HTTP/1.1";
    // The single z at the end would be the first thing missing if the value were cut.
    const std::string field = "X-Seen: " + std::string(6500, 'v') + "z";
    // The processor itself reads the first 5999 characters of the request line, which hold no version:
    // it refuses the request as it always has; the reader had the whole line first.
    EXPECT_EQ(FAILED, feed_text(p, start + "\r\n" + field + "\r\n\r\n"));
    ASSERT_EQ(1u, log.start_lines.size());
    EXPECT_EQ(start, log.start_lines[0]);
    EXPECT_EQ(5999, p.first_line.length);
    // The request line is refused before the fields are read, so the X-Seen line in the same block
    // reaches no reader.
    EXPECT_TRUE(log.fields.empty());

    p.reset();
    // Assigning a new value empties the log but leaves it at the same address, so head_slots,
    // which is not set again after reset(), still points to it.
    log = ReaderLog();
    EXPECT_EQ(OK, feed_text(p, "GET /a HTTP/1.1\r\n" + field + "\r\n\r\n"));
    ASSERT_EQ(1u, log.fields.size());
    // The value begins after "X-Seen: ", which is 8 characters long.
    EXPECT_EQ(field + "|" + field.substr(8), log.fields[0]);
}

// A stop by the owner is not a failure. The processor queues no answer, reports no message and
// keeps the failed flag at 0, which leaves the answer to the owner; it refuses further input all
// the same.
TEST(HttpParser, AReaderThatStopsEndsTheReadingUntilReset) {
    xirr_http_data_processor_oline p;
    HttpRecorder r;
    r.attach(p);
    ReaderLog log;
    p.head_readers = &test_head_readers;
    p.head_slots = &log;
    EXPECT_EQ(FAILED, feed_text(p, "GET /a HTTP/1.1\r\nX-Seen: 1\r\nX-Stop: now\r\nX-Seen: 2\r\n\r\n"));
    EXPECT_EQ(1, p.stopped_by_owner());
    // The second X-Seen stands behind X-Stop in the same head and is not read.
    EXPECT_EQ(log.fields, (std::vector<std::string>{"X-Seen: 1|1", "X-Stop: now|stop"}));
    EXPECT_EQ("", r.log);  // no message, no answer of the processor's own
    EXPECT_TRUE(p.tx_queue.is_empty());
    EXPECT_EQ(0, p.failed());
    // Input after the stop gives FAILED again and reaches no reader, so the log keeps its two
    // entries.
    EXPECT_EQ(FAILED, feed_text(p, "X-Seen: 3\r\n\r\n"));
    EXPECT_EQ(2u, log.fields.size());
    // The owner may still answer, and reset() reads the next head as usual.
    EXPECT_EQ(OK, p.send_response_400_bad_request("Bad Request"));
    p.reset();
    // The 400 queued above was not drained, so it is taken out here before the next request is
    // read.
    p.tx_queue.clear();
    EXPECT_EQ(OK, feed_text(p, "GET /b HTTP/1.1\r\nX-Seen: 4\r\n\r\n"));
    EXPECT_EQ(0, p.stopped_by_owner());
    EXPECT_EQ("X-Seen: 4|4", log.fields.back());
    EXPECT_NE(std::string::npos, r.log.find("REQ")) << r.log;
}

// Both functions judge a word by itself, so the processor needs neither an owner nor a message.
// HTTP/1.0 and HTTP/1.1 give 10 and 11, and 0.9 gives 0. The other words give 20: 2.0, but also
// forms that are not written exactly, such as a missing minor number or "1.00".
TEST(HttpParser, VersionAndContentTypeWords) {
    xirr_http_data_processor_oline p;
    struct {
        const char *word;
        int version;
    } versions[] = {{"HTTP/1.0", 10}, {"HTTP/1.1", 11}, {"http/1.1", 11}, {"HTTP/0.9", 0}, {"HTTP/0", 20},
                    {"HTTP/-1", 20},  {"HTTP/2.0", 20}, {"HTTP/1.00", 20}, {"HTTP/", 20},   {"HTTX/1.1", 20}};
    for (auto &v : versions) EXPECT_EQ(v.version, p.try_extract_http_version_number(v.word)) << v.word;
    struct {
        const char *text;
        // The word counts up to a semicolon or blank, a tab included, and must match as a whole:
        // "application/json;x" is 13, "application/jsonx" is 99, and so is an empty text.
        int index;
    } types[] = {{"text/plain", 1},
                 {"TEXT/HTML; charset=utf-8", 2},
                 {"application/x-www-form-urlencoded", 10},
                 {"application/xml", 11},
                 {"application/rss+xml", 12},
                 {"application/json;x", 13},
                 {"application/octet-stream\tfoo", 14},
                 {"application/jsonx", 99},
                 {"", 99}};
    for (auto &t : types) EXPECT_EQ(t.index, p.try_extract_content_type_index(t.text)) << t.text;
}

}  // namespace
