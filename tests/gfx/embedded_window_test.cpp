// Custom-drawn windows: the off-screen bitmap and its sizing, painting without erase, the animation
// list, and the progress bar's drawing and deferred display, on real windows under the display.
#include <gtest/gtest.h>
#include <wx/frame.h>

#include <string>
#include <vector>

#include "wx_test_env.h"
#include "gfx/xirr_embedded_window.h"
#include "gfx/xirr_progress_bar.h"
#include "support/test_support.h"

using wx_test::pixel;
using wx_test::rgba;

// A window that records what the base class asks of it.
class probe_window : public xirr_embedded_window {
public:
    // ticks is borrowed and may be null: a vector passed in has to outlive the window, and without
    // one the window records no ticks.
    probe_window(wxWindow *parent, const wxSize &size, std::vector<std::string> *ticks = nullptr,
                 const char *tag = "")
        : xirr_embedded_window(parent, -1, "probe", wxDefaultPosition, size, wxBORDER_NONE),
          ticks_(ticks),
          tag_(tag) {}
    void resize(int bitmap_changed) override { resizes.push_back(bitmap_changed); }
    void repaint_dc(xirr_bitmap &b) override {
        repaints++;
        // Comparing addresses shows that the base class hands over its own bitmap member, not a
        // copy with the same contents.
        painted_own_bitmap = &b == bitmap;
        b.Clear(xirr_color(12, 34, 56));
    }
    // Windows can share one vector, so the tagged entries, such as "B:40", show the order of ticks
    // across windows. The return value decides whether the window stays on the animation list: 0
    // takes it off.
    int animation_callback(int milliseconds) override {
        if (ticks_) ticks_->push_back(std::string(tag_) + ":" + std::to_string(milliseconds));
        return keep_animating;
    }
    std::vector<int> resizes;
    int repaints = 0;
    bool painted_own_bitmap = false;
    int keep_animating = 1;

private:
    std::vector<std::string> *ticks_;
    const char *tag_;
};

// A window that keeps the base animation handler.
class plain_window : public xirr_embedded_window {
public:
    // animation_callback is deliberately left alone here, so a tick reaches the base class
    // handler.
    explicit plain_window(wxWindow *parent)
        : xirr_embedded_window(parent, -1, "plain", wxDefaultPosition, wxSize(4, 4), wxBORDER_NONE) {}
    void resize(int) override {}
    void repaint_dc(xirr_bitmap &) override {}
};

class EmbeddedWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, -1, "embedded window test", wxPoint(0, 0), wxSize(300, 200));
        frame->Show();
    }
    void TearDown() override {
        // The list head is static and outlives each test. A failed ASSERT can return before
        // stop_animation, and the next test would then walk pointers to destroyed windows.
        xirr_embedded_window::animation_list = nullptr;
        frame->Destroy();
        // Destroy on a top-level window only schedules the deletion, which happens once events are
        // processed. Child windows made with new are deleted along with the frame.
        wx_test::pump_events(20);
    }
    wxFrame *frame = nullptr;
};

