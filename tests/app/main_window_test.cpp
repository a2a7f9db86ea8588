// The launcher's real main window, driven in-process under the virtual display: construction and
// layout, keys and the three status lines, the progress bar fed through the worker's entry point
// (from a second thread too), the timer and its boot gate, the splash, and the start-up steps that
// size, centre and show the frame.
#include <gtest/gtest.h>
#include <wx/evtloop.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/gui_app.h"
#include "app/launcher_frame.h"
#include "base/buffer.h"
#include "launcher/launcher_globals.h"
#include "launcher/system_config.h"
#include "launcher/update_driver.h"
#include "wx_test_env.h"
#include "platform/clock.h"
#include "platform/config_directory.h"
#include "support/e2e_helpers.h"
#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using wx_test::pixel;
using wx_test::rgba;

static ::testing::Environment *const wx_env = ::testing::AddGlobalTestEnvironment(new wx_test::environment);

static const char version_line[] = "Launcher Version: 1.096-ruv-rc3";

// A fresh HOME with the configuration directory, beta off, no worker, the lock "held" (so that the
// timer neither retries the lock nor boots), and a real launcher frame on the screen.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xirr_string_free(&xirr_client_config_directory_path);
        ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
        config_forget_loaded_settings();
        global_lock_fd.store(1000, std::memory_order_release);
        downloader_finished.store(0, std::memory_order_release);
        download_thread_started.store(false, std::memory_order_release);
        if (!splash_screen_bitmap) launcher_construct_splash();
        frame = launcher_create_frame();
        mw = frame->mw;
        frame->Show();
        wx_test::pump_events(100);
    }
    void TearDown() override {
        frame->Destroy();
        wx_test::pump_events(20);
        xirr_string_free(&xirr_client_config_directory_path);
    }

    void press(int key_code) {
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = key_code;
        key.SetEventObject(mw);
        mw->GetEventHandler()->ProcessEvent(key);
        EXPECT_TRUE(key.GetSkipped()) << "key " << key_code << " goes on to the framework";
    }
    std::string line(int n) {
        wxStaticText *t = n == 1 ? mw->text_line_1 : n == 2 ? mw->text_line_2 : mw->text_line_3;
        return t->GetLabelText().ToStdString();
    }
    std::string config_dir_line() { return std::string("Config Dir: ") + xirr_client_get_config_directory_path(); }
    std::string settings_file() {
        return testing_support::read_file(std::string(xirr_client_get_config_directory_path()) + "/launcher.cfg");
    }

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    launcher_frame *frame = nullptr;
    launcher_mw *mw = nullptr;
};

TEST_F(MainWindow, BuildsTheBorderlessWindowWithItsChildren) {
    EXPECT_EQ(frame->GetName(), "xirr frame Veldrith Launcher");
    EXPECT_EQ(frame->GetTitle(), "Veldrith Launcher");
    EXPECT_EQ(frame->GetSize(), wxSize(480, 300));
    EXPECT_TRUE(frame->HasFlag(wxFRAME_TOOL_WINDOW));
    EXPECT_FALSE(frame->HasFlag(wxCAPTION));
    EXPECT_EQ(mw->GetParent(), frame);
    EXPECT_EQ(mw->GetSize(), wxSize(480, 300));
    EXPECT_EQ(mw->bitmap->GetWidth(), 480);
    EXPECT_EQ(mw->GetBackgroundColour(), *wxBLACK);

    struct {
        wxWindow *window;
        wxPoint position;
        wxSize size;
    } layout[] = {{mw->text_line_1, {10, 230}, {460, 15}},
                  {mw->text_line_2, {10, 245}, {460, 15}},
                  {mw->text_line_3, {10, 260}, {460, 15}},
                  {mw->hint_line, {10, 198}, {460, 16}},
                  {mw->figures_line, {10, 214}, {460, 16}},
                  {mw->progress_bar, {10, 280}, {460, 10}}};
    for (const auto &l : layout) {
        EXPECT_EQ(l.window->GetParent(), mw);
        EXPECT_EQ(l.window->GetPosition(), l.position) << l.window->GetName();
        EXPECT_EQ(l.window->GetSize(), l.size) << l.window->GetName();
    }
    for (wxStaticText *t : {mw->text_line_1, mw->text_line_2, mw->text_line_3}) {
        EXPECT_EQ(t->GetLabel(), "Veldrith Launcher") << "until the first refresh the lines show the title";
        EXPECT_EQ(t->GetName(), "staticText");
        EXPECT_TRUE(t->HasFlag(wxST_NO_AUTORESIZE));
    }
    EXPECT_EQ(mw->progress_bar->GetName(), "Downloader progress bar");
    EXPECT_EQ(mw->progress_bar->bg_color.red, 32);
    EXPECT_EQ(mw->progress_bar->fg_color.green, 128);
    EXPECT_EQ(mw_constructor_finished, 1);
    EXPECT_EQ(mw->keyboard_mode, 0);
    EXPECT_TRUE(mw->timer.IsRunning());
    EXPECT_EQ(mw->timer.period(), 20);
    EXPECT_EQ(mw->timer.GetId(), 1);
}

