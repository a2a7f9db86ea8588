// The blocking HTTP downloader: connect, send the GET the processor builds, feed the answer back to
// the processor, and write the body to a file or hand it to the data callback.
#include "http/http_downloader.h"

#include "http/body_coding.h"

#include "base/notify.h"
#include "http/content_range.h"
#include "http/dns_lookup.h"
#include "http/http_connection.h"
#include "http/http_internal.h"
#include "http/http_results.h"
#include "platform/clock.h"
#include "platform/system_calls.h"
#include "http/proxy.h"
#include "http/url.h"
#include "net/socket_errors.h"
#include "util/words.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const int io_timeout_ms = 5000;
static const int output_buffer_size = 64 * 1024;
// Pieces of body at least this long are written without being gathered first.
static const int direct_write_min = 16 * 1024;
// Reads of up to 256 KiB: while a large body streams in, the number of system calls per byte
// decides the download speed.
static const int receive_buffer_size = 256 * 1024;

static_assert(sizeof(xirr_http_downloader::processor_type) == sizeof(xirr_http_data_processor_oline),
              "the typed processor must add no data");

xirr_http_downloader::xirr_http_downloader() {
    use_ssl = 0;
    port = 0;
    std::memset(&address, 0, sizeof address);
    output_fd = -1;
    expected_length = -1;
    received_length = 0;
    data_callback = nullptr;
    progress_callback = nullptr;
    callback_owner = nullptr;
    file_length_callback = nullptr;
    max_body_length = -1;
    stall_timeout_ms = 30000;
    deadline_ms = 0;
    min_rate_bytes_per_s = default_min_rate_bytes_per_s;
    rate_window_ms = default_rate_window_ms;
    response_complete = 0;
    verbose = 0;
    connection = nullptr;
    redirect_status = 0;
}

xirr_http_downloader::~xirr_http_downloader() {
    delete inflater;
    if (output_fd >= 0) close(output_fd);
    std::free(output_buffer);
    std::free(receive_buffer);
    // A dangling reference to a destroyed downloader shows "dead" in a dump.
    std::memcpy(destination_file.text, "dead", 5);
    destination_file.length = 4;
}

int xirr_http_downloader::set_connection(const char *host, int port_, int tls) {
    if (!host) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL host name.");
        return XIRR_HTTP_FAILED;
    }
    use_ssl = tls;
    port = port_;
    address_looked_up = 0;
    // Through a proxy the origin's name is the proxy's to resolve.
    xirr_proxy proxy;
    if (xirr_proxy_choose(tls, host, &proxy) == 1) return XIRR_HTTP_OK;
    // The kept connection is used without an address; should it have ended, download() looks the
    // name up before it makes a new one.
    if (connection && connection->enabled && connection->leads_to(host, port, tls, nullptr)) return XIRR_HTTP_OK;
    address_looked_up = 1;
    if (xirr_dns_blocking_lookup(host, &address)) return XIRR_HTTP_OK;
    failure_cause = xirr_transfer_bounds::cause_unreachable;
    if (bounds) bounds->note_failure(failure_cause);
    return XIRR_HTTP_FAILED;
}

int xirr_http_downloader::look_up_address(const char *host) {
    address_looked_up = 1;
    if (xirr_dns_blocking_lookup(host, &address)) return XIRR_HTTP_OK;
    return fail_as(xirr_transfer_bounds::cause_unreachable);
}

int xirr_http_downloader::no_memory_for(const char *what) {
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for %s.", what);
    return XIRR_HTTP_FAILED;
}

int xirr_http_downloader::fail_as(int cause) {
    if (failure_cause == xirr_transfer_bounds::cause_none) failure_cause = cause;
    return XIRR_HTTP_FAILED;
}

int xirr_http_downloader::download(const char *host, const char *path, const char *destination) {
    if (!host) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL host.");
        return XIRR_HTTP_FAILED;
    }
    if (!path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL path.");
        return XIRR_HTTP_FAILED;
    }
    if (!destination) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL destination file name.");
        return XIRR_HTTP_FAILED;
    }
    if (data_callback) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "attempt to do file based download after setting data callback.");
        return XIRR_HTTP_FAILED;
    }
    destination_file.clear();
    destination_file.append(destination);
    return download(host, path);
}

