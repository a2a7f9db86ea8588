// The blocking HTTP downloader: connect, send the GET the processor builds, feed the answer back to
// the processor, and write the body to a file or hand it to the data callback.
#include "http/http_downloader.h"

#include "base/notify.h"
#include "http/dns_lookup.h"
#include "http/http_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

static const int io_timeout_ms = 5000;
static const size_t output_buffer_size = 256 * 1024;

static_assert(sizeof(xirr_http_downloader::processor_type) == sizeof(xirr_http_data_processor_oline),
              "the typed processor must add no data");

static long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void download_notice(const char *text, int category) {
    library_code_notify(text, category, NOTIFY_MODULE_DOWNLOADER);
}

xirr_http_downloader::xirr_http_downloader() {
    use_ssl = 0;
    port = 0;
    std::memset(&address, 0, sizeof address);
    output_file = nullptr;
    expected_length = -1;
    received_length = 0;
    data_callback = nullptr;
    progress_callback = nullptr;
    callback_owner = nullptr;
    written_data_callback = nullptr;
    max_body_length = -1;
    stall_timeout_ms = 30000;
    response_complete = 0;
}

xirr_http_downloader::~xirr_http_downloader() {
    if (output_file) std::fclose(output_file);
    std::free(output_buffer);
    // A dangling reference to a destroyed downloader shows "dead" in a dump.
    std::memcpy(destination_file.text, "dead", 5);
    destination_file.length = 4;
}

int xirr_http_downloader::set_connection(const char *host, int port_, int tls) {
    if (!host) {
        download_notice("Error in xirr_http_downloader::set_connection(), NULL host name.", NOTIFY_MISUSE);
        return 0;
    }
    use_ssl = tls;
    port = port_;
    return xirr_dns_blocking_lookup(host, &address);
}

int xirr_http_downloader::download(const char *host, const char *path, const char *destination) {
    if (!host) {
        download_notice("Error in xirr_http_downloader::download(), NULL host.", NOTIFY_MISUSE);
        return 0;
    }
    if (!path) {
        download_notice("Error in xirr_http_downloader::download(), NULL path.", NOTIFY_MISUSE);
        return 0;
    }
    if (!destination) {
        download_notice("Error in xirr_http_downloader::download(), NULL destination file name.", NOTIFY_MISUSE);
        return 0;
    }
    if (data_callback) {
        download_notice("Error in xirr_http_downloader::download(), attempt to do file based download after setting "
                        "data callback.",
                        NOTIFY_MISUSE);
        return 0;
    }
    destination_file.clear();
    destination_file.append(destination);
    return download(host, path);
}

int xirr_http_downloader::close_output_file() {
    if (!output_file) return 1;
    int ok = std::fclose(output_file) == 0;
    output_file = nullptr;
    std::free(output_buffer);
    output_buffer = nullptr;
    if (!ok)
        http_notify3("Warning in xirr_http_downloader::close_output_file(), unable to close output file '",
                     destination_file.text, "'.", NOTIFY_RUNTIME, NOTIFY_MODULE_DOWNLOADER);
    return ok;
}

void xirr_http_downloader::start_write_behind(int length) {
    bytes_since_write_behind += length;
    if (bytes_since_write_behind < write_behind_step) return;
    bytes_since_write_behind = 0;
    // What stdio has handed to the kernel goes to the disk now, without waiting for it: the write-out
    // of a large file overlaps the transfer instead of stalling whoever makes the file durable later
    // (the local manifest's save). Only a hint: a failure here changes nothing.
    int fd = fileno(output_file);
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end > write_behind_start) {
        sync_file_range(fd, write_behind_start, end - write_behind_start, SYNC_FILE_RANGE_WRITE);
        write_behind_start = end;
    }
}

int xirr_http_downloader::finish(int result) {
    if (!close_output_file()) result = 0;
    if (!result && socket.state != xirr_tcp_socket::state_unconnected) socket.disconnect_close();
    return result;
}

