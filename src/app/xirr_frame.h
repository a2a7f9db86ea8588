// xirr_frame: the thin top-level frame class of the launcher. It names itself "xirr frame " followed
// by its title and wears the application's frame icons when any were added
// (xirr_gui_app::xirr_gui_app_set_frame_icon); otherwise it is the framework's frame.
#ifndef VELDRITH_APP_XIRR_FRAME_H
#define VELDRITH_APP_XIRR_FRAME_H

#include <wx/frame.h>

class xirr_frame : public wxFrame {
public:
    xirr_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position, const wxSize &size,
               long style);
};

#endif