int xirr_http_downloader::take_kept_connection(const char *host, const char *proxy_name) {
    if (!connection->leads_to(host, port, use_ssl, proxy_name)) return 0;
    // Nothing may have arrived since the last response: the next bytes belong to the next request,
    // which has not been sent yet.
    char byte;
    int r = connection->socket.nonblocking_read(&byte, 1);
    if (r > 0) {
        report_warning(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                       "data after the complete response on a kept connection; it is closed and a new one made.");
        return 0;
    }
    if (r < 0) return 0;  // the server has ended it meanwhile
    socket.take_over(connection->socket);
    return 1;
}

int xirr_http_downloader::connect_through_proxy(const xirr_proxy &proxy, const char *host, int timeout_ms) {
    sockaddr_in proxy_address;
    std::memset(&proxy_address, 0, sizeof proxy_address);
    if (!xirr_dns_blocking_lookup(proxy.host, &proxy_address)) {
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION,
                     "the proxy '%s:%d' cannot be resolved.", proxy.host, proxy.port);
        return XIRR_HTTP_FAILED;
    }
    if (socket.blocking_connect(&proxy_address, proxy.port, timeout_ms) != 1) {
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "cannot connect to the proxy '%s:%d'.", proxy.host, proxy.port);
        return XIRR_HTTP_FAILED;
    }
    if (!use_ssl) return XIRR_HTTP_OK;
    char authority[300];
    snprintf(authority, sizeof authority, "%s:%d", host, port);
    if (!xirr_proxy_open_tunnel(&socket, &proxy, authority, timeout_ms)) return XIRR_HTTP_FAILED;
    if (socket.blocking_start_tls(timeout_ms) != 1) {
        report_tls_refusal(host);
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION,
                     "TLS through the proxy to '%s' failed.", authority);
        return XIRR_HTTP_FAILED;
    }
    return XIRR_HTTP_OK;
}

// Why a TLS connect failed, when the certificate was the reason: the peer's chain, its dates or its
// name did not pass the check.
void xirr_http_downloader::report_tls_refusal(const char *host) {
    if (!use_ssl || !socket.ssl) return;
    long result = SSL_get_verify_result(socket.ssl);
    if (result == X509_V_OK) return;
    fail_as(xirr_transfer_bounds::cause_certificate);
    report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                 "the TLS certificate of '%s' was refused: %s.", host, X509_verify_cert_error_string(result));
}

void xirr_http_downloader::report_file_length() {
    if (file_length_callback) file_length_callback(callback_owner, output_length_at_open + output_bytes_written);
}

static int write_all(int fd, const void *data, size_t length) {
    const char *from = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t w = write(fd, from, length);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        from += w;
        length -= (size_t)w;
    }
    return 1;
}

int xirr_http_downloader::flush_output() {
    if (output_buffered == 0) return XIRR_HTTP_OK;
    int ok = write_all(output_fd, output_buffer, (size_t)output_buffered);
    if (ok) output_bytes_written += output_buffered;
    output_buffered = 0;
    return ok;
}

int xirr_http_downloader::write_output(const unsigned char *data, int length) {
    if (output_buffer && length < direct_write_min) {
        if (output_buffered + length > output_buffer_size && !flush_output()) return XIRR_HTTP_FAILED;
        std::memcpy(output_buffer + output_buffered, data, (size_t)length);
        output_buffered += length;
        return XIRR_HTTP_OK;
    }
    if (!flush_output() || !write_all(output_fd, data, (size_t)length)) return XIRR_HTTP_FAILED;
    output_bytes_written += length;
    return XIRR_HTTP_OK;
}

int xirr_http_downloader::close_output_file() {
    if (output_fd < 0) return XIRR_HTTP_OK;
    int ok = flush_output();
    if (close(output_fd) != 0) ok = 0;
    output_fd = -1;
    std::free(output_buffer);
    output_buffer = nullptr;
    if (ok) report_file_length();
    if (!ok) fail_as(xirr_transfer_bounds::cause_not_saved);
    if (!ok)
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to close output file '%s'.",
                       destination_file.text);
    return ok;
}

