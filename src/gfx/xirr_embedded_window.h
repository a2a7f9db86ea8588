// xirr_embedded_window: the base of every custom-drawn window (the launcher's main window, the
// progress bar). It owns one off-screen xirr_bitmap of its own size; on each paint it has the
// subclass draw the whole picture into that bitmap (repaint_dc) and copies it to the screen in one
// piece. The background is never erased, so nothing flickers.
//
// The class also keeps one process-wide animation list: windows that asked for a tick
// (start_animation) get animation_callback(ms) from animation_update, which their owner's timer
// calls. A window must leave the list before it is destroyed.
//
// GUI thread only: painting, sizing and the tick. Other threads post an event instead of calling
// repaint.
#ifndef VELDRITH_GFX_XIRR_EMBEDDED_WINDOW_H
#define VELDRITH_GFX_XIRR_EMBEDDED_WINDOW_H

#include <wx/window.h>

#include "gfx/xirr_bitmap.h"

class xirr_embedded_window : public wxWindow {
public:
    // The off-screen picture, always the window's current size; replaced (not resized) on a real
    // size change, so callers never keep a reference to it across SetSize.
    xirr_bitmap *bitmap;
    // Link of the animation list; null when off the list or last.
    xirr_embedded_window *next;
    // Head of the animation list (not owning). Windows run in reverse order of starting.
    static xirr_embedded_window *animation_list;

    // Sizes of 0 or less give a 1 by 1 bitmap.
    xirr_embedded_window(wxWindow *parent, int id, const wxString &name, const wxPoint &position,
                         const wxSize &size, long style);
    ~xirr_embedded_window() override;

    // After every size change: bitmap_changed is 1 when the bitmap was replaced, else 0.
    virtual void resize(int bitmap_changed) = 0;
    // Draws the whole picture into the window's own bitmap.
    virtual void repaint_dc(xirr_bitmap &bitmap) = 0;
    // The tick; non-zero keeps the window on the animation list. The base version is a subclass
    // error: it logs and returns 0.
    virtual int animation_callback(int milliseconds);
    // Sizes below 1 become 1; a new size replaces the bitmap; then resize() is told.
    virtual void SetSize(int x, int y, int width, int height);
    // The same with the position unchanged.
    virtual void SetSize(int width, int height);
    // resize(1) without touching the size or the bitmap.
    virtual void ResetSize();

    void Refresh(bool erase_background = true, const wxRect *rectangle = nullptr) override;

    // Asks for a repaint of the whole window without erasing; the paint follows from the event loop.
    void repaint();
    // Puts the window at the head of the animation list unless it is on it already.
    void start_animation();
    // Takes the window off the animation list; nothing when it is not on it.
    void stop_animation();
    // Ticks every window on the animation list; a window may leave the list from its own callback.
    static void animation_update(int milliseconds);

    void repaint_handler(wxPaintEvent &event);
    void resize_handler(wxSizeEvent &event);
    void discard_erase_event_handler(wxEraseEvent &event);

private:
    void set_size_and_bitmap(int x, int y, int width, int height, int size_flags);
    static void unlink(xirr_embedded_window *window);

    wxDECLARE_EVENT_TABLE();
};

#endif
