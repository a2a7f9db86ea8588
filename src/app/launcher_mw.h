// launcher_mw: the launcher's main window, drawn whole from the splash image, with three lines of
// status text and the download progress bar over its lower part.
//
// It is also the launcher's clock: its 20 ms timer counts elapsed_ms, ticks the animation list and
// hands over to the stage that is due (retrying the updater lock while it is not held; booting the
// game once the update run is over, the splash has been up for a second and the options display is
// off). Keys: Escape switches between the status and the options display, B switches beta-test
// mode, Q ends the process with status 0. Closing the frame ends it the same way. P (play now)
// boots the installed game at once while the update still runs: the process is replaced, which
// ends the worker mid-transfer; what arrived stays for the next start to resume, and nothing
// half-done was ever installed. Once the run has lasted play_now_hint_ms the window offers it.
//
// During a download, a line above the others shows the progress figures (progress_figures.h); with
// -v each new figures line is also logged ("Progress: ...").
//
// While the update server has not answered for server_silence_shown_ms, the bottom status line says
// so with the time waited ("The update server is not answering… (7 s)"), beside the play-now offer.
//
// When no game can be started (nothing installed, or no installed game would start), the status
// display tells the player why: the cause in the player's words, the update server, the log file,
// and the keys; the window stays until Q, a close, or no_game_timeout_ms, after which the process
// ends with status 0. R retries the update run there, and B starts one too (a new mode); a new run
// clears that state, and the boot is tried again when the run is over.
//
// Everything here runs on the main thread except update_download_progress_bar, which the update
// worker calls: it only stores the percentage and posts a timer event (id 2) through the
// framework's thread-safe queue; the redraw and the text refresh happen when the main thread
// handles that event. The worker reaches it through progress_display, a plain callback, so the
// window-free update run (launcher/update_driver.h) knows nothing of the window.
//
// The window's process-wide state is declared here too: the display size, the decoded splash image
// and mw_constructor_finished (main thread only).
#ifndef VELDRITH_APP_LAUNCHER_MW_H
#define VELDRITH_APP_LAUNCHER_MW_H

#include <wx/stattext.h>
#include <wx/timer.h>

#include "app/grid_timer.h"
#include "app/progress_figures.h"
#include "gfx/xirr_embedded_window.h"
#include "gfx/xirr_progress_bar.h"
#include "launcher/boot.h"
#include "launcher/update_driver.h"

#include <mutex>

// Client-area size of the display that shows the frame.
extern int global_display_xsize;
extern int global_display_ysize;
// The decoded splash image, owned for the life of the process; null until decoded.
extern xirr_bitmap *splash_screen_bitmap;
// The main window is complete.
extern int mw_constructor_finished;

// The splash picture built into the program (a 480 x 300 RGBA PNG), generated from splash.png.
extern const unsigned char demon_horns_qorvex_logo_png[];
extern const unsigned int demon_horns_qorvex_logo_png_size;

class launcher_mw : public xirr_embedded_window {
public:
    enum { timer_id = 1, progress_event_id = 2, tick_ms = 20 };
    // How long the window explains that no game can be started before the launcher ends.
    enum { no_game_display_ms = 5 * 60 * 1000 };
    // How long an update run lasts before the window offers to play now.
    enum { play_now_hint_ms = 3000 };

