// launcher_frame: the launcher's borderless 480 x 300 top-level window, holding the main window
// (launcher_mw) that fills it; and the start-up steps that build, size, centre and show it. Closing
// it ends the process (status 0) instead of destroying it.
#ifndef VELDRITH_APP_LAUNCHER_FRAME_H
#define VELDRITH_APP_LAUNCHER_FRAME_H

#include <wx/gdicmn.h>

#include "app/launcher_mw.h"
#include "app/xirr_frame.h"

class launcher_frame : public xirr_frame {
public:
    enum { width = 480, height = 300 };

    // The main window, a child of this frame (the framework destroys it with the frame).
    launcher_mw *mw;

    // No caption, no border, no system menu; the main window gets the same title, position and size.
    launcher_frame(const wxString &title, const wxPoint &position, const wxSize &size);

    // A close request from the window manager (close button, Alt+F4, logout) ends the launcher as Q
    // does: at once, with status 0. The frame is never destroyed under a running worker, which
    // still reports progress to the main window.
    void OnClose(wxCloseEvent &event);

private:
    wxDECLARE_EVENT_TABLE();
};

// ---------------------------------------------------------------------------------------------
// Start-up steps, in the order the application's start-up runs them.

// Registers the PNG image handler (once) and decodes the splash image (construct_all_images).
void launcher_construct_splash();
// Creates the frame "Veldrith Launcher" at the default position, 480 x 300, with its main window.
launcher_frame *launcher_create_frame();
// Stores the client area's size in global_display_xsize / global_display_ysize; a width below 1
// becomes 640 and a height below 1 becomes 480, each with its message.
void launcher_store_display_size(const wxRect &client_area);
// The client area of the display that shows the window (the first display when none does).
wxRect launcher_display_client_area(const wxWindow *window);
// Where the frame goes on a display of the given size: centred from the screen's origin, with
// integer division truncating toward zero (so it can be negative).
wxPoint launcher_centred_position(int display_xsize, int display_ysize);
// Steps 8 to 12 of start-up together: splash, frame, display size, centring, show and register as
// the application's top window. Returns the shown frame.
launcher_frame *launcher_open_main_window();

#endif
