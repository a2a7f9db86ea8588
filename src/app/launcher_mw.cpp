// The main window: construction, the timer tick, keys, the status text and progress notices.
#include "app/launcher_mw.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/gui_app.h"
#include "base/buffer.h"
#include "base/notify.h"
#include "launcher/boot.h"
#include "launcher/build_version.h"
#include "launcher/executable_updater.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "launcher/update_driver.h"
#include "platform/clock.h"
#include "platform/config_directory.h"
#include "platform/files.h"

int global_display_xsize = 0;
int global_display_ysize = 0;
xirr_bitmap *splash_screen_bitmap = nullptr;
int mw_constructor_finished = 0;

wxBEGIN_EVENT_TABLE(launcher_mw, xirr_embedded_window)
    EVT_TIMER(launcher_mw::timer_id, launcher_mw::OnTimer)
    EVT_TIMER(launcher_mw::progress_event_id, launcher_mw::progress_update_handler)
    EVT_KEY_DOWN(launcher_mw::KeyDownEvent)
wxEND_EVENT_TABLE()

launcher_mw::launcher_mw(wxWindow *parent, int id, const wxString &title, const wxPoint &position,
                         const wxSize &size, long style)
    : xirr_embedded_window(parent, id, title, position, size, style),
      keyboard_mode(0),
      timer(this, timer_id, tick_ms),
      elapsed_ms(0),
      text_line_1(nullptr),
      text_line_2(nullptr),
      text_line_3(nullptr),
      hint_line(nullptr),
      figures_line(nullptr),
      progress_bar(nullptr),
      no_game_state(0),
      no_game_since_ms(0),
      no_game_timeout_ms(no_game_display_ms),
      progress_display{show_download_percent, this, show_transfer, show_amounts},
      run_started_ms(0),
      game_installed(0) {
    // Until the first refresh the lines show the title in the default text colour.
    text_line_1 = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                   "staticText");
    text_line_2 = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                   "staticText");
    text_line_3 = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                   "staticText");
    // The two lines above start empty: they only ever carry something to add.
    hint_line = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                 "staticText");
    figures_line = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                    "staticText");
    SetBackgroundColour(*wxBLACK);

    progress_bar = new xirr_progress_bar(this, -1, "Downloader progress bar");
    progress_bar->set_bg_color(32, 32, 32);
    progress_bar->set_fg_color(128, 128, 128);
    progress_bar->SetSize(10, 280, 460, 10);
    progress_bar->Show();

    // One pixel taller than the lines below, so that an underscore in a path is not cut off.
    hint_line->Move(10, 198);
    figures_line->Move(10, 214);
    hint_line->SetSize(460, 16);
    figures_line->SetSize(460, 16);
    text_line_1->Move(10, 230);
    text_line_2->Move(10, 245);
    text_line_3->Move(10, 260);
    text_line_1->SetSize(460, 15);
    text_line_2->SetSize(460, 15);
    text_line_3->SetSize(460, 15);

    keyboard_mode = 0;
    mw_constructor_finished = 1;
    elapsed_ms = 0;
    timer.start_ticking();
    SetFocus();
}

launcher_mw::~launcher_mw() { timer.Stop(); }

void launcher_mw::OnTimer(wxTimerEvent &event) {
    if (!mw_constructor_finished) {
        log_at(LOG_NORMAL, "launcher_mw::OnTimer() - constructor not finished?\n");
        return;
    }
    elapsed_ms += tick_ms;
    xirr_embedded_window::animation_update(tick_ms);
    int lock_missing = global_lock_fd.load(std::memory_order_acquire) < 0;
    if (lock_missing && launcher_update_possible.load(std::memory_order_acquire)) {
        lock_retry_step();
        return;
    }
    if (no_game_state) {
        if (elapsed_ms - no_game_since_ms >= no_game_timeout_ms) xirr_end_process(0);
        return;
    }
    // The offer to play now appears once the run has lasted long enough (and goes with the run); the
    // server's silence is counted on the screen second by second.
    if (play_now_offered() != offer_shown || server_silent_seconds() != silence_shown_s)
        display_keyboard_handler_message();
    if (elapsed_ms >= 1001 && downloader_finished.load(std::memory_order_acquire) && keyboard_mode == 0)
        boot_or_explain();
}

