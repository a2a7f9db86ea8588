/*
 * Defines the launcher's shared state with the values it has before start-up fills it: no lock
 * held (-1), no run finished, updates taken as possible.
 */
#include "launcher/launcher_globals.h"

Buffer manifest_file_name;
Buffer executable_dest_dir;
Buffer crash_detect_filename;
Buffer last_boot_filename;
Buffer global_lock_filename;

std::atomic<int> global_lock_fd{-1};
int downloader_verbose_level = 0;
std::atomic<int> downloader_finished{0};
std::atomic<bool> download_thread_started{false};
std::atomic<int> launcher_update_possible{1};
std::atomic<long long> update_server_answered_ms{0};

int launcher_raw_argc = 0;
char **launcher_raw_argv = nullptr;
