// http_fetch_remote_manifest_data: downloads the update server's compressed manifest and turns it
// into manifest entries while the bytes arrive. Each received block is inflated at once (gzip or
// zlib wrapper, detected from the header), the text is cut into lines at line feeds, and each line
// is parsed with parse_manifest_entry as "downloaded data". Nothing is stored whole: one 64 KiB
// inflate output area on the stack per block, one Buffer for the current line, and the entries.
//
// The update driver and the file updater's manifest-fetching update each create one on the stack of
// the updater thread, set the progress fields, call fetch_for_run (the fetch they share, from the
// run's update source) and walk entry_list. The entries belong
// to this object and live until it is destroyed or fetches again.
//
// Trust: with trusted_public_key set, the manifest must open with a valid signature line
// (update/manifest_signature.h); the inflated bytes after it are digested as they stream, the
// signature is checked once at the end, and on any failure the entries are destroyed before fetch
// returns, so nothing of an unverified manifest is ever used. With serial_file_path set as well, a
// verified manifest whose serial is lower than the recorded one is refused and a higher one recorded.
// Without a key, signatures are not checked (said once per run in the log at level 1).
//
// The trusted key is a root (update/release_trust.h): a manifest is accepted when the root signed it,
// or when a release key signed it whose certificate it carries, signed by the root and unexpired.
// It is refused when it has expired, when a revocation signed by the root names its signing key,
// whether carried in it or kept from an earlier manifest ("<local manifest>.revoked"), and when a
// line of these kinds is malformed. Revocations seen are kept for ever. Serials across a revocation:
// a manifest that carries a revocation the launcher had not seen, and passes every other check,
// is accepted whatever its serial and its serial becomes the accepted one, so that a stolen key's
// manifests with a higher serial stop holding back the operator's own.
//
// Endless data: the compressed body may not pass remote_manifest_max_compressed_bytes, the inflated
// text remote_manifest_max_inflated_bytes, nor the entries remote_manifest_max_entries; passing any
// abandons the transfer.
#ifndef VELDRITH_UPDATE_REMOTE_MANIFEST_H
#define VELDRITH_UPDATE_REMOTE_MANIFEST_H

#include "base/buffer.h"
#include "http/http_connection.h"
#include "http/transfer_bounds.h"
#include "update/content_digest.h"
#include "update/file_manifest.h"
#include "update/manifest_signature.h"
#include "update/release_control.h"
#include "update/release_trust.h"
#include "update/update_source.h"

#include <cstdint>
#include <vector>
#include <zlib.h>

// Caps on one remote manifest: its compressed body, its inflated text and its entries.
static const int64_t remote_manifest_max_compressed_bytes = 64LL * 1024 * 1024;
static const int64_t remote_manifest_max_inflated_bytes = 64LL * 1024 * 1024;
static const int32_t remote_manifest_max_entries = 1000000;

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

    // Base64 of the trusted Ed25519 public key; null or empty: signatures are not checked. Not owned.
    const char *trusted_public_key;
    // The accepted-serial file (update/rollback_serial.h); null: no rollback check. Not owned.
    const char *serial_file_path;
    // The revoked keys file (update/release_trust.h); null: revocations are not kept. Not owned.
    const char *revoked_file_path = nullptr;
    // What the manifest carried: a signature line first (and whether it decoded), a serial line.
    int signature_line_seen;
    int signature_decoded;
    unsigned char signature[manifest_signature_length];
    int serial_seen;
    uint64_t serial;
    // 1 once the signature was verified with the trusted key during the last fetch.
    int signature_verified;
    // The certificate, expiry and revocation lines (update/release_trust.h) of the last fetch.
    int certificate_seen = 0;
    release_certificate certificate{};
    int expiry_seen = 0;
    int64_t expires = 0;
    std::vector<key_revocation> revocations;
    // A trust line of those kinds was malformed, repeated or past the cap of revocations.
    int trust_line_malformed = 0;
    // Why the last fetch was refused on trust: refused_none when it was not.
    enum class refusal_kind : int { none = 0, expired = 1, untrusted = 2 };
    static constexpr refusal_kind refused_none = refusal_kind::none;
    static constexpr refusal_kind refused_expired = refusal_kind::expired;
    static constexpr refusal_kind refused_untrusted = refusal_kind::untrusted;
    refusal_kind refusal = refused_none;
    // The rollout and withdrawal comment lines of the last fetch (update/release_control.h).
    release_control release;
    // fetch_from_update_server's port (80) and TLS (off); verbose logs each redirect followed.
    int server_port = 80;
    int server_tls = 0;
    int verbose = 0;
    // The connection kept between requests (http/http_connection.h), lent by the owner; null: none.
    xirr_http_connection *connection = nullptr;
    // The run's shared bounds (http/transfer_bounds.h), lent by the owner; null: none.
    xirr_transfer_bounds *bounds = nullptr;
    // A comment for the manifest request's User-Agent line (http/http_data_processor.h), lent by the
    // owner; null: none.
    const char *user_agent_comment = nullptr;
    // Compressed and inflated bytes of this fetch.
    int64_t compressed_bytes;
    int64_t inflated_bytes;

    http_fetch_remote_manifest_data();
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    // Downloads path from host and parses it. Returns the number of entries, or -1 on any failure:
    // no connection, a status other than 200, data that does not inflate or ends before the end of
    // its compressed stream, or a malformed line (a last line without its line feed included), a
    // body past one of the caps, or a manifest that fails its trust check (see above). On failure
    // entry_list is empty.
    int fetch(const char *host, int port, int tls, const char *path);
    // The update server's form: root_path + "/" + list_name from server_port of host, with TLS when
    // server_tls is set.
    int fetch_from_update_server(const char *host, const char *root_path, const char *list_name);
    // list_name in the source's directory, with the source's connection, bounds and verbosity; as fetch.
    int fetch_from(const xirr_update_source &source, const char *list_name);
    // The fetch of an update run, the one the update driver and the file updater share: checked with
    // public_key (null or empty: not checked) and the accepted serial kept beside local_manifest_path
    // (null: no rollback check), then fetch_from. A failure is told to report as "Error fetching update
    // file '<list_name>' from remote server, aborting update." As fetch.
    int fetch_for_run(const xirr_update_source &source, const char *list_name, const char *local_manifest_path,
                      const char *public_key, void (*report)(void *user_data, const char *text),
                      void *report_user_data);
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
    // The digest of the inflated bytes after the first line.
    content_digest_stream signed_digest;
    int first_line_done;
    int lines_seen;

    // One GET of path from source, parsed; as fetch.
    int fetch_path(const xirr_update_source &source, const char *path);
    int inflate_block(const unsigned char *data, int length);
    // Counts, digests and passes on one run of inflated bytes. 1, or 0 to abandon.
    int take_inflated(const unsigned char *data, int length);
    // Notes a signature or serial line among the leading comment lines.
    void note_header_line(const char *line);
    // Notes a certificate, expiry or revocation line; 0 when the line is of none of these kinds.
    int note_trust_line(const char *line);
    // The end-of-fetch trust check: 1 when the entries may be used (reported when not).
    int check_trust();
    // The steps of check_trust once the root key is decoded: who signed (the signer's key set in
    // signer), then the expiry dates, the revocations and the serial.
    int check_signer(const unsigned char *root, unsigned char *signer);
    int check_expiry(const unsigned char *root, const unsigned char *signer);
    int check_revocations_and_serial(const unsigned char *root, const unsigned char *signer);
    int check_serial(int revocation_news);
    void refuse(refusal_kind kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void destroy_entries();
    void clear_stream_fields();
};

#endif
