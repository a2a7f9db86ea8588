// xirr_embedded_window: painting through the off-screen bitmap, sizing, and the animation list.
#include "gfx/xirr_embedded_window.h"

#include <wx/dcclient.h>

#include "base/notify.h"

// Each window draws into its own xirr_bitmap, and the paint handler copies that picture to the
// screen. SetSize replaces the bitmap when the size differs, then sizes the window, then calls
// resize(), so a subclass finds both already in place. Windows wanting ticks are chained through
// their own next fields from animation_list, so joining and leaving allocate nothing.
xirr_embedded_window *xirr_embedded_window::animation_list = nullptr;

wxBEGIN_EVENT_TABLE(xirr_embedded_window, wxWindow)
    EVT_PAINT(xirr_embedded_window::repaint_handler)
    EVT_SIZE(xirr_embedded_window::resize_handler)
    EVT_ERASE_BACKGROUND(xirr_embedded_window::discard_erase_event_handler)
wxEND_EVENT_TABLE()

xirr_embedded_window::xirr_embedded_window(wxWindow *parent, int id, const wxString &name,
                                           const wxPoint &position, const wxSize &size, long style)
    : wxWindow(parent, id, position, size, style, name), bitmap(nullptr), next(nullptr) {
    int width = size.GetWidth() > 0 ? size.GetWidth() : 1;
    int height = size.GetHeight() > 0 ? size.GetHeight() : 1;
    bitmap = new xirr_bitmap(width, height);
}

xirr_embedded_window::~xirr_embedded_window() {
    delete bitmap;
    bitmap = nullptr;
}

int xirr_embedded_window::animation_callback(int milliseconds) {
    log_error_at(LOG_NORMAL, REPORT_FUNCTION, "this handler should never be called.\n");
    return 0;
}

void xirr_embedded_window::set_size_and_bitmap(int x, int y, int width, int height, int size_flags) {
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    int current_width = 0, current_height = 0;
    DoGetSize(&current_width, &current_height);
    int changed = 0;
    if (width != current_width || height != current_height) {
        delete bitmap;
        bitmap = new xirr_bitmap(width, height);
        changed = 1;
    }
    DoSetSize(x, y, width, height, size_flags);
    resize(changed);
}

void xirr_embedded_window::SetSize(int x, int y, int width, int height) {
    set_size_and_bitmap(x, y, width, height, wxSIZE_AUTO_WIDTH | wxSIZE_AUTO_HEIGHT);
}

// Without wxSIZE_ALLOW_MINUS_ONE in the flags, wxWidgets takes -1 to mean that the coordinate
// stays as it is.
void xirr_embedded_window::SetSize(int width, int height) { set_size_and_bitmap(-1, -1, width, height, 0); }

void xirr_embedded_window::ResetSize() { resize(1); }

void xirr_embedded_window::Refresh(bool erase_background, const wxRect *rectangle) {
    wxWindow::Refresh(erase_background, rectangle);
}

void xirr_embedded_window::repaint() { Refresh(false, nullptr); }

void xirr_embedded_window::start_animation() {
    // A second insertion would make a loop: for a window already at the head, next would point to
    // itself and animation_update would never end.
    for (xirr_embedded_window *w = animation_list; w; w = w->next)
        if (w == this) return;
    next = animation_list;
    animation_list = this;
}

void xirr_embedded_window::unlink(xirr_embedded_window *window) {
    // link addresses the pointer that leads to the window being tested, so the head needs no
    // special case: removing B from A, B, C writes C into A's next.
    xirr_embedded_window **link = &animation_list;
    while (*link) {
        if (*link == window) {
            *link = window->next;
            window->next = nullptr;
            return;
        }
        link = &(*link)->next;
    }
}

void xirr_embedded_window::stop_animation() { unlink(this); }

void xirr_embedded_window::animation_update(int milliseconds) {
    xirr_embedded_window *w = animation_list;
    while (w) {
        // Read the link first: the callback may take this window off the list.
        xirr_embedded_window *following = w->next;
        if (!w->animation_callback(milliseconds)) unlink(w);
        w = following;
    }
}

void xirr_embedded_window::repaint_handler(wxPaintEvent &event) {
    // Constructed even when the window is hidden: wxWidgets requires a wxPaintDC in a paint
    // handler, and on Windows the area would otherwise stay invalid and paint events would keep
    // coming.
    wxPaintDC dc(this);
    if (IsShown()) {
        repaint_dc(*bitmap);
        dc.DrawBitmap(*bitmap, 0, 0, false);
    }
}

void xirr_embedded_window::resize_handler(wxSizeEvent &event) {}

// Handling the event without Skip() keeps the default erase from running.
void xirr_embedded_window::discard_erase_event_handler(wxEraseEvent &event) {}
