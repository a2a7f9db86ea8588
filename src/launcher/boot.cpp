// The boot of the game with crash detection.
#include "launcher/boot.h"

#include "base/notify.h"
#include "launcher/boot_outcome.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/file_manifest.h"
#include "update/manifest_name.h"
#include "util/record_readers.h"
#include "util/sorted_heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

PointerArray<char const> executable_name_list;
mzu_file_manifest local_file_manifest_list;

int executable_filename_cmp(const void *first, const void *second) {
    return strcmp(static_cast<const char *>(second), static_cast<const char *>(first));
}

int build_sorted_executable_list(mzu_file_manifest *manifest, const char *manifest_path, const char *dest_dir,
                                 int beta_enabled, PointerArray<char const> *names, int report) {
    // A damaged line ends the reading; the entries before it are still good, and the updater writes
    // the file again on its next run, so the boot does not refuse the whole file.
    int loaded = manifest->load_file(manifest_path);
    if (report && loaded < 0 && manifest->entry_list)
        log_at(LOG_NORMAL, "Local manifest '%s' is damaged; using the entries read before the damage.\n",
               manifest_path);
    if (loaded == 0 || !manifest->entry_list) return 0;
    if (manifest->remove_entries_for_deleted_files(dest_dir) <= 0) return 0;

    SortedVoidHeap heap(executable_filename_cmp);
    for (const mzu_file_manifest_entry *entry = manifest->entry_list; entry; entry = entry->next) {
        if (!entry->name) continue;
        // The boot changes the permissions of the file a name leads to and runs it, and the names come
        // from the update server: they must stay inside the executables directory.
        const char *problem = manifest_name_problem(entry->name);
        if (problem) {
            if (report)
                log_at(LOG_NORMAL, "Skipping executable '%s', its name is not allowed (%s).\n", entry->name, problem);
            continue;
        }
        if (!xirr_directory_parts_are_real(dest_dir, entry->name)) {
            if (report)
                log_at(LOG_NORMAL, "Skipping executable '%s', its name leads outside '%s'.\n", entry->name, dest_dir);
            continue;
        }
        if (!beta_enabled && strstr(entry->name, "beta")) continue;
        heap.store(entry->name);
    }
    int appended = 0;
    while (heap.count) {
        names->push(static_cast<const char *>(heap.get()));
        appended++;
    }
    return appended;
}

int launcher_game_installed(const char *manifest_path, const char *dest_dir) {
    mzu_file_manifest manifest;
    PointerArray<char const> names;
    return build_sorted_executable_list(&manifest, manifest_path, dest_dir, config_get_beta_test_enable(), &names, 0) >
           0;
}

void generate_sorted_executable_list() {
    build_sorted_executable_list(&local_file_manifest_list, manifest_file_name.text, executable_dest_dir.text,
                                 config_get_beta_test_enable(), &executable_name_list);
}

void write_crash_detect_file(const char *image_name) {
    // A new file each time: a link planted at the name is removed, never written through.
    int fd = xirr_create_new_file(crash_detect_filename.text, 0600);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !file) close(fd);
    if (!file) {
        log_at(LOG_NORMAL, "write_crash_detect_file(), unable to open file '%s' for writing.\n",
               crash_detect_filename.text);
        return;
    }
    fprintf(file, "%s\n", image_name);
    fclose(file);
}

void read_crash_detect_name(const char *path, Buffer *name) {
    name->clear();
    FILE *file = xirr_open_regular_file(path, nullptr);
    if (!file) return;
    char line[1024];
    if (fget_line(file, line, sizeof line) > 0) name->append(line);
    fclose(file);
}

// Names the build about to be booted and its digest from the local manifest, so that a player's log
// tells support exactly which bytes were started.
static void log_boot_build(const mzu_file_manifest *manifest, const char *name) {
    const mzu_file_manifest_entry *entry = manifest ? manifest->entry_list : nullptr;
    while (entry && (!entry->name || strcmp(entry->name, name) != 0)) entry = entry->next;
    if (entry && entry->hash)
        log_at(LOG_NORMAL, "Booting build '%s', %lld bytes, SHA-256 %s.\n", name, (long long)entry->size, entry->hash);
    else
        log_at(LOG_NORMAL, "Booting build '%s'.\n", name);
}

void boot_executable_list(const PointerArray<char const> &names, const char *crash_name, const char *dest_dir,
                          const mzu_file_manifest *manifest) {
    for (int i = 0; i < names.count; i++) {
        const char *name = names[i];
        // Only the newest image is ever skipped: the file names the image started last, and an older
        // one is only reached after the newest failed, within a run or in the run before.
        if (i == 0 && strcmp(name, crash_name) == 0) {
            log_at(LOG_NORMAL, "Previous boot of image '%s' failed.\n", name);
            if (names.count > 1) {
                log_at(LOG_NORMAL, "Skipping, will try older images.\n");
                continue;
            }
            log_at(LOG_NORMAL, "No other images, retrying.\n");
        }
        write_crash_detect_file(name);
        write_last_boot_file(name);
        log_boot_build(manifest, name);
        Buffer path;
        path.append(dest_dir);
        path.append("/");
        path.append(name);
        log_at(LOG_TRACE, "Trying executable '%s'.\n", path.text);
        char *argv[] = {const_cast<char *>(name), const_cast<char *>("-l"), const_cast<char *>(config_get_launcher_version()),
                        nullptr};
        xirr_boot_exec(path.text, argv);
        if (log_enabled(LOG_NORMAL)) {
            xirr_client_debug_log_function("Boot exec for filename '%s' failed.\n", path.text);
            xirr_client_debug_log_function("Trying next in line.\n");
        }
    }
}

boot_failure launcher_boot_step() {
    // A boot tried before (play now, or a run before a retry) left its lists: start from empty ones.
    executable_name_list.count = 0;
    local_file_manifest_list.clear();
    generate_sorted_executable_list();
    Buffer crash_name;
    read_crash_detect_name(crash_detect_filename.text, &crash_name);

    if (executable_name_list.count == 0) {
        if (log_enabled(LOG_NORMAL)) {
            xirr_client_debug_log_function("\n");
            xirr_client_debug_log_function("Sorry, no executables found - cannot start game.\n");
            xirr_client_debug_log_function("This launcher will attempt to download one if you restart it.\n");
            xirr_client_debug_log_function("If this message continues to occur, please notify the game admin.\n");
            xirr_client_debug_log_function("\n");
        }
        return boot_nothing_installed;
    }

    log_at(LOG_TRACE, "Loaded %d entries from current manifest file '%s'.\n", executable_name_list.count,
           manifest_file_name.text);
    if (log_enabled(LOG_DETAIL))
        for (int i = 0; i < executable_name_list.count; i++)
            xirr_client_debug_log_function("Got executable filename '%s'.\n", executable_name_list[i]);

    boot_executable_list(executable_name_list, crash_name.text, executable_dest_dir.text, &local_file_manifest_list);

    if (log_enabled(LOG_NORMAL)) {
        xirr_client_debug_log_function("Sorry, no valid executables found - cannot start game.\n");
        xirr_client_debug_log_function("If this message continues to occur, please notify the game admin.\n");
    }
    return boot_none_started;
}
