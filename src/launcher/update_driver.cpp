// The update run: remote manifest, file choice, file updater, progress callbacks.
#include "launcher/update_driver.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "platform/files.h"
#include "update/file_updater.h"
#include "update/remote_manifest.h"
#include "update/rollback_serial.h"
#include "util/pointer_array.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef VELDRITH_DEFAULT_UPDATE_HOST
#define VELDRITH_DEFAULT_UPDATE_HOST "updates.veldrith.example"
#endif

#ifndef VELDRITH_DEFAULT_MANIFEST_PUBKEY
#define VELDRITH_DEFAULT_MANIFEST_PUBKEY ""
#endif

const char *const update_server_root_path = "/downloads/qorvex_v3";
const char *const update_server_manifest_name = "manifest_macos_executables.txt.gz";

int last_progress_report_time = 0;
std::atomic<int> last_update_manifest_fetch_failed{0};

const char *launcher_update_host() {
    const char *host = getenv("VELDRITH_UPDATE_HOST");
    return host && *host ? host : VELDRITH_DEFAULT_UPDATE_HOST;
}

const char *launcher_manifest_public_key() {
    const char *key = getenv("VELDRITH_MANIFEST_PUBKEY");
    return key && *key ? key : VELDRITH_DEFAULT_MANIFEST_PUBKEY;
}

// One line of the run at level 1, then a flush of every C output stream.
static void log_line(const char *text) {
    if (xirr_client_debug_log_level > 0) xirr_client_debug_log_function("%s\n", text);
    fflush(nullptr);
}

// A line logged only with -v.
static void log_verbose(const char *text) {
    if (downloader_verbose_level) log_line(text);
}

// prefix + text + suffix, logged (verbose only when asked).
static void log_quoted(const char *prefix, const char *text, const char *suffix, int verbose_only) {
    Buffer message;
    message.append(prefix);
    message.append(text);
    message.append(suffix);
    if (verbose_only)
        log_verbose(message.text);
    else
        log_line(message.text);
}

// The file choice: walks the remote entries in manifest order and pushes those to fetch.
static void choose_files(xirr_file_updater *updater, const mzu_file_manifest_entry *entries,
                         const char *destination_directory, PointerArray<mzu_file_manifest_entry const> *chosen) {
    int first_plain = 1, first_beta = 1;
    for (const mzu_file_manifest_entry *entry = entries; entry; entry = entry->next) {
        const char *name = entry->name;
        if (!name) {
            log_line("Error in run_executable_updater(), got null filename?");
            continue;
        }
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
        if (xirr_filename_get_file_info(local_path.text, &info) && info.is_regular_file) {
            if (info.size != (int64_t)entry->size) {
                log_quoted("File '", name, "' had different expected size, forcing update.", 1);
                take = 1;
                size_differs = 1;
            }
        } else {
            log_quoted("No backing file for '", local_path.text, "'.", 1);
        }
        if (!size_differs) {
            if (!updater->should_update(entry)) {
                log_quoted("File '", name, "' up to date.", 1);
            } else if (beta) {
                if (first_beta && config_get_beta_test_enable()) {
                    log_quoted("Found first beta file '", name, "'.", 1);
                    take = 1;
                }
            } else if (first_plain) {
                log_quoted("Found first file '", name, "'.", 1);
                take = 1;
            }
        }
        if (take) chosen->push(entry);
        if (beta)
            first_beta = 0;
        else
            first_plain = 0;
    }
}

int run_executable_updater(update_progress_display *display, const char *server_host, const char *root_path,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temporary_file_path) {
    if (downloader_verbose_level > 0 && xirr_client_debug_log_level > 2) {
        xirr_client_debug_log_function("Filesystem updater -------\n");
        xirr_client_debug_log_function("Server name:       %s\n", server_host);
        xirr_client_debug_log_function("Root path:         %s\n", root_path);
        xirr_client_debug_log_function("Remote file list:  %s\n", remote_manifest_name);
        xirr_client_debug_log_function("Local manifest:    %s\n", local_manifest_path);
        xirr_client_debug_log_function("Destination path:  %s\n", destination_directory);
        xirr_client_debug_log_function("Temporary file:    %s\n", temporary_file_path);
    }

    http_fetch_remote_manifest_data remote;
    remote.progress_callback = remote_manifest_download_progress_callback;
    remote.progress_user_data = nullptr;
    Buffer serial_file;
    rollback_serial_file_name(local_manifest_path, serial_file);
    remote.trusted_public_key = launcher_manifest_public_key();
    remote.serial_file_path = serial_file.text;
    int count = remote.fetch_from_update_server(server_host, root_path, remote_manifest_name);
    last_update_manifest_fetch_failed.store(count < 0 ? 1 : 0, std::memory_order_release);
    if (count < 0) {
        log_quoted("Error fetching update file '", remote_manifest_name, "' from remote server, aborting update.", 0);
        return 0;
    }
    char scratch[64];
    snprintf(scratch, sizeof scratch, "Retrieved %d records from remote server.", count);
    log_verbose(scratch);

    xirr_file_updater updater;
    updater.verbose = downloader_verbose_level;
    updater.user_data = display;
    updater.status_callback = print_callback;
    updater.file_progress_callback = file_download_progress_callback;
    updater.overall_progress_callback = update_progress_callback;
    updater.download_delay_ms = 0;

    if (!updater.set_download_target_directory(destination_directory)) {
        log_quoted("Unable to set download target directory, to '", destination_directory, "', aborting update.", 0);
        return 0;
    }
    if (!updater.set_download_tmp_filename(temporary_file_path)) {
        log_quoted("Unable to access temporary download file '", temporary_file_path, "', aborting update.", 0);
        return 0;
    }
    if (!updater.use_local_manifest(local_manifest_path))
        log_quoted("Unable to load local manifest file '", local_manifest_path, "', creating new.", 0);

    PointerArray<mzu_file_manifest_entry const> chosen;
    choose_files(&updater, remote.entry_list, destination_directory, &chosen);
    if (chosen.count == 0) {
        log_line("Everything appears to be up to date already.");
        return 1;
    }
    if (chosen.count == 1) {
        log_line("One file to update.");
    } else {
        snprintf(scratch, sizeof scratch, "%d files to update.", chosen.count);
        log_line(scratch);
    }
    last_progress_report_time = (int)time(nullptr);
    updater.update(server_host, root_path, chosen);
    return 1;
}

void remote_manifest_download_progress_callback(void *object, int received, int expected) {
    if (xirr_client_debug_log_level > 0) xirr_client_debug_log_function(received == expected ? ".\n" : ".");
    fflush(nullptr);
}

void print_callback(void *object, const char *text) {
    if (xirr_client_debug_log_level > 0) xirr_client_debug_log_function("%s\n", text);
}

void file_download_progress_callback(void *object, int received, int expected) {
    if (!downloader_verbose_level || xirr_client_debug_log_level < 1) return;
    if (received == expected) {
        xirr_client_debug_log_function(".\n");
    } else {
        xirr_client_debug_log_function(".");
        fflush(nullptr);
    }
}

void update_progress_callback(void *display, double done, double total) {
    double percent = done * 100.0 / (total > 0 ? total : 1.0);
    update_progress_display *to = (update_progress_display *)display;
    if (to && to->show) to->show(to->user_data, percent);
    int now = (int)time(nullptr);
    if (now != last_progress_report_time) {
        if (downloader_verbose_level == 0 && xirr_client_debug_log_level > 0)
            xirr_client_debug_log_function("%5.1f%% complete.\n", percent);
        last_progress_report_time = now;
    }
}
