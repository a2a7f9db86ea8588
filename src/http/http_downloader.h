// xirr_http_downloader: fetches one path from one HTTP server with a GET, blocking the calling thread
// until the transfer ends. set_connection names the server once; each download() then asks it for a
// path, as a transfer of its own: nothing one transfer found (its redirects, its answer, its body
// bound) carries over to the next. The body goes into a file (file mode) or, piece by piece, to a data
// callback; a progress callback follows the byte count. Only a response with status 200 (or 206 when
// resuming, below) is accepted. A redirect (301, 302, 303, 307, 308) is followed with a new GET to its Location (relative ones
// resolved against the URL asked for), at most max_redirects times, never from https to http; any
// other status fails the download.
//
// With use_ssl the connection runs TLS: the server's certificate is checked against the trust store
// (the system's, or SSL_CERT_FILE / SSL_CERT_DIR) and the host name, which is also sent as SNI. A
// refused certificate fails the download with the reason in the log; there is no plain fallback.
//
// Proxies come from the environment as curl reads them (http/proxy.h): a plain request goes to the
// proxy with the absolute URL, an https one through a CONNECT tunnel; a proxy failure is logged as one.
//
// With a kept connection lent (connection), requests carry no "Connection: close", and a complete
// response that leaves the connection usable hands it back at once instead of waiting for its end;
// the next download to the same place sends its request there.
//
// It joins the TCP socket (net/tcp_socket.h) to the message processor (http_data_processor.h): it
// resolves the host, connects, lets the processor build the request, writes it out and feeds every
// received block back to the processor, whose five callbacks it answers. The remote manifest fetch
// uses the data-callback mode and the file updater the file mode, each with a new downloader per
// transfer on the updater thread.
//
// Guarantees beyond the plain exchange: a transfer that makes no progress for stall_timeout_ms fails;
// a body that ends before its Content-Length (or a chunked body before its last chunk) fails; a body
// framed by the end of the connection completes when the server closes; and download() never returns
// while the output file is open, so every byte is in the file when the caller moves it (written, not
// synced: nothing here makes the file durable).
//
// Resuming (file mode): with resume_from above 0 the request asks for the rest of the resource from
// that byte on ("Range"), only if it still has resume_validator ("If-Range", when given). A 206 whose
// Content-Range starts at resume_from and runs to the end of the resource appends the body to the
// existing file (last().resumed is then 1); a 200 is the whole resource and replaces the file from
// its first byte; any other answer, a 206 of another range included, fails. The validator of every
// accepted response (a strong ETag, else Last-Modified) is kept in last().validator, so that the
// owner can resume later.
//
// A request gets exactly one response: interim (1xx) answers before it are skipped, and any byte the
// server sends after the complete response, before it ends the stream (on a kept connection: before
// the next request is sent), fails the download or drops the connection instead of being read as
// another response. A server that never finishes is cut off by three bounds, each with
// its own log line: the response head (and chunk framing) may not exceed the processor's
// default_max_header_bytes; the average rate over the last rate_window_ms may not fall below
// min_rate_bytes_per_s; and, when deadline_ms is set, the whole download must end within it.
#ifndef VELDRITH_HTTP_HTTP_DOWNLOADER_H
#define VELDRITH_HTTP_HTTP_DOWNLOADER_H

#include "base/buffer.h"
#include "http/http_connection.h"
#include "http/http_data_processor.h"
#include "http/http_results.h"
#include "http/http_text.h"
#include "http/proxy.h"
#include "http/transfer_bounds.h"
#include "net/tcp_socket.h"

#include <cstdio>
#include <memory>
#include <netinet/in.h>

class xirr_body_inflater;
struct xirr_url;

class xirr_http_downloader {
public:
    typedef xirr_http_data_processor<xirr_http_downloader> processor_type;
    // Body bytes in data-callback mode; 0 aborts the download.
    typedef int (*data_callback_type)(void *owner, const unsigned char *data, int length);
    // Told (0, expected) before the first piece and (received so far, expected) after every piece;
    // expected is -1 when the server sent no Content-Length.
    typedef void (*progress_callback_type)(void *owner, int received, int expected);

    // ---- Set by the caller before download() ----
    data_callback_type data_callback;
    progress_callback_type progress_callback;
    void *callback_owner;

