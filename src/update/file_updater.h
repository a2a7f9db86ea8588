// xirr_file_updater: brings a directory of files in line with a remote manifest. It holds the local
// manifest of that directory, decides for each remote entry whether the file must be fetched,
// downloads each chosen file over HTTP into one temporary file, checks its size and SHA-256 digest
// against the remote entry, moves it over the installed file with one rename, records the entry in
// the local manifest and saves the manifest at intervals (at most every ~11 s) and at the end.
//
// The update driver creates one on the stack of the updater thread, sets the fields the caller sets,
// calls set_download_target_directory, set_download_tmp_filename and use_local_manifest, chooses the
// entries itself with should_update and calls the array form of update with the run's update source
// (update/update_source.h). The manifest form of update fetches the remote manifest itself, by the
// same fetch as the driver's, and honours an exclude manifest.
//
// Names from either manifest pass manifest_name_is_safe (update/manifest_name.h) or are skipped with
// a report: never requested, installed or recorded. A file is installed only when the file about to
// be renamed holds exactly the entry's size (taken from the open file) and its digest, over exactly
// those bytes, equals the entry's hash. The temporary file is created anew for every download that
// does not resume one, and is never written through a link; a name whose directory parts are links
// is not installed.
//
// The updater owns its temporary files: it creates each one (or accepts a kept part for resuming)
// and holds that one descriptor until the rename, lending it to the downloader as the body's sink,
// to the digest follower and to the decoder; nobody opens them by name again. A kept part and its
// record are used only when each is a regular file with one link owned by the player, opened
// without following links and without waiting. Anything else at the updater's own names (a FIFO,
// a directory, a link, a device, a hard-linked file) is removed or set aside with a log line, and
// the run goes on.
//
// The digest is taken off the receiving thread: a helper thread (update/file_digest_follower.h)
// reads the temporary file back as the downloader or the decoder declares its bytes written, and
// digests them on the other processor while the transfer goes on. Its digest is used only when it
// covers exactly the file about to be renamed (the same file, every byte); else that file is read
// again for the check.
//
// Smaller transfers: with transfers_list_file set, the first chosen file larger than
// transfers_plain_max_size bytes makes the updater read that list beside the manifest
// (update/transfers_list.h). For each such file it then tries, in order, a patch from a file it has
// installed (the base's digest from the local manifest, its size from the file), the compressed copy,
// and last the plain file. An encoded file is fetched into encoded_tmp_filename (beside the temporary
// file) only when it is smaller than the plain file, must have the size and digest its line gives,
// and is decoded into the temporary file (update/transfer_decode.h); the decoded bytes then pass the
// same check and install as a plain download. Any failure falls back to the next way in the same run,
// with a report. The overall progress counts the bytes actually transferred.
//
// Resume: a download that stops after part of the file arrived keeps that part, with a record beside
// it (the partial file's name + resume_record_suffix: the expected SHA-256 of the whole file, its
// server path and the server's validator, a strong ETag or Last-Modified). The next attempt at the
// same file asks only for the rest (Range with If-Range); the file is digested whole, the kept part
// included. Within one run a download that drops mid-file is resumed up to max_resumes_per_run times,
// after resume_pause_ms, twice that, three times that. A partial answer for another range, or a file
// that turns out not to match, is thrown away with its record, so the next attempt starts over.
//
// Damaged local state heals: a local manifest that did not load whole is written again, and an
// installed file of the entry's size whose record differs is digested and recorded as found. Such
// changes are saved by update, or when the updater is destroyed if no update run saved them.
//
// Everything it reports goes to status_callback (dropped when null). update returns a result of
// update/update_results.h: XIRR_UPDATE_DONE when the run was done (single files may still have
// failed: see the counters), NO_TEMPORARY_FILE, NO_DESTINATION, NO_LOCAL_MANIFEST when a name is
// not set, MANIFEST_NOT_FETCHED when the remote manifest cannot be fetched, NOT_WRITABLE when the
// temporary file or the destination directory is not writable, MANIFEST_NOT_SAVED when the local
// manifest could not be saved (manifest_not_saved is then set: the run stopped there, and the owner
// ends the process, since what is installed is no longer what is recorded).
#ifndef VELDRITH_UPDATE_FILE_UPDATER_H
#define VELDRITH_UPDATE_FILE_UPDATER_H

