// The update run: remote manifest, file choice, file updater, progress callbacks.
#include "launcher/update_driver.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "http/http_data_processor.h"
#include "http/transfer_bounds.h"
#include "launcher/boot.h"
#include "launcher/boot_outcome.h"
#include "launcher/build_version.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "update/file_updater.h"
#include "update/release_control.h"
#include "update/transfers_list.h"
#include "update/remote_manifest.h"
#include "update/update_results.h"
#include "update/update_source.h"
#include "util/pointer_array.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELDRITH_DEFAULT_UPDATE_HOST
#define VELDRITH_DEFAULT_UPDATE_HOST "updates.veldrith.example"
#endif

// VELDRITH_DEFAULT_UPDATE_URL, checked and escaped by the build.
#include "default_update_url.h"

#ifndef VELDRITH_DEFAULT_MANIFEST_PUBKEY
#define VELDRITH_DEFAULT_MANIFEST_PUBKEY ""
#endif

const char *const update_server_root_path = "/downloads/qorvex_v3";
const char *const update_server_manifest_name = "manifest_macos_executables.txt.gz";

// The whole second of the last percentage line; update_progress_callback compares it with the
// clock so that a burst of progress calls logs at most one line per second.
int last_progress_report_time = 0;
std::atomic<int> last_update_manifest_fetch_failed{0};
std::atomic<xirr_run_outcome> last_update_failure_cause{xirr_run_outcome::none};
std::atomic<update_refusal> last_update_manifest_refusal{update_refusal::none};
// Filled at the start of each run and cut at 255 characters. When the update URL is refused there
// is no host to show, so it holds the URL text instead.
static char last_server_host[256];

xirr_run_outcome last_update_outcome() { return last_update_failure_cause.load(std::memory_order_acquire); }

const char *last_update_server_host() { return last_server_host; }

const char *launcher_update_host() {
    const char *host = getenv("VELDRITH_UPDATE_HOST");
    // A variable that is set but empty counts as unset.
    return host && *host ? host : VELDRITH_DEFAULT_UPDATE_HOST;
}

void launcher_update_url(std::string *url) {
    const char *text = getenv("VELDRITH_UPDATE_URL");
    if (!text || !*text) text = VELDRITH_DEFAULT_UPDATE_URL;
    if (*text) {
        *url = text;
        return;
    }
    *url = "http://";
    *url += launcher_update_host();
    *url += update_server_root_path;
    *url += "/";
}

void launcher_update_url(Buffer *url) {
    std::string text;
    launcher_update_url(&text);
    url->clear();
    url->append(text.c_str());
}

const char *launcher_manifest_public_key() {
    const char *key = getenv("VELDRITH_MANIFEST_PUBKEY");
    return key && *key ? key : VELDRITH_DEFAULT_MANIFEST_PUBKEY;
}