    // File mode: told how many bytes the output file holds whenever that changes: when it is opened
    // (0, or the kept part's length when a resumed body is appended), after each write that reached
    // the file and after the close. Those bytes are in the file and stay as they are, so the owner
    // can read them back while the download goes on (to digest them on another thread); a number
    // below an earlier one means the file was started over. Null: nothing.
    typedef void (*file_length_callback_type)(void *owner, long long length);
    file_length_callback_type file_length_callback;

    // File mode: the output file (download_to(path, destination) sets it).
    Buffer destination_file;

    // File mode with a descriptor lent by the owner (open for writing, a regular file): the body goes
    // there (from its first byte, or after the kept part when resumed) and the destination name only
    // names it in log texts. The downloader never opens, deletes or closes the lent descriptor.
    // -1: the destination is opened by name.
    int output_sink = -1;
    long long resume_from = 0;
    const char *resume_validator = nullptr;  // not owned
    // A comment for this download's User-Agent line (http_data_processor.h); null: none. Not owned.
    const char *user_agent_comment = nullptr;

    // A body longer than this many bytes is abandoned as soon as the excess arrives, so that a
    // server that never stops cannot fill the disk; -1: no limit. A download never changes it.
    long long max_body_length;

    // A transfer that neither sends nor receives a byte for this long fails (milliseconds).
    int stall_timeout_ms;

    // The whole download (connect included) must end within this many milliseconds; 0: no bound.
    // Off by default, since a large file on a slow link may rightly take long; transfers that must end
    // soon whatever their size (the remote manifest) set short_transfer_deadline_ms.
    int deadline_ms;
    static const int short_transfer_deadline_ms = 120 * 1000;

    // Once a transfer has run for rate_window_ms, fewer than min_rate_bytes_per_s on average over the
    // last rate_window_ms fails it: a server that trickles a byte at a time cannot hold the caller.
    // 0 in either turns the floor off.
    int min_rate_bytes_per_s;
    int rate_window_ms;
    static const int default_min_rate_bytes_per_s = 1024;
    static const int default_rate_window_ms = 60 * 1000;

    // After the complete response, how long to wait for the server to end the stream (it was asked to
    // close); a byte that arrives instead fails the download.
    static const int after_response_wait_ms = 1000;

    // The connection kept between downloads (http_connection.h), lent by the owner; null: each
    // download has a connection of its own and asks the server to close it.
    xirr_http_connection *connection;

    // The run's shared bounds (transfer_bounds.h), lent by the owner; null: this download alone. A
    // stall or a crawl is noted there; once the run may no longer wait, download() fails at once
    // without asking the server. Every failure notes its cause there.
    xirr_transfer_bounds *bounds = nullptr;

    // Redirects followed per download() at most; one more fails it.
    static const int max_redirects = 5;
    // The longest Location followed; a longer one fails the download as a refused redirect.
    static const int max_location_length = 16 * 1024;
    // Non-zero: each redirect followed is logged (the launcher's -v).
    int verbose;

    // ---- Read by the caller ----
    int port;              // host order, as set_connection stored it (a redirect does not change it)
    sockaddr_in address;   // the address of set_connection's host, once looked up
    xirr_tcp_socket socket;
    // What the last request of the last download() found. Every request (a followed redirect makes
    // another) starts from a fresh one.
    struct request_outcome {
        int expected_length = -1;  // Content-Length of the response, -1 when not given or not yet known
        int received_length = 0;
        // Set when the processor has completed the response body.
        int response_complete = 0;
        // File mode: 1 when the body was appended to the kept part; the validator of the accepted
        // response (for a later resume).
        int resumed = 0;
        Buffer validator;
        // The final status (0 when no answer came) and, when the connect failed, the socket error
        // code (net/socket_errors.h; 0 otherwise). A failed download logs them with its URL.
        int response_status = 0;
        int connect_error = 0;
    };
    const request_outcome &last() const { return transfer.outcome; }
    // Why the last download() failed (an xirr_transfer_bounds cause), cause_none after a success.
    int failure_cause = xirr_transfer_bounds::cause_none;

    xirr_http_downloader();
    ~xirr_http_downloader();
    xirr_http_downloader(const xirr_http_downloader &) = delete;
    xirr_http_downloader &operator=(const xirr_http_downloader &) = delete;

