// Reading and writing the lines of the transfers list.
#include "update/transfers_list.h"

#include "http/http_downloader.h"
#include "update/manifest_name.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the compressed list from the update server into transfer_encoding entries, and formats
// entries back into lines. A fetch passes each downloaded piece through list_data into a
// transfers_list_inflater, checks that the compressed stream reached its end, and hands the whole
// text to load_text, which parses it line by line. ways_for then selects the entries of one target
// as pointers into the same vector, so they hold only until entries changes. A failed fetch or
// load leaves entries empty.
const char *const transfers_list_name = "transfers_macos_executables.txt.gz";
const char *const transfers_directory = "launcher.transfers";

const char *transfer_kind_name(int kind) {
    return kind == transfer_exe_patch ? "exe-patch" : kind == transfer_zstd_patch ? "zstd-patch" : "zstd";
}

int transfer_kind_is_patch(int kind) { return kind == transfer_zstd_patch || kind == transfer_exe_patch; }

// The marker before an encoding that older launchers must skip as a comment.
static const char later_kind_marker[] = "#+ ";

// Uppercase digits are refused, so equal digests are equal texts and ways_for can compare them
// with strcmp.
static int is_hex_digest(const char *text, size_t length) {
    if (length != content_digest_hex_length) return 0;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return 0;
    return 1;
}

// The next blank-separated field of *cursor into field (length in *length); 0 when there is none.
static int next_field(const char **cursor, const char **field, size_t *length) {
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t') p++;
    // When no field is left, none of the outputs is written. A field points into the line and has
    // no terminator of its own, so callers must work with its length.
    if (!*p) return 0;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    *field = start;
    *length = (size_t)(p - start);
    *cursor = p;
    return 1;
}

// Takes the fields in their fixed order and stops at the first one that does not fit. *out is
// complete only when the result is 1: a skipped later encoding has already stored its target hash.
int transfers_list_parse_line(const char *line, transfer_encoding *out) {
    const char *cursor = line;
    const char *field;
    size_t length;
    while (*cursor == ' ' || *cursor == '\t') cursor++;
    // Later encodings: the same form after the marker; kinds unknown here are skipped.
    bool later = strncmp(cursor, later_kind_marker, sizeof later_kind_marker - 1) == 0;
    if (later) cursor += sizeof later_kind_marker - 1;
    if (!*cursor || (*cursor == '#' && !later)) return 0;
    // The zeroes supply the terminators of the three digests, which are copied below without one,
    // and leave base_hash empty for a whole-file encoding.
    memset(out, 0, sizeof *out);
    if (!next_field(&cursor, &field, &length) || !is_hex_digest(field, length)) return -1;
    memcpy(out->target_hash, field, length);
    if (!next_field(&cursor, &field, &length)) return -1;
    // A kind counts only in its own form: "exe-patch" without the marker makes the line malformed,
    // while "zstd" after the marker is skipped like an unknown later kind.
    if (!later && length == 4 && memcmp(field, "zstd", 4) == 0)
        out->kind = transfer_zstd;
    else if (!later && length == 10 && memcmp(field, "zstd-patch", 10) == 0)
        out->kind = transfer_zstd_patch;
    else if (later && length == 9 && memcmp(field, "exe-patch", 9) == 0)
        out->kind = transfer_exe_patch;
    else
        return later ? 0 : -1;
    if (!next_field(&cursor, &field, &length)) return -1;
    if (out->kind == transfer_zstd) {
        if (length != 1 || field[0] != '-') return -1;
    } else {
        if (!is_hex_digest(field, length)) return -1;
        memcpy(out->base_hash, field, length);
    }
    // Eighteen digits give at most 999999999999999999, which fits in int64_t, so the sum below
    // cannot overflow.
    if (!next_field(&cursor, &field, &length) || length > 18) return -1;
    int64_t size = 0;
    for (size_t i = 0; i < length; i++) {
        if (field[i] < '0' || field[i] > '9') return -1;
        size = size * 10 + (field[i] - '0');
    }
    out->encoded_size = size;
    if (!next_field(&cursor, &field, &length) || !is_hex_digest(field, length)) return -1;
    memcpy(out->encoded_hash, field, length);
    // The path is the rest of the line: one field, no blanks, ending the line.
    if (!next_field(&cursor, &field, &length) || length >= sizeof out->path) return -1;
    memcpy(out->path, field, length);
    out->path[length] = 0;
    while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r') cursor++;
    return *cursor ? -1 : 1;
}

int transfers_path_is_usable(const char *path) {
    size_t prefix = strlen(transfers_directory);
    // The comparison of the prefix comes first: once it matches, path[prefix] is at worst the
    // terminator and may be read. Only the part after the slash goes to the name check.
    return strncmp(path, transfers_directory, prefix) == 0 && path[prefix] == '/' && manifest_name_is_safe(path + prefix + 1);
}

int transfers_list_format_line(const transfer_encoding &e, char *out, size_t room) {
    int n = snprintf(out, room, "%s%s %s %s %lld %s %s\n", e.kind == transfer_exe_patch ? later_kind_marker : "", e.target_hash, transfer_kind_name(e.kind),
                     e.kind == transfer_zstd ? "-" : e.base_hash, (long long)e.encoded_size, e.encoded_hash, e.path);
    // snprintf returns the length the whole line needs, so a result of room or more means that the
    // text in out was cut.
    return (n < 0 || (size_t)n >= room) ? -1 : n;
}