TEST_F(EmbeddedWindowTest, BitmapFollowsTheSizeAndZeroSizesBecomeOne) {
    // A child on the stack is destroyed at the end of the test body, before TearDown, and detaches
    // itself from the frame, so the frame does not delete it again.
    probe_window zero(frame, wxSize(0, 0));
    EXPECT_EQ(zero.bitmap->GetWidth(), 1);
    EXPECT_EQ(zero.bitmap->GetHeight(), 1);

    probe_window w(frame, wxSize(30, 20));
    ASSERT_EQ(w.bitmap->GetWidth(), 30);
    ASSERT_EQ(w.bitmap->GetHeight(), 20);
    EXPECT_EQ(w.bitmap->GetWidth(), w.GetSize().GetWidth());

    xirr_bitmap *before = w.bitmap;
    // This call moves the window and keeps its size. Both same-size calls report 0, and those are
    // the only entries: a virtual call made while the base class is being constructed could not
    // reach this override.
    w.SetSize(5, 6, 30, 20);
    EXPECT_EQ(w.bitmap, before) << "same size keeps the bitmap";
    w.SetSize(30, 20);
    EXPECT_EQ(w.bitmap, before);
    EXPECT_EQ(w.resizes, (std::vector<int>{0, 0}));
    EXPECT_EQ(w.GetPosition(), wxPoint(5, 6));

    w.SetSize(40, 10);
    EXPECT_EQ(w.resizes.back(), 1);
    EXPECT_EQ(w.GetSize(), wxSize(40, 10));
    EXPECT_EQ(w.GetPosition(), wxPoint(5, 6)) << "the two-argument form keeps the position";
    EXPECT_EQ(w.bitmap->GetWidth(), 40);
    EXPECT_EQ(w.bitmap->GetHeight(), 10);
    // The far corner of a 40 by 10 bitmap is (39, 9); alpha 255 there shows that the new bitmap is
    // opaque before anything is painted.
    EXPECT_EQ(pixel(*w.bitmap, 39, 9).alpha, 255);

    // Each dimension is clamped separately: width -5 becomes 1 while height 3 is kept.
    w.SetSize(7, 8, -5, 3);
    EXPECT_EQ(w.GetSize(), wxSize(1, 3));
    EXPECT_EQ(w.GetPosition(), wxPoint(7, 8));
    EXPECT_EQ(w.bitmap->GetWidth(), 1);
    EXPECT_EQ(w.bitmap->GetHeight(), 3);
    EXPECT_EQ(w.resizes.back(), 1);

    before = w.bitmap;
    w.ResetSize();
    EXPECT_EQ(w.resizes.back(), 1);
    EXPECT_EQ(w.bitmap, before);
    EXPECT_EQ(w.GetSize(), wxSize(1, 3));
}

TEST_F(EmbeddedWindowTest, PaintDrawsTheOwnBitmapOnlyWhenShown) {
    probe_window *w = new probe_window(frame, wxSize(30, 20));
    ASSERT_TRUE(wx_test::pump_until([&] { return w->repaints > 0; })) << "a shown window is painted";
    EXPECT_TRUE(w->painted_own_bitmap);
    EXPECT_EQ(pixel(*w->bitmap, 29, 19), (rgba{12, 34, 56, 255}));

    w->Hide();
    // Paints still queued from before Hide are drained first; otherwise one could arrive after the
    // count is taken and look like drawing while hidden.
    wx_test::pump_events(50);
    int before = w->repaints;
    w->repaint();
    wx_test::pump_events(100);
    EXPECT_EQ(w->repaints, before) << "a hidden window does not draw";

    w->Show();
    w->repaint();
    EXPECT_TRUE(wx_test::pump_until([&] { return w->repaints > before; })) << "repaint asks for a paint";
}

TEST_F(EmbeddedWindowTest, AnimationListTicksNewestFirstAndDropsFinishedWindows) {
    std::vector<std::string> ticks;
    probe_window a(frame, wxSize(2, 2), &ticks, "A"), b(frame, wxSize(2, 2), &ticks, "B"),
        c(frame, wxSize(2, 2), &ticks, "C");
    a.start_animation();
    b.start_animation();
    c.start_animation();
    c.start_animation();  // already on the list: stays once
    xirr_embedded_window::animation_update(20);
    EXPECT_EQ(ticks, (std::vector<std::string>{"C:20", "B:20", "A:20"}));

    ticks.clear();
    // B returns 0 during this tick, so it is still recorded at 40 and is missing only from the
    // next one. Leaving clears b.next, so the walk to A cannot depend on reading that field
    // afterwards.
    b.keep_animating = 0;
    xirr_embedded_window::animation_update(40);
    EXPECT_EQ(ticks, (std::vector<std::string>{"C:40", "B:40", "A:40"})) << "A still ticks after B leaves";
    EXPECT_EQ(b.next, nullptr);

    ticks.clear();
    xirr_embedded_window::animation_update(20);
    EXPECT_EQ(ticks, (std::vector<std::string>{"C:20", "A:20"}));

    b.stop_animation();  // not on the list: nothing changes
    c.stop_animation();
    EXPECT_EQ(c.next, nullptr);
    ticks.clear();
    xirr_embedded_window::animation_update(20);
    EXPECT_EQ(ticks, (std::vector<std::string>{"A:20"}));
    a.stop_animation();
    EXPECT_EQ(xirr_embedded_window::animation_list, nullptr);
}