#include "base/buffer.h"
#include "http/http_connection.h"
#include "http/http_downloader.h"
#include "update/content_digest.h"
#include "update/exclude_manifest.h"
#include "update/file_digest_follower.h"
#include "update/file_manifest.h"
#include "update/transfers_list.h"
#include "update/update_results.h"
#include "update/update_source.h"
#include "util/pointer_array.h"

#include <sys/stat.h>

class xirr_file_updater {
public:
    typedef void (*file_progress_callback_type)(void *user_data, int received, int expected);
    typedef void (*overall_progress_callback_type)(void *user_data, double done, double total);
    typedef void (*status_callback_type)(void *user_data, const char *text);
    // Told, before each way of fetching a file is tried, what it fetches, short enough for one line
    // of the window ("veldrith-1.1: 38 KiB patch instead of 515 KiB", "veldrith-1.1: 180 KiB
    // compressed instead of 515 KiB", or "veldrith-1.1, 515 KiB" for the plain file).
    typedef void (*transfer_callback_type)(void *user_data, const char *text);
    typedef int (*filter_callback_type)(const char *name);

    // ---- Set by the caller before a run ----
    int verbose = 0;
    int download_delay_ms = 0;
    // How the host and root path forms of update and download_file reach the update server: port (80
    // by default) and TLS (off by default); the source forms take everything from the source.
    int server_port = 80;
    int server_tls = 0;
    // The connection kept between downloads (http/http_connection.h), lent by the owner; null: each
    // file on a connection of its own.
    xirr_http_connection *connection = nullptr;
    // The run's shared bounds (http/transfer_bounds.h), lent by the owner and passed to every
    // download; null: none. Once they say the run may no longer wait on the server, no further way,
    // retry or file is tried: the rest waits for the next run (what arrived is kept for resuming).
    // Files that cannot be saved or put in place are noted there too. The source forms of update take
    // the source's bounds.
    xirr_transfer_bounds *bounds = nullptr;
    void *user_data = nullptr;
    file_progress_callback_type file_progress_callback = nullptr;
    overall_progress_callback_type overall_progress_callback = nullptr;
    status_callback_type status_callback = nullptr;
    transfer_callback_type transfer_callback = nullptr;
    filter_callback_type filter_callback = nullptr;
    static constexpr const char *resume_record_suffix = ".resume";
    static const int default_max_resumes_per_run = 3;
    static const int default_resume_pause_ms = 500;
    int max_resumes_per_run = default_max_resumes_per_run;
    int resume_pause_ms = default_resume_pause_ms;
    // Name of the transfers list beside the remote manifest; null: every file is fetched plain. Not owned.
    const char *transfers_list_file = nullptr;
    // Files of at most this size are always fetched plain: the list's request costs more than it saves.
    static const long long default_transfers_plain_max_size = 64 * 1024;
    long long transfers_plain_max_size = default_transfers_plain_max_size;
    // Base64 of the trusted manifest key for the manifest form of update; null: not checked. With a
    // key, the accepted serial is kept beside the local manifest. Not owned.
    const char *manifest_public_key = nullptr;

    // ---- The local manifest and its saving: loaded by use_local_manifest, read and changed by the
    // caller between the setup and the run ----
    mzu_file_manifest local_manifest;
    char *local_manifest_filename = nullptr;
    int manifest_dirty = 0;
    int last_save_time = 0;  // seconds of the monotonic clock (platform/clock.h)

