// The update worker: the thread "executable updater" that the launcher starts at start-up, on a late
// lock and when beta mode is switched. It runs one update run, releases the updater lock and then
// sets downloader_finished, which lets the main window's timer boot the game.
#ifndef VELDRITH_LAUNCHER_EXECUTABLE_UPDATER_H
#define VELDRITH_LAUNCHER_EXECUTABLE_UPDATER_H

struct update_progress_display;

// The worker's entry; display is the update_progress_display of the run (or null). Returns 0.
int executable_updater_thread(void *display);

// Clears downloader_finished and starts the worker, which reports its progress to display (null:
// none; the caller keeps it alive while the worker runs). On success sets
// download_thread_started and returns (the caller refreshes the status text); when the thread
// cannot be started, logs "Launcher failed to spawn download thread, aborting." and ends the
// process with status 1.
void start_executable_updater_worker(update_progress_display *display);

#endif
