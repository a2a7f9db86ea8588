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
// The log names a fault found while a download runs by the call the owner made, whichever step
// found it, and a fault in judging the answer by the processor's callback that step serves.
static const char download_heading[] = "xirr_http_downloader::download";
static const char message_heading[] = "xirr_http_downloader::callback_message_received";
static const char data_heading[] = "xirr_http_downloader::callback_content_data_received";

static_assert(sizeof(xirr_http_downloader::processor_type) == sizeof(xirr_http_data_processor_oline),
              "the typed processor must add no data");

xirr_http_downloader::xirr_http_downloader() {
    use_ssl = 0;
    port = 0;
    std::memset(&address, 0, sizeof address);
    output_fd = -1;
    data_callback = nullptr;
    progress_callback = nullptr;
    callback_owner = nullptr;
    file_length_callback = nullptr;
    max_body_length = -1;
    stall_timeout_ms = 30000;
    deadline_ms = 0;
    min_rate_bytes_per_s = default_min_rate_bytes_per_s;
    rate_window_ms = default_rate_window_ms;
    verbose = 0;
    connection = nullptr;
}

xirr_http_downloader::~xirr_http_downloader() {
    if (output_fd >= 0) close(output_fd);
    std::free(output_buffer);
    std::free(receive_buffer);
    // A dangling reference to a destroyed downloader shows "dead" in a dump.
    std::memcpy(destination_file.text, "dead", 5);
    destination_file.length = 4;
}

xirr_http_result xirr_http_downloader::set_connection(const char *host, int port_, int tls) {
    // A failed call leaves no server named: a download() after it cannot go to an earlier one.
    server_host.clear();
    if (!host) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL host name.");
        return xirr_http_result::FAILED;
    }
    if (!server_host.assign(host)) return no_memory_for("the host name");
    use_ssl = tls;
    port = port_;
    address_looked_up = 0;
    // Through a proxy the origin's name is the proxy's to resolve.
    xirr_proxy proxy;
    if (xirr_proxy_choose(tls, host, &proxy) == 1) return xirr_http_result::OK;
    // The kept connection is used without an address; should it have ended, download() looks the
    // name up before it makes a new one.
    if (connection && connection->enabled && connection->leads_to(host, port, tls, nullptr))
        return xirr_http_result::OK;
    address_looked_up = 1;
    if (xirr_dns_blocking_lookup(host, &address)) return xirr_http_result::OK;
    failure_cause = xirr_transfer_bounds::cause_unreachable;
    if (bounds) bounds->note_failure(failure_cause);
    return xirr_http_result::FAILED;
}

xirr_http_result xirr_http_downloader::look_up_address(const sockaddr_in **to) {
    // set_connection's host keeps its address for the next download; another host (where a
    // redirect led) is looked up for this request alone.
    if (std::strcmp(transfer.host, server_host.text()) == 0) {
        *to = &address;
        if (address_looked_up) return xirr_http_result::OK;
        address_looked_up = 1;
        if (xirr_dns_blocking_lookup(transfer.host, &address)) return xirr_http_result::OK;
        return fail_as(xirr_transfer_bounds::cause_unreachable);
    }
    *to = &transfer.address;
    if (xirr_dns_blocking_lookup(transfer.host, &transfer.address)) return xirr_http_result::OK;
    return fail_as(xirr_transfer_bounds::cause_unreachable);
}

xirr_http_result xirr_http_downloader::no_memory_for(const char *what) {
    report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "no memory for %s.", what);
    return xirr_http_result::FAILED;
}

xirr_http_result xirr_http_downloader::fail_as(int cause) {
    if (failure_cause == xirr_transfer_bounds::cause_none) failure_cause = cause;
    return xirr_http_result::FAILED;
}

xirr_http_result xirr_http_downloader::download_to(const char *path, const char *destination) {
    const char *missing = !server_host.length() ? "NULL host."
                          : !path               ? "NULL path."
                          : !destination        ? "NULL destination file name."
                          : data_callback       ? "attempt to do file based download after setting data callback."
                                                : nullptr;
    if (missing) {
        transfer = transfer_state();
        report_error(NOTIFY_MISUSE, download_heading, "%s", missing);
        return xirr_http_result::FAILED;
    }
    destination_file.clear();
    destination_file.append(destination);
    return download(path);
}