    // ---- Read by the caller after a run ----
    int entries_loaded = 0;
    int entries_remaining = 0;
    int records_retrieved = 0;
    int files_skipped = 0;
    int files_to_update = 0;
    int files_updated = 0;
    int downloads_failed = 0;  // downloads that failed, or whose size or digest did not match
    int files_failed = 0;      // files that could not be put in place (bad name, directory, rename)
    // Files whose check had to read them again because the digest taken while they were written did
    // not cover them (it could not be set up, the file was changed behind the writer, ...).
    int files_digested_again = 0;
    int resumes_done = 0;  // resumed downloads in this updater's life (206 answers continued)
    // Encoded files fetched, and the plain bytes they stood for (for reports and measurements).
    int encoded_files_installed = 0;
    double encoded_bytes_fetched = 0;
    double encoded_bytes_replaced = 0;
    double bytes_total = 0;
    double bytes_done = 0;
    double bytes_updated = 0;

    xirr_file_updater();
    ~xirr_file_updater();
    xirr_file_updater(const xirr_file_updater &) = delete;
    xirr_file_updater &operator=(const xirr_file_updater &) = delete;

    // Setup: each stores a copy and returns 1 when it is usable, else 0.
    int set_download_target_directory(const char *directory);
    int check_download_path_base();
    int set_download_tmp_filename(const char *path);
    int check_download_tmp_filename();
    // Loads the local manifest (the name is kept even when loading fails) and forgets entries whose
    // files are gone. 1 when the file was loaded.
    int use_local_manifest(const char *path);
    int use_local_exclude_manifest(const char *path);

    // XIRR_CHOICE_FETCH when the local manifest lacks the entry's name or differs in size or hash
    // text, else XIRR_CHOICE_UP_TO_DATE. An unsafe name is up to date (reported, never fetched); an
    // installed file whose record differs is digested first and is up to date when it is the entry's
    // file. A file of the entry's size that is neither the entry's nor
    // truly recorded gives found_unverified: it is never recorded (nor booted), and the caller fetches
    // the entry to replace it wherever the entry stands in the manifest.
    xirr_update_choice should_update_based_on_manifest_entry(const mzu_file_manifest_entry *entry);
    // As above, with filter_callback (when set) having the last word on an entry that differs.
    xirr_update_choice should_update(const mzu_file_manifest_entry *entry);
    static constexpr xirr_update_choice found_unverified = XIRR_CHOICE_FOUND_UNVERIFIED;

    // Downloads, checks and installs the given entries (not taken over), in order, from source.
    xirr_update_result update(const xirr_update_source &source,
                              const PointerArray<mzu_file_manifest_entry const> &entries);
    // Fetches list_name from source's directory and updates what differs.
    xirr_update_result update(const xirr_update_source &source, const char *list_name);
    // The same from root_path on host, reached as server_port, server_tls, connection, bounds and
    // verbose say.
    xirr_update_result update(const char *host, const char *root_path,
                              const PointerArray<mzu_file_manifest_entry const> &entries);
    xirr_update_result update(const char *host, const char *root_path, const char *list_name);

    // One GET of root_path + "/" + name into the temporary file. 1 on success, 0 on failure; a body
    // longer than max_size bytes (when max_size is 0 or more) is abandoned as soon as it passes it.
    // With expected_hash (the whole file's SHA-256) a partial download is kept and resumed.
    int download_file(const char *host, const char *root_path, const char *name, long long max_size = -1,
                      const char *expected_hash = nullptr);

    // Saving the local manifest: at most every ten seconds while files arrive (try), once at the
    // end when anything changed (finish), or forgetting the pending changes (clear). A manifest that
    // cannot be saved is reported ("Error - unable to save manifest file.  Bailing out."), sets
    // manifest_not_saved and gives 0; no further file is fetched in the run.
    int try_file_save();
    int finish_file_save();
    int manifest_not_saved = 0;
    static constexpr xirr_update_result update_manifest_not_saved = XIRR_UPDATE_MANIFEST_NOT_SAVED;
    void clear_file_save();
    void update_progress();
    static void download_progress_callback(void *context, int received, int expected);
    static void remote_manifest_download_progress_callback(void *context, int received, int expected);