// One message of the update run at level 1, cut at 5999 characters like every text the run
// assembles, then a flush of every C output stream. A verbose-only message is dropped without -v.
static void log_run(int verbose_only, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void log_run(int verbose_only, const char *format, ...) {
    // A dropped message also skips the flush below, so a quiet run does not pay for it.
    if (verbose_only && !downloader_verbose_level) return;
    if (log_enabled(LOG_NORMAL)) {
        char message[Buffer::capacity];
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
        // The finished text goes in as an argument, not as the format, so a percent sign in a file
        // name or server text is not interpreted a second time.
        log_at(LOG_NORMAL, "%s\n", message);
    }
    fflush(nullptr);
}

// The file choice: walks the remote entries in manifest order and pushes those to fetch.
static void choose_files(xirr_file_updater *updater, const mzu_file_manifest_entry *entries,
                         const char *destination_directory, PointerArray<mzu_file_manifest_entry const> *chosen) {
    // Each flag is cleared by the first named entry of its kind, whether or not that entry is
    // fetched. With a, b-beta and c in the manifest and nothing installed, only a is chosen, and
    // b-beta as well in beta mode; c is never reached as a first file. If a is up to date, c is
    // still not chosen in its place.
    int first_plain = 1, first_beta = 1;
    for (const mzu_file_manifest_entry *entry = entries; entry; entry = entry->next) {
        const char *name = entry->name;
        if (!name) {
            // Skipped before the flags are touched, so a nameless entry does not use up the place
            // of the first real one.
            log_error_at(LOG_NORMAL, "run_executable_updater", "got null filename?\n");
            continue;
        }
        // The name alone decides: "beta" anywhere in it, in lower case, makes the entry a beta
        // file.
        int beta = strstr(name, "beta") != nullptr;
        Buffer local_path;
        if (destination_directory && destination_directory[0]) {
            local_path.append(destination_directory);
            local_path.append("/");
        }
        local_path.append(name);

        xirr_file_stat_info info;
        int take = 0;
        int size_differs = 0;
        // A directory or other non-regular file at the path counts as no backing file. A missing
        // file is not a reason to fetch by itself: older releases in the manifest would otherwise
        // all be downloaded, so the place in the list decides below.
        if (xirr_filename_get_file_info(local_path.text, &info) && info.is_regular_file) {
            // A wrong size forces the fetch wherever the entry stands in the manifest, for beta
            // files even with beta mode off.
            if (info.size != (int64_t)entry->size) {
                log_run(1, "File '%s' had different expected size, forcing update.", name);
                take = 1;
                size_differs = 1;
            }
        } else {
            log_run(1, "No backing file for '%s'.", local_path.text);
        }
        // With the size already wrong the entry is taken, so the updater need not be asked.
        // Otherwise its answer comes before the place in the list: an up-to-date file is left
        // alone even when it is the first of its kind.
        if (!size_differs) {
            xirr_update_choice should = updater->should_update(entry);
            if (should == XIRR_CHOICE_UP_TO_DATE) {
                log_run(1, "File '%s' up to date.", name);
            } else if (should == XIRR_CHOICE_FOUND_UNVERIFIED) {
                take = 1;  // an unchecked file under a release's name is replaced, whatever its place
            } else if (beta) {
                if (first_beta && config_get_beta_test_enable()) {
                    log_run(1, "Found first beta file '%s'.", name);
                    take = 1;
                }
            } else if (first_plain) {
                log_run(1, "Found first file '%s'.", name);
                take = 1;
            }
        }
        // Only the pointer is stored; the entries stay in the remote manifest's list, which has to
        // outlive the chosen array.
        if (take) chosen->push(entry);
        if (beta)
            first_beta = 0;
        else
            first_plain = 0;
    }
}

static xirr_update_run run_update(update_progress_display *display, xirr_update_source *source,
                                  const char *remote_manifest_name, const char *local_manifest_path,
                                  const char *destination_directory, const char *temporary_file_path);
static xirr_update_run run_from_source(update_progress_display *display, const xirr_update_source &source,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temporary_file_path);
// The local manifest could not be saved (the updater has said so): what is installed may no longer
// be what it records, so the launcher ends with status 1 rather than boot from it.
[[noreturn]] static void end_unrecorded() { xirr_end_process(1); }

xirr_update_run run_executable_updater(update_progress_display *display, const char *server_host, const char *root_path,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temporary_file_path) {
    xirr_update_source source;
    // This entry point uses port 80 and takes host and root path apart; from here on the run is
    // the same as one started from a URL.
    source.set_server(server_host, 80, 0, root_path);
    return run_update(display, &source, remote_manifest_name, local_manifest_path, destination_directory,
                      temporary_file_path);
}

xirr_update_run run_executable_updater_from_url(update_progress_display *display, const char *update_url,
                                    const char *remote_manifest_name, const char *local_manifest_path,
                                    const char *destination_directory, const char *temporary_file_path) {
    xirr_update_source source;
    const char *error = nullptr;
    if (!source.set_url(update_url, &error)) {
        log_error_at(LOG_NORMAL, "run_executable_updater", "the update URL '%s' cannot be used: %s.\n", update_url,
                     error);
        // run_update is not reached on this path, so the state it would publish is set here: the
        // text to show as the server, the cause and the failed fetch.
        snprintf(last_server_host, sizeof last_server_host, "%s", update_url);
        last_update_failure_cause.store(xirr_run_outcome::unreachable, std::memory_order_release);
        last_update_manifest_fetch_failed.store(1, std::memory_order_release);
        return XIRR_RUN_STOPPED_EARLY;
    }
    return run_update(display, &source, remote_manifest_name, local_manifest_path, destination_directory,
                      temporary_file_path);
}

// Something came from the update server (or a run starts): the window's wait counts from now.
static void note_server_answered() { update_server_answered_ms.store(monotonic_ms(), std::memory_order_release); }

// The run's shared parts (the kept connection, the bounds, the verbosity) join the source here.
static xirr_update_run run_update(update_progress_display *display, xirr_update_source *source,
                                  const char *remote_manifest_name, const char *local_manifest_path,
                                  const char *destination_directory, const char *temporary_file_path) {
    if (downloader_verbose_level > 0 && log_enabled(LOG_TRACE)) {
        xirr_client_debug_log_function("Filesystem updater -------\n");
        xirr_client_debug_log_function("Server name:       %s\n", source->host.c_str());
        xirr_client_debug_log_function("Root path:         %s\n", source->root_path.c_str());
        xirr_client_debug_log_function("Remote file list:  %s\n", remote_manifest_name);
        xirr_client_debug_log_function("Local manifest:    %s\n", local_manifest_path);
        xirr_client_debug_log_function("Destination path:  %s\n", destination_directory);
        xirr_client_debug_log_function("Temporary file:    %s\n", temporary_file_path);
    }

    // Every request of the run names the launcher and its build's version ("veldrith-launcher/1.096"),
    // so that the update server's log shows which launchers are out there.
    Buffer product;
    // Set before the first request, so that the manifest fetch carries the name too.
    launcher_product_token(&product);
    xirr_http_set_user_agent(product.text);

    // One connection for the manifest and the files, closed when the run ends.
    xirr_http_connection connection;
    // With a game installed, a server that stalls or crawls costs the player one wait, not one per
    // way and retry: the game is then started with what is installed.
    xirr_transfer_bounds bounds;
    bounds.one_wait = launcher_game_installed(local_manifest_path, destination_directory);
    // The connection and the bounds live in this function's frame, and the source belongs to the
    // caller. The two pointers are therefore valid only during run_from_source and are cleared
    // right after it, or the source would keep pointing at dead objects.
    source->connection = &connection;
    source->bounds = &bounds;
    source->verbose = downloader_verbose_level;
    snprintf(last_server_host, sizeof last_server_host, "%s", source->host.c_str());
    note_server_answered();
    // Cleared before any transfer, so that a reader during this run does not see the cause of an
    // earlier one.
    last_update_failure_cause.store(xirr_run_outcome::none, std::memory_order_release);
    xirr_update_run run = run_from_source(display, *source, remote_manifest_name, local_manifest_path,
                                          destination_directory, temporary_file_path);
    source->connection = nullptr;
    source->bounds = nullptr;
    // The cause is collected in the bounds while the run goes on, including the cause_not_saved
    // that run_from_source notes itself, and is published once at the end, whatever the run
    // returned.
    last_update_failure_cause.store(xirr_run_outcome_of(bounds), std::memory_order_release);
    return run;
}

// Fits log_run to the callback that the manifest fetch expects. These messages are logged without
// -v too.
static void log_run_text(void *, const char *text) { log_run(0, "%s", text); }

static xirr_update_run run_from_source(update_progress_display *display, const xirr_update_source &source,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temporary_file_path) {
    xirr_transfer_bounds *bounds = source.bounds;
    http_fetch_remote_manifest_data remote;
    remote.progress_callback = remote_manifest_download_progress_callback;
    remote.progress_user_data = nullptr;
    // The last boot's outcome rides on the manifest request only (launcher/boot_outcome.h).
    Buffer boot_comment;
    launcher_boot_outcome_comment(&boot_comment);
    // The request gets a pointer into boot_comment, which must stay alive until the fetch returns.
    // Null stands for no comment.
    remote.user_agent_comment = boot_comment.length ? boot_comment.text : nullptr;
    int count = remote.fetch_for_run(source, remote_manifest_name, local_manifest_path,
                                     launcher_manifest_public_key(), log_run_text, nullptr);
    last_update_manifest_fetch_failed.store(count < 0 ? 1 : 0, std::memory_order_release);
    // Of the fetch's refusal kinds only expired and untrusted are told apart; anything else, a
    // plain network failure included, is published as none.
    update_refusal refusal =
        remote.refusal == http_fetch_remote_manifest_data::refused_expired     ? update_refusal::expired
        : remote.refusal == http_fetch_remote_manifest_data::refused_untrusted ? update_refusal::untrusted
                                                                               : update_refusal::none;
    last_update_manifest_refusal.store(refusal, std::memory_order_release);
    // Only a negative count is a failure. Zero records go on, choose nothing and end as up to
    // date.
    if (count < 0) return XIRR_RUN_STOPPED_EARLY;
    log_run(1, "Retrieved %d records from remote server.", count);

    xirr_file_updater updater;
    updater.verbose = downloader_verbose_level;
    // The updater hands this back as the first argument of its callbacks. update_transfer_callback
    // and update_progress_callback cast it back to update_progress_display, so it must be that
    // type or null.
    updater.user_data = display;
    updater.status_callback = print_callback;
    updater.file_progress_callback = file_download_progress_callback;
    updater.overall_progress_callback = update_progress_callback;
    updater.transfer_callback = update_transfer_callback;
    updater.download_delay_ms = 0;
    updater.transfers_list_file = transfers_list_name;

    // This and the next check fail on the player's disk, not at the server, so they are noted as
    // cause_not_saved; run_update then publishes that cause. Nothing has been chosen or downloaded
    // yet.
    if (!updater.set_download_target_directory(destination_directory)) {
        log_run(0, "Unable to set download target directory, to '%s', aborting update.", destination_directory);
        bounds->note_failure(xirr_transfer_bounds::cause_not_saved);
        return XIRR_RUN_STOPPED_EARLY;
    }
    if (!updater.set_download_tmp_filename(temporary_file_path)) {
        log_run(0, "Unable to access temporary download file '%s', aborting update.", temporary_file_path);
        bounds->note_failure(xirr_transfer_bounds::cause_not_saved);
        return XIRR_RUN_STOPPED_EARLY;
    }
    // Unlike the two checks above, a failure here does not end the run: it goes on with a new
    // local manifest.
    if (!updater.use_local_manifest(local_manifest_path))
        log_run(0, "Unable to load local manifest file '%s', creating new.", local_manifest_path);

    // Releases staged for a share of players, and withdrawn builds.
    if (release_control_apply(&remote, &updater.local_manifest, destination_directory)) updater.manifest_dirty = 1;

    PointerArray<mzu_file_manifest_entry const> chosen;
    // Comes after release_control_apply, which is given both manifests, so the choice is made from
    // the lists as that call leaves them.
    choose_files(&updater, remote.entry_list, destination_directory, &chosen);
    if (chosen.count == 0) {
        log_run(0, "Everything appears to be up to date already.");
        // Changes made while choosing (a local manifest that did not load whole, records of files
        // found already in place) are saved now, by the same rule as after a download.
        if (!updater.finish_file_save()) end_unrecorded();
        return XIRR_RUN_FILES_CHOSEN;
    }
    if (chosen.count == 1) {
        log_run(0, "One file to update.");
    } else {
        log_run(0, "%d files to update.", chosen.count);
    }
    // Starting from the present second keeps the first percentage line back until the clock's
    // second changes.
    last_progress_report_time = (int)monotonic_seconds();
    // Only a manifest that could not be saved ends the process. Other results still return
    // XIRR_RUN_FILES_CHOSEN, which says that the choice was made, not that every download
    // succeeded.
    if (updater.update(source, chosen) == XIRR_UPDATE_MANIFEST_NOT_SAVED) end_unrecorded();
    return XIRR_RUN_FILES_CHOSEN;
}

void remote_manifest_download_progress_callback(void *object, int received, int expected) {
    note_server_answered();
    // The last call, with everything received, ends the row of dots with a line feed.
    log_at(LOG_NORMAL, received == expected ? ".\n" : ".");
    fflush(nullptr);
}

void print_callback(void *object, const char *text) { log_at(LOG_NORMAL, "%s\n", text); }

void file_download_progress_callback(void *object, int received, int expected) {
    // Noted before the verbosity check, because the window's wait for the server depends on it in
    // quiet runs too.
    note_server_answered();
    if (!downloader_verbose_level || !log_enabled(LOG_NORMAL)) return;
    if (received == expected) {
        xirr_client_debug_log_function(".\n");
    } else {
        xirr_client_debug_log_function(".");
        // A dot without a line feed could otherwise sit in the stream's buffer and show up late.
        fflush(nullptr);
    }
}

void update_transfer_callback(void *display, const char *text) {
    update_progress_display *to = (update_progress_display *)display;
    // Both the display and each of its callbacks are optional: a run may have no window to report
    // to.
    if (to && to->describe) to->describe(to->user_data, text);
}

void update_progress_callback(void *display, double done, double total) {
    // A total of zero or less is replaced by 1, which avoids a division by zero: 0 of 0 gives 0
    // percent, 512 of 2048 gives 25.
    double percent = done * 100.0 / (total > 0 ? total : 1.0);
    update_progress_display *to = (update_progress_display *)display;
    // The display gets every call, the amounts before the percentage; only the log line below is
    // held to one per second.
    if (to && to->amounts) to->amounts(to->user_data, done, total);
    if (to && to->show) to->show(to->user_data, percent);
    int now = (int)monotonic_seconds();
    if (now != last_progress_report_time) {
        if (downloader_verbose_level == 0) log_at(LOG_NORMAL, "%5.1f%% complete.\n", percent);
        // Moved on with -v as well, although no percentage is logged then, as the dots of
        // file_download_progress_callback show the progress.
        last_progress_report_time = now;
    }
}
