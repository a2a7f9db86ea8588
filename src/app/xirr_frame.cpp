// xirr_frame: naming and icons.
#include "app/xirr_frame.h"

#include "app/gui_app.h"

xirr_frame::xirr_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                       const wxSize &size, long style)
    : wxFrame(parent, id, title, position, size, style, title) {
    // The base constructor received the bare title as window name, its last argument; this
    // replaces that name with the prefixed one.
    SetName("xirr frame " + title);
    wxIconBundle *icons = xirr_gui_app::xirr_gui_app_get_frame_icon_bundle();
    if (icons) SetIcons(*icons);
}