int xirr_http_downloader::download(const char *host, const char *path) {
    if (destination_file.length == 0 && !data_callback) {
        download_notice("Error in xirr_http_downloader::download(), NULL destination file name and NULL download data "
                        "callback.",
                        NOTIFY_MISUSE);
        return 0;
    }
    if (use_ssl) {
        socket.enable_ssl();
        socket.set_peer_host_name(host);  // the certificate must be issued for this name
    } else {
        socket.disable_ssl();
        socket.set_peer_host_name(nullptr);
    }
    response_complete = 0;
    output_file_created = 0;
    expected_length = -1;
    received_length = 0;

    if (socket.blocking_connect(&address, port, io_timeout_ms) != 1) {
        download_notice("Error in xirr_http_downloader::download(), connect failed.", NOTIFY_CONNECTION);
        return finish(0);
    }

    processor_type processor;
    processor.set_owner(this);
    processor.set_connection_close_callback<callback_connection_close>();
    processor.set_message_received_callback<callback_message_received>();
    processor.set_content_body_received_callback<callback_content_body_received>();
    processor.set_content_data_received_callback<callback_content_data_received>();
    processor.set_content_body_get_tx_data_callback<callback_content_body_get_tx_data>();
    processor.close_connection = 1;

    if (!processor.start_http_GET(host, path)) {
        download_notice("Error in xirr_http_downloader::download(), unable to start HTTP GET?", NOTIFY_RUNTIME);
        return finish(0);
    }

    // Each wait is cut to the stall bound, so that a lowered bound is noticed in time.
    int wait_ms = stall_timeout_ms < io_timeout_ms ? stall_timeout_ms : io_timeout_ms;
    if (wait_ms < 1) wait_ms = 1;
    long long last_progress = monotonic_ms();
    auto stalled = [&]() {
        if (monotonic_ms() - last_progress < stall_timeout_ms) return false;
        char text[160];
        std::snprintf(text, sizeof text, "Error in xirr_http_downloader::download(), no progress for %d ms, giving up.",
                      stall_timeout_ms);
        download_notice(text, NOTIFY_CONNECTION);
        return true;
    };

    unsigned char tx[8192];
    while (socket.get_connection_status() == xirr_tcp_socket::state_connected) {
        int n = processor.get_tx_data_block(tx, sizeof tx);
        if (n <= 0) break;
        int sent = 0;
        while (sent < n) {
            int w = socket.blocking_write(reinterpret_cast<const char *>(tx) + sent, n - sent, wait_ms);
            if (w < 0) {
                download_notice("Error in xirr_http_downloader::download(), blocking write failed.", NOTIFY_RUNTIME);
                return finish(0);
            }
            if (w == 0) {
                if (stalled()) return finish(0);
                continue;
            }
            sent += w;
            last_progress = monotonic_ms();
        }
    }

    // Reads of up to 64 KiB: while a large body streams in, the number of system calls per byte
    // decides the download speed.
    unsigned char rx[65536];
    for (;;) {
        if (socket.get_connection_status() == xirr_tcp_socket::state_unconnected) {
            // The processor closes the connection once the response is complete; any other close
            // before that point lost the response.
            if (response_complete) return finish(1);
            return finish(handle_orderly_end(processor));
        }
        int r = socket.blocking_read(reinterpret_cast<char *>(rx), sizeof rx, wait_ms);
        if (r == 0) {
            if (stalled()) return finish(0);
            continue;
        }
        if (r < 0) {
            if (socket.rx_error == 0) return finish(response_complete ? 1 : handle_orderly_end(processor));
            return finish(handle_read_failure());
        }
        last_progress = monotonic_ms();
        int result = processor.process_rx_data_block(rx, r);
        if (result == -1) {
            download_notice("Error in xirr_http_downloader::download(), http data fetch failed.", NOTIFY_RUNTIME);
            return finish(0);
        }
        if (result == 0) return finish(1);
    }
}

// The server ended the stream before the processor completed the response. Only a body framed by
// the end of the connection is complete now; anything else was cut short.
int xirr_http_downloader::handle_orderly_end(processor_type &processor) {
    if (processor.in_body && !processor.rx_chunked && processor.content_length < 0) {
        processor.indicate_connection_closed();
        return close_output_file();
    }
    if (processor.in_body && !processor.rx_chunked) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Error in xirr_http_downloader::download(), connection closed after %d of %d body bytes.",
                      received_length, expected_length);
        download_notice(text, NOTIFY_CONNECTION);
        return 0;
    }
    download_notice("Error in xirr_http_downloader::download(), connection closed before the response was complete.",
                    NOTIFY_CONNECTION);
    return 0;
}