int xirr_http_downloader::take_kept_connection(const char *proxy_name) {
    if (!connection->leads_to(transfer.host, transfer.port, transfer.tls, proxy_name)) return 0;
    // Nothing may have arrived since the last response: the next bytes belong to the next request,
    // which has not been sent yet.
    char byte;
    int r = connection->socket.nonblocking_read(&byte, 1);
    if (r > 0) {
        report_warning(NOTIFY_CONNECTION, download_heading,
                       "data after the complete response on a kept connection; it is closed and a new one made.");
        return 0;
    }
    if (r < 0) return 0;  // the server has ended it meanwhile
    socket.take_over(connection->socket);
    return 1;
}

xirr_http_result xirr_http_downloader::connect_through_proxy(int timeout_ms) {
    const xirr_proxy &proxy = transfer.proxy;
    sockaddr_in proxy_address;
    std::memset(&proxy_address, 0, sizeof proxy_address);
    if (!xirr_dns_blocking_lookup(proxy.host, &proxy_address)) {
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION,
                     "the proxy '%s:%d' cannot be resolved.", proxy.host, proxy.port);
        return xirr_http_result::FAILED;
    }
    if (socket.blocking_connect(&proxy_address, proxy.port, timeout_ms) != 1) {
        report_error(NOTIFY_CONNECTION, download_heading, "cannot connect to the proxy '%s:%d'.", proxy.host,
                     proxy.port);
        return xirr_http_result::FAILED;
    }
    if (!transfer.tls) return xirr_http_result::OK;
    char authority[300];
    snprintf(authority, sizeof authority, "%s:%d", transfer.host, transfer.port);
    if (!xirr_proxy_open_tunnel(&socket, &proxy, authority, timeout_ms)) return xirr_http_result::FAILED;
    if (socket.blocking_start_tls(timeout_ms) != 1) {
        report_tls_refusal();
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION,
                     "TLS through the proxy to '%s' failed.", authority);
        return xirr_http_result::FAILED;
    }
    return xirr_http_result::OK;
}

// Why a TLS connect failed, when the certificate was the reason: the peer's chain, its dates or its
// name did not pass the check.
void xirr_http_downloader::report_tls_refusal() {
    if (!transfer.tls || !socket.ssl) return;
    long result = SSL_get_verify_result(socket.ssl);
    if (result == X509_V_OK) return;
    fail_as(xirr_transfer_bounds::cause_certificate);
    report_error(NOTIFY_CONNECTION, download_heading, "the TLS certificate of '%s' was refused: %s.", transfer.host,
                 X509_verify_cert_error_string(result));
}

void xirr_http_downloader::report_file_length() {
    if (file_length_callback)
        file_length_callback(callback_owner, transfer.output_length_at_open + transfer.output_bytes_written);
}

static bool write_all(int fd, const void *data, size_t length) {
    const char *from = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t w = write(fd, from, length);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        from += w;
        length -= (size_t)w;
    }
    return true;
}

bool xirr_http_downloader::flush_output() {
    if (output_buffered == 0) return true;
    bool ok = write_all(output_fd, output_buffer, (size_t)output_buffered);
    if (ok) transfer.output_bytes_written += output_buffered;
    output_buffered = 0;
    return ok;
}

bool xirr_http_downloader::write_output(const unsigned char *data, int length) {
    if (output_buffer && length < direct_write_min) {
        if (output_buffered + length > output_buffer_size && !flush_output()) return false;
        std::memcpy(output_buffer + output_buffered, data, (size_t)length);
        output_buffered += length;
        return true;
    }
    if (!flush_output() || !write_all(output_fd, data, (size_t)length)) return false;
    transfer.output_bytes_written += length;
    return true;
}

bool xirr_http_downloader::close_output_file() {
    if (output_fd < 0) return true;
    bool ok = flush_output();
    if (close(output_fd) != 0) ok = false;
    output_fd = -1;
    std::free(output_buffer);
    output_buffer = nullptr;
    if (ok) {
        report_file_length();
        return true;
    }
    fail_as(xirr_transfer_bounds::cause_not_saved);
    report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to close output file '%s'.", destination_file.text);
    return false;
}

void xirr_http_downloader::start_write_behind(int length) {
    transfer.bytes_since_write_behind += length;
    if (transfer.bytes_since_write_behind < write_behind_step) return;
    transfer.bytes_since_write_behind = 0;
    // What has been written to the file starts on its way to the disk now, without waiting for it:
    // a large file's pages are written out while the transfer goes on, instead of all at once when
    // the system (or a later sync elsewhere, such as the local manifest's save) gets to them. This
    // makes nothing durable: the downloaded file itself is never synced, so after a crash it may be
    // short. Only a hint: a failure here changes nothing.
    off_t end = (off_t)(transfer.output_length_at_open + transfer.output_bytes_written);
    if (end > transfer.write_behind_start) {
        platform_start_writeback(output_fd, transfer.write_behind_start, end - transfer.write_behind_start);
        transfer.write_behind_start = end;
    }
}

