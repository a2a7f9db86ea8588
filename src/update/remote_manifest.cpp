// The remote manifest fetch: streaming inflate, line assembly and parsing.
#include "update/remote_manifest.h"

#include "base/notify.h"
#include "http/http_downloader.h"
#include "platform/clock.h"
#include "update/rollback_serial.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// Downloads a compressed manifest and turns it into a linked list of entries, which is kept when
// the transfer and the trust checks both succeed. Data flows from download_data_callback through
// inflate_block and take_inflated, which digests the bytes after the first line, to
// download_data_callback_uncompressed, which assembles lines and parses them. Comment lines leave
// the signature, certificate, revocations, expiry and serial in fields. After the transfer
// fetch_path has check_trust judge those fields together, because nothing in them can be believed
// until the whole body has been digested. The state belongs to one transfer at a time, so
// fetch_path clears it before it connects.
http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : entry_list(nullptr),
      entry_tail(&entry_list),
      entry_count(0),
      progress_user_data(nullptr),
      progress_callback(nullptr),
      final_line_failed(0),
      stream_ended(0),
      abandoned(0),
      trusted_public_key(nullptr),
      serial_file_path(nullptr),
      signature_line_seen(0),
      signature_decoded(0),
      serial_seen(0),
      serial(0),
      signature_verified(0),
      compressed_bytes(0),
      inflated_bytes(0),
      first_line_done(0),
      lines_seen(0) {
    memset(signature, 0, sizeof signature);
    // The stream is zeroed so that its fields hold defined values before inflateInit2 runs for the
    // first time.
    memset(&inflate_stream, 0, sizeof inflate_stream);
    clear_stream_fields();
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() {
    destroy_entries();
    entry_tail = nullptr;
}

// The next pointer is read before the delete, as the entry is gone afterwards. entry_tail goes
// back to the head, so that a later append does not write through a freed entry. entry_count keeps
// its old value here; reset() and the failure path of fetch_path set it to 0.
void http_fetch_remote_manifest_data::destroy_entries() {
    mzu_file_manifest_entry *entry = entry_list;
    while (entry) {
        mzu_file_manifest_entry *next = entry->next;
        delete entry;
        entry = next;
    }
    entry_list = nullptr;
    entry_tail = &entry_list;
}

// No input yet, and zlib's own allocator.
void http_fetch_remote_manifest_data::clear_stream_fields() {
    // inflateInit2 reads these fields, so reset() calls this before it. Null zalloc and zfree
    // select zlib's default allocation, and a null next_in with no available bytes lets the header
    // be read later, from the first block.
    inflate_stream.next_in = nullptr;
    inflate_stream.avail_in = 0;
    inflate_stream.zalloc = nullptr;
    inflate_stream.zfree = nullptr;
    inflate_stream.opaque = nullptr;
}

// Returns 1 with an empty list and a fresh inflate state, or 0 when zlib cannot start. A success
// allocates zlib state, so zlib_decompress_finish must follow before the next reset().
int http_fetch_remote_manifest_data::reset() {
    destroy_entries();
    entry_count = 0;
    clear_stream_fields();
    // 15 window bits plus 32: a gzip or a zlib header, whichever the data starts with.
    return inflateInit2(&inflate_stream, 47) == Z_OK ? 1 : 0;
}

int http_fetch_remote_manifest_data::zlib_decompress_finish() { return inflateEnd(&inflate_stream); }

int http_fetch_remote_manifest_data::fetch(const char *host, int port, int tls, const char *path) {
    return fetch_path(xirr_update_source::of_server(host, port, tls, "", connection, bounds, verbose), path);
}

// Returns the number of entries, where 0 is a valid manifest without entries, or -1. The steps are
// ordered: clear the per-transfer fields, start the digest and the inflater, run the transfer with
// this object as callback context, release the inflater, and then judge the result.
int http_fetch_remote_manifest_data::fetch_path(const xirr_update_source &source, const char *path) {
    // A line left over from an earlier transfer (cut off by a failure, or a last line that was never
    // fed) must not be glued to the first line of this one.
    line_buffer.clear();
    final_line_failed = 0;
    stream_ended = 0;
    abandoned = 0;
    signature_line_seen = 0;
    signature_decoded = 0;
    serial_seen = 0;
    serial = 0;
    signature_verified = 0;
    certificate_seen = 0;
    expiry_seen = 0;
    expires = 0;
    revocations.clear();
    trust_line_malformed = 0;
    refusal = refused_none;
    release.clear();
    compressed_bytes = 0;
    inflated_bytes = 0;
    first_line_done = 0;
    lines_seen = 0;
    // The digest must be running before the first block arrives, since take_inflated updates it
    // while the transfer is still going on.
    if (!signed_digest.begin()) return -1;
    if (!reset()) return -1;

    xirr_http_downloader downloader;
    downloader.progress_callback = download_progress_callback;
    downloader.data_callback = download_data_callback;
    downloader.callback_owner = this;
    downloader.user_agent_comment = user_agent_comment;
    downloader.deadline_ms = xirr_http_downloader::short_transfer_deadline_ms;  // a manifest is small
    // download runs only if connect succeeded. The callbacks fill the entry list and the trust
    // fields during this call.
    int result = source.connect(&downloader) && source.download(&downloader, path);
    // Runs whether or not the transfer worked, because reset() has already allocated the zlib
    // state.
    zlib_decompress_finish();

    // The last line is parsed from the progress callback, which has no return value, so its
    // failure arrives through this flag instead of through result.
    int usable = result && !final_line_failed;
    if (usable && !stream_ended) {
        // A body that stops inside the compressed stream is a cut manifest, not a short one.
        report_error(NOTIFY_MALFORMED, "http_fetch_remote_manifest_data::fetch",
                     "compressed data ended early.");
        usable = 0;
    }
    // check_trust is skipped for an unusable transfer. It can write the accepted serial and the
    // revoked keys, and a cut manifest must not change either.
    if (!usable || !check_trust()) {
        // Nothing of a failed or unverified manifest may reach the caller.
        destroy_entries();
        entry_count = 0;
        release.clear();
        return -1;
    }
    return entry_count;
}

// More revocations than any operator keeps; a manifest with more is refused.
static const size_t max_revocations = 256;

// Formats and reports the reason, and records its kind in refusal. It does not stop anything
// itself: the caller must still return 0. Text longer than the buffer is cut, and the finished
// text is passed on through "%s" so that a percent sign in it is not read as a format.
void http_fetch_remote_manifest_data::refuse(refusal_kind kind, const char *format, ...) {
    char text[Buffer::capacity];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_error(NOTIFY_INTEGRITY, "http_fetch_remote_manifest_data::check_trust", "%s",
                 text);
    refusal = kind;
}

// Returns 1 when the manifest may be used. The signer is established first, then the expiry times,
// then revocations and serial; the && chain stops at the first refusal, so the files are not
// touched for a manifest whose signature failed.
int http_fetch_remote_manifest_data::check_trust() {
    if (!trusted_public_key || !trusted_public_key[0]) {
        // Static, so the notice is logged once for the whole process, not once per fetch. The flag
        // is set only after logging, so a notice held back by the log level can still appear
        // later.
        static int unchecked_logged = 0;
        if (!unchecked_logged && log_enabled(LOG_NORMAL)) {
            xirr_client_debug_log_function("Manifest signatures are not checked: no trusted key is configured.\n");
            unchecked_logged = 1;
        }
        // signature_verified stays 0 on this path, which tells an unchecked manifest from a
        // verified one although both return 1. Expiry, revocations and serial are not examined
        // either.
        return 1;
    }
    unsigned char root[manifest_public_key_length];
    if (!manifest_decode_base64_exact(trusted_public_key, root, manifest_public_key_length)) {
        refuse(refused_untrusted, "the trusted manifest key is not the base64 of a 32-byte Ed25519 public key; the "
                                  "manifest is refused.");
        return 0;
    }
    // take_inflated leaves the first line out of the digest whatever it holds. Refusing a manifest
    // whose first line is not a signature line keeps such an undigested line from being accepted
    // as content.
    if (!signature_line_seen) {
        refuse(refused_untrusted, "the manifest is not signed and a trusted key is configured; the manifest is "
                                  "refused.");
        return 0;
    }
    unsigned char signer[manifest_public_key_length];
    if (!check_signer(root, signer) || !check_expiry(root, signer) || !check_revocations_and_serial(root, signer))
        return 0;
    signature_verified = 1;
    if (log_enabled(LOG_NORMAL)) {
        std::string root_print = key_short_fingerprint(root);
        if (certificate_seen)
            log_at(LOG_NORMAL, "The manifest signature was checked with the release key %s, certified by the root key %s.\n",
                   key_short_fingerprint(signer).c_str(), root_print.c_str());
        else
            log_at(LOG_NORMAL, "The manifest signature was checked with the root key %s.\n", root_print.c_str());
    }
    return 1;
}

// The root itself, or the release key of a certificate the root signed.
int http_fetch_remote_manifest_data::check_signer(const unsigned char *root, unsigned char *signer) {
    // Trust lines are parsed during the transfer, where a bad one merely sets this flag. It is
    // tested before the certificate is used, as a failed or repeated parse leaves no single
    // certificate to rely on.
    if (trust_line_malformed) {
        refuse(refused_untrusted, "the manifest holds a malformed or repeated certificate, revocation or expiry "
                                  "line; the manifest is refused.");
        return 0;
    }
    char hex[content_digest_hex_length + 1];
    // hex is filled only if the signature line decoded and the digest finished. The test of
    // digested further down keeps an unfilled hex from being verified.
    int digested = signature_decoded && signed_digest.finish(hex);
    if (certificate_seen && !release_certificate_verify(root, certificate)) {
        refuse(refused_untrusted, "the release key certificate in the manifest is not signed by the trusted root "
                                  "key; the manifest is refused.");
        return 0;
    }
    // By now the certificate, if there is one, has been verified against the root, so its key may
    // take the root's place as signer. The later checks receive the key chosen here.
    memcpy(signer, certificate_seen ? certificate.key : root, manifest_public_key_length);
    // The signature is checked over the hex text of the digest, not over the manifest bytes
    // themselves.
    if (!digested || !manifest_signature_verify(signer, signature, hex)) {
        if (certificate_seen)
            refuse(refused_untrusted, "the manifest signature is not valid for the certified release key %s; the "
                                      "manifest is refused.", key_short_fingerprint(signer).c_str());
        else
            refuse(refused_untrusted, "the manifest signature is not valid for the trusted key; the manifest is "
                                      "refused.");
        return 0;
    }
    return 1;
}

// Runs after check_signer, so both times come from signed data. The comparison includes equality:
// with an expiry of 1000, a clock at 999 passes and a clock at 1000 is refused. A manifest without
// a certificate or an expiry line skips the matching test.
int http_fetch_remote_manifest_data::check_expiry(const unsigned char *root, const unsigned char *signer) {
    int64_t now = (int64_t)wall_clock_seconds();
    if (certificate_seen && certificate.expires <= now) {
        refuse(refused_untrusted, "the certificate of the release key %s expired at %s; the manifest is refused.",
               key_short_fingerprint(signer).c_str(), utc_time_text(certificate.expires).c_str());
        return 0;
    }
    if (expiry_seen && expires <= now) {
        // An expired manifest gets its own refusal kind, so it can be told apart from one whose
        // signer is not accepted.
        refuse(refused_expired, "the manifest expired at %s; the manifest is refused.", utc_time_text(expires).c_str());
        return 0;
    }
    return 1;
}

// Merges the stored revocations with those of this manifest, tests the signer against the union,
// saves what is new and then hands over to check_serial. Every revocation in the manifest must
// verify before one of them is merged; a single bad one refuses the manifest.
int http_fetch_remote_manifest_data::check_revocations_and_serial(const unsigned char *root,
                                                                  const unsigned char *signer) {
    for (const key_revocation &revocation : revocations)
        if (!key_revocation_verify(root, revocation)) {
            refuse(refused_untrusted, "the revocation of the key %.16s in the manifest is not signed by the trusted "
                                      "root key; the manifest is refused.", revocation.fingerprint);
            return 0;
        }
    Buffer revoked_file;
    std::set<std::string> revoked;
    if (revoked_file_path) {
        revoked_file.append(revoked_file_path);
        // A missing file gives 0 and leaves the set empty, as on a first run. Only a file that
        // exists but cannot be used refuses the manifest, since going on without it would forget
        // earlier revocations.
        if (revoked_keys_load(revoked_file.text, &revoked) < 0) {
            refuse(refused_untrusted, "the revoked keys cannot be read; the manifest is refused.");
            return 0;
        }
    }
    // Taken between the load and the inserts, so that the growth of the set counts the new keys
    // without repeats. With 2 stored keys and 3 in the manifest, one of them already stored, the
    // set grows from 2 to 4 and news is 2.
    size_t known = revoked.size();
    for (const key_revocation &revocation : revocations) revoked.insert(revocation.fingerprint);
    char fingerprint[key_fingerprint_length + 1];
    key_fingerprint(signer, fingerprint);
    // The root cannot be revoked: that would end every update for good.
    if (certificate_seen && revoked.count(fingerprint)) {
        // This comes before the store, so a manifest signed by a revoked key writes nothing, not
        // even revocations it carries itself.
        refuse(refused_untrusted, "the manifest is signed by the revoked release key %.16s; the manifest is refused.",
               fingerprint);
        return 0;
    }
    // With no serial file the manifest is accepted here, and neither revocations nor a serial are
    // written.
    if (!serial_file_path) return 1;
    // Without a file to keep them in, revocations count only for this manifest.
    int news = revoked_file_path ? (int)(revoked.size() - known) : 0;
    // A newly seen revocation is kept before anything else: once kept, the revoked key's manifests
    // are refused whatever the serial says.
    if (news && !revoked_keys_store(revoked_file.text, revoked)) {
        refuse(refused_untrusted, "the newly seen key revocations cannot be saved; the manifest is refused.");
        return 0;
    }
    return check_serial(news);
}

// Refuses a serial below the accepted one. With 7 accepted, 6 is refused, 7 passes without a write
// and 8 passes and is stored. A manifest without a serial line counts as serial 0. New revocations
// lift the refusal and may lower the stored serial: otherwise a high serial accepted from a since
// revoked key would shut out the manifests that follow. The caller has stored those revocations by
// then, so the same ones are not new a second time.
int http_fetch_remote_manifest_data::check_serial(int revocation_news) {
    uint64_t accepted = 0;
    int loaded = rollback_serial_load(serial_file_path, &accepted);
    if (loaded < 0 && !revocation_news) {
        refuse(refused_untrusted, "the accepted manifest serial cannot be read; the manifest is refused.");
        return 0;
    }
    if (loaded > 0 && serial < accepted && !revocation_news) {
        refuse(refused_untrusted,
               "the manifest serial %" PRIu64 " is older than the accepted serial %" PRIu64 "; the manifest is refused.",
               serial, accepted);
        return 0;
    }
    if (revocation_news && log_enabled(LOG_NORMAL))
        log_at(LOG_NORMAL, "The manifest carries %d newly seen key revocation%s: its serial %" PRIu64
                           " becomes the accepted serial.\n", revocation_news, revocation_news == 1 ? "" : "s", serial);
    // A failed save is reported; the manifest itself is valid, so it is still used.
    if (loaded <= 0 || serial != accepted) rollback_serial_store(serial_file_path, serial);
    return 1;
}

int http_fetch_remote_manifest_data::fetch_from_update_server(const char *host, const char *root_path,
                                                              const char *list_name) {
    return fetch_from(
        xirr_update_source::of_server(host, server_port, server_tls, root_path, connection, bounds, verbose), list_name);
}

int http_fetch_remote_manifest_data::fetch_from(const xirr_update_source &source, const char *list_name) {
    std::string path = source.root_path + "/";
    // Appending a null pointer to a std::string is undefined, so a missing name becomes visible
    // text in the path. With the root "/game" and the name "files" the path is "/game/files".
    path += list_name ? list_name : "(null)";
    return fetch_path(source, path.c_str());
}

// Derives the serial and revoked-keys file names from the local manifest's path, and fetches with
// them. Without a local path both stay null, so nothing is remembered between runs.
// trusted_public_key is not cleared afterwards, so public_key must outlive later fetches made with
// this object.
int http_fetch_remote_manifest_data::fetch_for_run(const xirr_update_source &source, const char *list_name,
                                                   const char *local_manifest_path, const char *public_key,
                                                   void (*report)(void *user_data, const char *text),
                                                   void *report_user_data) {
    Buffer serial_file, revoked_file;
    if (local_manifest_path) rollback_serial_file_name(local_manifest_path, serial_file);
    if (local_manifest_path) revoked_keys_file_name(local_manifest_path, revoked_file);
    trusted_public_key = public_key;
    serial_file_path = local_manifest_path ? serial_file.text : nullptr;
    revoked_file_path = local_manifest_path ? revoked_file.text : nullptr;
    int count = fetch_from(source, list_name);
    serial_file_path = nullptr;  // the names lived on this stack
    revoked_file_path = nullptr;
    // The cause has been reported where it arose; this adds the plain message for the caller's own
    // output. A count of 0 is not a failure.
    if (count < 0 && report) {
        std::string message = "Error fetching update file '";
        message += list_name ? list_name : "(null)";
        message += "' from remote server, aborting update.";
        report(report_user_data, message.c_str());
    }
    return count;
}

// Takes one block of compressed body and returns 0 to give up. Each failure also sets abandoned,
// so that the progress callback does not parse the partial line left behind.
int http_fetch_remote_manifest_data::download_data_callback(void *context, const unsigned char *data, int length) {
    http_fetch_remote_manifest_data *self = (http_fetch_remote_manifest_data *)context;
    // Compressed input that inflates to little or nothing (empty blocks, bytes after the end of the
    // stream) could otherwise go on for ever.
    self->compressed_bytes += length > 0 ? length : 0;
    if (self->compressed_bytes > remote_manifest_max_compressed_bytes) {
        report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
                     "the compressed manifest passes its cap of 67108864 bytes; the manifest is refused.");
        self->destroy_entries();
        self->abandoned = 1;
        return 0;
    }
    int result = self->inflate_block(data, length);
    if (!result) self->abandoned = 1;
    return result;
}

