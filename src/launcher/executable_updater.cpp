// The update worker's thread entry and its start.
#include "launcher/executable_updater.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "launcher/launcher_globals.h"
#include "launcher/update_driver.h"
#include "platform/clock.h"
#include "platform/config_directory.h"
#include "platform/files.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int executable_updater_thread(void *display) {
    Buffer temporary_file;
    temporary_file.append(xirr_client_get_config_directory_path());
    temporary_file.append("/executables/download.tmp");
    // A failed run ends like a good one: the boot uses whatever is installed.
    std::string update_url;
    launcher_update_url(&update_url);
    run_executable_updater_from_url((update_progress_display *)display, update_url.c_str(), update_server_manifest_name,
                                    manifest_file_name.text, executable_dest_dir.text, temporary_file.text);

    // The lock goes before the flag: once the main thread sees the flag it may boot or take the
    // lock again for a new run.
    xirr_release_file_lock(global_lock_fd.load(std::memory_order_acquire));
    downloader_finished.store(1, std::memory_order_release);
    return 0;
}

void start_executable_updater_worker(update_progress_display *display) {
    downloader_finished.store(0, std::memory_order_release);
    // The server's silence is counted from the start of the run.
    update_server_answered_ms.store(monotonic_ms(), std::memory_order_release);
    if (xirr_thread_create("executable updater", executable_updater_thread, display)) {
        download_thread_started.store(true, std::memory_order_release);
        return;
    }
    log_at(LOG_NORMAL, "Launcher failed to spawn download thread, aborting.\n");
    xirr_end_process(1);
}