    // Sends text to status_callback when it is set; report_to is the same for a callback's context.
    void report(const char *text);
    static void report_to(void *updater, const char *text);
    // report with a printf-formatted text (cut as a Buffer cuts it); nothing is formatted without a
    // status_callback.
    void reportf(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    // ---- Internal ----
    mzu_exclude_manifest exclude_manifest;  // loaded by use_local_exclude_manifest
    char *download_tmp_filename = nullptr;
    char *download_target_directory = nullptr;
    // Bytes of the file being downloaded so far, and the last overall progress reported (bytes_done
    // plus those).
    double current_file_bytes = 0;
    double progress_bytes = 0;

    // The SHA-256 of the file being written (a download or a decoded file), read back behind the
    // writer on a helper thread; used when it covers exactly the file that is checked, else the
    // file is read again for the check.
    file_digest_follower arrival_digest;
    int arrival_digest_used = 0;

    // The transfers list: 0 not read yet, 1 read, -1 not usable (reported once).
    transfers_list transfers;
    int transfers_state = 0;
    // The file encoded files are fetched into: download.encoded beside the temporary file.
    Buffer encoded_tmp_filename;

    // One of the updater's temporary files and the descriptor held on it from its creation (or its
    // acceptance as a kept part) to its rename; fresh while created empty and not yet lent.
    struct held_file {
        const char *name = nullptr;
        int fd = -1;
        int fresh = 0;
    };
    held_file download_tmp, encoded_tmp;
    // Creates file anew (whatever is at its name is cleared away first, logged) and holds it; 1 or 0.
    int hold_new_file(held_file *file);
    // Holds the kept part at file's name when it and its record are the player's own regular files;
    // anything else at either name is cleared away (logged). 1 when a kept part is held.
    int hold_kept_part(held_file *file);
    void release(held_file *file);
    // 1 while file's name still leads to the file held (nothing was put there since).
    static int name_leads_to(const held_file *file);
    // 1 while file is held as created empty, not yet lent, and its name still leads to it.
    static int still_fresh(const held_file *file);
    // Clears away what is at one of the updater's own names when it is not a file of its own.
    void clear_foreign(const char *path);
    // The local manifest's name, when something else than a readable file is there, cleared away.
    void clear_foreign_manifest(const char *path);

    // GET of root_path + "/" + name into file, digested as it arrives, resumed as described above when
    // expected_hash is given; as download_file.
    int download_to(const xirr_update_source &source, const char *name, long long max_size, held_file *file,
                    const char *expected_hash);
    // One attempt of download_to: 1 done, 0 failed; *resumable set when a partial file and its
    // record were kept.
    int download_once(const xirr_update_source &source, const char *path, long long max_size, held_file *file,
                      const char *expected_hash, int *resumable);
    // The bytes of file that a valid record lets a download continue from; 0 when none.
    long long resumable_bytes(held_file *file, const char *expected_hash, const char *path, long long max_size,
                              Buffer *validator);
    // Writes the record of the download in progress (at its first body bytes).
    void write_resume_record();
    void discard_partial(const char *file);
    // The download in progress, for its record: set only while download_once runs.
    xirr_http_downloader *current_downloader = nullptr;
    const char *current_file = nullptr;
    const char *current_hash = nullptr;
    const char *current_path = nullptr;
    long long current_offset = 0;
    // Reads the transfers list once, at the first file that could use it (reported when unusable).
    void load_transfers(const xirr_update_source &source);
    // 1 when way can be used for entry (smaller than the file; a patch's base installed, named in
    // *base_name), else 0.
    int usable_way(const mzu_file_manifest_entry *entry, const transfer_encoding &way, const char **base_name);
    // The bytes entry is planned to take: its first usable encoding, else the file itself.
    double planned_transfer_size(const mzu_file_manifest_entry *entry);
    // Counts one way tried for the current file in the overall total (its plan is counted already).
    void count_transfer(double size);
    void tell_transfer(const char *text);
    double current_plan = 0;
    int current_plan_counted = 0;
    // The steps of one run of the array form of update: the setup checked (an update result), the
    // total planned, then each file.
    xirr_update_result check_run_setup();
    void plan_run(const xirr_update_source &source, const PointerArray<mzu_file_manifest_entry const> &entries);
    // What the run does after one file: the next at once, the next after download_delay_ms, or stop.
    enum class run_step { next_now, next_after_pause, stop_run };
    run_step update_one_file(const xirr_update_source &source, const mzu_file_manifest_entry *entry);
    // The destination of name in *destination, its directories made; 0 (reported, counted) when the
    // name or its directories cannot be used.
    int prepare_destination(const char *name, Buffer *destination);
    // The plain file of entry fetched, checked and installed; an install result (update_results.h).
    xirr_update_install install_plain(const xirr_update_source &source, const mzu_file_manifest_entry *entry,
                                      const char *destination);
    // The counters, the local manifest and the reports after one file's install result.
    void count_installed(const mzu_file_manifest_entry *entry, xirr_update_install installed);
    // Tries the encodings of entry: installed, not installed (none worked, each failure reported), or
    // matched but not moved.
    xirr_update_install install_encoded(const xirr_update_source &source, const mzu_file_manifest_entry *entry,
                                        const char *destination);
    // One way: fetch, check and decode into the temporary file, then install. As install_encoded.
    xirr_update_install install_one_encoding(const xirr_update_source &source, const mzu_file_manifest_entry *entry,
                                             const transfer_encoding &way, const char *base_name,
                                             const char *destination);
    // The steps of one way: what it fetches reported and told (*what names it for a later report),
    // the encoded file fetched into encoded_tmp and checked (*fetched when it arrived whole), decoded
    // into the temporary file, and the encoded file dropped unless a part is kept for resuming. Each
    // failing step gives 0 with the reason in *why.
    void announce_encoding(const mzu_file_manifest_entry *entry, const transfer_encoding &way, const char *base_name,
                           Buffer *what);
    int fetch_encoded(const xirr_update_source &source, const transfer_encoding &way, int *fetched, Buffer *why);
    int decode_encoded(const mzu_file_manifest_entry *entry, int kind, const char *base_name, Buffer *why);
    void drop_encoded(int fetched);
    // The installed file recorded with SHA-256 hash (and of its recorded size), or null.
    const mzu_file_manifest_entry *installed_file_with_hash(const char *hash);

    static void downloaded_file_length(void *context, long long length);
    int arrival_digest_covers(const struct stat *file, char *hex);
    // Checks the temporary file against entry and renames it to destination: installed, not installed
    // (not matching, reported), or matching but not moved.
    xirr_update_install install_downloaded_file(const mzu_file_manifest_entry *entry, const char *destination);
    // Drops local entries whose names are not safe (reported); returns how many.
    int forget_unusable_entries();
    void report_name_problem(const char *name, const char *problem);
    // What record_installed_file found at the entry's name: nothing to go by, the entry's own file, or
    // a file of the entry's size with other bytes.
    enum class found_file { none, entry_file, other_bytes };
    found_file record_installed_file(const mzu_file_manifest_entry *entry);
    // download_target_directory + "/" + name (name alone when the directory is empty).
    void destination_path(const char *name, Buffer *path) const;
    // The update source of the host and root path forms, from this updater's fields.
    xirr_update_source source_of(const char *host, const char *root_path) const;
    int save_manifest();
    void report_overall_progress();
    // 1 while the bounds let the run ask the server again; else 0, reported once.
    int may_wait_on_server();
    int stop_reported = 0;
    void note_failure(int cause) {
        if (bounds) bounds->note_failure(cause);
    }
};

#endif