TEST_F(MainWindow, EscapeBAndOtherKeysRewriteTheThreeLines) {
    mw->display_keyboard_handler_message();
    struct step {
        int key;
        int keyboard_mode;
        int beta;
        std::string line_1, line_2, line_3;
    };
    const std::string dir = config_dir_line();
    const step steps[] = {
        {0, 0, 0, "", "(press 'escape' for options)", ""},
        {WXK_ESCAPE, 1, 0, "", version_line, "Press 'escape' to continue, 'b' to enter BETA TEST mode."},
        {'B', 1, 1, dir, std::string(version_line) + " - beta test mode enabled",
         "Press 'escape' to continue, 'b' to leave BETA TEST mode."},
        {'X', 1, 1, dir, std::string(version_line) + " - beta test mode enabled",
         "Press 'escape' to continue, 'b' to leave BETA TEST mode."},
        {WXK_ESCAPE, 0, 1, dir, "(beta test mode - press 'escape' for options)", ""},
        {WXK_SPACE, 0, 1, dir, "(beta test mode - press 'escape' for options)", ""},
        {'B', 0, 0, "", "(press 'escape' for options)", ""},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(::testing::Message() << "after key " << s.key);
        if (s.key) press(s.key);
        EXPECT_EQ(mw->keyboard_mode, s.keyboard_mode);
        EXPECT_EQ(config_get_beta_test_enable(), s.beta);
        EXPECT_EQ(line(1), s.line_1);
        EXPECT_EQ(line(2), s.line_2);
        EXPECT_EQ(line(3), s.line_3);
        // The options display names the launcher's build for support.
        if (s.keyboard_mode) {
            EXPECT_EQ(mw->hint_line->GetLabelText().ToStdString(), "veldrith-launcher " VELDRITH_LAUNCHER_VERSION);
        }
        EXPECT_EQ(mw->text_line_2->GetForegroundColour(), *wxWHITE);
    }
}

TEST_F(MainWindow, BetaKeyStoresTheSettingAndLeavesARunningUpdateAlone) {
    download_thread_started.store(true);
    press('B');
    EXPECT_NE(settings_file().find("<beta_test_enable>1</beta_test_enable>"), std::string::npos) << settings_file();
    EXPECT_EQ(global_lock_fd.load(), 1000) << "no new run while one is going on";
    EXPECT_EQ(line(3), "Checking for updates...");
    press('B');
    EXPECT_NE(settings_file().find("<beta_test_enable>0</beta_test_enable>"), std::string::npos);
}

TEST_F(MainWindow, StatusLineShowsProgressOrTheCheck) {
    struct status_case {
        double percent;
        bool thread_started;
        int keyboard_mode;
        const char *line_3;
    } cases[] = {
        {0, false, 0, ""},
        {0, true, 0, "Checking for updates..."},
        {42.5, true, 0, "Downloading - 42.5%"},
        {42.5, false, 0, "Downloading - 42.5%"},
        {0.04, true, 0, "Downloading - 0.0%"},
        {100, true, 0, "Downloading - 100.0%"},
        {-3, true, 0, "Checking for updates..."},
        {42.5, true, 1, "Press 'escape' to continue, 'b' to enter BETA TEST mode."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.percent << " started " << c.thread_started);
        mw->progress_bar->set_progress_percent_nodisplay(c.percent);
        download_thread_started.store(c.thread_started);
        mw->keyboard_mode = c.keyboard_mode;
        mw->display_keyboard_handler_message();
        EXPECT_EQ(line(3), c.line_3);
    }
}