// Inflates one network block in pieces of at most 65536 bytes. zlib keeps its position between
// calls, so a block may end anywhere in the compressed data.
int http_fetch_remote_manifest_data::inflate_block(const unsigned char *data, int length) {
    z_stream &stream = inflate_stream;
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = length > 0 ? (uInt)length : 0;
    for (;;) {
        unsigned char output[65536];
        stream.next_out = output;
        stream.avail_out = sizeof output;
        int status = inflate(&stream, Z_NO_FLUSH);
        // zlib reports this when it can make no progress, which here means the block is used up:
        // the output buffer is empty at the start of each round. It is the normal way out of the
        // loop, not an error.
        if (status == Z_BUF_ERROR) return 1;
        if (status != Z_OK && status != Z_STREAM_END) {
            report_error(NOTIFY_RUNTIME,
                         "http_fetch_remote_manifest_data::download_data_callback", "ZLip inflate failed?");
            return 0;
        }
        int produced = (int)(sizeof output - stream.avail_out);
        // The output is taken before the end of the stream is handled, because the call that
        // returns Z_STREAM_END may also deliver the last bytes.
        if (produced > 0 && !take_inflated(output, produced)) return 0;
        if (status == Z_STREAM_END) {
            // fetch_path treats a transfer without this flag as cut. Blocks that arrive after the
            // end come back here with no output, so trailing bytes are ignored apart from counting
            // towards the compressed cap.
            stream_ended = 1;
            return 1;
        }
    }
}

