// The update worker: the thread "executable updater" that the launcher starts at start-up, on a late
// lock and when beta mode is switched. It runs one update run, releases the updater lock and then
// sets downloader_finished, which lets the main window's timer boot the game.
#ifndef VELDRITH_APP_EXECUTABLE_UPDATER_H
#define VELDRITH_APP_EXECUTABLE_UPDATER_H

// The worker's entry; main_window is the launcher_mw. Returns 0.
int executable_updater_thread(void *main_window);

// Clears downloader_finished and starts the worker on main_window. On success sets
// download_thread_started and returns (the caller refreshes the status text); when the thread
// cannot be started, logs "Launcher failed to spawn download thread, aborting." and ends the
// process with status 1.
void start_executable_updater_worker(void *main_window);

#endif
