// xirr_http_downloader: fetches one path from one HTTP server with a GET, blocking the calling thread
// until the transfer ends. The body goes into a file (file mode) or, piece by piece, to a data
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
// existing file (resumed is then 1); a 200 is the whole resource and replaces the file from its first
// byte; any other answer, a 206 of another range included, fails. The validator of every accepted
// response (a strong ETag, else Last-Modified) is kept in validator, so that the owner can resume later.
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
#include "http/proxy.h"
#include "http/transfer_bounds.h"
#include "net/tcp_socket.h"

#include <cstdio>
#include <netinet/in.h>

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

    // File mode: the output file (download(host, path, destination) sets it).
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
    // server that never stops cannot fill the disk; -1: no limit.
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
    int port;              // host order (set_connection, then where redirects lead)
    sockaddr_in address;   // the server's IPv4 address, once looked up
    xirr_tcp_socket socket;
    int expected_length;   // Content-Length of the response, -1 when not given or not yet known
    int received_length;
    // Set when the processor has completed the response body.
    int response_complete;
    // File mode: 1 when the body was appended to the kept part; the validator of the accepted
    // response (for a later resume).
    int resumed = 0;
    Buffer validator;
    // Why the last download() failed (an xirr_transfer_bounds cause), cause_none after a success.
    int failure_cause = xirr_transfer_bounds::cause_none;
    // The last request's final status (0 when no answer came) and, when its connect failed, the
    // socket error code (net/socket_errors.h; 0 otherwise). A failed download logs them with its URL.
    int response_status = 0;
    int connect_error = 0;

    xirr_http_downloader();
    ~xirr_http_downloader();
    xirr_http_downloader(const xirr_http_downloader &) = delete;
    xirr_http_downloader &operator=(const xirr_http_downloader &) = delete;

    // Stores port and TLS flag and resolves host into address; the lookup's 1 or 0. The Host field
    // carries ":port" when the port is not the scheme's default. When the lent connection already
    // leads to host, the name is not looked up now but only if a new connection must be made.
    int set_connection(const char *host, int port, int tls);
    // File mode: the body goes to destination (replaced). XIRR_HTTP_OK (1) success, XIRR_HTTP_FAILED
    // (0) failure (http_results.h).
    int download(const char *host, const char *path, const char *destination);
    // Needs destination_file or data_callback. XIRR_HTTP_OK (1) success, XIRR_HTTP_FAILED (0) failure.
    int download(const char *host, const char *path);

    // The downloader's answers to the processor's callbacks.
    static void callback_connection_close(processor_type *processor, xirr_http_downloader *self);
    static int callback_message_received(processor_type *processor, xirr_http_downloader *self);
    static int callback_content_body_received(processor_type *processor, xirr_http_downloader *self);
    static int callback_content_data_received(processor_type *processor, xirr_http_downloader *self,
                                              const unsigned char *data, int length);
    static int callback_content_body_get_tx_data(processor_type *processor, xirr_http_downloader *self,
                                                 unsigned char *buffer, int room);