void launcher_mw::boot_or_explain() {
    no_game_reason = launcher_boot_step();
    no_game_state = 1;
    no_game_since_ms = elapsed_ms;
    display_keyboard_handler_message();
    // The screen's first line, for whoever reads the log later.
    log_at(LOG_NORMAL, "No game can be started: %s\n", text_line_1->GetLabelText().utf8_str().data());
}

int launcher_mw::play_now_offered() const {
    return game_installed && !no_game_state && download_thread_started.load(std::memory_order_acquire) &&
           !downloader_finished.load(std::memory_order_acquire) && elapsed_ms - run_started_ms >= play_now_hint_ms;
}

int launcher_mw::server_silent_seconds() const {
    if (no_game_state || !download_thread_started.load(std::memory_order_acquire) ||
        downloader_finished.load(std::memory_order_acquire))
        return 0;
    long long answered = update_server_answered_ms.load(std::memory_order_acquire);
    if (answered <= 0) return 0;  // no run has been timed
    long long silent_ms = monotonic_ms() - answered;
    return silent_ms >= server_silence_shown_ms ? (int)(silent_ms / 1000) : 0;
}

void launcher_mw::play_now() {
    if (no_game_state) return;
    if (!launcher_game_installed(manifest_file_name.text, executable_dest_dir.text)) {
        log_at(LOG_DETAIL, "Play now: no game is installed yet; the update goes on.\n");
        return;
    }
    // The process is replaced by the game: the worker ends wherever it is. A download in progress
    // keeps what arrived with its resume record (written whole or not at all), nothing is installed
    // before it is whole and checked, and the updater lock and every other descriptor close on exec.
    log_at(LOG_NORMAL, "Play now: starting the installed game; the update carries on at the next start.\n");
    fflush(nullptr);
    launcher_boot_step();
    log_at(LOG_NORMAL, "Play now: no installed game could be started; the update goes on.\n");
}

void launcher_mw::retry_update() {
    if (!no_game_state || !downloader_finished.load(std::memory_order_acquire)) return;
    int fd = xirr_try_get_file_lock(global_lock_filename.text);
    if (fd < 0) {
        log_at(LOG_NORMAL, "Retry: another launcher is updating now; press R again later.\n");
        return;
    }
    global_lock_fd.store(fd, std::memory_order_release);
    log_at(LOG_NORMAL, "Retrying the update at the player's request.\n");
    progress_bar->set_progress_percent_nodisplay(0);
    progress_bar->display();
    start_executable_updater_thread();
}

void launcher_mw::lock_retry_step() {
    int fd = xirr_try_get_file_lock(global_lock_filename.text);
    global_lock_fd.store(fd, std::memory_order_release);
    if (fd >= 0) {
        log_at(LOG_DETAIL, "OnTimer(), late start of updater thread.\n");
        start_executable_updater_thread();
        return;
    }
    if (elapsed_ms < 3001) return;
    if (log_enabled(LOG_NORMAL)) {
        xirr_client_debug_log_function("\n");
        xirr_client_debug_log_function("Sorry, it looks like there's another version of the launcher downloading\n");
        xirr_client_debug_log_function("updates right now.  Please try again when it's finished.\n");
        xirr_client_debug_log_function("\n");
    }
    Destroy();
    xirr_end_process(0);
}

void launcher_mw::start_executable_updater_thread() {
    no_game_state = 0;
    run_started_ms = elapsed_ms;
    game_installed = launcher_game_installed(manifest_file_name.text, executable_dest_dir.text);
    {
        std::lock_guard<std::mutex> hold(transfer_text_lock);
        transfer_text[0] = 0;
        figures.clear();
    }
    figures_logged_ms = 0;
    start_executable_updater_worker(&progress_display);
    display_keyboard_handler_message();
}

void launcher_mw::progress_update_handler(wxTimerEvent &event) {
    progress_bar->display();
    display_keyboard_handler_message();
}