// Splits the inflated bytes between digest and line parser: the parser gets all of them, the
// digest those after the first line feed. The cap is tested before the bytes are used, which
// bounds what a small, highly compressed body can expand to.
int http_fetch_remote_manifest_data::take_inflated(const unsigned char *data, int length) {
    inflated_bytes += length;
    if (inflated_bytes > remote_manifest_max_inflated_bytes) {
        report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
                     "the inflated manifest passes its cap of 67108864 bytes; the manifest is refused.");
        destroy_entries();
        return 0;
    }
    if (!first_line_done) {
        // The first line (a signature line, when signed) is not part of the signed bytes.
        const unsigned char *feed = (const unsigned char *)memchr(data, '\n', (size_t)length);
        // The first line may span several pieces. A piece without a line feed belongs wholly to it
        // and bypasses the digest.
        if (!feed) return download_data_callback_uncompressed(data, length);
        // The line feed itself counts as part of the first line. For "ab\ncd" head is 3, so the
        // digest starts at "cd".
        int head = (int)(feed - data) + 1;
        if (!download_data_callback_uncompressed(data, head)) return 0;
        first_line_done = 1;
        data += head;
        length -= head;
    }
    signed_digest.update(data, (size_t)length);
    return download_data_callback_uncompressed(data, length);
}

