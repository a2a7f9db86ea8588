// The launcher's process-wide state: the fixed paths that start-up builds once in the configuration
// directory, and the few values that start-up fills and the main window, the boot and the update
// worker read later. The window's own state (display size, splash image) is in app/launcher_mw.h.
//
// Everything here is constructed before main() runs and lives until process exit. Start-up writes
// every path before the worker thread exists, so the worker only reads them. The values shared with
// the worker (downloader_finished, download_thread_started, global_lock_fd) are atomic: written with
// release order and read with acquire order.
#ifndef VELDRITH_LAUNCHER_LAUNCHER_GLOBALS_H
#define VELDRITH_LAUNCHER_LAUNCHER_GLOBALS_H

#include "base/buffer.h"

#include <atomic>

// configuration directory + "/executables/update_manifest.lst": the local manifest.
extern Buffer manifest_file_name;
// configuration directory + "/executables": where the game executables live.
extern Buffer executable_dest_dir;
// configuration directory + "/bootname.txt": the crash-detect file.
extern Buffer crash_detect_filename;
// configuration directory + "/last_boot.txt": the launcher's record of the image it booted last
// (launcher/boot_outcome.h).
extern Buffer last_boot_filename;
// configuration directory + "/executables/lock.tmp": the updater lock file.
extern Buffer global_lock_filename;

// Descriptor of the held updater lock; negative while the lock is not held.
extern std::atomic<int> global_lock_fd;
// 1 makes the update run report each file (command line -v).
extern int downloader_verbose_level;
// The worker's update run is over.
extern std::atomic<int> downloader_finished;
// An updater thread has been started.
extern std::atomic<bool> download_thread_started;
// When the update server last sent anything in the run under way (monotonic milliseconds; the run's
// start until the first byte). Written by the worker, read by the main window to say that the server
// is not answering.
extern std::atomic<long long> update_server_answered_ms;
// 0 when no update can run this time (one of the launcher's own names under executables/ cannot be
// cleared, or the updater lock cannot be made): the boot then goes on without waiting for a lock.
extern std::atomic<int> launcher_update_possible;

// The command line exactly as the process received it, kept by main() before the framework sees it
// (the framework converts arguments to its own strings, which can lose bytes).
extern int launcher_raw_argc;
extern char **launcher_raw_argv;

#endif