xirr_http_result xirr_http_downloader::finish(xirr_http_result result) {
    if (!close_output_file()) result = xirr_http_result::FAILED;
    if (result != xirr_http_result::OK && socket.state != xirr_tcp_socket::state_unconnected)
        socket.disconnect_close();
    return result;
}

static int is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

xirr_http_result xirr_http_downloader::download(const char *path) {
    // What an earlier download found never shows after this one, even when it fails before asking.
    transfer = transfer_state();
    failure_cause = xirr_transfer_bounds::cause_none;
    if (bounds && !bounds->may_wait()) {
        report_error(NOTIFY_CONNECTION, download_heading,
                     "the update server was already waited for once in this run; '%s' is not asked for.",
                     path ? path : "");
        return xirr_http_result::FAILED;
    }
    if (download_following(path) == xirr_http_result::OK) return xirr_http_result::OK;
    // A failure not named where it was found: an answer that could not be used is the server's
    // error; no answer at all means the server could not be reached.
    fail_as(transfer.answer_started ? xirr_transfer_bounds::cause_server_error
                                    : xirr_transfer_bounds::cause_unreachable);
    if (bounds) bounds->note_failure(failure_cause);
    return xirr_http_result::FAILED;
}

void xirr_http_downloader::start_transfer(const char *host, int port_, int tls, const char *path) {
    transfer = transfer_state();
    snprintf(transfer.host, sizeof transfer.host, "%s", host);
    transfer.port = port_;
    transfer.tls = tls;
    transfer.path = path;
    transfer.body_limit = max_body_length;
}

xirr_http_result xirr_http_downloader::download_following(const char *path) {
    if (destination_file.length == 0 && !data_callback) {
        report_error(NOTIFY_MISUSE, download_heading, "NULL destination file name and NULL download data callback.");
        return xirr_http_result::FAILED;
    }
    if (!server_host.length() || !path) {
        report_error(NOTIFY_MISUSE, download_heading, "NULL host or path.");
        return xirr_http_result::FAILED;
    }
    // The first request goes where set_connection said; later ones where redirects lead.
    xirr_url current;
    current.tls = use_ssl ? 1 : 0;
    current.port = port;
    snprintf(current.host, sizeof current.host, "%s", server_host.text());
    if (!current.target.assign(path)) return no_memory_for("the path");
    for (int hop = 0;; hop++) {
        Buffer host_field;
        xirr_url_host_field(&current, &host_field);
        start_transfer(current.host, current.port, current.tls, current.target.text());
        xirr_http_result result = download_once(host_field.text);
        // A kept connection that the server had ended before it saw the request: once more on a new one.
        if (result != xirr_http_result::OK && transfer.reuse_failed) {
            start_transfer(current.host, current.port, current.tls, current.target.text());
            result = download_once(host_field.text);
        }
        if (result == xirr_http_result::OK) return result;
        if (!follow_redirect(hop, &current)) return xirr_http_result::FAILED;
    }
}

int xirr_http_downloader::follow_redirect(int hop, xirr_url *current) {
    Buffer from;
    xirr_url_format(current, &from);
    if (!transfer.redirect_status) {
        report_failed_url(from);
        return 0;
    }
    if (hop >= max_redirects) {
        report_error(NOTIFY_CONNECTION, download_heading, "more than %d redirects from '%s', giving up.",
                     max_redirects, from.text);
        return 0;
    }
    const xirr_http_text &location = transfer.redirect_location;
    if (location.length() > max_location_length) {
        report_error(NOTIFY_CONNECTION, download_heading,
                     "redirect from '%s' refused: its Location is %d bytes long, more than the %d followed.",
                     from.text, location.length(), max_location_length);
        return 0;
    }
    xirr_url next;
    const char *error = nullptr;
    if (!xirr_url_resolve(current, location.text(), &next, &error)) {
        report_error(NOTIFY_CONNECTION, download_heading, "redirect from '%s' to '%s' refused: %s.", from.text,
                     location.text(), error ? error : "");
        return 0;
    }
    Buffer to;
    xirr_url_format(&next, &to);
    if (current->tls && !next.tls) {
        report_error(NOTIFY_CONNECTION, download_heading, "redirect from https to http refused: '%s' to '%s'.",
                     from.text, to.text);
        return 0;
    }
    if (verbose)
        log_at(LOG_NORMAL, "Redirect %d from '%s' to '%s'.\n", transfer.redirect_status, from.text, to.text);
    *current = next;
    return 1;
}