// Sorts one comment line into the trust fields, the release data or the serial. lines_seen also
// counts lines that are not comments, so a signature line is recognised only as the very first
// line, the one the digest leaves out.
void http_fetch_remote_manifest_data::note_header_line(const char *line) {
    int first = lines_seen++ == 0;
    size_t signature_prefix = strlen(manifest_signature_line_prefix);
    if (first && strncmp(line, manifest_signature_line_prefix, signature_prefix) == 0) {
        signature_line_seen = 1;
        // A signature that does not decode still counts as seen. check_signer then refuses it as
        // invalid, rather than check_trust calling the manifest unsigned.
        signature_decoded =
            manifest_decode_base64_exact(line + signature_prefix, signature, manifest_signature_length);
        return;
    }
    // Trust lines count only before the first entry; further down they are treated like other
    // comments.
    if (entry_count == 0 && note_trust_line(line)) return;
    if (release.note_line(line)) return;
    size_t serial_prefix = strlen(manifest_serial_line_prefix);
    // Only the leading comment lines name the serial; the first such line counts.
    if (!serial_seen && entry_count == 0 && strncmp(line, manifest_serial_line_prefix, serial_prefix) == 0)
        serial_seen = manifest_parse_serial(line + serial_prefix, &serial);
}

// Returns 1 when the line has one of the three trust prefixes, even if the rest is malformed.
// Errors are only flagged here, because whether they matter depends on a trusted key being
// configured, which check_trust decides.
int http_fetch_remote_manifest_data::note_trust_line(const char *line) {
    size_t certificate_prefix = strlen(release_certificate_line_prefix);
    size_t revocation_prefix = strlen(key_revocation_line_prefix);
    size_t expires_prefix = strlen(manifest_expires_line_prefix);
    if (strncmp(line, release_certificate_line_prefix, certificate_prefix) == 0) {
        // One certificate: a second one could name another signer than the first.
        if (certificate_seen || !release_certificate_parse(line + certificate_prefix, &certificate))
            trust_line_malformed = 1;
        // Set even after a failed parse, so a well-formed certificate that follows a broken one is
        // still flagged as a repeat.
        certificate_seen = 1;
    } else if (strncmp(line, key_revocation_line_prefix, revocation_prefix) == 0) {
        key_revocation revocation;
        // The 256th revocation is kept and the 257th sets the flag. A repeated fingerprint is
        // allowed, as the set in check_revocations_and_serial merges repeats.
        if (revocations.size() >= max_revocations || !key_revocation_parse(line + revocation_prefix, &revocation))
            trust_line_malformed = 1;
        else
            revocations.push_back(revocation);
    } else if (strncmp(line, manifest_expires_line_prefix, expires_prefix) == 0) {
        if (expiry_seen || !manifest_parse_expiry(line + expires_prefix, &expires)) trust_line_malformed = 1;
        expiry_seen = 1;
    } else {
        return 0;
    }
    return 1;
}