TEST_F(EmbeddedWindowTest, WindowWithoutTickHandlerLogsAndLeavesTheList) {
    std::vector<std::string> ticks;
    plain_window plain(frame);
    probe_window other(frame, wxSize(2, 2), &ticks, "P");
    other.start_animation();
    // Started last, plain is at the head and ticks first, so the entry from other shows that the
    // walk goes on after a window drops out.
    plain.start_animation();
    testing_support::LogCapture log(1);
    xirr_embedded_window::animation_update(20);
    EXPECT_EQ(log.text(),
              "Error in xirr_embedded_window::animation_callback(), this handler should never be called.\n");
    EXPECT_EQ(ticks, (std::vector<std::string>{"P:20"}));
    EXPECT_EQ(xirr_embedded_window::animation_list, &other);
    EXPECT_EQ(other.next, nullptr);
    other.stop_animation();
}

// ---- progress bar

// A bar that counts the repaints it asks for.
class counting_bar : public xirr_progress_bar {
public:
    explicit counting_bar(wxWindow *parent) : xirr_progress_bar(parent, -1, "test bar") {}
    // This counts requests, not paints, which come later from the event loop. The call must be
    // passed on, or no paint would follow and the pump_until waits would fail.
    void Refresh(bool erase_background, const wxRect *rectangle) override {
        refreshes++;
        xirr_progress_bar::Refresh(erase_background, rectangle);
    }
    int refreshes = 0;
};

class ProgressBarTest : public EmbeddedWindowTest {};

TEST_F(ProgressBarTest, StartsBorderless20By20WithItsDefaults) {
    xirr_progress_bar bar(frame, -1, "Downloader progress bar");
    EXPECT_EQ(bar.GetSize(), wxSize(20, 20));
    EXPECT_EQ(bar.GetName(), "Downloader progress bar");
    // -1 differs from the stored 0, so a new bar counts as not yet drawn and its first display
    // asks for a repaint.
    EXPECT_EQ(bar.displayed_percent, -1.0);
    EXPECT_EQ(bar.progress_percent.load(), 0.0);
    EXPECT_EQ(bar.fg_color.green, 255);
    EXPECT_EQ(bar.bg_color.red + bar.bg_color.green + bar.bg_color.blue, 0);
    EXPECT_EQ(bar.GetWindowBorderSize(), wxSize(0, 0));
}

struct fill_case {
    double percent;
    int filled;  // foreground columns of a 460-wide bar
};

// The parameter comes from WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class ProgressFillTest : public ProgressBarTest, public ::testing::WithParamInterface<fill_case> {};

