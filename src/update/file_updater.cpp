// The file updater: setup, decisions, the two update forms, one file's download and check, and
// the periodic saving of the local manifest.
#include "update/file_updater.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "http/http_downloader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "update/content_digest.h"
#include "update/manifest_name.h"
#include "update/release_control.h"
#include "update/remote_manifest.h"
#include "update/resume_record.h"
#include "update/transfer_decode.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// Formats as printf into the cleared *out; a longer text is cut where Buffer::append cuts it (5999
// characters kept, the length then reads Buffer::capacity).
static void format_into(Buffer *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void format_into_args(Buffer *out, const char *format, va_list args) {
    int length = vsnprintf(out->text, Buffer::capacity, format, args);
    if (length < 0) {
        out->clear();
        return;
    }
    out->length = length < Buffer::capacity ? length : (int)Buffer::capacity;
}

static void format_into(Buffer *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    format_into_args(out, format, args);
    va_end(args);
}

static void record_name(const char *file, Buffer *record) {
    record->clear();
    record->append(file);
    record->append(xirr_file_updater::resume_record_suffix);
}

// The pace of saving the manifest is a duration: the monotonic clock, which no change of the time
// of day moves.
static int now_seconds() { return (int)monotonic_seconds(); }
static long long kib(double bytes) { return (long long)((bytes + 1023) / 1024); }

// Replaces *owned with a copy of text.
static void replace_owned(char **owned, const char *text) {
    xirr_string_free(owned);
    *owned = xirr_string_dup(text);
}

xirr_file_updater::xirr_file_updater() {}

xirr_file_updater::~xirr_file_updater() {
    release(&download_tmp);
    release(&encoded_tmp);
    xirr_string_free(&local_manifest_filename);
    xirr_string_free(&download_tmp_filename);
    xirr_string_free(&download_target_directory);
}

void xirr_file_updater::report(const char *text) {
    if (status_callback) status_callback(user_data, text);
}

void xirr_file_updater::report_to(void *updater, const char *text) { ((xirr_file_updater *)updater)->report(text); }

void xirr_file_updater::reportf(const char *format, ...) {
    if (!status_callback) return;
    Buffer message;
    va_list args;
    va_start(args, format);
    format_into_args(&message, format, args);
    va_end(args);
    report(message.text);
}

// ---------------------------------------------------------------------------------------------
// Setup

int xirr_file_updater::set_download_target_directory(const char *directory) {
    replace_owned(&download_target_directory, directory);
    return check_download_path_base();
}

int xirr_file_updater::check_download_path_base() {
    if (!download_target_directory) return 0;
    return xirr_create_and_check_writeable_directory(download_target_directory, 0700, nullptr) ? 1 : 0;
}

int xirr_file_updater::set_download_tmp_filename(const char *path) {
    release(&download_tmp);
    release(&encoded_tmp);
    replace_owned(&download_tmp_filename, path);
    // Encoded files arrive beside the temporary file, under a name the launcher keeps for itself.
    encoded_tmp_filename.clear();
    const char *slash = path ? strrchr(path, '/') : nullptr;
    for (const char *p = path; slash && p <= slash; p++) encoded_tmp_filename.append_char(*p);
    encoded_tmp_filename.append("download.encoded");
    return check_download_tmp_filename();
}

int xirr_file_updater::check_download_tmp_filename() {
    if (!download_tmp_filename) return 0;
    if (!xirr_recursive_mkdir(download_tmp_filename, 0700, nullptr)) return 0;
    download_tmp.name = download_tmp_filename;
    encoded_tmp.name = encoded_tmp_filename.text;
    if (download_tmp.fd >= 0) return 1;
    // A partial download with its resume record is kept for the next attempt; else the file is
    // created now, which proves that it can be written.
    if (hold_kept_part(&download_tmp)) return 1;
    return hold_new_file(&download_tmp);
}

void xirr_file_updater::clear_foreign(const char *path) {
    if (xirr_own_name_state(path) != xirr_own_name_foreign) return;
    reportf("Something else than the launcher's own file is at '%s'; it is cleared away.", path);
    xirr_clear_own_name(path);
}

int xirr_file_updater::hold_new_file(held_file *file) {
    release(file);
    if (!file->name) return 0;
    clear_foreign(file->name);
    // Always a new, empty file: a link planted at its name is removed, never written through.
    file->fd = xirr_create_new_file(file->name, 0600);
    file->fresh = file->fd >= 0;
    return file->fd >= 0;
}

int xirr_file_updater::hold_kept_part(held_file *file) {
    release(file);
    Buffer record;
    record_name(file->name, &record);
    clear_foreign(record.text);
    clear_foreign(file->name);
    if (xirr_own_name_state(record.text) != xirr_own_name_file) return 0;
    file->fd = xirr_open_own_file(file->name, O_RDWR, nullptr);
    file->fresh = 0;
    return file->fd >= 0;
}

int xirr_file_updater::name_leads_to(const held_file *file) {
    struct stat at_name, held;
    return lstat(file->name, &at_name) == 0 && fstat(file->fd, &held) == 0 && at_name.st_dev == held.st_dev &&
           at_name.st_ino == held.st_ino;
}

int xirr_file_updater::still_fresh(const held_file *file) {
    return file->fd >= 0 && file->fresh && name_leads_to(file);
}

void xirr_file_updater::release(held_file *file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    file->fresh = 0;
}

void xirr_file_updater::clear_foreign_manifest(const char *path) {
    // The manifest is read and replaced, never written in place: only what cannot be read as a file
    // of the launcher's own (and would stop every later save or hang the read) is cleared away.
    if (!path) return;
    clear_foreign(path);
    Buffer temporary;
    temporary.append(path);
    temporary.append(".tmp");
    clear_foreign(temporary.text);
}

int xirr_file_updater::use_local_manifest(const char *path) {
    replace_owned(&local_manifest_filename, path);
    clear_foreign_manifest(path);
    int count = local_manifest.load_file(path);
    if (count < 0) {
        // A file that exists but did not load whole (a damaged line) is written again from what was
        // read before the damage, so that it never stays unreadable.
        if (path && xirr_filename_in_use(path)) {
            reportf("Local manifest '%s' did not load whole; it will be written again.", path);
            forget_unusable_entries();
            local_manifest.remove_entries_for_deleted_files(download_target_directory);
            manifest_dirty = 1;
        }
        return 0;
    }
    if (forget_unusable_entries()) manifest_dirty = 1;
    if (verbose) reportf("Loaded %d entries from current manifest file '%s'.", count, path);
    entries_loaded = count;
    int kept = local_manifest.remove_entries_for_deleted_files(download_target_directory);
    if (kept != count && verbose) reportf("Some files were deleted.  Only %d entries remain.", kept);
    entries_remaining = kept;
    return 1;
}

int xirr_file_updater::forget_unusable_entries() {
    int forgotten = 0;
    mzu_file_manifest_entry *next = nullptr;
    for (mzu_file_manifest_entry *entry = local_manifest.entry_list; entry; entry = next) {
        next = entry->next;
        const char *problem = manifest_name_problem(entry->name);
        if (!problem) continue;
        report_name_problem(entry->name, problem);
        local_manifest.remove_entry(entry);
        forgotten++;
    }
    return forgotten;
}

void xirr_file_updater::report_name_problem(const char *name, const char *problem) {
    reportf("Skipping file '%s', its name is not allowed (%s).", name, problem);
}

int xirr_file_updater::use_local_exclude_manifest(const char *path) {
    int count = exclude_manifest.load_file(path);
    if (count < 0) return 0;
    if (verbose) reportf("Loaded %d entries from current exclude manifest file '%s'.", count, path);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Decisions

xirr_update_choice xirr_file_updater::should_update_based_on_manifest_entry(const mzu_file_manifest_entry *entry) {
    const char *problem = manifest_name_problem(entry->name);
    if (problem) {
        report_name_problem(entry->name, problem);
        return XIRR_CHOICE_UP_TO_DATE;
    }
    mzu_file_manifest_entry *local = local_manifest.get(entry);
    int same_record = local && local->size == entry->size && local->hash && entry->hash &&
                      strcmp(local->hash, entry->hash) == 0;
    if (!same_record) {
        found_file found = record_installed_file(entry);
        if (found == found_file::entry_file) return XIRR_CHOICE_UP_TO_DATE;
        if (found == found_file::other_bytes) return XIRR_CHOICE_FOUND_UNVERIFIED;
    }
    local = local_manifest.get(entry);
    if (!local) {
        if (verbose) reportf("File '%s' missing, should update.", entry->name);
        return XIRR_CHOICE_FETCH;
    }
    int same_hash = local->hash && entry->hash && strcmp(local->hash, entry->hash) == 0;
    if (local->size == entry->size && same_hash) return XIRR_CHOICE_UP_TO_DATE;
    if (verbose) {
        reportf("Expected %8d, %s", (int)entry->size, entry->hash);
        reportf("Previous %8d, %s - file '%s'", (int)local->size, local->hash, local->name);
    }
    return XIRR_CHOICE_FETCH;
}

// The installed file of entry's name when its size is the entry's but its record is not (a run
// killed after the rename and before the save, a local manifest that lost lines). Only a file whose
// digest is the entry's is recorded: the boot starts what is recorded, so a file of the right size
// with other bytes must never gain a record. Such a file keeps a record only when that record is
// still the truth about it (an older release); any other record of the name is dropped, so the file
// stays unbootable until the checked download replaces it. Returns entry_file when the file is the
// entry's (nothing to fetch), other_bytes when it is not and must be replaced, none when there is
// nothing to go by (no such file, or an older release truly recorded).
xirr_file_updater::found_file xirr_file_updater::record_installed_file(const mzu_file_manifest_entry *entry) {
    if (!download_target_directory || !entry->hash) return found_file::none;
    if (!xirr_directory_parts_are_real(download_target_directory, entry->name)) return found_file::none;
    Buffer path;
    destination_path(entry->name, &path);
    int fd = open(path.text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return found_file::none;
    struct stat st;
    char hex[content_digest_hex_length + 1];
    int64_t size = -1;
    int digested = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)entry->size &&
                   content_digest_of_fd(fd, hex, &size) && size == (int64_t)entry->size;
    close(fd);
    if (!digested) return found_file::none;
    mzu_file_manifest_entry *local = local_manifest.get(entry);
    int record_true = local && local->hash && strcmp(local->hash, hex) == 0 && local->size == entry->size;
    if (strcmp(hex, entry->hash) != 0) {
        if (record_true) return found_file::none;  // an older release, truly recorded: compared as usual
        if (local) {
            local_manifest.remove_entry(local);
            manifest_dirty = 1;
        }
        reportf("File '%s' is installed without a record and its digest is not the manifest's; not recorded, it is "
                "replaced by the checked download.",
                entry->name);
        return found_file::other_bytes;
    }
    if (!record_true) {
        mzu_file_manifest_entry actual;
        actual.name = entry->name;
        actual.hash = hex;
        actual.size = entry->size;
        local_manifest.update_entry(&actual);
        actual.name = actual.hash = nullptr;  // borrowed
        manifest_dirty = 1;
        reportf("File '%s' is installed but its record was not; recorded as found.", entry->name);
    }
    return found_file::entry_file;
}

void xirr_file_updater::destination_path(const char *name, Buffer *path) const {
    path->clear();
    if (download_target_directory && download_target_directory[0]) {
        path->append(download_target_directory);
        path->append("/");
    }
    path->append(name);
}

xirr_update_choice xirr_file_updater::should_update(const mzu_file_manifest_entry *entry) {
    xirr_update_choice result = should_update_based_on_manifest_entry(entry);
    if (result == XIRR_CHOICE_UP_TO_DATE) return XIRR_CHOICE_UP_TO_DATE;
    if (filter_callback && !filter_callback(entry->name)) return XIRR_CHOICE_UP_TO_DATE;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Updating

// Reports "Unable to update file '<name>' - <why>".
static void report_unable(xirr_file_updater *updater, const char *name, const char *why) {
    updater->reportf("Unable to update file '%s' - %s", name, why);
}

// Checks the downloaded temporary file against entry and, when it matches, renames that very file
// to destination. The size comes from the open file itself, and the digest covers exactly the bytes
// in it: the digest taken while the bytes arrived is used only when it covers as many bytes as the
// file holds (it may have seen more, when the output file was started over), else the file is read
// again. Returns 1 when installed, 0 when the file does not match (reported), -1 when it matched
// but could not be moved.
xirr_update_install xirr_file_updater::install_downloaded_file(const mzu_file_manifest_entry *entry,
                                                               const char *destination) {
    char hex[content_digest_hex_length + 1];
    int fd = download_tmp.fd;
    struct stat st;
    int matches = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)entry->size;
    if (!arrival_digest_covers(matches ? &st : nullptr, hex) && matches) {
        files_digested_again++;
        int64_t size = -1;
        matches = lseek(fd, 0, SEEK_SET) == 0 && content_digest_of_fd(fd, hex, &size) && size == (int64_t)st.st_size;
    }
    if (matches) matches = entry->hash && strcmp(hex, entry->hash) == 0;
    // The name must still lead to the file that was checked.
    struct stat now;
    if (matches)
        matches = lstat(download_tmp_filename, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!matches) {
        note_failure(xirr_transfer_bounds::cause_server_error);
        reportf("Downloaded file '%s' does not match its manifest entry (size or digest).", entry->name);
        return XIRR_INSTALL_NOT_INSTALLED;
    }
    // The rename replaces the installed file in one step, so on failure the old one is intact.
    int moved = xirr_move_into_place(download_tmp_filename, destination);
    if (moved) release(&download_tmp);
    return moved ? XIRR_INSTALL_INSTALLED : XIRR_INSTALL_NOT_MOVED;
}

void xirr_file_updater::downloaded_file_length(void *context, long long length) {
    xirr_file_updater *self = (xirr_file_updater *)context;
    self->arrival_digest.advance(length);
}

// Ends the arrival digest's run: 1 when it covers exactly the bytes of file (the same file, all of
// it), with the digest in hex; 0 when the file must be read again. Without a file the run is given up.
int xirr_file_updater::arrival_digest_covers(const struct stat *file, char *hex) {
    if (!arrival_digest_used) return 0;
    arrival_digest_used = 0;
    if (!file) {
        arrival_digest.abandon();
        return 0;
    }
    dev_t device;
    ino_t inode;
    return arrival_digest.finish((int64_t)file->st_size, hex, &device, &inode) && device == file->st_dev &&
           inode == file->st_ino;
}

xirr_update_source xirr_file_updater::source_of(const char *host, const char *root_path) const {
    return xirr_update_source::of_server(host, server_port, server_tls, root_path, connection, bounds, verbose);
}

xirr_update_result xirr_file_updater::update(const char *host, const char *root_path,
                                             const PointerArray<mzu_file_manifest_entry const> &entries) {
    return update(source_of(host, root_path), entries);
}

xirr_update_result xirr_file_updater::update(const char *host, const char *root_path, const char *list_name) {
    return update(source_of(host, root_path), list_name);
}

xirr_update_result xirr_file_updater::update(const xirr_update_source &source,
                                             const PointerArray<mzu_file_manifest_entry const> &entries) {
    bounds = source.bounds;
    xirr_update_result ready = check_run_setup();
    if (ready != XIRR_UPDATE_DONE) return ready;
    plan_run(source, entries);
    for (int i = 0; i < entries.count; i++) {
        if (manifest_not_saved || !may_wait_on_server()) break;
        run_step step = update_one_file(source, entries[i]);
        if (step == run_step::stop_run) break;
        if (step == run_step::next_after_pause && download_delay_ms > 0) xirr_sleep_ms(download_delay_ms);
    }
    return finish_file_save() ? XIRR_UPDATE_DONE : XIRR_UPDATE_MANIFEST_NOT_SAVED;
}

xirr_update_result xirr_file_updater::check_run_setup() {
    if (!download_tmp_filename) {
        report("No temporary download filename set.");
        return XIRR_UPDATE_NO_TEMPORARY_FILE;
    }
    if (!check_download_tmp_filename()) {
        report("Temporary file unwriteable.");
        return XIRR_UPDATE_NOT_WRITABLE;
    }
    if (!download_target_directory) {
        report("No destination path set to store downloaded files.");
        return XIRR_UPDATE_NO_DESTINATION;
    }
    if (!check_download_path_base()) {
        report("Download base path appears to be unwriteable.");
        return XIRR_UPDATE_NOT_WRITABLE;
    }
    return XIRR_UPDATE_DONE;
}

void xirr_file_updater::plan_run(const xirr_update_source &source,
                                 const PointerArray<mzu_file_manifest_entry const> &entries) {
    // The total counts what each file is planned to take: its encoding where one can be used.
    if (transfers_list_file) {
        for (int i = 0; i < entries.count && transfers_state == 0; i++)
            if (entries[i]->hash && entries[i]->size > transfers_plain_max_size) load_transfers(source);
    }
    for (int i = 0; i < entries.count; i++) bytes_total += planned_transfer_size(entries[i]);
    files_to_update = entries.count;
    // Changes made before the run (records healed while choosing the files) stay to be saved.
    last_save_time = now_seconds();
}

xirr_file_updater::run_step xirr_file_updater::update_one_file(const xirr_update_source &source,
                                                               const mzu_file_manifest_entry *entry) {
    Buffer destination;
    if (!prepare_destination(entry->name, &destination)) return run_step::next_now;
    xirr_update_install installed = XIRR_INSTALL_NOT_INSTALLED;
    current_plan = planned_transfer_size(entry);
    current_plan_counted = 0;
    if (transfers_list_file && entry->hash && entry->size > transfers_plain_max_size)
        installed = install_encoded(source, entry, destination.text);
    if (installed == XIRR_INSTALL_NOT_INSTALLED && !may_wait_on_server()) return run_step::stop_run;
    if (installed == XIRR_INSTALL_NOT_INSTALLED) installed = install_plain(source, entry, destination.text);
    count_installed(entry, installed);
    return run_step::next_after_pause;
}

int xirr_file_updater::prepare_destination(const char *name, Buffer *destination) {
    // A name that could leave the destination directory, or that names one of the updater's own
    // files, is never used as a path.
    const char *problem = manifest_name_problem(name);
    if (problem) report_name_problem(name ? name : "", problem);
    destination_path(name, destination);
    if (!problem && verbose) reportf("Updating file '%s'.", name);
    // Directory parts that are links could lead the file anywhere.
    if (problem || !xirr_recursive_mkdir(destination->text, 0700, nullptr) ||
        !xirr_directory_parts_are_real(download_target_directory, name)) {
        report_unable(this, name ? name : "", "cannot create directory.");
        files_failed++;
        return 0;
    }
    return 1;
}

xirr_update_install xirr_file_updater::install_plain(const xirr_update_source &source,
                                                     const mzu_file_manifest_entry *entry, const char *destination) {
    Buffer told;
    format_into(&told, "%s, %lld KiB", entry->name, kib((double)entry->size));
    tell_transfer(told.text);
    count_transfer((double)entry->size);
    int downloaded = download_to(source, entry->name, entry->size >= 0 ? entry->size : 0, &download_tmp, entry->hash);
    // The attempt is over: bytes_done now counts the file. A download without a length never
    // reports a received count equal to the expected one, so the count is cleared here.
    current_file_bytes = 0;
    bytes_done += entry->size;
    if (verbose) reportf("Received %10.0f / %10.0f bytes.", bytes_done, bytes_total);
    return downloaded ? install_downloaded_file(entry, destination) : XIRR_INSTALL_NOT_INSTALLED;
}

void xirr_file_updater::count_installed(const mzu_file_manifest_entry *entry, xirr_update_install installed) {
    if (installed == XIRR_INSTALL_NOT_INSTALLED) {
        report_unable(this, entry->name, "download failed.");
        downloads_failed++;
    } else if (installed == XIRR_INSTALL_NOT_MOVED) {
        note_failure(xirr_transfer_bounds::cause_not_saved);
        report_unable(this, entry->name, "cannot write new version.");
        files_failed++;
    } else {
        local_manifest.update_entry(entry);
        bytes_updated += entry->size;
        files_updated++;
        manifest_dirty = 1;
        try_file_save();
        report_overall_progress();
    }
}

xirr_update_result xirr_file_updater::update(const xirr_update_source &source, const char *list_name) {
    bounds = source.bounds;
    if (!local_manifest_filename) {
        report("No manifest filename set.");
        return XIRR_UPDATE_NO_LOCAL_MANIFEST;
    }
    if (!download_tmp_filename) {
        report("No temporary download filename set.");
        return XIRR_UPDATE_NO_TEMPORARY_FILE;
    }
    if (!download_target_directory) {
        report("No destination path set to store downloaded files.");
        return XIRR_UPDATE_NO_DESTINATION;
    }
    http_fetch_remote_manifest_data remote;
    remote.progress_callback = remote_manifest_download_progress_callback;
    remote.progress_user_data = this;
    int count = remote.fetch_for_run(source, list_name, local_manifest_filename, manifest_public_key, report_to, this);
    if (count < 0) return XIRR_UPDATE_MANIFEST_NOT_FETCHED;
    // Releases staged for a share of players, and withdrawn builds.
    if (release_control_apply(&remote, &local_manifest, download_target_directory)) manifest_dirty = 1;
    records_retrieved = count;
    if (verbose) reportf("Retrieved %d records from remote server.", count);
    PointerArray<mzu_file_manifest_entry const> chosen;
    for (const mzu_file_manifest_entry *entry = remote.entry_list; entry; entry = entry->next) {
        if (exclude_manifest.contains(entry)) {
            reportf("Skipping file '%s'.", entry->name);
            files_skipped++;
        } else if (should_update(entry) != XIRR_CHOICE_UP_TO_DATE) {
            chosen.push(entry);
        }
    }
    files_to_update = chosen.count;
    if (chosen.count == 0) {
        if (verbose) report("Everything appears to be up to date already.");
        return XIRR_UPDATE_DONE;
    }
    if (chosen.count == 1) {
        report("One file to update.");
    } else {
        reportf("%d files to update.", chosen.count);
    }
    return update(source, chosen);
}

int xirr_file_updater::download_file(const char *host, const char *root_path, const char *name, long long max_size,
                                     const char *expected_hash) {
    return download_to(source_of(host, root_path), name, max_size, &download_tmp, expected_hash);
}

void xirr_file_updater::discard_partial(const char *file) {
    Buffer record;
    record_name(file, &record);
    unlink(record.text);
}

int xirr_file_updater::download_to(const xirr_update_source &source, const char *name, long long max_size,
                                   held_file *file, const char *expected_hash) {
    if (!file->name) {
        report("Unable to create temporary download file '(null)'.");
        return 0;
    }
    std::string path = source.path_of(name);
    // A download that stops after part of the file arrived is resumed, after a growing pause.
    for (int attempt = 0;; attempt++) {
        int resumable = 0;
        if (download_once(source, path.c_str(), max_size, file, expected_hash, &resumable)) return 1;
        if (!resumable || attempt >= max_resumes_per_run || !may_wait_on_server()) return 0;
        reportf("Download of '%s' stopped', resuming in %d ms (%d of %d).", path.c_str(),
                resume_pause_ms * (attempt + 1), attempt + 1, max_resumes_per_run);
        xirr_sleep_ms(resume_pause_ms * (attempt + 1));
    }
}

int xirr_file_updater::download_once(const xirr_update_source &source, const char *path, long long max_size,
                                     held_file *held, const char *expected_hash, int *resumable) {
    *resumable = 0;
    const char *file = held->name;
    Buffer validator;
    long long kept = expected_hash ? resumable_bytes(held, expected_hash, path, max_size, &validator) : 0;
    if (kept <= 0) {
        discard_partial(file);
        // A new, empty file for every download that does not resume one (the one just created for
        // this run is used as it is).
        if (!still_fresh(held) && !hold_new_file(held)) {
            note_failure(xirr_transfer_bounds::cause_not_saved);
            reportf("Unable to create temporary download file '%s'.", file);
            return 0;
        }
    }
    held->fresh = 0;
    // The digest follows the file from its first byte as the downloader writes it; a kept part is
    // digested first, by the helper, while the rest is asked for.
    arrival_digest_used = arrival_digest.begin(held->fd);
    if (arrival_digest_used && kept > 0) arrival_digest.advance(kept);
    xirr_http_downloader downloader;
    downloader.max_body_length = max_size >= 0 ? max_size - kept : -1;
    downloader.progress_callback = download_progress_callback;
    downloader.callback_owner = this;
    downloader.resume_from = kept;
    downloader.output_sink = held->fd;
    downloader.resume_validator = kept > 0 ? validator.text : nullptr;
    if (arrival_digest_used) downloader.file_length_callback = downloaded_file_length;
    // A host that does not resolve must not lead to whatever answers at the unset address.
    if (!source.connect(&downloader)) return 0;
    if (kept > 0)
        reportf("Starting download of file '%s'. Asking for the rest from byte %lld.", path, kept);
    else if (verbose)
        reportf("Starting download of file '%s'.", path);
    current_downloader = expected_hash ? &downloader : nullptr;
    current_file = file;
    current_hash = expected_hash;
    current_path = path;
    current_offset = kept;
    int ok = source.download(&downloader, path, file);
    current_downloader = nullptr;
    current_offset = 0;
    if (ok && downloader.last().resumed) resumes_done++;
    if (ok && kept > 0 && !downloader.last().resumed) report("The server sent the whole file; it was fetched again from its start.");
    if (ok) {
        discard_partial(file);
        return 1;
    }
    Buffer record;
    record_name(file, &record);
    struct stat st;
    // Kept for the next attempt only when body bytes of an accepted answer arrived and were recorded;
    // anything else (a refused or mismatched answer) starts over.
    *resumable = expected_hash && downloader.last().received_length > 0 && lstat(record.text, &st) == 0 &&
                 fstat(held->fd, &st) == 0 && st.st_size > 0;
    if (!*resumable) discard_partial(file);
    return 0;
}

long long xirr_file_updater::resumable_bytes(held_file *file, const char *expected_hash, const char *path,
                                             long long max_size, Buffer *validator) {
    Buffer record;
    record_name(file->name, &record);
    // Read only when it is the player's own file: a FIFO there must not hang the open.
    int fd = xirr_open_own_file(record.text, O_RDONLY, nullptr);
    if (fd < 0) return 0;
    char text[2048];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    Buffer kept_validator;
    if (!resume_record_read(text, (size_t)got, expected_hash, path, &kept_validator)) return 0;
    // The kept part: the one held already, else the player's own file at the name.
    if (file->fd < 0 && !hold_kept_part(file)) return 0;
    struct stat st;
    if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    if (max_size >= 0 && st.st_size >= max_size) return 0;
    validator->clear();
    validator->append(kept_validator.text);
    return (long long)st.st_size;
}

void xirr_file_updater::write_resume_record() {
    xirr_http_downloader *downloader = current_downloader;
    current_downloader = nullptr;  // once per download
    if (!downloader->last().resumed) current_offset = 0;  // the whole file comes again
    Buffer record;
    record_name(current_file, &record);
    // Without a validator the kept part could belong to another version of the file: no record.
    if (!downloader->last().validator.length) {
        unlink(record.text);
        return;
    }
    Buffer text;
    resume_record_text(current_hash, current_path, downloader->last().validator.text, &text);
    // Written beside it and renamed into place, so that a process replaced or ended mid-write (the
    // player's play now, a close) leaves the old record or the new one, never a part of one.
    Buffer fresh;
    fresh.append(record.text);
    fresh.append(".new");
    int fd = xirr_create_new_file(fresh.text, 0600);
    if (fd < 0) {
        unlink(record.text);
        return;
    }
    int ok = write(fd, text.text, (size_t)text.length) == (ssize_t)text.length;
    if (close(fd) != 0) ok = 0;
    if (!ok || !xirr_move_into_place(fresh.text, record.text)) {
        unlink(fresh.text);
        unlink(record.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Smaller transfers

const mzu_file_manifest_entry *xirr_file_updater::installed_file_with_hash(const char *hash) {
    for (const mzu_file_manifest_entry *e = local_manifest.entry_list; e; e = e->next) {
        if (!e->hash || strcmp(e->hash, hash) != 0 || !manifest_name_is_safe(e->name)) continue;
        if (!xirr_directory_parts_are_real(download_target_directory, e->name)) continue;
        Buffer path;
        destination_path(e->name, &path);
        struct stat st;
        if (lstat(path.text, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)e->size) return e;
    }
    return nullptr;
}

void xirr_file_updater::load_transfers(const xirr_update_source &source) {
    if (transfers_state != 0 || !transfers_list_file) return;
    Buffer why;
    int count = transfers.fetch(source, transfers_list_file, &why);
    transfers_state = count < 0 ? -1 : 1;
    if (count < 0)
        reportf("Transfers list '%s' not used (%s); files are fetched whole.", transfers_list_file, why.text);
    else if (verbose)
        reportf("Transfers list '%s' read, %d encodings.", transfers_list_file, count);
}

int xirr_file_updater::usable_way(const mzu_file_manifest_entry *entry, const transfer_encoding &way,
                                  const char **base_name) {
    *base_name = nullptr;
    // An encoding that is not smaller than the file itself is never fetched.
    if (way.encoded_size >= (int64_t)entry->size) return 0;
    if (!transfer_kind_is_patch(way.kind)) return 1;
    const mzu_file_manifest_entry *base = installed_file_with_hash(way.base_hash);
    if (!base) return 0;
    *base_name = base->name;
    return 1;
}

double xirr_file_updater::planned_transfer_size(const mzu_file_manifest_entry *entry) {
    if (transfers_state > 0 && entry->hash && entry->size > transfers_plain_max_size) {
        std::vector<const transfer_encoding *> ways;
        transfers.ways_for(entry->hash, &ways);
        const char *base_name;
        for (const transfer_encoding *way : ways)
            if (usable_way(entry, *way, &base_name)) return (double)way->encoded_size;
    }
    return (double)entry->size;
}

void xirr_file_updater::count_transfer(double size) {
    // The planned way of the current file is already in the total; a way tried after it adds its bytes.
    if (!current_plan_counted && size == current_plan) {
        current_plan_counted = 1;
        return;
    }
    bytes_total += size;
}

void xirr_file_updater::tell_transfer(const char *text) {
    if (transfer_callback) transfer_callback(user_data, text);
}

xirr_update_install xirr_file_updater::install_encoded(const xirr_update_source &source,
                                                       const mzu_file_manifest_entry *entry, const char *destination) {
    load_transfers(source);
    if (transfers_state < 0) return XIRR_INSTALL_NOT_INSTALLED;
    std::vector<const transfer_encoding *> ways;
    transfers.ways_for(entry->hash, &ways);
    for (const transfer_encoding *way : ways) {
        const char *base_name;
        if (!usable_way(entry, *way, &base_name)) continue;
        if (!may_wait_on_server()) return XIRR_INSTALL_NOT_INSTALLED;
        xirr_update_install installed = install_one_encoding(source, entry, *way, base_name, destination);
        if (installed != XIRR_INSTALL_NOT_INSTALLED) return installed;
    }
    return XIRR_INSTALL_NOT_INSTALLED;
}

xirr_update_install xirr_file_updater::install_one_encoding(const xirr_update_source &source,
                                                            const mzu_file_manifest_entry *entry,
                                                            const transfer_encoding &way, const char *base_name,
                                                            const char *destination) {
    Buffer what;
    announce_encoding(entry, way, base_name, &what);
    // The percentage counts what is transferred: the encoded file stands in for the plain one.
    count_transfer((double)way.encoded_size);
    Buffer why;
    int fetched = 0;
    int ok = fetch_encoded(source, way, &fetched, &why);
    if (ok) ok = decode_encoded(entry, way.kind, base_name, &why);
    drop_encoded(fetched);
    xirr_update_install installed = ok ? install_downloaded_file(entry, destination) : XIRR_INSTALL_NOT_INSTALLED;
    if (installed == XIRR_INSTALL_NOT_INSTALLED) {
        if (!ok) reportf("%s did not work (%s); trying the next way.", what.text, why.text);
        return XIRR_INSTALL_NOT_INSTALLED;
    }
    if (installed == XIRR_INSTALL_INSTALLED) {
        encoded_files_installed++;
        encoded_bytes_fetched += (double)way.encoded_size;
        encoded_bytes_replaced += (double)entry->size;
        if (verbose) reportf("Received %10.0f / %10.0f bytes.", bytes_done, bytes_total);
    }
    return installed;
}

void xirr_file_updater::announce_encoding(const mzu_file_manifest_entry *entry, const transfer_encoding &way,
                                          const char *base_name, Buffer *what) {
    if (base_name)
        format_into(what, "%s: patch from %s", entry->name, base_name);
    else
        format_into(what, "%s: compressed", entry->name);
    reportf("%s, %lld KiB instead of %lld KiB", what->text, kib((double)way.encoded_size), kib((double)entry->size));
    // The window's line is short: what it saves, without the base's name.
    Buffer told;
    format_into(&told, "%s: %lld KiB %s instead of %lld KiB", entry->name, kib((double)way.encoded_size),
                base_name ? "patch" : "compressed", kib((double)entry->size));
    tell_transfer(told.text);
}

int xirr_file_updater::fetch_encoded(const xirr_update_source &source, const transfer_encoding &way, int *fetched,
                                     Buffer *why) {
    int ok = transfers_path_is_usable(way.path);
    if (!ok) why->append("its path is not below the transfers directory");
    *fetched = ok && download_to(source, way.path, way.encoded_size, &encoded_tmp, way.encoded_hash);
    if (ok && !*fetched) {
        why->append("download failed");
        ok = 0;
    }
    current_file_bytes = 0;
    bytes_done += (double)way.encoded_size;
    if (!ok) return 0;
    // The encoded file must be exactly the one the list names.
    char hex[content_digest_hex_length + 1];
    struct stat st;
    int64_t size = -1;
    ok = encoded_tmp.fd >= 0 && fstat(encoded_tmp.fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == (off_t)way.encoded_size;
    if (!arrival_digest_covers(ok ? &st : nullptr, hex) && ok) {
        files_digested_again++;
        ok = lseek(encoded_tmp.fd, 0, SEEK_SET) == 0 && content_digest_of_fd(encoded_tmp.fd, hex, &size) &&
             size == (int64_t)st.st_size;
    }
    if (ok) ok = strcmp(hex, way.encoded_hash) == 0;
    if (!ok) why->append("the encoded file's size or digest is not the listed one");
    return ok;
}

int xirr_file_updater::decode_encoded(const mzu_file_manifest_entry *entry, int kind, const char *base_name,
                                      Buffer *why) {
    Buffer base_path;
    if (base_name) destination_path(base_name, &base_path);
    // The decoded file takes the temporary file's place: a partial plain download there is given up
    // (the file created empty at the start of the run is used as it is).
    discard_partial(download_tmp_filename);
    int ok = still_fresh(&download_tmp) || hold_new_file(&download_tmp);
    if (!ok) why->append("cannot create the temporary file");
    if (ok) download_tmp.fresh = 0;
    // The encoded file is read through the descriptor held since it was created, never by name.
    if (ok && kind == transfer_exe_patch)
        ok = transfer_decode_exe_into(encoded_tmp.fd, base_path.text, (int64_t)entry->size, download_tmp.fd,
                                      &arrival_digest, why);
    else if (ok)
        ok = transfer_decode_into(encoded_tmp.fd, base_name ? base_path.text : nullptr, (int64_t)entry->size,
                                  download_tmp.fd, &arrival_digest, why);
    arrival_digest_used = ok;
    return ok;
}

void xirr_file_updater::drop_encoded(int fetched) {
    // A fetched encoded file has served its purpose; a partial one stays with its record for resuming.
    Buffer record;
    record_name(encoded_tmp_filename.text, &record);
    if (fetched || access(record.text, F_OK) != 0) {
        release(&encoded_tmp);
        unlink(encoded_tmp_filename.text);
        discard_partial(encoded_tmp_filename.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Progress and saving

int xirr_file_updater::may_wait_on_server() {
    if (!bounds || bounds->may_wait()) return 1;
    if (!stop_reported)
        report("The update server stalled or was too slow; the rest of the update is left for the next start.");
    stop_reported = 1;
    return 0;
}

int xirr_file_updater::save_manifest() {
    if (!local_manifest.save_file(local_manifest_filename)) {
        report("Error - unable to save manifest file.  Bailing out.");
        manifest_not_saved = 1;
        return 0;
    }
    manifest_dirty = 0;
    return 1;
}

int xirr_file_updater::try_file_save() {
    int now = now_seconds();
    if (manifest_dirty) {
        if (manifest_not_saved || last_save_time + 10 >= now) return !manifest_not_saved;
        if (verbose) report("Saving file manifest.");
        if (!save_manifest()) return 0;
    }
    last_save_time = now;
    return 1;
}

int xirr_file_updater::finish_file_save() {
    if (!manifest_dirty) return 1;
    if (manifest_not_saved) return 0;
    if (verbose) report("Saving file manifest due to completion.");
    if (!save_manifest()) return 0;
    last_save_time = now_seconds();
    return 1;
}

void xirr_file_updater::clear_file_save() {
    last_save_time = now_seconds();
    manifest_dirty = 0;
}

void xirr_file_updater::report_overall_progress() {
    progress_bytes = bytes_done + current_file_bytes;
    if (overall_progress_callback) overall_progress_callback(user_data, progress_bytes, bytes_total);
}

void xirr_file_updater::update_progress() {
    try_file_save();
    report_overall_progress();
}

void xirr_file_updater::download_progress_callback(void *context, int received, int expected) {
    xirr_file_updater *self = (xirr_file_updater *)context;
    if (self->file_progress_callback) self->file_progress_callback(self->user_data, received, expected);
    if (received == 0 && self->current_downloader) self->write_resume_record();
    if (received == expected) {
        self->current_file_bytes = 0;
        return;
    }
    self->current_file_bytes = (double)(self->current_offset + received);
    self->update_progress();
}

void xirr_file_updater::remote_manifest_download_progress_callback(void *context, int received, int expected) {
    xirr_file_updater *self = (xirr_file_updater *)context;
    if (self->file_progress_callback) self->file_progress_callback(self->user_data, received, expected);
}
