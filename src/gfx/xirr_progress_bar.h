// xirr_progress_bar: a horizontal bar drawn by the program itself, filled from the left in the
// foreground colour up to the current percentage, the rest in the background colour.
//
// Setting and showing are separate: set_progress_percent_nodisplay stores the value from any thread
// (the launcher's update worker), and display on the GUI thread repaints only when the stored value
// differs from the one last drawn. Out-of-range percentages show an empty (below 0) or full (above
// 100) bar. The launcher's main window owns one, "Downloader progress bar", at (10, 280), 460 by 10.
#ifndef VELDRITH_GFX_XIRR_PROGRESS_BAR_H
#define VELDRITH_GFX_XIRR_PROGRESS_BAR_H

#include <atomic>

#include "gfx/xirr_color.h"
#include "gfx/xirr_embedded_window.h"

class xirr_progress_bar : public xirr_embedded_window {
public:
    // The percentage last drawn; -1 until the first paint, so the first display always repaints.
    double displayed_percent;
    // The current percentage. Written by any thread, read on the GUI thread; never seen half-written.
    std::atomic<double> progress_percent;
    xirr_color fg_color;
    xirr_color bg_color;

    // A borderless 20 by 20 bar at the default position; the owner places it with SetSize.
    xirr_progress_bar(wxWindow *parent, int id, const wxString &name);

    // Store a colour; it shows at the next paint.
    void set_fg_color(int red, int green, int blue);
    void set_bg_color(int red, int green, int blue);

    // Stores the percentage without touching any window: safe from any thread.
    void set_progress_percent_nodisplay(double percent);
    // GUI thread: repaints when the stored percentage differs from the one last drawn.
    void display();
    // GUI thread: stores the percentage, then repaints when it differs from the one last drawn.
    void set_progress_percent(double percent);

    void resize(int bitmap_changed) override;
    void repaint_dc(xirr_bitmap &bitmap) override;

    // Columns filled for percent on a bar width columns wide: w * percent / 100 truncated, kept
    // within 0 .. width.
    static int fill_columns(int width, double percent);
};

#endif