    // Names the server every download() asks: stores host, port and TLS flag and resolves host into
    // address; the lookup's OK or FAILED. The Host field carries ":port" when the port is not the
    // scheme's default. When the lent connection already leads to host, the name is not looked up
    // now but only if a new connection must be made.
    xirr_http_result set_connection(const char *host, int port, int tls);
    // File mode: the body of path goes to destination (replaced). OK or FAILED.
    xirr_http_result download_to(const char *path, const char *destination);
    // Needs destination_file or data_callback. OK or FAILED.
    xirr_http_result download(const char *path);

    // The downloader's answers to the processor's callbacks (OK go on, FAILED stop).
    static void callback_connection_close(processor_type *processor, xirr_http_downloader *self);
    static xirr_http_result callback_message_received(processor_type *processor, xirr_http_downloader *self);
    static xirr_http_result callback_content_body_received(processor_type *processor, xirr_http_downloader *self);
    static xirr_http_result callback_content_data_received(processor_type *processor, xirr_http_downloader *self,
                                                           const unsigned char *data, int length);
    static int callback_content_body_get_tx_data(processor_type *processor, xirr_http_downloader *self,
                                                 unsigned char *buffer, int room);

private:
    // The server set_connection named: where every download() starts.
    xirr_http_text server_host;
    int use_ssl;
    // 1 once address holds what the lookup of server_host gave (or the lookup was tried and
    // reported); 0 while a new connection would first have to look the name up.
    int address_looked_up = 0;

    // Everything one request (one GET and its answer) finds and keeps while it runs. Each request
    // starts from a fresh value, so nothing of an earlier request or download carries over.
    struct transfer_state {
        request_outcome outcome;
        // Where this request goes: the caller's server, or where a redirect led.
        char host[256] = "";
        int port = 0;
        int tls = 0;
        sockaddr_in address{};         // host's address, when it is not set_connection's host
        const char *path = nullptr;    // the path asked for, while the request runs
        // The body bound of this answer: max_body_length, raised by resume_from for a whole
        // resource sent in answer to a Range request.
        long long body_limit = -1;
        xirr_proxy proxy{};
        int proxied = 0;            // xirr_proxy_choose's answer: 1 through proxy
        char proxy_name[300] = "";  // "host:port" of the proxy, when proxied
        int keep_alive = 0;         // the connection may be kept for the next download
        int reused = 0;             // the request goes out on the kept connection
        int wait_ms = 1;            // the longest single wait, cut to the stall bound
        // The time bounds of the request (stall, deadline, rate floor).
        xirr_transfer_limits limits;
        // Response bytes have arrived.
        int answer_started = 0;
        // The complete response allows another request on its connection.
        int response_reusable = 0;
        // The request failed on a kept connection before any answer came.
        int reuse_failed = 0;
        // The status of a redirect answer (0 while none) and its Location, as received.
        int redirect_status = 0;
        xirr_http_text redirect_location;
        // Set once this request has created (or replaced) the output file: only then may a failure
        // delete it.
        int output_file_created = 0;
        long long output_length_at_open = 0;  // the output file's length when it was opened
        long long output_bytes_written = 0;   // body bytes written to the file since then
        // Write-behind: bytes of body since the last hint, and where the part not yet handed to
        // the disk starts.
        long long bytes_since_write_behind = 0;
        long long write_behind_start = 0;
        // The inflater of a gzip-coded body of a resource that is not stored compressed
        // (http/body_coding.h); null for a body as it is.
        std::unique_ptr<xirr_body_inflater> inflater;
    };
    transfer_state transfer;

    // Opens a fresh request state for one GET of path from host:port.
    void start_transfer(const char *host, int port, int tls, const char *path);
    // One GET of path from the request's server; host_field is the Host field. Leaves the redirect
    // status and Location in transfer for a redirect.
    xirr_http_result download_once(const char *host_field);
    // The redirect-following body of download(path).
    xirr_http_result download_following(const char *path);
    // The phases of download_once, in order. Each returns OK or FAILED (reported); receive_phase
    // returns RESPONSE_RECEIVED when the processor has completed the response, and otherwise the
    // request's result through finish().
    xirr_http_result connect_phase();
    xirr_http_result start_request(processor_type &processor, const char *host_field);
    xirr_http_result send_phase(processor_type &processor);
    xirr_http_result receive_phase(processor_type &processor);
    xirr_http_result finish_phase(processor_type &processor);
    // What one block of the answer did to the processor: all of it taken; the rest after the complete
    // response dropped unread (the processor stopped reading); or the answer refused (reported).
    enum class feed_step { taken, rest_dropped, refused };
    feed_step feed_processor(processor_type &processor, int length);
    // 1 when one of the checked bounds (xirr_transfer_limits::check_*) is crossed: the wait is noted
    // and the bound's own line logged.
    int out_of_bounds(int checks);
    // Logs the URL of a failed request with its status or its connect error.
    void report_failed_url(const Buffer &url);
    // After a failed request: a redirect that may be followed moves current to where it leads (1);
    // anything else ends the download (0, reported).
    int follow_redirect(int hop, xirr_url *current);