void xirr_http_downloader::start_write_behind(int length) {
    bytes_since_write_behind += length;
    if (bytes_since_write_behind < write_behind_step) return;
    bytes_since_write_behind = 0;
    // What has been written to the file starts on its way to the disk now, without waiting for it:
    // a large file's pages are written out while the transfer goes on, instead of all at once when
    // the system (or a later sync elsewhere, such as the local manifest's save) gets to them. This
    // makes nothing durable: the downloaded file itself is never synced, so after a crash it may be
    // short. Only a hint: a failure here changes nothing.
    off_t end = (off_t)(output_length_at_open + output_bytes_written);
    if (end > write_behind_start) {
        platform_start_writeback(output_fd, write_behind_start, end - write_behind_start);
        write_behind_start = end;
    }
}

int xirr_http_downloader::finish(int result) {
    if (!close_output_file()) result = 0;
    if (!result && socket.state != xirr_tcp_socket::state_unconnected) socket.disconnect_close();
    return result;
}

static int is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int xirr_http_downloader::download(const char *host, const char *path) {
    failure_cause = xirr_transfer_bounds::cause_none;
    if (bounds && !bounds->may_wait()) {
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION,
                     "the update server was already waited for once in this run; '%s' is not asked for.",
                     path ? path : "");
        return XIRR_HTTP_FAILED;
    }
    int ok = download_following(host, path);
    if (ok) return XIRR_HTTP_OK;
    // A failure not named where it was found: an answer that could not be used is the server's
    // error; no answer at all means the server could not be reached.
    fail_as(answer_started ? xirr_transfer_bounds::cause_server_error : xirr_transfer_bounds::cause_unreachable);
    if (bounds) bounds->note_failure(failure_cause);
    return XIRR_HTTP_FAILED;
}

int xirr_http_downloader::download_following(const char *host, const char *path) {
    if (destination_file.length == 0 && !data_callback) {
        report_error(NOTIFY_MISUSE, "xirr_http_downloader::download",
                     "NULL destination file name and NULL download data callback.");
        return XIRR_HTTP_FAILED;
    }
    if (!host || !path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL host or path.");
        return XIRR_HTTP_FAILED;
    }
    // The first request goes exactly where the caller said; later ones where redirects lead.
    xirr_url current;
    current.tls = use_ssl ? 1 : 0;
    current.port = port;
    snprintf(current.host, sizeof current.host, "%s", host);
    if (!current.target.assign(path)) return no_memory_for("the path");
    for (int hop = 0;; hop++) {
        Buffer host_field;
        xirr_url_host_field(&current, &host_field);
        redirect_status = 0;
        redirect_location.clear();
        response_status = 0;
        connect_error = 0;
        int ok = download_once(current.host, host_field.text, current.target.text());
        // A kept connection that the server had ended before it saw the request: once more on a new one.
        if (!ok && reuse_failed) ok = download_once(current.host, host_field.text, current.target.text());
        if (ok) return ok;

        Buffer from;
        xirr_url_format(&current, &from);
        if (!redirect_status) {
            report_failed_url(from);
            return ok;
        }
        if (hop >= max_redirects) {
            report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                         "more than %d redirects from '%s', giving up.", max_redirects, from.text);
            return XIRR_HTTP_FAILED;
        }
        if (redirect_location.length() > max_location_length) {
            report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                         "redirect from '%s' refused: its Location is %d bytes long, more than the %d followed.",
                         from.text, redirect_location.length(), max_location_length);
            return XIRR_HTTP_FAILED;
        }
        xirr_url next;
        const char *error = nullptr;
        if (!xirr_url_resolve(&current, redirect_location.text(), &next, &error)) {
            report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                         "redirect from '%s' to '%s' refused: %s.", from.text, redirect_location.text(),
                         error ? error : "");
            return XIRR_HTTP_FAILED;
        }
        Buffer to;
        xirr_url_format(&next, &to);
        if (current.tls && !next.tls) {
            report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                         "redirect from https to http refused: '%s' to '%s'.", from.text, to.text);
            return XIRR_HTTP_FAILED;
        }
        if (verbose) log_at(LOG_NORMAL, "Redirect %d from '%s' to '%s'.\n", redirect_status, from.text, to.text);
        // Another host is looked up when a connection to it is made.
        if (std::strcmp(next.host, current.host) != 0) address_looked_up = 0;
        use_ssl = next.tls;
        port = next.port;
        current = next;
    }
}

void xirr_http_downloader::report_failed_url(const Buffer &url) {
    if (response_status)
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "GET '%s' failed, the answer's status was %d.", url.text, response_status);
    else if (connect_error)
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "GET '%s' failed, no connection: %s.", url.text, xirr_socket_error_text(connect_error));
    else
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "GET '%s' failed before an answer came.", url.text);
}

