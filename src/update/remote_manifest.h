// http_fetch_remote_manifest_data: downloads the update server's compressed manifest and turns it
// into manifest entries while the bytes arrive. Each received block is inflated at once (gzip or
// zlib wrapper, detected from the header), the text is cut into lines at line feeds, and each line
// is parsed with parse_manifest_entry as "downloaded data". Nothing is stored whole: one 64 KiB
// inflate output area on the stack per block, one Buffer for the current line, and the entries.
//
// The update driver and the file updater's manifest-fetching update each create one on the stack of
// the updater thread, set the progress fields, call fetch and walk entry_list. The entries belong
// to this object and live until it is destroyed or fetches again.
#ifndef VELDRITH_UPDATE_REMOTE_MANIFEST_H
#define VELDRITH_UPDATE_REMOTE_MANIFEST_H

#include "base/buffer.h"
#include "update/file_manifest.h"

#include <cstdint>
#include <zlib.h>

class http_fetch_remote_manifest_data {
public:
    typedef void (*progress_callback_type)(void *user_data, int done, int total);

    // The inflated text of the line being received.
    Buffer line_buffer;
    // Entries parsed so far, in line order; owned.
    mzu_file_manifest_entry *entry_list;
    // Where the next entry is linked: &entry_list while the list is empty, else the last entry's next.
    mzu_file_manifest_entry **entry_tail;
    int32_t entry_count;
    z_stream inflate_stream;
    // Told the download progress in compressed bytes; null reports nothing.
    void *progress_user_data;
    progress_callback_type progress_callback;
    // The line fed at the end of a transfer (a last line without its line feed) was malformed.
    int final_line_failed;
    // inflate reached the end of the compressed stream during this fetch.
    int stream_ended;
    // The data callback has asked the downloader to abandon this transfer.
    int abandoned;

    http_fetch_remote_manifest_data();
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    // Downloads path from host and parses it. Returns the number of entries, or -1 on any failure:
    // no connection, a status other than 200, data that does not inflate or ends before the end of
    // its compressed stream, or a malformed line (a last line without its line feed included).
    int fetch(const char *host, int port, int tls, const char *path);
    // The update server's form: root_path + "/" + list_name from port 80 of host, without TLS.
    int fetch_from_update_server(const char *host, const char *root_path, const char *list_name);
    // Destroys the entries and starts a fresh inflate stream (window bits 47). 1, or 0 when the
    // stream cannot be initialised. line_buffer is left as it is.
    int reset();
    // Ends the inflate stream; inflateEnd's result.
    int zlib_decompress_finish();

    // Downloader data callback: inflates one block of body bytes. 1 to go on, 0 to abandon.
    static int download_data_callback(void *context, const unsigned char *data, int length);
    // Line assembly over inflated bytes. 1, or 0 after a syntax error (the entries are then gone).
    int download_data_callback_uncompressed(const unsigned char *data, int length);
    // Downloader progress callback: at the end of a transfer with a known length it feeds one line
    // feed so that a last line without its own is parsed too, then tells progress_callback.
    static void download_progress_callback(void *context, int done, int total);

private:
    int inflate_block(const unsigned char *data, int length);
    void destroy_entries();
    void clear_stream_fields();
};

#endif