// While a run goes on and the server has sent nothing for five seconds, the bottom line says so with
// the whole seconds waited, over the check and the percentage alike; not before five seconds, not
// once the run is over, and not on the options display.
TEST_F(MainWindow, TheBottomLineSaysWhenTheServerIsNotAnswering) {
    struct silence_case {
        long long silent_ms;
        double percent;
        int finished, keyboard_mode;
        const char *line_3;
    } cases[] = {
        {3000, 0, 0, 0, "Checking for updates..."},
        {5300, 0, 0, 0, "The update server is not answering\xe2\x80\xa6 (5 s)"},
        {7300, 0, 0, 0, "The update server is not answering\xe2\x80\xa6 (7 s)"},
        {12300, 42.5, 0, 0, "The update server is not answering\xe2\x80\xa6 (12 s)"},
        {1000, 42.5, 0, 0, "Downloading - 42.5%"},
        {9000, 0, 1, 0, "Checking for updates..."},
        {9000, 0, 0, 1, "Press 'escape' to continue, 'b' to enter BETA TEST mode."},
    };
    download_thread_started.store(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.silent_ms << " ms silent, finished " << c.finished);
        update_server_answered_ms.store(monotonic_ms() - c.silent_ms);
        downloader_finished.store(c.finished);
        mw->progress_bar->set_progress_percent_nodisplay(c.percent);
        mw->keyboard_mode = c.keyboard_mode;
        mw->display_keyboard_handler_message();
        EXPECT_EQ(std::string(mw->text_line_3->GetLabelText().utf8_str().data()), c.line_3);
    }
    downloader_finished.store(0);
    update_server_answered_ms.store(0);
}

// What the worker says it fetches ("…: 38 KiB patch instead of 515 KiB") is shown on the first
// line while a file arrives, from any thread, and never in the options or no-game lines.
TEST_F(MainWindow, TheFirstLineSaysWhatIsFetched) {
    const char *told = "veldrith-1.1: 38 KiB patch instead of 515 KiB";
    std::thread worker([&] { mw->progress_display.describe(mw->progress_display.user_data, told); });
    worker.join();
    download_thread_started.store(true);
    mw->progress_bar->set_progress_percent_nodisplay(0);
    mw->display_keyboard_handler_message();
    EXPECT_EQ(line(1), "") << "nothing is said before the first byte";
    mw->progress_bar->set_progress_percent_nodisplay(7.5);
    mw->display_keyboard_handler_message();
    EXPECT_EQ(line(1), told);
    EXPECT_EQ(line(3), "Downloading - 7.5%");
    mw->keyboard_mode = 1;
    mw->display_keyboard_handler_message();
    EXPECT_NE(line(1), told) << "the options display keeps its own lines";
    mw->keyboard_mode = 0;
}

TEST_F(MainWindow, ProgressNoticesFillTheBarOnTheMainThread) {
    struct fill_case {
        double percent;
        int filled;
        const char *line_3;
    } cases[] = {{0, 0, ""},
                 {33.3, 153, "Downloading - 33.3%"},
                 {50, 230, "Downloading - 50.0%"},
                 {100, 460, "Downloading - 100.0%"},
                 {-5, 0, ""},
                 {150, 460, "Downloading - 150.0%"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "percent " << c.percent);
        mw->update_download_progress_bar(c.percent);
        EXPECT_EQ(mw->progress_bar->progress_percent.load(), c.percent) << "stored at once";
        ASSERT_TRUE(wx_test::pump_until(
            [&] { return mw->progress_bar->displayed_percent == c.percent && line(3) == c.line_3; }))
            << line(3);
        xirr_bitmap &bar = *mw->progress_bar->bitmap;
        for (int x = 0; x < 460; x++) {
            rgba want = x < c.filled ? rgba{128, 128, 128, 255} : rgba{32, 32, 32, 255};
            ASSERT_EQ(pixel(bar, x, 0), want) << "column " << x;
            ASSERT_EQ(pixel(bar, x, 9), want) << "column " << x;
        }
    }
}