// One GET in four phases: connect (or take the kept connection), send the request, receive the
// answer, and finish (hand the connection back or see the stream end). Every phase that fails ends
// the transfer through finish(XIRR_HTTP_FAILED).
int xirr_http_downloader::download_once(const char *host, const char *host_field, const char *path) {
    transfer_state t;
    t.proxied = xirr_proxy_choose(use_ssl, host, &t.proxy);
    if (t.proxied < 0) return XIRR_HTTP_FAILED;
    if (!connect_phase(host, &t)) return finish(XIRR_HTTP_FAILED);
    processor_type processor;
    current_path = path;
    if (!start_request(processor, host_field, path, t)) return finish(XIRR_HTTP_FAILED);
    if (!send_phase(processor, t)) return finish(XIRR_HTTP_FAILED);
    // The receive buffer lives as long as the downloader: every transfer it makes reuses it.
    if (!receive_buffer) receive_buffer = static_cast<unsigned char *>(std::malloc(receive_buffer_size));
    unsigned char fallback[16384];
    t.rx = receive_buffer ? receive_buffer : fallback;
    t.rx_size = receive_buffer ? receive_buffer_size : (int)sizeof fallback;
    int received = receive_phase(processor, t);
    if (received != XIRR_HTTP_RESPONSE_RECEIVED) return received;
    return finish_phase(processor, host, t);
}

// Sets the transfer up and connects: the kept connection when it leads to host, else a new one,
// directly or through the proxy. 1, or 0 (reported).
int xirr_http_downloader::connect_phase(const char *host, transfer_state *t) {
    // Through a proxy the connection to it is plain; TLS, if any, runs inside the tunnel.
    if (use_ssl && !t->proxied) {
        socket.enable_ssl();
        socket.set_peer_host_name(host);  // the certificate must be issued for this name
    } else {
        socket.disable_ssl();
        socket.set_peer_host_name(use_ssl ? host : nullptr);
    }
    response_complete = 0;
    response_reusable = 0;
    reuse_failed = 0;
    answer_started = 0;
    resumed = 0;
    validator.clear();
    output_file_created = 0;
    expected_length = -1;
    received_length = 0;
    limits.start(monotonic_ms(), stall_timeout_ms, deadline_ms, min_rate_bytes_per_s, rate_window_ms);

    if (t->proxied) snprintf(t->proxy_name, sizeof t->proxy_name, "%s:%d", t->proxy.host, t->proxy.port);
    const char *proxy_name = t->proxied ? t->proxy_name : nullptr;
    t->keep_alive = connection && connection->enabled;
    t->reused = t->keep_alive && take_kept_connection(host, proxy_name);
    if (!t->reused && connection) connection->drop();
    if (t->reused) {
        connection->reused_requests++;
        return XIRR_HTTP_OK;
    }
    int timeout_ms = limits.wait_within(monotonic_ms(), io_timeout_ms);
    if (t->proxied) return connect_through_proxy(t->proxy, host, timeout_ms);
    if (!address_looked_up && !look_up_address(host)) return XIRR_HTTP_FAILED;
    if (socket.blocking_connect(&address, port, timeout_ms) == 1) return XIRR_HTTP_OK;
    connect_error = socket.tx_error;
    report_tls_refusal(host);
    report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download", "connect failed.");
    return XIRR_HTTP_FAILED;
}

// Sets the processor up for this downloader and queues the GET. 1, or 0 (reported).
int xirr_http_downloader::start_request(processor_type &processor, const char *host_field, const char *path,
                                        const transfer_state &t) {
    // A plain request through a proxy names the whole URL.
    xirr_http_text target;
    if ((t.proxied && !use_ssl && (!target.append("http://") || !target.append(host_field))) || !target.append(path))
        return no_memory_for("the request target");
    processor.set_owner(this);
    processor.set_connection_close_callback<callback_connection_close>();
    processor.set_message_received_callback<callback_message_received>();
    processor.set_content_body_received_callback<callback_content_body_received>();
    processor.set_content_data_received_callback<callback_content_data_received>();
    processor.set_content_body_get_tx_data_callback<callback_content_body_get_tx_data>();
    processor.close_connection = t.keep_alive ? 0 : 1;
    if (user_agent_comment)
        http_copy_cut(processor.user_agent_comment, user_agent_comment, sizeof processor.user_agent_comment);
    if (resume_from > 0 && destination_file.length > 0) {
        processor.range_from = resume_from;
        if (resume_validator) http_copy_cut(processor.if_range, resume_validator, sizeof processor.if_range);
    }
    if (processor.start_http_GET(host_field, target.text())) return XIRR_HTTP_OK;
    report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                 "unable to start HTTP GET?");
    return XIRR_HTTP_FAILED;
}