void xirr_http_downloader::report_failed_url(const Buffer &url) {
    const request_outcome &o = transfer.outcome;
    if (o.response_status)
        report_error(NOTIFY_CONNECTION, download_heading, "GET '%s' failed, the answer's status was %d.", url.text,
                     o.response_status);
    else if (o.connect_error)
        report_error(NOTIFY_CONNECTION, download_heading, "GET '%s' failed, no connection: %s.", url.text,
                     xirr_socket_error_text(o.connect_error));
    else
        report_error(NOTIFY_CONNECTION, download_heading, "GET '%s' failed before an answer came.", url.text);
}

// One GET in four phases: connect (or take the kept connection), send the request, receive the
// answer, and finish (hand the connection back or see the stream end). Every phase that fails ends
// the request through finish(FAILED).
xirr_http_result xirr_http_downloader::download_once(const char *host_field) {
    transfer.proxied = xirr_proxy_choose(transfer.tls, transfer.host, &transfer.proxy);
    if (transfer.proxied < 0) return xirr_http_result::FAILED;
    if (connect_phase() != xirr_http_result::OK) return finish(xirr_http_result::FAILED);
    processor_type processor;
    if (start_request(processor, host_field) != xirr_http_result::OK) return finish(xirr_http_result::FAILED);
    if (send_phase(processor) != xirr_http_result::OK) return finish(xirr_http_result::FAILED);
    // The receive buffer lives as long as the downloader: every request it makes reuses it.
    if (!receive_buffer) receive_buffer = static_cast<unsigned char *>(std::malloc(receive_buffer_size));
    if (!receive_buffer) return finish(no_memory_for("the receive buffer"));
    xirr_http_result received = receive_phase(processor);
    if (received != xirr_http_result::RESPONSE_RECEIVED) return received;
    return finish_phase(processor);
}

// Connects: the kept connection when it leads to the request's server, else a new one, directly or
// through the proxy. OK, or FAILED (reported).
xirr_http_result xirr_http_downloader::connect_phase() {
    // Through a proxy the connection to it is plain; TLS, if any, runs inside the tunnel.
    if (transfer.tls && !transfer.proxied) {
        socket.enable_ssl();
        socket.set_peer_host_name(transfer.host);  // the certificate must be issued for this name
    } else {
        socket.disable_ssl();
        socket.set_peer_host_name(transfer.tls ? transfer.host : nullptr);
    }
    transfer.limits.start(monotonic_ms(), stall_timeout_ms, deadline_ms, min_rate_bytes_per_s, rate_window_ms);
    if (transfer.proxied)
        snprintf(transfer.proxy_name, sizeof transfer.proxy_name, "%s:%d", transfer.proxy.host, transfer.proxy.port);
    transfer.keep_alive = connection && connection->enabled;
    transfer.reused = transfer.keep_alive && take_kept_connection(transfer.proxied ? transfer.proxy_name : nullptr);
    if (!transfer.reused && connection) connection->drop();
    if (transfer.reused) {
        connection->reused_requests++;
        return xirr_http_result::OK;
    }
    int timeout_ms = transfer.limits.wait_within(monotonic_ms(), io_timeout_ms);
    if (transfer.proxied) return connect_through_proxy(timeout_ms);
    const sockaddr_in *to = nullptr;
    if (look_up_address(&to) != xirr_http_result::OK) return xirr_http_result::FAILED;
    if (socket.blocking_connect(to, transfer.port, timeout_ms) == 1) return xirr_http_result::OK;
    transfer.outcome.connect_error = socket.tx_error;
    report_tls_refusal();
    report_error(NOTIFY_CONNECTION, download_heading, "connect failed.");
    return xirr_http_result::FAILED;
}