// A progress bar that counts the repaints it asks for; it replaces the window's own bar, set up
// the same way, so that the window's notice path can be watched. (Counting paint events instead
// would also count the redraws the toolkit makes on its own when a label changes.)
class counting_bar : public xirr_progress_bar {
public:
    explicit counting_bar(wxWindow *parent) : xirr_progress_bar(parent, -1, "Downloader progress bar") {}
    void Refresh(bool erase_background, const wxRect *rectangle) override {
        refreshes++;
        xirr_progress_bar::Refresh(erase_background, rectangle);
    }
    int refreshes = 0;
};

TEST_F(MainWindow, FirstNoticeRepaintsAndTheSameValueAgainDoesNot) {
    mw->progress_bar->Destroy();
    counting_bar *bar = new counting_bar(mw);
    bar->set_bg_color(32, 32, 32);
    bar->set_fg_color(128, 128, 128);
    bar->SetSize(10, 280, 460, 10);
    mw->progress_bar = bar;

    struct notice {
        double percent;
        int refreshes;  // repaints asked for so far
    } notices[] = {{0, 1}, {0, 1}, {10, 2}, {10, 2}, {10, 2}, {11, 3}};
    bar->refreshes = 0;
    for (const notice &n : notices) {
        SCOPED_TRACE(::testing::Message() << "notice " << n.percent);
        int before = bar->refreshes;
        mw->update_download_progress_bar(n.percent);
        EXPECT_EQ(bar->refreshes, before) << "posting the notice draws nothing";
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(bar->refreshes, n.refreshes);
        // Let the paint happen, so that the drawn value is the one just noticed.
        ASSERT_TRUE(wx_test::pump_until([&] { return bar->displayed_percent == n.percent; }));
    }
}