// Writes the request out. 1, or 0 (reported; reuse_failed when a kept connection refused it).
int xirr_http_downloader::send_phase(processor_type &processor, transfer_state &t) {
    // Each wait is cut to the stall bound, so that a lowered bound is noticed in time.
    t.wait_ms = stall_timeout_ms < io_timeout_ms ? stall_timeout_ms : io_timeout_ms;
    if (t.wait_ms < 1) t.wait_ms = 1;
    limits.note_progress(monotonic_ms());  // the stall bound counts from the request on
    unsigned char tx[8192];
    while (socket.get_connection_status() == xirr_tcp_socket::state_connected) {
        int n = processor.get_tx_data_block(tx, sizeof tx);
        if (n <= 0) break;
        int sent = 0;
        while (sent < n) {
            int w = socket.blocking_write(reinterpret_cast<const char *>(tx) + sent, n - sent, t.wait_ms);
            if (w < 0 && t.reused) {
                reuse_failed = 1;
                return XIRR_HTTP_FAILED;
            }
            if (w < 0) {
                report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                             "blocking write failed.");
                return XIRR_HTTP_FAILED;
            }
            if (w == 0) {
                if (out_of_bounds(xirr_transfer_limits::check_stall | xirr_transfer_limits::check_deadline))
                    return XIRR_HTTP_FAILED;
                continue;
            }
            sent += w;
            limits.note_progress(monotonic_ms());
        }
    }
    return XIRR_HTTP_OK;
}

// Feeds the answer to the processor until it has completed the response (XIRR_HTTP_RESPONSE_RECEIVED),
// ends the transfer otherwise and returns its result through finish().
int xirr_http_downloader::receive_phase(processor_type &processor, transfer_state &t) {
    const int all_bounds = xirr_transfer_limits::check_stall | xirr_transfer_limits::check_deadline |
                           xirr_transfer_limits::check_rate;
    limits.start_receiving(monotonic_ms());
    int got_bytes = 0;
    for (;;) {
        if (response_complete) return XIRR_HTTP_RESPONSE_RECEIVED;
        int unconnected = socket.get_connection_status() == xirr_tcp_socket::state_unconnected;
        int r = unconnected ? -1
                            : socket.blocking_read(reinterpret_cast<char *>(t.rx), t.rx_size,
                                                   limits.wait_within(monotonic_ms(), t.wait_ms));
        if (r < 0 && t.reused && !got_bytes) {
            reuse_failed = 1;
            return finish(XIRR_HTTP_FAILED);
        }
        if (unconnected) return finish(handle_orderly_end(processor));
        if (r == 0) {
            if (out_of_bounds(all_bounds)) return finish(XIRR_HTTP_FAILED);
            continue;
        }
        if (r < 0) {
            if (socket.rx_error == 0) return finish(handle_orderly_end(processor));
            return finish(handle_read_failure());
        }
        got_bytes = 1;
        answer_started = 1;
        limits.note_received(monotonic_ms(), r);
        int result = processor.process_rx_data_block(t.rx, r);
        if (result == XIRR_HTTP_ERROR && redirect_status) return finish(XIRR_HTTP_FAILED);  // the redirect is followed by the caller
        if (result == XIRR_HTTP_ERROR) {
            report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                         "http data fetch failed.");
            return finish(XIRR_HTTP_FAILED);
        }
        if (result == XIRR_HTTP_FAILED) return finish(XIRR_HTTP_OK);
        if (!response_complete &&
            out_of_bounds(xirr_transfer_limits::check_deadline | xirr_transfer_limits::check_rate))
            return finish(XIRR_HTTP_FAILED);
    }
}