int xirr_http_downloader::handle_read_failure() {
    int all_received = received_length == expected_length;
    // Without a progress callback nobody else can judge a partial file; a file that this download never
    // opened is someone else's and is left alone.
    if (progress_callback || (!all_received && !output_file_created)) {
        download_notice(all_received
                            ? "Error in xirr_http_downloader::download(), blocking read failed but all data received."
                            : "Error in xirr_http_downloader::download(), blocking read failed, not all bytes read.",
                        NOTIFY_RUNTIME);
        return 0;
    }
    if (all_received) {
        download_notice("Error in xirr_http_downloader::download(), blocking read failed but file seems ok.  Keeping "
                        "file.",
                        NOTIFY_RUNTIME);
        return 0;
    }
    download_notice("Error in xirr_http_downloader::download(), blocking read failed, unknown file state.  Deleting "
                    "file.",
                    NOTIFY_RUNTIME);
    close_output_file();
    if (destination_file.length > 0) unlink(destination_file.text);
    return 0;
}

void xirr_http_downloader::callback_connection_close(processor_type *, xirr_http_downloader *self) {
    self->socket.disconnect_close();
}

int xirr_http_downloader::callback_message_received(processor_type *processor, xirr_http_downloader *self) {
    if (self->destination_file.length == 0 && !self->data_callback) {
        download_notice("Error in xirr_http_downloader::callback_message_received(), NULL destination file name and "
                        "NULL download data callback.",
                        NOTIFY_MISUSE);
        return 0;
    }
    self->received_length = 0;
    self->expected_length = processor->content_length;
    if (self->data_callback) {
        if (processor->status == 200) return 1;
        download_notice("Warning in xirr_http_downloader::callback_message_received(), download failed in callback mode.",
                        NOTIFY_RUNTIME);
        return 0;
    }
    if (processor->status != 200) {
        http_notify3("Warning in xirr_http_downloader::callback_message_received(), download failed for file '",
                     self->destination_file.text, "'.  Aborting download.", NOTIFY_RUNTIME, NOTIFY_MODULE_DOWNLOADER);
        return 0;
    }
    self->close_output_file();
    self->output_file = std::fopen(self->destination_file.text, "wb");
    if (self->output_file) {
        self->output_file_created = 1;
        self->bytes_since_write_behind = 0;
        self->write_behind_start = 0;
        self->output_buffer = static_cast<char *>(std::malloc(output_buffer_size));
        if (self->output_buffer) std::setvbuf(self->output_file, self->output_buffer, _IOFBF, output_buffer_size);
    }
    if (!self->output_file) {
        http_notify3("Warning in xirr_http_downloader::callback_message_received(), unable to open output file '",
                     self->destination_file.text, "'.  Aborting download.", NOTIFY_RUNTIME, NOTIFY_MODULE_DOWNLOADER);
        return 0;
    }
    return 1;
}

int xirr_http_downloader::callback_content_body_received(processor_type *, xirr_http_downloader *self) {
    self->response_complete = 1;
    // A file whose buffered tail cannot be written is not a complete download.
    return self->close_output_file();
}

int xirr_http_downloader::callback_content_data_received(processor_type *, xirr_http_downloader *self,
                                                         const unsigned char *data, int length) {
    if (length < 1) return 0;
    if (self->received_length == 0 && self->progress_callback)
        self->progress_callback(self->callback_owner, 0, self->expected_length);
    if (self->max_body_length >= 0 && (long long)self->received_length + length > self->max_body_length) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "Warning in xirr_http_downloader::callback_content_data_received(), the body is longer than "
                      "the expected %lld bytes.  Aborting download.",
                      self->max_body_length);
        download_notice(message, NOTIFY_RUNTIME);
        return 0;
    }
    int answer;
    if (self->data_callback) {
        answer = self->data_callback(self->callback_owner, data, length);
    } else if (!self->output_file) {
        download_notice("Warning in xirr_http_downloader::callback_content_data_received(), attempt to download data "
                        "via callback, only no callback set.",
                        NOTIFY_RUNTIME);
        return 0;
    } else if (std::fwrite(data, 1, length, self->output_file) < static_cast<size_t>(length)) {
        download_notice("Warning in xirr_http_downloader::callback_content_data_received(), unable to write all data to "
                        "disk.  Bailing.",
                        NOTIFY_RUNTIME);
        return 0;
    } else {
        if (self->written_data_callback) self->written_data_callback(self->callback_owner, data, length);
        self->start_write_behind(length);
        answer = 1;
    }
    self->received_length += length;
    if (self->progress_callback) self->progress_callback(self->callback_owner, self->received_length, self->expected_length);
    return answer;
}

int xirr_http_downloader::callback_content_body_get_tx_data(processor_type *, xirr_http_downloader *, unsigned char *,
                                                            int) {
    download_notice("Error in xirr_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
                    "invoked.",
                    NOTIFY_MISUSE);
    return -1;
}