// Sets the processor up for this downloader and queues the GET. OK, or FAILED (reported).
xirr_http_result xirr_http_downloader::start_request(processor_type &processor, const char *host_field) {
    // A plain request through a proxy names the whole URL.
    xirr_http_text target;
    if ((transfer.proxied && !transfer.tls && (!target.append("http://") || !target.append(host_field))) ||
        !target.append(transfer.path))
        return no_memory_for("the request target");
    processor.set_owner(this);
    processor.set_connection_close_callback<callback_connection_close>();
    processor.set_message_received_callback<callback_message_received>();
    processor.set_content_body_received_callback<callback_content_body_received>();
    processor.set_content_data_received_callback<callback_content_data_received>();
    processor.set_content_body_get_tx_data_callback<callback_content_body_get_tx_data>();
    processor.close_connection = transfer.keep_alive ? 0 : 1;
    if (user_agent_comment)
        http_copy_cut(processor.user_agent_comment, user_agent_comment, sizeof processor.user_agent_comment);
    if (resume_from > 0 && destination_file.length > 0) {
        processor.range_from = resume_from;
        if (resume_validator) http_copy_cut(processor.if_range, resume_validator, sizeof processor.if_range);
    }
    if (processor.start_http_GET(host_field, target.text()) == xirr_http_result::OK) return xirr_http_result::OK;
    report_error(NOTIFY_RUNTIME, download_heading, "unable to start HTTP GET?");
    return xirr_http_result::FAILED;
}

// Writes the request out. OK, or FAILED (reported; reuse_failed when a kept connection refused it).
xirr_http_result xirr_http_downloader::send_phase(processor_type &processor) {
    // Each wait is cut to the stall bound, so that a lowered bound is noticed in time.
    transfer.wait_ms = stall_timeout_ms < io_timeout_ms ? stall_timeout_ms : io_timeout_ms;
    if (transfer.wait_ms < 1) transfer.wait_ms = 1;
    transfer.limits.note_progress(monotonic_ms());  // the stall bound counts from the request on
    unsigned char tx[8192];
    while (socket.get_connection_status() == xirr_tcp_socket::state_connected) {
        int n = processor.get_tx_data_block(tx, sizeof tx);
        if (n <= 0) break;
        int sent = 0;
        while (sent < n) {
            int w = socket.blocking_write(reinterpret_cast<const char *>(tx) + sent, n - sent, transfer.wait_ms);
            if (w < 0 && transfer.reused) {
                transfer.reuse_failed = 1;
                return xirr_http_result::FAILED;
            }
            if (w < 0) {
                report_error(NOTIFY_RUNTIME, download_heading, "blocking write failed.");
                return xirr_http_result::FAILED;
            }
            if (w == 0) {
                if (out_of_bounds(xirr_transfer_limits::check_stall | xirr_transfer_limits::check_deadline))
                    return xirr_http_result::FAILED;
                continue;
            }
            sent += w;
            transfer.limits.note_progress(monotonic_ms());
        }
    }
    return xirr_http_result::OK;
}

// Feeds the answer to the processor until it has completed the response (RESPONSE_RECEIVED); ends
// the request otherwise and returns its result through finish().
xirr_http_result xirr_http_downloader::receive_phase(processor_type &processor) {
    const int all_bounds = xirr_transfer_limits::check_stall | xirr_transfer_limits::check_deadline |
                           xirr_transfer_limits::check_rate;
    transfer.limits.start_receiving(monotonic_ms());
    int got_bytes = 0;
    for (;;) {
        if (transfer.outcome.response_complete) return xirr_http_result::RESPONSE_RECEIVED;
        int unconnected = socket.get_connection_status() == xirr_tcp_socket::state_unconnected;
        int r = unconnected ? -1
                            : socket.blocking_read(reinterpret_cast<char *>(receive_buffer), receive_buffer_size,
                                                   transfer.limits.wait_within(monotonic_ms(), transfer.wait_ms));
        if (r < 0 && transfer.reused && !got_bytes) {
            transfer.reuse_failed = 1;
            return finish(xirr_http_result::FAILED);
        }
        if (unconnected) return finish(handle_orderly_end(processor));
        if (r == 0) {
            if (out_of_bounds(all_bounds)) return finish(xirr_http_result::FAILED);
            continue;
        }
        if (r < 0) {
            if (socket.rx_error == 0) return finish(handle_orderly_end(processor));
            return finish(handle_read_failure());
        }
        got_bytes = 1;
        if (feed_processor(processor, r) == feed_step::refused) return finish(xirr_http_result::FAILED);
        if (!transfer.outcome.response_complete &&
            out_of_bounds(xirr_transfer_limits::check_deadline | xirr_transfer_limits::check_rate))
            return finish(xirr_http_result::FAILED);
    }
}