// After the complete response: the connection goes back to the owner when it may carry another
// request; otherwise the server must end the stream with nothing more.
int xirr_http_downloader::finish_phase(processor_type &processor, const char *host, const transfer_state &t) {
    if (t.keep_alive && response_reusable) {
        connection->keep(socket, host, port, use_ssl, t.proxied ? t.proxy_name : nullptr);
        return finish(XIRR_HTTP_OK);
    }
    int ok = expect_end_of_stream(processor, t.rx, t.rx_size, limits.deadline_at());
    socket.disconnect_close();
    return finish(ok);
}

int xirr_http_downloader::out_of_bounds(int checks) {
    int crossed = limits.crossed(monotonic_ms(), checks);
    if (crossed == xirr_transfer_limits::bound_none) return 0;
    note_wait();
    if (crossed == xirr_transfer_limits::bound_stall)
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "no progress for %d ms, giving up.", stall_timeout_ms);
    else if (crossed == xirr_transfer_limits::bound_deadline)
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "not finished within %d ms, giving up.", deadline_ms);
    else
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "fewer than %d bytes per second over the last %d ms, giving up.", min_rate_bytes_per_s,
                     rate_window_ms);
    return 1;
}

int xirr_http_downloader::expect_end_of_stream(processor_type &processor, unsigned char *buffer, int size,
                                               long long until_ms) {
    long long end = monotonic_ms() + after_response_wait_ms;
    if (until_ms >= 0 && until_ms < end) end = until_ms;
    while (socket.get_connection_status() == xirr_tcp_socket::state_connected) {
        long long left = end - monotonic_ms();
        if (left <= 0) break;  // the server keeps the connection open but sends nothing more
        int r = socket.blocking_read(reinterpret_cast<char *>(buffer), size, static_cast<int>(left));
        if (r == 0) continue;
        if (r < 0) break;  // the end of the stream (or a reset): the response was already whole
        // On a connection that ends here the processor drops what follows the response unread; on
        // one that was to stay open it refuses it, with its own notice.
        if (processor.process_rx_data_block(buffer, r) == XIRR_HTTP_OK && !processor.failed()) continue;
        report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                     "http data fetch failed.");
        return 0;
    }
    report_discarded(processor);
    return 1;
}

void xirr_http_downloader::report_discarded(processor_type &processor) {
    if (!verbose || processor.discarded_after_response <= 0) return;
    log_at(LOG_NORMAL, "Discarded %lld bytes that followed the complete response on a connection that was ending.\n",
           processor.discarded_after_response);
}

// The server ended the stream before the processor completed the response. Only a body framed by
// the end of the connection is complete now; anything else was cut short.
int xirr_http_downloader::handle_orderly_end(processor_type &processor) {
    if (processor.in_body() && !processor.rx_chunked && processor.content_length < 0) {
        processor.indicate_connection_closed();
        return close_output_file();
    }
    fail_as(xirr_transfer_bounds::cause_unreachable);
    if (processor.in_body() && !processor.rx_chunked) {
        report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                     "connection closed after %d of %d body bytes.", received_length, expected_length);
        return XIRR_HTTP_FAILED;
    }
    report_error(NOTIFY_CONNECTION, "xirr_http_downloader::download",
                 "connection closed before the response was complete.");
    return XIRR_HTTP_FAILED;
}

int xirr_http_downloader::handle_read_failure() {
    int all_received = received_length == expected_length;
    // Without a progress callback nobody else can judge a partial file; a file that this download never
    // opened is someone else's and is left alone.
    if (progress_callback || (!all_received && !output_file_created)) {
        report_error(
            NOTIFY_RUNTIME, "xirr_http_downloader::download", "%s",
            all_received ? "blocking read failed but all data received." : "blocking read failed, not all bytes read.");
        return XIRR_HTTP_FAILED;
    }
    if (all_received) {
        report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                     "blocking read failed but file seems ok.  Keeping file.");
        return XIRR_HTTP_FAILED;
    }
    report_error(NOTIFY_RUNTIME, "xirr_http_downloader::download",
                 "blocking read failed, unknown file state.  Deleting file.");
    close_output_file();
    if (destination_file.length > 0 && output_sink < 0) unlink(destination_file.text);
    return XIRR_HTTP_FAILED;
}