    // The output file, open only while a response body is being written, and the buffer where
    // small pieces of body (a trickle, short chunks) are gathered so that they cost few writes; a
    // large piece goes to the file straight from the receive buffer, without a copy. The buffer is
    // allocated while the output file is open; without it every piece is written as it comes.
    int output_fd;
    char *output_buffer = nullptr;
    int output_buffered = 0;
    // Every request of the downloader reads into this one buffer, up to 256 KiB at a time: while a
    // large body streams in, the number of system calls per byte decides the download speed.
    unsigned char *receive_buffer = nullptr;
    static const int receive_buffer_size = 256 * 1024;
    void report_file_length();
    bool write_output(const unsigned char *data, int length);
    bool flush_output();

    // Write-behind: after every write_behind_step bytes of body, the part of the output file not yet
    // handed to the disk is, without waiting for it.
    static const int write_behind_step = 8 << 20;
    void start_write_behind(int length);

    // Reports that what could not be allocated, and returns FAILED.
    xirr_http_result no_memory_for(const char *what);
    // Notes why the download fails (the first reason found wins) and returns FAILED.
    xirr_http_result fail_as(int cause);
    // A stall or a crawl: the run's patience is spent (bounds), and the download fails as unreachable.
    void note_wait() {
        fail_as(xirr_transfer_bounds::cause_unreachable);
        if (bounds) bounds->note_wait();
    }
    static const long long inflate_limit_unknown_length = 1LL << 30;
    // Judges the answer's Content-Encoding for the path asked for; true, or false (reported) when
    // it is refused.
    bool take_body_coding(processor_type *processor, int append);
    // Hands one piece of the body (inflated when it was coded) to the data callback or the file.
    int deliver_body(const unsigned char *data, int length);
    static int deliver_inflated(void *self, const unsigned char *data, int length);
    // With verbose, logs how many bytes after the complete response were dropped unread.
    void report_discarded(processor_type &processor);

    // Opens destination_file for the body: appended to (a resumed body) or replaced. OK, or FAILED
    // (reported).
    xirr_http_result open_output_file(int append);
    // Closes the output file; true, or false when the close failed (data may not have reached the disk).
    bool close_output_file();
    // Ends a request: the output file is closed and, on failure, the connection too.
    xirr_http_result finish(xirr_http_result result);
    // What the end of the stream means for a response the processor has not completed.
    xirr_http_result handle_orderly_end(processor_type &processor);
    // Waits (up to after_response_wait_ms, not past until_ms) for the end of the stream after the
    // complete response; OK when nothing more came, FAILED (reported) when the server sent more.
    xirr_http_result expect_end_of_stream(processor_type &processor, long long until_ms);
    xirr_http_result handle_read_failure();
    // Looks the request's host up (into address for set_connection's host, else into the request's
    // own); OK, or FAILED (reported, the download fails as unreachable).
    xirr_http_result look_up_address(const sockaddr_in **to);
    // Moves the kept connection into socket when it leads to the request's server (and was not
    // ended or written to meanwhile); 1 when it did.
    int take_kept_connection(const char *proxy_name);
    // Connects to the proxy and, for TLS, tunnels to the request's host and runs the handshake
    // there; OK or FAILED (logged, naming the proxy).
    xirr_http_result connect_through_proxy(int timeout_ms);
    // Logs why the peer's certificate was refused, when that ended a TLS connect.
    void report_tls_refusal();
    // 1 when a 206's Content-Range is the rest of the file from resume_from on.
    int range_continues_file(processor_type *processor) const;
};

#endif