void launcher_mw::KeyDownEvent(wxKeyEvent &event) {
    switch (event.GetKeyCode()) {
    case 'Q':
        xirr_end_process(0);
    case 'B':
        toggle_beta_mode();
        break;
    case 'P':
        play_now();
        break;
    case 'R':
        retry_update();
        break;
    case WXK_ESCAPE:
        toggle_keyboard_mode();
        break;
    default:
        break;
    }
    event.Skip();
}

void launcher_mw::toggle_keyboard_mode() {
    keyboard_mode = keyboard_mode ? 0 : 1;
    display_keyboard_handler_message();
}

void launcher_mw::toggle_beta_mode() {
    config_set_beta_test_enable(!config_get_beta_test_enable());
    display_keyboard_handler_message();
    // An update run is going on (or none could start for want of the lock): it sees the new setting.
    if (!downloader_finished.load(std::memory_order_acquire)) return;
    // The last run is over: a new run fetches what the new mode wants.
    int fd = xirr_try_get_file_lock(global_lock_filename.text);
    global_lock_fd.store(fd, std::memory_order_release);
    if (fd < 0) return;  // the tick's lock retry takes over
    log_at(LOG_DETAIL, "OnTimer(), late start of updater thread.\n");
    start_executable_updater_thread();
}

// A label text from the launcher's bytes: UTF-8 where it is valid, byte for byte otherwise.
static wxString label_text(const char *text) {
    wxString s = wxString::FromUTF8(text);
    if (s.empty() && text[0]) s = wxString::From8BitData(text);
    return s;
}

// The debug log's path; under the home directory written from "~", so that it fits the line.
static void append_log_path(Buffer *out) {
    Buffer log_path;
    launcher_debug_log_path(&log_path);
    const char *home = getenv("HOME");
    size_t home_length = home ? strlen(home) : 0;
    if (home_length > 1 && strncmp(log_path.text, home, home_length) == 0 && log_path.text[home_length] == '/') {
        out->append("~");
        out->append(log_path.text + home_length);
    } else {
        out->append(log_path.text);
    }
}