TEST_P(ProgressFillTest, FillsTruncatedColumnsInTheForegroundColour) {
    const fill_case &c = GetParam();
    xirr_progress_bar bar(frame, -1, "bar");
    bar.set_bg_color(32, 32, 32);
    bar.set_fg_color(128, 128, 128);
    bar.SetSize(10, 20, 460, 10);
    bar.bitmap->Clear(xirr_color(1, 2, 3));  // anything not drawn shows
    bar.set_progress_percent_nodisplay(c.percent);
    // Calling repaint_dc directly tests the drawing without the event loop. It records the raw
    // percent as displayed, so 150 stays 150 although the fill stops at 460 columns.
    bar.repaint_dc(*bar.bitmap);
    EXPECT_EQ(bar.displayed_percent, c.percent);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 460; x++) {
            rgba want = x < c.filled ? rgba{128, 128, 128, 255} : rgba{32, 32, 32, 255};
            ASSERT_EQ(pixel(*bar.bitmap, x, y), want) << "column " << x << " row " << y;
        }
    EXPECT_EQ(xirr_progress_bar::fill_columns(460, c.percent), c.filled);
}

// Columns are width * percent / 100, truncated: 33.3 gives 153.18, so 153, and 99.9 gives 459.54,
// so 459. Results are held to 0..460, even for values far too large for an int.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressFillTest,
                         ::testing::Values(fill_case{0, 0}, fill_case{50, 230}, fill_case{33.3, 153},
                                           fill_case{100, 460}, fill_case{-5, 0}, fill_case{150, 460},
                                           fill_case{0.1, 0}, fill_case{0.3, 1}, fill_case{99.9, 459},
                                           fill_case{1e300, 460}, fill_case{-1e300, 0}));

TEST_F(ProgressBarTest, RepaintsOnlyWhenTheValueDiffersFromTheOneDrawn) {
    counting_bar *bar = new counting_bar(frame);
    bar->SetSize(0, 0, 100, 8);
    EXPECT_EQ(bar->refreshes, 1) << "resize asks for a repaint";
    ASSERT_TRUE(wx_test::pump_until([&] { return bar->displayed_percent == 0.0; }))
        << "a new bar's first paint draws the empty bar";
    EXPECT_EQ(pixel(*bar->bitmap, 0, 0), (rgba{0, 0, 0, 255}));
    EXPECT_EQ(pixel(*bar->bitmap, 99, 7), (rgba{0, 0, 0, 255}));

    bar->refreshes = 0;
    bar->set_progress_percent_nodisplay(10);
    EXPECT_EQ(bar->refreshes, 0) << "storing without display touches no window";
    bar->display();
    EXPECT_EQ(bar->refreshes, 1);
    ASSERT_TRUE(wx_test::pump_until([&] { return bar->displayed_percent == 10.0; }));
    // 10 percent of 100 columns fills columns 0 to 9, so column 10 is the first in the background
    // colour.
    EXPECT_EQ(pixel(*bar->bitmap, 9, 0), (rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*bar->bitmap, 10, 0), (rgba{0, 0, 0, 255}));
    // displayed_percent changes only when the bar is painted, so the wait above has to finish
    // before this call can find the values equal.
    bar->display();
    EXPECT_EQ(bar->refreshes, 1) << "a second display of the same value asks for nothing";

    bar->set_progress_percent(40);
    EXPECT_EQ(bar->refreshes, 2);
    ASSERT_TRUE(wx_test::pump_until([&] { return bar->displayed_percent == 40.0; }));
    bar->set_progress_percent(40);
    EXPECT_EQ(bar->refreshes, 2);

    bar->set_fg_color(200, 0, 0);
    EXPECT_EQ(bar->refreshes, 2) << "a colour shows at the next paint";
    // The percent has to change as well: setting 40 again would request no paint, and the new
    // colour would not appear.
    bar->set_progress_percent(41);
    ASSERT_TRUE(wx_test::pump_until([&] { return bar->displayed_percent == 41.0; }));
    EXPECT_EQ(pixel(*bar->bitmap, 0, 0), (rgba{200, 0, 0, 255}));
}

TEST_F(ProgressBarTest, NewBarsFirstDisplayRepaints) {
    counting_bar *bar = new counting_bar(frame);
    // No events are pumped before this call, so the one refresh comes from display and not from an
    // earlier paint or resize.
    bar->display();
    EXPECT_EQ(bar->refreshes, 1);
}