// Hands length received bytes to the processor.
xirr_http_downloader::feed_step xirr_http_downloader::feed_processor(processor_type &processor, int length) {
    transfer.answer_started = 1;
    transfer.limits.note_received(monotonic_ms(), length);
    xirr_http_result answer = processor.process_rx_data_block(receive_buffer, length);
    if (answer == xirr_http_result::OK) return feed_step::taken;
    // The processor stopped reading and dropped the rest of the block. After the complete response
    // the rest is only what followed it, which finish_phase judges; before it, the answer is lost.
    if (answer == xirr_http_result::FAILED && transfer.outcome.response_complete) return feed_step::rest_dropped;
    if (answer == xirr_http_result::ERROR && transfer.redirect_status)
        return feed_step::refused;  // the caller follows it
    report_error(NOTIFY_RUNTIME, download_heading, "http data fetch failed.");
    return feed_step::refused;
}

// After the complete response: the connection goes back to the owner when it may carry another
// request; otherwise the server must end the stream with nothing more.
xirr_http_result xirr_http_downloader::finish_phase(processor_type &processor) {
    if (transfer.keep_alive && transfer.response_reusable) {
        connection->keep(socket, transfer.host, transfer.port, transfer.tls,
                         transfer.proxied ? transfer.proxy_name : nullptr);
        return finish(xirr_http_result::OK);
    }
    xirr_http_result result = expect_end_of_stream(processor, transfer.limits.deadline_at());
    socket.disconnect_close();
    return finish(result);
}

int xirr_http_downloader::out_of_bounds(int checks) {
    int crossed = transfer.limits.crossed(monotonic_ms(), checks);
    if (crossed == xirr_transfer_limits::bound_none) return 0;
    note_wait();
    if (crossed == xirr_transfer_limits::bound_stall)
        report_error(NOTIFY_CONNECTION, download_heading, "no progress for %d ms, giving up.", stall_timeout_ms);
    else if (crossed == xirr_transfer_limits::bound_deadline)
        report_error(NOTIFY_CONNECTION, download_heading, "not finished within %d ms, giving up.", deadline_ms);
    else
        report_error(NOTIFY_CONNECTION, download_heading,
                     "fewer than %d bytes per second over the last %d ms, giving up.", min_rate_bytes_per_s,
                     rate_window_ms);
    return 1;
}

xirr_http_result xirr_http_downloader::expect_end_of_stream(processor_type &processor, long long until_ms) {
    long long end = monotonic_ms() + after_response_wait_ms;
    if (until_ms >= 0 && until_ms < end) end = until_ms;
    char *buffer = reinterpret_cast<char *>(receive_buffer);
    while (socket.get_connection_status() == xirr_tcp_socket::state_connected) {
        long long left = end - monotonic_ms();
        if (left <= 0) break;  // the server keeps the connection open but sends nothing more
        int r = socket.blocking_read(buffer, receive_buffer_size, static_cast<int>(left));
        if (r == 0) continue;
        if (r < 0) break;  // the end of the stream (or a reset): the response was already whole
        // On a connection that ends here the processor drops what follows the response unread; on
        // one that was to stay open it refuses it, with its own notice.
        if (processor.process_rx_data_block(receive_buffer, r) == xirr_http_result::OK && !processor.failed()) continue;
        report_error(NOTIFY_RUNTIME, download_heading, "http data fetch failed.");
        return xirr_http_result::FAILED;
    }
    report_discarded(processor);
    return xirr_http_result::OK;
}

void xirr_http_downloader::report_discarded(processor_type &processor) {
    if (!verbose || processor.discarded_after_response <= 0) return;
    log_at(LOG_NORMAL, "Discarded %lld bytes that followed the complete response on a connection that was ending.\n",
           processor.discarded_after_response);
}

// The server ended the stream before the processor completed the response. Only a body framed by
// the end of the connection is complete now; anything else was cut short.
xirr_http_result xirr_http_downloader::handle_orderly_end(processor_type &processor) {
    if (processor.in_body() && !processor.rx_chunked && processor.content_length < 0) {
        processor.indicate_connection_closed();
        return close_output_file() ? xirr_http_result::OK : xirr_http_result::FAILED;
    }
    fail_as(xirr_transfer_bounds::cause_unreachable);
    if (processor.in_body() && !processor.rx_chunked) {
        report_error(NOTIFY_CONNECTION, download_heading, "connection closed after %d of %d body bytes.",
                     transfer.outcome.received_length, transfer.outcome.expected_length);
        return xirr_http_result::FAILED;
    }
    report_error(NOTIFY_CONNECTION, download_heading, "connection closed before the response was complete.");
    return xirr_http_result::FAILED;
}

