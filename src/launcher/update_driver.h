// The update run of the worker thread "executable updater": fetch the remote manifest from the
// update server, choose the files to fetch (the first plain entry, the first beta entry in beta
// mode, and any installed file of the wrong size), hand them to the file updater and report its
// progress to a display (the main window's progress bar). executable_updater_thread calls
// run_executable_updater; everything here runs on that worker, which reaches the display only through
// its show callback.
//
// The update server's host name is the environment variable VELDRITH_UPDATE_HOST when it is set and
// not empty, else the name built in at configure time. Where releases live is the update URL: the
// environment variable VELDRITH_UPDATE_URL when set and not empty, else the URL built in at configure
// time, else "http://" + host + "/downloads/qorvex_v3/". It names the directory that holds the
// manifest (http or https, any port, any path); a URL that cannot be used ends the run with a log
// line, and the boot goes on with what is installed. The trusted root key (base64 of its 32 raw
// Ed25519 bytes) is chosen the same way from VELDRITH_MANIFEST_PUBKEY; with a key, only a manifest
// signed by it or by a release key it certified, unexpired, unrevoked and not older than the last
// accepted one is used (update/remote_manifest.h). Every request of a run
// carries "User-Agent: veldrith-launcher/<the build's version>" (launcher/build_version.h).
#ifndef VELDRITH_LAUNCHER_UPDATE_DRIVER_H
#define VELDRITH_LAUNCHER_UPDATE_DRIVER_H

#include "base/buffer.h"
#include "update/run_outcome.h"
#include "update/update_results.h"

#include <atomic>
#include <string>

// Where an update run shows its overall percentage and what it fetches ("veldrith-1.1: 38 KiB patch
// instead of 515 KiB"). Both are called on the worker with user_data (describe
// may be null); the caller keeps them alive until the run is over.
struct update_progress_display {
    void (*show)(void *user_data, double percent);
    void *user_data;
    void (*describe)(void *user_data, const char *text) = nullptr;
    // The run's bytes done and planned (may be null).
    void (*amounts)(void *user_data, double done, double total) = nullptr;
};

// Fixed values of an update run.
extern const char *const update_server_root_path;      // "/downloads/qorvex_v3"
extern const char *const update_server_manifest_name;  // "manifest_macos_executables.txt.gz"

// Seconds of the monotonic clock (platform/clock.h) when the last "complete" line was logged (worker
// only).
extern int last_progress_report_time;
// 1 when the last run could not fetch the remote manifest. Written by the worker before it sets
// downloader_finished, read by the main window to tell the player why no game can be started.
extern std::atomic<int> last_update_manifest_fetch_failed;

// Why the last run failed, when it did (xirr_run_outcome::none when nothing failed). Written by the
// worker before it sets downloader_finished (or by the window when it leaves the update out).
extern std::atomic<xirr_run_outcome> last_update_failure_cause;
// The last run's outcome, for the main window once the run is over.
xirr_run_outcome last_update_outcome();
// Why the last run's manifest was refused on trust, for the main window.
enum class update_refusal : int { none = 0, expired = 1, untrusted = 2 };
extern std::atomic<update_refusal> last_update_manifest_refusal;
// The host of the last run's update server (main thread: read once the run is over).
const char *last_update_server_host();

// The update server's host name (see above).
const char *launcher_update_host();
// The update URL (see above), written into *url (the Buffer form cuts it at the Buffer's size).
void launcher_update_url(std::string *url);
void launcher_update_url(Buffer *url);
// The trusted manifest key (see above); the empty text when none is configured.
const char *launcher_manifest_public_key();

// One update run. display may be null (no progress display). Returns XIRR_RUN_FILES_CHOSEN
// (update/update_results.h) when the run got as far as choosing files, XIRR_RUN_STOPPED_EARLY when it
// stopped early (the reason is logged).
xirr_update_run run_executable_updater(update_progress_display *display, const char *server_host, const char *root_path,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temporary_file_path);

// One update run against the release directory named by update_url (see above); the same result.
xirr_update_run run_executable_updater_from_url(update_progress_display *display, const char *update_url,
                                                const char *remote_manifest_name, const char *local_manifest_path,
                                    const char *destination_directory, const char *temporary_file_path);

// Callbacks of the run: dots while the manifest arrives; status lines to the log; dots per file
// with -v; the overall percentage to the display (an update_progress_display, or null) and, once a second without -v, to the log.
void remote_manifest_download_progress_callback(void *object, int received, int expected);
void print_callback(void *object, const char *text);
void file_download_progress_callback(void *object, int received, int expected);
void update_progress_callback(void *display, double done, double total);
void update_transfer_callback(void *display, const char *text);

#endif