TEST_F(MainWindow, ProgressFromASecondThreadWhileTheLoopRuns) {
    std::atomic<int> handled_off_main_thread{0};
    std::atomic<int> handled{0};
    mw->Bind(
        wxEVT_TIMER,
        [&](wxTimerEvent &e) {
            handled++;
            if (!wxThread::IsMain()) handled_off_main_thread++;
            e.Skip();
        },
        2);
    std::atomic<bool> worker_done{false};
    wxEventLoop loop;
    wxTimer watch;
    int waited_ms = 0;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
        waited_ms += 10;
        // Done when every notice has been handled and the last value drawn.
        bool shown = mw->progress_bar->displayed_percent == 100.0;
        if ((worker_done && handled == 100 && shown) || waited_ms > 10000) loop.Exit();
    });
    std::thread worker([&] {
        for (int i = 1; i <= 100; i++) {
            mw->update_download_progress_bar(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        worker_done = true;
    });
    watch.Start(10);
    loop.Run();
    watch.Stop();
    worker.join();
    EXPECT_TRUE(worker_done);
    EXPECT_EQ(mw->progress_bar->displayed_percent, 100.0);
    EXPECT_EQ(line(3), "Downloading - 100.0%");
    EXPECT_EQ(handled.load(), 100) << "one notice per report";
    EXPECT_EQ(handled_off_main_thread.load(), 0) << "notices are handled on the main thread only";
    EXPECT_EQ(pixel(*mw->progress_bar->bitmap, 459, 5), (rgba{128, 128, 128, 255}));
}

TEST_F(MainWindow, TimerCountsTicksAndWaitsForTheConstructor) {
    int before = mw->elapsed_ms;
    ASSERT_TRUE(wx_test::pump_until([&] { return mw->elapsed_ms >= before + 60; }));
    EXPECT_EQ(mw->elapsed_ms % 20, 0);

    // A tick handed to the window by hand does not re-arm the stopped timer.
    mw->timer.Stop();
    testing_support::LogCapture log(1);
    mw_constructor_finished = 0;
    int now = mw->elapsed_ms;
    wxTimerEvent tick(mw->timer);
    mw->GetEventHandler()->ProcessEvent(tick);
    mw_constructor_finished = 1;
    EXPECT_EQ(mw->elapsed_ms, now);
    EXPECT_EQ(log.text(), "launcher_mw::OnTimer() - constructor not finished?\n");
    mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_EQ(mw->elapsed_ms, now + 20);
    EXPECT_FALSE(mw->timer.IsRunning());
}

// The boot ends the process, so the ticks that must boot run in a child process (started afresh,
// since this process runs the display's threads).
TEST_F(MainWindow, BootWaitsForTheFirstSecondTheWorkerAndTheStatusDisplay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mw->timer.Stop();
    wxTimerEvent tick(mw->timer);
    downloader_finished.store(1);
    mw->elapsed_ms = 960;
    mw->GetEventHandler()->ProcessEvent(tick);  // 980
    mw->GetEventHandler()->ProcessEvent(tick);  // 1000: the first 50 ticks never boot
    EXPECT_EQ(mw->elapsed_ms, 1000);

    mw->keyboard_mode = 1;
    mw->GetEventHandler()->ProcessEvent(tick);  // 1020, but the options display holds the boot
    downloader_finished.store(0);
    mw->keyboard_mode = 0;
    mw->GetEventHandler()->ProcessEvent(tick);  // 1040, the worker has not finished
    EXPECT_EQ(mw->elapsed_ms, 1040);

    downloader_finished.store(1);
    // Nothing is installed in this HOME: the boot step says so in the log, and the window stays.
    testing_support::LogCapture log(1);
    mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_NE(log.text().find("Sorry, no executables found - cannot start game.\n"), std::string::npos) << log.text();
    EXPECT_EQ(mw->no_game_state, 1);
    EXPECT_EQ(mw->no_game_reason, boot_nothing_installed);
    downloader_finished.store(0);
}

// No game can be started: the three lines say why, the options display still works, the boot is not
// tried again on later ticks, and the window stays until its time-out, which ends with status 0.
TEST_F(MainWindow, WhenNoGameCanBeStartedTheLinesSayWhyUntilTheTimeOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mw->timer.Stop();
    wxTimerEvent tick(mw->timer);
    struct Case {
        int fetch_failed;
        xirr_run_outcome cause;
        const char *first_line;
        update_refusal refusal = update_refusal::none;  // why the manifest was refused on trust
    } cases[] = {
        {1, xirr_run_outcome::none, "Cannot reach the update server."},
        {0, xirr_run_outcome::none, "The update could not be completed."},
        {1, xirr_run_outcome::unreachable, "Cannot reach the update server."},
        {1, xirr_run_outcome::certificate, "The update server's certificate was refused."},
        {1, xirr_run_outcome::server_error, "The update server answered with an error."},
        {0, xirr_run_outcome::not_saved, "The update could not be saved on this computer."},
        {1, xirr_run_outcome::none, "The update server's release list has expired.", update_refusal::expired},
        {1, xirr_run_outcome::none, "The update server's release list is not signed by a trusted key.",
         update_refusal::untrusted},
    };
    Buffer log_path;
    launcher_debug_log_path(&log_path);
    for (const Case &c : cases) {
        mw->no_game_state = 0;
        mw->elapsed_ms = 1000;
        last_update_manifest_fetch_failed.store(c.fetch_failed);
        last_update_failure_cause.store(c.cause);
        last_update_manifest_refusal.store(c.refusal);
        downloader_finished.store(1);
        testing_support::LogCapture log(1);
        mw->GetEventHandler()->ProcessEvent(tick);
        EXPECT_EQ(line(1), c.first_line);
        EXPECT_EQ(line(2), "No game is installed yet.");
        EXPECT_EQ(line(3), "Press R to retry, Q to quit.");
        EXPECT_EQ(mw->hint_line->GetLabelText().ToStdString(), std::string("Update server: ") + last_update_server_host());
        // Under HOME the path is written from "~".
        EXPECT_EQ(mw->figures_line->GetLabelText().ToStdString(),
                  "Log file: ~" + std::string(log_path.text).substr(home.path().size()));
        EXPECT_NE(log.text().find(std::string("No game can be started: ") + c.first_line + "\n"), std::string::npos)
            << log.text();
        for (int i = 0; i < 20; i++) mw->GetEventHandler()->ProcessEvent(tick);
        EXPECT_EQ(testing_support::count_of(log.text(), "Sorry, no executables found"), 1) << "the boot is tried once";
    }
    last_update_manifest_refusal.store(update_refusal::none);
    press(WXK_ESCAPE);
    EXPECT_EQ(line(2), version_line);
    press(WXK_ESCAPE);
    EXPECT_EQ(line(3), "Press R to retry, Q to quit.");

    EXPECT_EQ(mw->no_game_timeout_ms, (int)launcher_mw::no_game_display_ms);
    EXPECT_GE((int)launcher_mw::no_game_display_ms, 60000) << "a generous time-out";
    mw->no_game_timeout_ms = 200;
    int shown = mw->no_game_since_ms;
    while (mw->elapsed_ms + 20 - shown < 200) mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_EXIT(mw->GetEventHandler()->ProcessEvent(tick), ::testing::ExitedWithCode(0), "");
    downloader_finished.store(0);
    last_update_manifest_fetch_failed.store(0);
    last_update_failure_cause.store(xirr_run_outcome::none);
}

// While a run with a game installed lasts, the offer to play now appears after three seconds and
// goes with the run; the figures line follows the worker's byte counts during a download. P with
// nothing installed leaves everything as it is.
TEST_F(MainWindow, ThePlayNowOfferAndTheProgressFiguresFollowTheRun) {
    mw->timer.Stop();
    wxTimerEvent tick(mw->timer);
    auto hint = [&] { return mw->hint_line->GetLabelText().ToStdString(); };
    auto figures = [&] { return mw->figures_line->GetLabelText().ToStdString(); };
    mw->elapsed_ms = 0;
    mw->run_started_ms = 0;
    mw->game_installed = 1;
    download_thread_started.store(true);
    downloader_finished.store(0);
    mw->display_keyboard_handler_message();
    EXPECT_EQ(hint(), "");
    while (mw->elapsed_ms < 2980) mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_EQ(hint(), "") << "not before three seconds";
    mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_EQ(hint(), "press 'p' to play now");

    // The worker reports bytes from its own thread; the figures show once the download is under way.
    std::thread worker([&] {
        launcher_mw::show_amounts(mw, 0, 8 * 1048576.0);
        launcher_mw::show_download_percent(mw, 0.5);
    });
    worker.join();
    wx_test::pump_events(50);
    EXPECT_EQ(figures(), "0.0 of 8.0 MiB");
    EXPECT_EQ(line(3), "Downloading - 0.5%");

    testing_support::LogCapture log(3);
    press('P');  // nothing is installed in this HOME: the run goes on
    EXPECT_TRUE(log.contains("Play now: no game is installed yet; the update goes on.")) << log.text();
    EXPECT_EQ(hint(), "press 'p' to play now");

    downloader_finished.store(1);
    mw->keyboard_mode = 1;  // the options display holds the boot
    mw->GetEventHandler()->ProcessEvent(tick);
    EXPECT_EQ(hint(), "veldrith-launcher " VELDRITH_LAUNCHER_VERSION)
        << "the offer goes with the run; the options display names the build in its place";
    EXPECT_EQ(figures(), "");
    mw->progress_bar->set_progress_percent_nodisplay(0);
    downloader_finished.store(0);
    download_thread_started.store(false);
}

TEST_F(MainWindow, QEndsTheProcessWithStatus0) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mw->timer.Stop();
    EXPECT_EXIT(press('Q'), ::testing::ExitedWithCode(0), "");
}

