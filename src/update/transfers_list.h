// The transfers list: an optional file beside the remote manifest that names cheaper ways to get a
// client file than its plain bytes. Each line is one encoding of one file:
//
//   TARGET_SHA256 ENCODING BASE_SHA256 ENCODED_SIZE ENCODED_SHA256 PATH
//
// ENCODING is "zstd" (a zstd frame of the whole file) or "zstd-patch" (a zstd frame made with the
// file whose SHA-256 is BASE_SHA256 as its reference prefix); BASE_SHA256 is "-" for "zstd". PATH is
// where the encoded file lies relative to the manifest's directory; the publisher puts every encoded
// file below transfers_directory, a name the launcher keeps for itself, so no client file can be
// named like one. Lines starting with "#" are comments, except that a line starting with "#+ " holds an
// encoding that launchers before it did not know, in the same form after the marker: older launchers
// skip it as a comment and keep using the rest of the list, and one of an encoding this launcher
// does not know is skipped the same way. "exe-patch" (update/exe_patch.h) is written so. The manifest itself is not changed by any of
// this: a launcher that ignores the list still updates from the plain files.
//
// veldrith-publish writes the list (gzip-compressed, like the manifest); the file updater reads it
// and, for each file it fetches, asks for the usable encodings. Nothing a line says is trusted on its
// own: the encoded file must have the size and digest of its line, and what it decodes to must have
// the size and digest of the manifest entry before it is installed.
//
// parse_line returns 1 for an encoding line (stored in *out), 0 for a comment or blank line and -1
// for a malformed one. transfers_list owns its entries; load_text returns the number of encodings read
// or -1 when a line is malformed (the list is then empty: a damaged list is not used in part).
#ifndef VELDRITH_UPDATE_TRANSFERS_LIST_H
#define VELDRITH_UPDATE_TRANSFERS_LIST_H

#include "base/buffer.h"
#include "http/http_connection.h"
#include "http/transfer_bounds.h"
#include "update/content_digest.h"
#include "update/update_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

extern const char *const transfers_list_name;   // "transfers_macos_executables.txt.gz"
extern const char *const transfers_directory;   // "launcher.transfers"

enum transfer_kind { transfer_zstd = 1, transfer_zstd_patch = 2, transfer_exe_patch = 3 };

struct transfer_encoding {
    char target_hash[content_digest_hex_length + 1];
    int kind;
    char base_hash[content_digest_hex_length + 1];  // empty for transfer_zstd
    int64_t encoded_size;
    char encoded_hash[content_digest_hex_length + 1];
    char path[1024];
};

// "zstd", "zstd-patch" or "exe-patch".
const char *transfer_kind_name(int kind);

// 1 for the kinds that are patches from a base file.
int transfer_kind_is_patch(int kind);

int transfers_list_parse_line(const char *line, transfer_encoding *out);

// 1 when an encoding's path may be fetched: a safe manifest name below transfers_directory.
int transfers_path_is_usable(const char *path);

// The line for encoding e, ending in a line feed, in out (room for at least 1300 characters); the
// length written, or -1 when it does not fit.
int transfers_list_format_line(const transfer_encoding &e, char *out, size_t room);

// Inflates the transfers list as it arrives, gzip or zlib, in pieces of any size, within the list's
// limits (transfers_list::max_compressed_bytes in, max_text_bytes out). Bytes after the end of the
// compressed stream are ignored.
class transfers_list_inflater {
public:
    enum failure { none = 0, malformed = 1, too_large = 2 };

    transfers_list_inflater();
    ~transfers_list_inflater();
    transfers_list_inflater(const transfers_list_inflater &) = delete;
    transfers_list_inflater &operator=(const transfers_list_inflater &) = delete;

    // 1 when the inflater could be set up (zlib had memory for it).
    int ready() const;
    // Takes the next piece; 0 once the list is malformed or too large (failed() says which).
    int take(const unsigned char *data, int length);
    // 1 once the end of the compressed stream was read.
    int ended() const { return ended_; }
    failure failed() const { return failed_; }
    const std::string &text() const { return text_; }

private:
    std::unique_ptr<z_stream_s> stream_;
    int ready_ = 0;
    int64_t compressed_ = 0;
    int ended_ = 0;
    failure failed_ = none;
    std::string text_;
};

class transfers_list {
public:
    std::vector<transfer_encoding> entries;

    // The largest transfers list read, compressed and inflated: a list is a few lines per file.
    static const int max_compressed_bytes = 4 << 20;
    static const int max_text_bytes = 16 << 20;

    // How the server is reached (port 80 and no TLS by default), whether redirects are logged, and
    // the connection kept between requests (http/http_connection.h; null: none), set by the owner.
    int server_port = 80;
    int server_tls = 0;
    int verbose = 0;
    xirr_http_connection *connection = nullptr;
    // The run's shared bounds (http/transfer_bounds.h), lent by the owner; null: none.
    xirr_transfer_bounds *bounds = nullptr;

    // GETs root_path + "/" + list_name from host (server_port, TLS when server_tls; the same bounds as
    // the remote manifest's fetch), inflates it (gzip or zlib) and loads it. The number of encodings, or -1 with
    // the reason in *why when there is no usable list (not served, cut short, too large, malformed).
    int fetch(const char *host, const char *root_path, const char *list_name, Buffer *why);
    // The same from source's directory, with its connection, bounds and verbosity.
    int fetch(const xirr_update_source &source, const char *list_name, Buffer *why);

    // Parses the whole text (lines ended by line feeds; a last line without one is read too).
    int load_text(const char *text, size_t length);

    // The encodings of the file with SHA-256 target_hash, executable patches first, then zstd patches,
    // then the compressed copy;
    // each at most once per (kind, base). Pointers into entries.
    void ways_for(const char *target_hash, std::vector<const transfer_encoding *> *ways) const;
};

#endif
