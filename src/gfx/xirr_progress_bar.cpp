// xirr_progress_bar: the deferred-display progress bar.
#include "gfx/xirr_progress_bar.h"

// Keeps a percentage that can be stored apart from drawing it, and paints it as two rectangles
// that meet at the fill column. The setters only store or ask for a repaint; repaint_dc later
// reads the value and records it in displayed_percent, which display() compares against.
xirr_progress_bar::xirr_progress_bar(wxWindow *parent, int id, const wxString &name)
    : xirr_embedded_window(parent, id, name, wxDefaultPosition, wxSize(20, 20), wxBORDER_NONE),
      displayed_percent(-1.0),
      progress_percent(0.0),
      fg_color(0, 255, 0),
      bg_color(0, 0, 0) {}

void xirr_progress_bar::set_fg_color(int red, int green, int blue) { fg_color = xirr_color(red, green, blue); }

void xirr_progress_bar::set_bg_color(int red, int green, int blue) { bg_color = xirr_color(red, green, blue); }

void xirr_progress_bar::set_progress_percent_nodisplay(double percent) {
    progress_percent.store(percent, std::memory_order_release);
}

void xirr_progress_bar::display() {
    if (displayed_percent != progress_percent.load(std::memory_order_acquire)) repaint();
}

void xirr_progress_bar::set_progress_percent(double percent) {
    progress_percent.store(percent, std::memory_order_release);
    if (percent != displayed_percent) repaint();
}

void xirr_progress_bar::resize(int bitmap_changed) { repaint(); }

int xirr_progress_bar::fill_columns(int width, double percent) {
    // At width 460 and 37.5 percent this is 172.5, so 172 columns (0 to 171) are filled.
    double fill = width * percent / 100.0;
    // Compared in double first, so that a huge or not-a-number percentage never reaches the int
    // conversion.
    if (!(fill > 0)) return 0;
    if (fill >= width) return width;
    return static_cast<int>(fill);
}

void xirr_progress_bar::repaint_dc(xirr_bitmap &bitmap) {
    wxSize border = GetWindowBorderSize();
    int w = GetSize().GetWidth() - border.GetWidth();
    int h = GetSize().GetHeight() - border.GetHeight();
    // Loaded once, so the drawn fill and displayed_percent agree even if another thread stores a
    // new value meanwhile.
    double percent = progress_percent.load(std::memory_order_acquire);
    int fill = fill_columns(w, percent);
    // DrawFilledRectangle accepts corners in any order, so an empty part must be skipped: with
    // fill 0, the span 0 to -1 would still colour column 0.
    if (fill > 0) bitmap.DrawFilledRectangle(0, 0, fill - 1, h - 1, fg_color);
    if (fill < w) bitmap.DrawFilledRectangle(fill, 0, w - 1, h - 1, bg_color);
    displayed_percent = percent;
}