xirr_http_result xirr_http_downloader::handle_read_failure() {
    int all_received = transfer.outcome.received_length == transfer.outcome.expected_length;
    // Without a progress callback nobody else can judge a partial file; a file that this request never
    // opened is someone else's and is left alone.
    if (progress_callback || (!all_received && !transfer.output_file_created)) {
        report_error(NOTIFY_RUNTIME, download_heading, "%s",
                     all_received ? "blocking read failed but all data received."
                                  : "blocking read failed, not all bytes read.");
        return xirr_http_result::FAILED;
    }
    if (all_received) {
        report_error(NOTIFY_RUNTIME, download_heading, "blocking read failed but file seems ok.  Keeping file.");
        return xirr_http_result::FAILED;
    }
    report_error(NOTIFY_RUNTIME, download_heading, "blocking read failed, unknown file state.  Deleting file.");
    close_output_file();
    if (destination_file.length > 0 && output_sink < 0) unlink(destination_file.text);
    return xirr_http_result::FAILED;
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

xirr_http_result xirr_http_downloader::callback_message_received(processor_type *processor,
                                                                 xirr_http_downloader *self) {
    if (self->destination_file.length == 0 && !self->data_callback) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION,
                     "NULL destination file name and NULL download data callback.");
        return xirr_http_result::FAILED;
    }
    // An interim answer (100 Continue, 103 Early Hints) precedes the final response and is skipped;
    // 101 would switch to another protocol, which was never asked for.
    if (processor->status >= 100 && processor->status <= 199 && processor->status != 101) return xirr_http_result::OK;
    transfer_state &t = self->transfer;
    t.outcome.response_status = processor->status;
    t.outcome.received_length = 0;
    t.outcome.expected_length = processor->content_length;
    if (is_redirect_status(processor->status)) {
        if (!processor->location.length()) {
            report_error(NOTIFY_MALFORMED, REPORT_FUNCTION, "a redirect without a Location.");
            return xirr_http_result::FAILED;
        }
        // The answer's body is not wanted: the connection ends here and download() follows.
        t.redirect_status = processor->status;
        t.redirect_location = processor->location;
        return xirr_http_result::FAILED;
    }
    int accepted = processor->status == 200 || processor->status == 206;
    if (accepted && !self->take_body_coding(processor, processor->status == 206)) return xirr_http_result::FAILED;
    if (self->data_callback) {
        if (processor->status == 200) return xirr_http_result::OK;
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION, "download failed in callback mode.");
        return xirr_http_result::FAILED;
    }
    int append = processor->status == 206 && self->resume_from > 0;
    if (processor->status != 200 && !append) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "download failed for file '%s'.  Aborting download.", self->destination_file.text);
        return xirr_http_result::FAILED;
    }
    if (append && !self->range_continues_file(processor)) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "the partial answer for file '%s' is not the rest of it.  Aborting download.",
                       self->destination_file.text);
        return xirr_http_result::FAILED;
    }
    t.outcome.resumed = append;
    // A 200 to a Range request is the whole resource: its body may be as long as the whole file.
    if (!append && self->resume_from > 0 && t.body_limit >= 0) t.body_limit += self->resume_from;
    // A weak entity tag cannot vouch for the bytes of a range; the date can, to the second.
    http_response_validator(processor->entity_tag, processor->last_modified, &t.outcome.validator);
    return self->open_output_file(append) == xirr_http_result::OK ? xirr_http_result::OK : xirr_http_result::FAILED;
}

bool xirr_http_downloader::take_body_coding(processor_type *processor, int append) {
    transfer.inflater.reset();
    Buffer coding;
    int kind = http_body_coding(processor->content_encoding, transfer.path, &coding);
    if (kind == http_body_as_is) return true;
    // The request asked for the body as it is; a coding the launcher cannot undo would be saved as if
    // it were the file, and the coded bytes of a range cannot continue the file.
    if (kind == http_body_refused || append) {
        if (kind != http_body_refused) coding.append("gzip");
        report_error(NOTIFY_MALFORMED, message_heading,
                     "the server sent the body with Content-Encoding '%s', which the launcher did not ask for and "
                     "cannot undo%s.",
                     coding.text, append ? " for a part of the file" : "");
        return false;
    }
    // Inflated within the length expected of the file (or, for a body of unknown length, a bound of
    // the size no launcher resource comes near).
    transfer.inflater.reset(new xirr_body_inflater());
    if (transfer.inflater->start(transfer.body_limit >= 0 ? transfer.body_limit : inflate_limit_unknown_length))
        return true;
    report_error(NOTIFY_RESOURCE, message_heading, "cannot inflate the gzip body: %s.", transfer.inflater->why());
    return false;
}