// A close request (what a window manager sends for the close button) ends the process as Q does,
// and does not destroy the frame first.
TEST_F(MainWindow, ClosingTheFrameEndsTheProcessWithStatus0) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mw->timer.Stop();
    EXPECT_EXIT(
        {
            frame->Close();
            wx_test::pump_events(50);
            fprintf(stderr, "still running");
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MainWindow, RepaintDrawsTheSplashComposedOverBlack) {
    ASSERT_NE(splash_screen_bitmap, nullptr);
    EXPECT_EQ(splash_screen_bitmap->GetWidth(), 480);
    EXPECT_EQ(splash_screen_bitmap->GetHeight(), 300);
    rgba corner = pixel(*splash_screen_bitmap, 0, 0);
    rgba centre = pixel(*splash_screen_bitmap, 240, 150);
    EXPECT_LT(corner.alpha, 255) << "the splash fades out in its corners";
    EXPECT_EQ(centre.alpha, 255);

    mw->bitmap->Clear(xirr_color(200, 200, 200));
    mw->repaint_dc(*mw->bitmap);
    for (auto p : {wxPoint(0, 0), wxPoint(240, 150), wxPoint(479, 299), wxPoint(100, 60)}) {
        rgba s = pixel(*splash_screen_bitmap, p.x, p.y);
        rgba d = pixel(*mw->bitmap, p.x, p.y);
        EXPECT_EQ(d, (rgba{s.red * s.alpha >> 8, s.green * s.alpha >> 8, s.blue * s.alpha >> 8, 255}))
            << p.x << "," << p.y;
    }
}

TEST(MainWindowPlacement, DisplaySizeFallbacksAndCentring) {
    struct placement_case {
        int width, height;
        const char *log;
        int x, y;
    } cases[] = {
        {1280, 1024, "OnInit(), got screen/display size of 1280, 1024.\n", 400, 362},
        {0, 0,
         "Error in OnInit(), got bogus screen/display xsize of 0.  Setting to 640.\n"
         "Error in OnInit(), got bogus screen/display ysize of 0.  Setting to 480.\n"
         "OnInit(), got screen/display size of 640, 480.\n",
         80, 90},
        {-5, 600,
         "Error in OnInit(), got bogus screen/display xsize of -5.  Setting to 640.\n"
         "OnInit(), got screen/display size of 640, 600.\n",
         80, 150},
        {479, 300, "OnInit(), got screen/display size of 479, 300.\n", 0, 0},
        {477, 299, "OnInit(), got screen/display size of 477, 299.\n", -1, 0},
        {100, 101, "OnInit(), got screen/display size of 100, 101.\n", -190, -99},
    };
    for (const auto &c : cases) {
        testing_support::LogCapture log(2);
        launcher_store_display_size(wxRect(0, 0, c.width, c.height));
        EXPECT_EQ(log.text(), c.log);
        EXPECT_EQ(launcher_centred_position(global_display_xsize, global_display_ysize), wxPoint(c.x, c.y))
            << c.width << " x " << c.height;
    }
    testing_support::LogCapture quiet(1);
    launcher_store_display_size(wxRect(0, 0, 1280, 1024));
    EXPECT_EQ(quiet.text(), "") << "the size itself is detail (level 2)";
}

TEST(MainWindowPlacement, OpenMainWindowCentresAndShowsTheFrame) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    xirr_string_free(&xirr_client_config_directory_path);
    ASSERT_EQ(xirr_client_set_up_config_directory("Veldrith"), 1);
    global_lock_fd.store(1000);
    downloader_finished.store(0);
    launcher_frame *frame = launcher_open_main_window();
    wxRect area = launcher_display_client_area(frame);
    EXPECT_EQ(global_display_xsize, area.GetWidth());
    EXPECT_EQ(frame->GetPosition(), launcher_centred_position(area.GetWidth(), area.GetHeight()));
    EXPECT_EQ(frame->GetSize(), wxSize(480, 300));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(wxTheApp->GetTopWindow(), frame);
    EXPECT_TRUE(wxImage::FindHandler(wxBITMAP_TYPE_PNG) != nullptr);

    // A position left of the screen's edge is a real position, not "keep the current one".
    frame->Move(wxPoint(-1, 0), wxSIZE_ALLOW_MINUS_ONE);
    EXPECT_EQ(frame->GetPosition(), wxPoint(-1, 0));
    wxTheApp->SetTopWindow(nullptr);
    frame->Destroy();
    wx_test::pump_events(20);
    xirr_string_free(&xirr_client_config_directory_path);
}