int transfers_list::load_text(const char *text, size_t length) {
    entries.clear();
    size_t start = 0;
    // The longest encoding line without extra blanks is an "exe-patch" with an 18-digit size and a
    // path of 1023 characters: 1250 characters, which fits.
    char line[1400];
    while (start < length) {
        const char *end = (const char *)memchr(text + start, '\n', length - start);
        size_t line_length = end ? (size_t)(end - (text + start)) : length - start;
        // A zero byte would end the line early for the parser and hide what follows it, so it
        // makes the list malformed. A line of 1400 characters or more does the same, even a
        // comment.
        if (line_length >= sizeof line || memchr(text + start, 0, line_length)) {
            entries.clear();
            return -1;
        }
        memcpy(line, text + start, line_length);
        line[line_length] = 0;
        transfer_encoding e;
        int parsed = transfers_list_parse_line(line, &e);
        if (parsed < 0) {
            entries.clear();
            return -1;
        }
        if (parsed > 0) entries.push_back(e);
        // Steps over the line feed too. After a last line without one, start becomes length + 1,
        // which also ends the loop.
        start += line_length + 1;
    }
    return (int)entries.size();
}

void transfers_list::ways_for(const char *target_hash, std::vector<const transfer_encoding *> *ways) const {
    ways->clear();
    for (int kind : {transfer_exe_patch, transfer_zstd_patch, transfer_zstd})
        for (const transfer_encoding &e : entries) {
            if (e.kind != kind || strcmp(e.target_hash, target_hash) != 0) continue;
            bool seen = false;
            // The kind is compared as well because ways already holds earlier kinds: an executable
            // patch and a zstd patch from the same base are both kept. Of true duplicates the
            // first in the list wins.
            for (const transfer_encoding *w : *ways) seen = seen || (w->kind == kind && !strcmp(w->base_hash, e.base_hash));
            if (!seen) ways->push_back(&e);
        }
}

// The parentheses after z_stream_s zero the structure; zlib reads its allocator and input fields
// during set-up, and null allocators select the default ones.
transfers_list_inflater::transfers_list_inflater() : stream_(new z_stream_s()) {
    // 47 is 15 + 32: the largest window, 32 KB, with zlib detecting a gzip or zlib header by
    // itself.
    ready_ = inflateInit2(stream_.get(), 47) == Z_OK;
    if (!ready_) failed_ = malformed;
}

transfers_list_inflater::~transfers_list_inflater() {
    if (ready_) inflateEnd(stream_.get());
}

int transfers_list_inflater::ready() const { return ready_; }

// A failure is final: later pieces are refused without reaching inflate, and failed() keeps the
// first reason.
int transfers_list_inflater::take(const unsigned char *data, int length) {
    if (failed_ != none) return 0;
    if (length < 0) {
        failed_ = malformed;
        return 0;
    }
    // Counted before inflating, and for bytes after the end of the stream too, so trailing data
    // can still exceed the limit. Exactly 4194304 bytes are accepted.
    compressed_ += length;
    if (compressed_ > transfers_list::max_compressed_bytes) {
        failed_ = too_large;
        return 0;
    }
    z_stream &stream = *stream_;
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = (uInt)length;
    unsigned char out[16384];
    // An empty piece skips the loop, because inflate may answer a call without input with
    // Z_BUF_ERROR, which would be taken for malformed data.
    while (stream.avail_in > 0 && !ended_) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        int r = inflate(&stream, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
            failed_ = malformed;
            return 0;
        }
        text_.append((const char *)out, sizeof out - stream.avail_out);
        // Checked after each block of at most 16384 bytes, so a small input that inflates
        // enormously is stopped no more than one block past the limit.
        if (text_.size() > (size_t)transfers_list::max_text_bytes) {
            failed_ = too_large;
            return 0;
        }
        if (r == Z_STREAM_END) ended_ = 1;
    }
    return 1;
}

// The plain function the downloader can call; owner is the inflater that fetch sets as
// callback_owner.
static int list_data(void *owner, const unsigned char *data, int length) {
    return ((transfers_list_inflater *)owner)->take(data, length);
}

int transfers_list::fetch(const char *host, const char *root_path, const char *list_name, Buffer *why) {
    return fetch(xirr_update_source::of_server(host, server_port, server_tls, root_path, connection, bounds, verbose),
                 list_name, why);
}

int transfers_list::fetch(const xirr_update_source &source, const char *list_name, Buffer *why) {
    entries.clear();
    why->clear();
    // Declared before the downloader, and so destroyed after it, since the downloader holds a
    // pointer to it.
    transfers_list_inflater sink;
    if (!sink.ready()) {
        why->append("cannot set up inflate");
        return -1;
    }
    xirr_http_downloader downloader;
    downloader.data_callback = list_data;
    downloader.callback_owner = &sink;
    downloader.deadline_ms = xirr_http_downloader::short_transfer_deadline_ms;
    std::string path = source.root_path + "/";
    path += list_name ? list_name : "(null)";
    int fetched = source.connect(&downloader) && source.download(&downloader, path);
    // A completed download is not enough: a stream that lacks its end could still inflate to
    // whole, well-formed lines.
    if (!fetched || !sink.ended()) {
        // The inflater's own reason is asked for first, so a list refused as too large is reported
        // as that even when the download failed as well.
        why->append(sink.failed() == transfers_list_inflater::too_large   ? "larger than a transfers list may be"
                    : sink.failed() == transfers_list_inflater::malformed ? "not gzip or zlib data"
                    : fetched          ? "cut short"
                                       : "not served");
        return -1;
    }
    if (load_text(sink.text().data(), sink.text().size()) < 0) {
        why->append("a malformed line");
        return -1;
    }
    return (int)entries.size();
}