// Adds length bytes to the line, keeping at most its first 5999 bytes (the rest is dropped).
static void append_to_line(Buffer &line, const unsigned char *data, int length) {
    // One byte is held back for the closing zero. With 9 bytes of room, a run of 20 is cut to 9,
    // and later runs of that line add nothing.
    int room = Buffer::capacity - 1 - line.length;
    if (length > room) length = room;
    if (length <= 0) return;
    memcpy(line.text + line.length, data, (size_t)length);
    line.length += length;
    line.text[line.length] = 0;
}

// Accepts pieces cut at arbitrary places: an unfinished line waits in line_buffer until a later
// piece brings its line feed. Returns 0 after a bad line or too many entries, with the list
// already freed.
int http_fetch_remote_manifest_data::download_data_callback_uncompressed(const unsigned char *data, int length) {
    // The text between line feeds is copied in runs rather than byte by byte.
    int i = 0;
    while (i < length) {
        const unsigned char *feed = (const unsigned char *)memchr(data + i, '\n', (size_t)(length - i));
        int run = feed ? (int)(feed - (data + i)) : length - i;
        append_to_line(line_buffer, data + i, run);
        i += run;
        if (!feed) break;
        i++;  // the line feed
        // Comments are noted before the line is parsed, so entry_count still tells how many
        // entries came before it.
        if (line_buffer.text[0] == '#') note_header_line(line_buffer.text);
        else lines_seen++;
        mzu_file_manifest_entry *entry = nullptr;
        if (!parse_manifest_entry("downloaded data", line_buffer.text, &entry)) {
            destroy_entries();
            // The line has been reported; it must not be parsed and reported again at the end.
            line_buffer.clear();
            return 0;
        }
        // The parser may succeed without giving an entry, so the cap is tested for real entries
        // only. This one is not linked into the list yet, and destroy_entries would miss it; hence
        // the separate delete.
        if (entry && entry_count >= remote_manifest_max_entries) {
            delete entry;
            report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
                         "the manifest passes its cap of 1000000 entries; the manifest is refused.");
            destroy_entries();
            line_buffer.clear();
            return 0;
        }
        if (entry) {
            *entry_tail = entry;
            // The tail points at the link to fill next, so appending keeps the manifest's order
            // without walking the list.
            entry_tail = &entry->next;
            entry_count++;
        }
        line_buffer.clear();
    }
    return 1;
}

void http_fetch_remote_manifest_data::download_progress_callback(void *context, int done, int total) {
    http_fetch_remote_manifest_data *self = (http_fetch_remote_manifest_data *)context;
    // After a failure the transfer is being abandoned: a partial line is not worth parsing.
    if (done == total && !self->abandoned) {
        static const unsigned char line_feed = '\n';
        // A last line without a line feed would otherwise stay in line_buffer unparsed. The added
        // line feed goes straight to the line parser, past take_inflated, so it does not alter the
        // digest that the signature covers.
        if (!self->download_data_callback_uncompressed(&line_feed, 1)) self->final_line_failed = 1;
    }
    if (self->progress_callback) self->progress_callback(self->progress_user_data, done, total);
}