xirr_http_result xirr_http_downloader::open_output_file(int append) {
    close_output_file();
    // Never written through a link planted at the name.
    output_fd = output_sink >= 0 ? lent_output(output_sink, append)
                                 : open(destination_file.text,
                                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0666);
    if (output_fd < 0) {
        fail_as(xirr_transfer_bounds::cause_not_saved);
        report_warning(NOTIFY_RUNTIME, message_heading, "unable to open output file '%s'.  Aborting download.",
                       destination_file.text);
        return xirr_http_result::FAILED;
    }
    transfer.output_file_created = 1;
    struct stat st;
    transfer.output_length_at_open = append && fstat(output_fd, &st) == 0 ? (long long)st.st_size : 0;
    transfer.output_bytes_written = 0;
    report_file_length();
    transfer.bytes_since_write_behind = 0;
    transfer.write_behind_start = transfer.output_length_at_open;
    output_buffer = static_cast<char *>(std::malloc(output_buffer_size));
    output_buffered = 0;
    return xirr_http_result::OK;
}

xirr_http_result xirr_http_downloader::callback_content_body_received(processor_type *processor,
                                                                      xirr_http_downloader *self) {
    if (processor->status >= 100 && processor->status <= 199) return xirr_http_result::OK;  // an interim answer ended
    transfer_state &t = self->transfer;
    t.outcome.response_complete = 1;
    // Another request may follow on this connection only when the server keeps it and the body's end
    // was known without the connection's end.
    t.response_reusable = processor->version >= 11 && !processor->close_after_response &&
                          (processor->rx_chunked || processor->content_length >= 0);
    if (t.inflater && !t.inflater->complete()) {
        report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                       "the gzip-coded body ended before its gzip stream.  Aborting download.");
        return xirr_http_result::FAILED;
    }
    // A file whose buffered tail cannot be written is not a complete download.
    return self->close_output_file() ? xirr_http_result::OK : xirr_http_result::FAILED;
}

xirr_http_result xirr_http_downloader::callback_content_data_received(processor_type *, xirr_http_downloader *self,
                                                                      const unsigned char *data, int length) {
    if (length < 1) return xirr_http_result::FAILED;
    transfer_state &t = self->transfer;
    if (t.outcome.received_length == 0 && self->progress_callback)
        self->progress_callback(self->callback_owner, 0, t.outcome.expected_length);
    // A coded body is bounded by what it inflates to (a gzip of incompressible bytes is a little longer).
    if (!t.inflater && t.body_limit >= 0 && (long long)t.outcome.received_length + length > t.body_limit) {
        report_warning(NOTIFY_RUNTIME, REPORT_FUNCTION,
                       "the body is longer than the expected %lld bytes.  Aborting download.", t.body_limit);
        return xirr_http_result::FAILED;
    }
    xirr_http_result answer;
    if (!t.inflater) {
        answer = self->deliver_body(data, length) ? xirr_http_result::OK : xirr_http_result::FAILED;
    } else if (!t.inflater->feed(data, length, deliver_inflated, self)) {
        if (*t.inflater->why())
            report_warning(NOTIFY_MALFORMED, REPORT_FUNCTION,
                           "the gzip-coded body cannot be used: %s.  Aborting download.", t.inflater->why());
        return xirr_http_result::FAILED;
    } else {
        answer = xirr_http_result::OK;
    }
    t.outcome.received_length += length;
    if (self->progress_callback)
        self->progress_callback(self->callback_owner, t.outcome.received_length, t.outcome.expected_length);
    return answer;
}

int xirr_http_downloader::deliver_inflated(void *self, const unsigned char *data, int length) {
    return static_cast<xirr_http_downloader *>(self)->deliver_body(data, length);
}

int xirr_http_downloader::deliver_body(const unsigned char *data, int length) {
    if (data_callback) return data_callback(callback_owner, data, length);
    if (output_fd < 0) {
        report_warning(NOTIFY_RUNTIME, data_heading, "attempt to download data via callback, only no callback set.");
        return 0;
    }
    if (!write_output(data, length)) {
        fail_as(xirr_transfer_bounds::cause_not_saved);
        report_warning(NOTIFY_RUNTIME, data_heading, "unable to write all data to disk.  Bailing.");
        return 0;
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