private:
    int use_ssl;
    int output_fd;  // the output file, open only while a response body is being written
    // The status of the redirect being followed; 0 while none.
    int redirect_status;

    // One GET of target from the connected address; host names the certificate's expected name,
    // host_field the Host field. Leaves redirect_status and redirect_location set for a redirect.
    int download_once(const char *host, const char *host_field, const char *target);

    // What the phases of one transfer share: the way to the server and the receive area.
    struct transfer_state {
        xirr_proxy proxy;
        int proxied = 0;            // xirr_proxy_choose's answer: 1 through proxy
        char proxy_name[300] = "";  // "host:port" of the proxy, when proxied
        int keep_alive = 0;         // the connection may be kept for the next download
        int reused = 0;             // the request goes out on the kept connection
        int wait_ms = 1;            // the longest single wait, cut to the stall bound
        unsigned char *rx = nullptr;
        int rx_size = 0;
    };
    // The phases of download_once, in order. Each returns XIRR_HTTP_OK or XIRR_HTTP_FAILED (reported);
    // receive_phase returns XIRR_HTTP_RESPONSE_RECEIVED when the processor has completed the response,
    // and otherwise the transfer's result through finish().
    int connect_phase(const char *host, transfer_state *t);
    int start_request(processor_type &processor, const char *host_field, const char *path, const transfer_state &t);
    int send_phase(processor_type &processor, transfer_state &t);
    int receive_phase(processor_type &processor, transfer_state &t);
    int finish_phase(processor_type &processor, const char *host, const transfer_state &t);
    // The time bounds of the transfer under way (stall, deadline, rate floor).
    xirr_transfer_limits limits;
    // 1 when one of the checked bounds (xirr_transfer_limits::check_*) is crossed: the wait is noted
    // and the bound's own line logged.
    int out_of_bounds(int checks);
    // The Location of a redirect answer, as received.
    xirr_http_text redirect_location;
    // Logs the URL of a failed request with its status or its connect error.
    void report_failed_url(const Buffer &url);

    // Set once this download has created (or replaced) the output file: only then may a failure
    // delete it.
    int output_file_created = 0;
    long long output_length_at_open = 0;  // the output file's length when it was opened
    long long output_bytes_written = 0;   // body bytes written to the file since then
    void report_file_length();
    // Small pieces of body (a trickle, short chunks) are gathered here so that they cost few writes;
    // a large piece goes to the file straight from the receive buffer, without a copy. Allocated
    // while the output file is open; without it every piece is written as it comes.
    char *output_buffer = nullptr;
    int output_buffered = 0;
    unsigned char *receive_buffer = nullptr;
    int write_output(const unsigned char *data, int length);
    int flush_output();

    // Write-behind: after every write_behind_step bytes of body, the part of the output file not yet
    // handed to the disk (from write_behind_start on) is, without waiting for it.
    static const int write_behind_step = 8 << 20;
    long long bytes_since_write_behind = 0;
    long long write_behind_start = 0;
    void start_write_behind(int length);

    // Reports that what could not be allocated, and returns 0.
    int no_memory_for(const char *what);
    // Notes why the download fails (the first reason found wins) and returns 0.
    int fail_as(int cause);
    // A stall or a crawl: the run's patience is spent (bounds), and the download fails as unreachable.
    void note_wait() {
        fail_as(xirr_transfer_bounds::cause_unreachable);
        if (bounds) bounds->note_wait();
    }
    // The path the request under way asks for (download_once), and the inflater of a gzip-coded body
    // of a resource that is not stored compressed (http/body_coding.h); null for a body as it is.
    const char *current_path = nullptr;
    static const long long inflate_limit_unknown_length = 1LL << 30;
    class xirr_body_inflater *inflater = nullptr;
    // Judges the answer's Content-Encoding for current_path; 1, or 0 (reported) when it is refused.
    int take_body_coding(processor_type *processor, int append);
    // Hands one piece of the body (inflated when it was coded) to the data callback or the file.
    int deliver_body(const unsigned char *data, int length);
    static int deliver_inflated(void *self, const unsigned char *data, int length);
    // The redirect-following body of download(host, path).
    int download_following(const char *host, const char *path);
    // With verbose, logs how many bytes after the complete response were dropped unread.
    void report_discarded(processor_type &processor);
    // Response bytes have arrived in this download_once.
    int answer_started = 0;

    // Opens destination_file for the body: appended to (a resumed body) or replaced. 1, or 0 (reported).
    int open_output_file(int append);
    // Closes the output file; 1, or 0 when the close failed (data may not have reached the disk).
    int close_output_file();
    // Ends a download: the output file is closed and, on failure, the connection too.
    int finish(int result);
    // What the end of the stream means for a response the processor has not completed.
    int handle_orderly_end(processor_type &processor);
    // Waits (up to after_response_wait_ms, not past until_ms) for the end of the stream after the
    // complete response; 1 when nothing more came, 0 when the server sent more.
    int expect_end_of_stream(processor_type &processor, unsigned char *buffer, int size, long long until_ms);
    int handle_read_failure();
    // The complete response allows another request on its connection.
    int response_reusable = 0;
    // The request failed on a kept connection before any answer came.
    int reuse_failed = 0;
    // 1 once address holds what the lookup of the host asked for gave (or the lookup was tried and
    // reported); 0 while a new connection would first have to look the name up.
    int address_looked_up = 0;
    // Looks host up into address; 1, or 0 (reported, the download fails as unreachable).
    int look_up_address(const char *host);
    // Moves the kept connection into socket when it leads to host (and was not ended or written to
    // meanwhile); 1 when it did.
    int take_kept_connection(const char *host, const char *proxy_name);
    // Connects to the proxy and, for TLS, tunnels to host:port and runs the handshake there; 1 or 0
    // (logged, naming the proxy).
    int connect_through_proxy(const xirr_proxy &proxy, const char *host, int timeout_ms);
    // Logs why the peer's certificate was refused, when that ended a TLS connect.
    void report_tls_refusal(const char *host);
    // 1 when a 206's Content-Range is the rest of the file from resume_from on.
    int range_continues_file(processor_type *processor) const;
};

#endif