    // 0: status display; 1: options display (the boot waits while it is 1).
    int keyboard_mode;
    // Owner: this window; id 1; a tick every 20 ms, kept on a fixed 20 ms grid.
    grid_timer timer;
    // 20 per tick since construction.
    int elapsed_ms;
    // Child windows, owned by the framework: the status lines at (10, 230), (10, 245) and
    // (10, 260), 460 x 15 each, and the bar at (10, 280), 460 x 10.
    wxStaticText *text_line_1;
    wxStaticText *text_line_2;
    wxStaticText *text_line_3;
    // Two lines above them, at (10, 198) and (10, 214), 460 x 16: the play-now offer and the
    // progress figures while a run goes on; the update server and the log file when no game can be
    // started.
    wxStaticText *hint_line;
    wxStaticText *figures_line;
    xirr_progress_bar *progress_bar;
    // No game could be started: 1 when so (0 while one may still be), and why (boot_nothing_installed
    // or boot_none_started); elapsed_ms when that was found; the time-out (no_game_display_ms unless a
    // test lowers it).
    int no_game_state;
    boot_failure no_game_reason = boot_nothing_installed;
    int no_game_since_ms;
    int no_game_timeout_ms;
    // The update worker's view of this window: show_download_percent and show_transfer on this.
    update_progress_display progress_display;
    // What the worker fetches now (show_transfer), shown above the percentage while a file arrives,
    // and the run's byte counts (show_amounts), both behind transfer_text_lock.
    std::mutex transfer_text_lock;
    char transfer_text[160] = "";
    progress_figures figures;
    // When the figures line was last logged with -v (elapsed_ms; 0: not in this run; main thread).
    int figures_logged_ms = 0;
    // When the current run was started (elapsed_ms), and whether a game was installed then.
    int run_started_ms;
    int game_installed;
    // The status display shows the play-now offer.
    int offer_shown = 0;
    // How long an update run may hear nothing from the server before the status says so.
    enum { server_silence_shown_ms = 5000 };
    // Whole seconds the server has been silent in the run under way, once that is server_silence_shown_ms
    // or more; 0 otherwise. The value last shown, so that the text is refreshed once a second.
    int server_silent_seconds() const;
    int silence_shown_s = 0;

    // Builds the window and its children, sets mw_constructor_finished, starts the timer and takes
    // the keyboard focus.
    launcher_mw(wxWindow *parent, int id, const wxString &title, const wxPoint &position, const wxSize &size,
                long style);
    ~launcher_mw() override;

    // One tick of the 20 ms timer.
    void OnTimer(wxTimerEvent &event);
    // A progress notice from the worker (timer event id 2): redraw the bar if its value changed and
    // refresh the status text.
    void progress_update_handler(wxTimerEvent &event);
    void KeyDownEvent(wxKeyEvent &event);

    // Rewrites the three status lines from keyboard_mode, the beta setting, the progress and
    // whether an update run was started, or, when no game could be started, with the reason.
    void display_keyboard_handler_message();
    void toggle_keyboard_mode();
    // Flips beta-test mode (stored in launcher.cfg) and, when the last update run is over, starts a
    // new one for the new mode if the updater lock can be had.
    void toggle_beta_mode();
    // Any thread: stores the percentage in the bar and posts a progress notice to this window.
    void update_download_progress_bar(double percent);
    // The same, as the worker's progress display callback (window is this window).
    static void show_download_percent(void *window, double percent);
    // Any thread: what the worker fetches now, kept for the status lines.
    static void show_transfer(void *window, const char *text);
    // Any thread: the run's bytes done and planned, for the progress figures.
    static void show_amounts(void *window, double done, double total);

    // P: boots the installed game now, while the update runs (a game must be installed; the update
    // goes on when none can be started after all).
    void play_now();
    // 1 while the status display offers play now.
    int play_now_offered() const;
    // R: on the no-game display, a new update run (when the updater lock can be had).
    void retry_update();
    // The no-game display's first line: why the last run did not bring a game, in the player's words.
    const char *no_game_cause_text() const;

    // Starts the update worker on this window and refreshes the status text; ends the process with
    // status 1 when the thread cannot be started.
    void start_executable_updater_thread();
    // The tick's stage while the updater lock is not held: take it and start a late worker, or give
    // up once elapsed_ms passes 3000 (another launcher is downloading) and end with status 0.
    void lock_retry_step();

    // The boot stage: boots the game (never returning) or, when none can be started, shows why.
    void boot_or_explain();

    void resize(int bitmap_changed) override;
    void repaint_dc(xirr_bitmap &bitmap) override;

private:
    wxDECLARE_EVENT_TABLE();
};

// Decodes the built-in splash PNG into splash_screen_bitmap. The PNG handler must be registered.
void construct_all_images();

#endif