// The owner's lent descriptor, placed where the body goes (after the kept part, or at the start of the
// emptied file), as a duplicate the downloader may close; -1 when that fails.
static int lent_output(int sink, int append) {
    if (!append && ftruncate(sink, 0) != 0) return -1;
    if (lseek(sink, 0, append ? SEEK_END : SEEK_SET) < 0) return -1;
    return fcntl(sink, F_DUPFD_CLOEXEC, 0);
}

// The processor asks to close once the response is complete; download() closes after it has made
// sure that nothing follows the response.
void xirr_http_downloader::callback_connection_close(processor_type *, xirr_http_downloader *) {}

int xirr_http_downloader::callback_message_received(processor_type *processor, xirr_http_downloader *self) {
    if (self->destination_file.length == 0 && !self->data_callback) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "NULL destination file name and NULL download data callback.");
        return XIRR_HTTP_FAILED;
    }
    // An interim answer (100 Continue, 103 Early Hints) precedes the final response and is skipped;
    // 101 would switch to another protocol, which was never asked for.
    if (processor->status >= 100 && processor->status <= 199 && processor->status != 101) return XIRR_HTTP_OK;
    self->response_status = processor->status;
    self->received_length = 0;
    self->expected_length = processor->content_length;
    if (is_redirect_status(processor->status)) {
        if (!processor->location.length()) {
            report_error(NOTIFY_MALFORMED, REPORT_FUNCTION, "a redirect without a Location.");
            return XIRR_HTTP_FAILED;
        }
        // The answer's body is not wanted: the connection ends here and download() follows.
        self->redirect_status = processor->status;
        self->redirect_location = processor->location;
        return XIRR_HTTP_FAILED;
    }
    int accepted = processor->status == 200 || processor->status == 206;
    if (accepted && !self->take_body_coding(processor, processor->status == 206)) return XIRR_HTTP_FAILED;
    if (self->data_callback) {
        if (processor->status == 200) return XIRR_HTTP_OK;
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "download failed in callback mode.");
        return XIRR_HTTP_FAILED;
    }
    int append = processor->status == 206 && self->resume_from > 0;
    if (processor->status != 200 && !append) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "download failed for file '%s'.  Aborting download.", self->destination_file.text);
        return XIRR_HTTP_FAILED;
    }
    if (append && !self->range_continues_file(processor)) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "the partial answer for file '%s' is not the rest of it.  Aborting download.",
                       self->destination_file.text);
        return XIRR_HTTP_FAILED;
    }
    self->resumed = append;
    // A 200 to a Range request is the whole resource: its body may be as long as the whole file.
    if (!append && self->resume_from > 0 && self->max_body_length >= 0) self->max_body_length += self->resume_from;
    // A weak entity tag cannot vouch for the bytes of a range; the date can, to the second.
    http_response_validator(processor->entity_tag, processor->last_modified, &self->validator);
    return self->open_output_file(append);
}

int xirr_http_downloader::take_body_coding(processor_type *processor, int append) {
    delete inflater;
    inflater = nullptr;
    Buffer coding;
    int kind = http_body_coding(processor->content_encoding, current_path, &coding);
    if (kind == http_body_as_is) return 1;
    // The request asked for the body as it is; a coding the launcher cannot undo would be saved as if
    // it were the file, and the coded bytes of a range cannot continue the file.
    if (kind == http_body_refused || append) {
        if (kind != http_body_refused) coding.append("gzip");
        report_error(NOTIFY_MALFORMED, "xirr_http_downloader::callback_message_received",
                     "the server sent the body with Content-Encoding '%s', which the launcher did not ask for and "
                     "cannot undo%s.",
                     coding.text, append ? " for a part of the file" : "");
        return 0;
    }
    // Inflated within the length expected of the file (or, for a body of unknown length, a bound of
    // the size no launcher resource comes near).
    inflater = new xirr_body_inflater();
    if (inflater->start(max_body_length >= 0 ? max_body_length : inflate_limit_unknown_length)) return 1;
    report_error(NOTIFY_RESOURCE, "xirr_http_downloader::callback_message_received",
                 "cannot inflate the gzip body: %s.", inflater->why());
    return 0;
}