void launcher_mw::display_keyboard_handler_message() {
    text_line_1->SetForegroundColour(*wxWHITE);
    text_line_2->SetForegroundColour(*wxWHITE);
    text_line_3->SetForegroundColour(*wxWHITE);
    int beta = config_get_beta_test_enable();
    int silent = server_silent_seconds();

    Buffer line_1;
    if (beta) {
        line_1.append("Config Dir: ");
        line_1.append(xirr_client_get_config_directory_path());
    }
    Buffer line_2, line_3, hint, figures_text;
    if (keyboard_mode) {
        line_2.append("Launcher Version: ");
        line_2.append(config_get_launcher_version());
        if (beta) line_2.append(" - beta test mode enabled");
        // The build, as support asks for it ("which launcher do you have?").
        hint.append("veldrith-launcher ");
        hint.append(launcher_build_version());
        line_3.append(beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                           : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    } else if (no_game_state) {
        line_1.clear();
        line_1.append(no_game_cause_text());
        line_2.append(no_game_reason == boot_nothing_installed ? "No game is installed yet."
                                                                  : "The installed game could not be started.");
        line_3.append("Press R to retry, Q to quit.");
        hint.append("Update server: ");
        hint.append(last_update_server_host());
        figures_text.append("Log file: ");
        append_log_path(&figures_text);
    } else {
        if (play_now_offered()) hint.append("press 'p' to play now");
        line_2.append(beta ? "(beta test mode - press 'escape' for options)" : "(press 'escape' for options)");
        double percent = progress_bar->progress_percent.load(std::memory_order_acquire);
        if (percent > 0) {
            std::lock_guard<std::mutex> hold(transfer_text_lock);
            if (transfer_text[0]) {
                line_1.clear();
                line_1.append(transfer_text);
            }
            if (!downloader_finished.load(std::memory_order_acquire)) figures_text.append(figures.text());
        }
        if (silent > 0) {
            char scratch[256];
            snprintf(scratch, sizeof scratch, "The update server is not answering\xe2\x80\xa6 (%d s)", silent);
            line_3.append(scratch);
            if (!silence_shown_s) log_at(LOG_NORMAL, "The update server is not answering; waiting.\n");
        } else if (percent > 0) {
            char scratch[256];
            snprintf(scratch, sizeof scratch, "Downloading - %.1f%%", percent);
            line_3.append(scratch);
        } else if (download_thread_started.load(std::memory_order_acquire)) {
            line_3.append("Checking for updates...");
        }
    }
    // The texts are shown as they are: no mnemonic '&' is taken out of a directory name.
    text_line_1->SetLabelText(label_text(line_1.text));
    text_line_2->SetLabelText(label_text(line_2.text));
    text_line_3->SetLabelText(label_text(line_3.text));
    hint_line->SetForegroundColour(*wxWHITE);
    figures_line->SetForegroundColour(*wxWHITE);
    hint_line->SetLabelText(label_text(hint.text));
    figures_line->SetLabelText(label_text(figures_text.text));
    offer_shown = play_now_offered();
    silence_shown_s = silent;
    // With -v the log gets the figures about once a second.
    if (downloader_verbose_level && !no_game_state && figures_text.length &&
        (!figures_logged_ms || elapsed_ms - figures_logged_ms >= progress_figures::refresh_ms)) {
        figures_logged_ms = elapsed_ms > 0 ? elapsed_ms : 1;
        log_at(LOG_NORMAL, "Progress: %s\n", figures_text.text);
    }
}

const char *launcher_mw::no_game_cause_text() const {
    switch (last_update_manifest_refusal.load(std::memory_order_acquire)) {
    case update_refusal::expired:
        return "The update server's release list has expired.";
    case update_refusal::untrusted:
        return "The update server's release list is not signed by a trusted key.";
    case update_refusal::none:
        break;
    }
    switch (last_update_outcome()) {
    case xirr_run_outcome::unreachable:
        return "Cannot reach the update server.";
    case xirr_run_outcome::certificate:
        return "The update server's certificate was refused.";
    case xirr_run_outcome::server_error:
        return "The update server answered with an error.";
    case xirr_run_outcome::not_saved:
        return "The update could not be saved on this computer.";
    case xirr_run_outcome::none:
    default:
        return last_update_manifest_fetch_failed.load(std::memory_order_acquire) ? "Cannot reach the update server."
                                                                                 : "The update could not be completed.";
    }
}

void launcher_mw::update_download_progress_bar(double percent) {
    progress_bar->set_progress_percent_nodisplay(percent);
    // The event is queued as a copy and handled on the main thread; nothing is drawn here.
    wxTimerEvent notice(timer);
    notice.SetId(progress_event_id);
    notice.SetEventObject(this);
    AddPendingEvent(notice);
}

void launcher_mw::show_transfer(void *window, const char *text) {
    launcher_mw *self = (launcher_mw *)window;
    std::lock_guard<std::mutex> hold(self->transfer_text_lock);
    snprintf(self->transfer_text, sizeof self->transfer_text, "%s", text ? text : "");
}

void launcher_mw::show_amounts(void *window, double done, double total) {
    launcher_mw *self = (launcher_mw *)window;
    std::lock_guard<std::mutex> hold(self->transfer_text_lock);
    self->figures.add(monotonic_ms(), done, total);
}

void launcher_mw::show_download_percent(void *window, double percent) {
    ((launcher_mw *)window)->update_download_progress_bar(percent);
}

void launcher_mw::resize(int bitmap_changed) { repaint(); }

void launcher_mw::repaint_dc(xirr_bitmap &bitmap) {
    if (splash_screen_bitmap) bitmap.DrawBitmapUseAlpha(*splash_screen_bitmap, 0, 0);
}

void construct_all_images() {
    wxMemoryInputStream stream(demon_horns_qorvex_logo_png, demon_horns_qorvex_logo_png_size);
    // A picture that fails to decode is not reported (the window shows an empty bitmap); the
    // framework's own error box is kept away.
    wxLogNull no_error_box;
    wxImage image(stream, wxBITMAP_TYPE_PNG, -1);
    delete splash_screen_bitmap;
    splash_screen_bitmap = new xirr_bitmap(image);
}