int xirr_http_downloader::open_output_file(int append) {
    close_output_file();
    // Never written through a link planted at the name.
    output_fd = output_sink >= 0 ? lent_output(output_sink, append)
                                 : open(destination_file.text,
                                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0666);
    if (output_fd < 0) {
        fail_as(xirr_transfer_bounds::cause_not_saved);
        report_warning(NOTIFY_RUNTIME, "xirr_http_downloader::callback_message_received",
                       "unable to open output file '%s'.  Aborting download.", destination_file.text);
        return XIRR_HTTP_FAILED;
    }
    output_file_created = 1;
    struct stat st;
    output_length_at_open = append && fstat(output_fd, &st) == 0 ? (long long)st.st_size : 0;
    output_bytes_written = 0;
    report_file_length();
    bytes_since_write_behind = 0;
    write_behind_start = output_length_at_open;
    output_buffer = static_cast<char *>(std::malloc(output_buffer_size));
    output_buffered = 0;
    return XIRR_HTTP_OK;
}

int xirr_http_downloader::callback_content_body_received(processor_type *processor, xirr_http_downloader *self) {
    if (processor->status >= 100 && processor->status <= 199) return XIRR_HTTP_OK;  // an interim answer ended
    self->response_complete = 1;
    // Another request may follow on this connection only when the server keeps it and the body's end
    // was known without the connection's end.
    self->response_reusable = processor->version >= 11 && !processor->close_after_response &&
                              (processor->rx_chunked || processor->content_length >= 0);
    if (self->inflater && !self->inflater->complete()) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                       "the gzip-coded body ended before its gzip stream.  Aborting download.");
        return XIRR_HTTP_FAILED;
    }
    // A file whose buffered tail cannot be written is not a complete download.
    return self->close_output_file();
}

int xirr_http_downloader::callback_content_data_received(processor_type *, xirr_http_downloader *self,
                                                         const unsigned char *data, int length) {
    if (length < 1) return XIRR_HTTP_FAILED;
    if (self->received_length == 0 && self->progress_callback)
        self->progress_callback(self->callback_owner, 0, self->expected_length);
    // A coded body is bounded by what it inflates to (a gzip of incompressible bytes is a little longer).
    if (!self->inflater && self->max_body_length >= 0 &&
        (long long)self->received_length + length > self->max_body_length) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "the body is longer than the expected %lld bytes.  Aborting download.", self->max_body_length);
        return XIRR_HTTP_FAILED;
    }
    int answer;
    if (!self->inflater) {
        answer = self->deliver_body(data, length);
    } else if (!self->inflater->feed(data, length, deliver_inflated, self)) {
        if (*self->inflater->why())
            report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                           "the gzip-coded body cannot be used: %s.  Aborting download.", self->inflater->why());
        return XIRR_HTTP_FAILED;
    } else {
        answer = 1;
    }
    self->received_length += length;
    if (self->progress_callback) self->progress_callback(self->callback_owner, self->received_length, self->expected_length);
    return answer;
}

int xirr_http_downloader::deliver_inflated(void *self, const unsigned char *data, int length) {
    return static_cast<xirr_http_downloader *>(self)->deliver_body(data, length);
}

int xirr_http_downloader::deliver_body(const unsigned char *data, int length) {
    if (data_callback) return data_callback(callback_owner, data, length);
    if (output_fd < 0) {
        report_warning(NOTIFY_RUNTIME, "xirr_http_downloader::callback_content_data_received",
                       "attempt to download data via callback, only no callback set.");
        return XIRR_HTTP_FAILED;
    }
    if (!write_output(data, length)) {
        fail_as(xirr_transfer_bounds::cause_not_saved);
        report_warning(NOTIFY_RUNTIME, "xirr_http_downloader::callback_content_data_received",
                       "unable to write all data to disk.  Bailing.");
        return XIRR_HTTP_FAILED;
    }
    report_file_length();
    start_write_behind(length);
    return 1;
}

int xirr_http_downloader::callback_content_body_get_tx_data(processor_type *, xirr_http_downloader *, unsigned char *,
                                                            int) {
    report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "this callback should never be invoked.");
    return -1;
}

// "bytes FIRST-LAST/TOTAL" with FIRST the byte asked for and LAST the resource's last byte, and a body
// of exactly that many bytes when its length is given.
int xirr_http_downloader::range_continues_file(processor_type *processor) const {
    long long first, last, total;
    if (http_parse_content_range(processor->content_range, &first, &last, &total) != content_range_bytes) return 0;
    if (first != resume_from || total < 0 || last != total - 1) return 0;
    return processor->content_length < 0 || processor->content_length == last - first + 1;
}
