// launcher_frame and the start-up steps that put it on the screen.
#include "app/launcher_frame.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/image.h>

#include "base/notify.h"
#include "launcher/launcher_globals.h"

// Brings the launcher's window up on the main thread. launcher_open_main_window drives the
// sequence: it decodes the splash image, creates the frame, whose constructor builds the main
// window inside it, then measures the display, centres the frame and shows it. The measured size
// passes through the global display size variables, so it must be stored before the position is
// computed.
wxBEGIN_EVENT_TABLE(launcher_frame, xirr_frame)
    EVT_CLOSE(launcher_frame::OnClose)
wxEND_EVENT_TABLE()

launcher_frame::launcher_frame(const wxString &title, const wxPoint &position, const wxSize &size)
    : xirr_frame(nullptr, -1, title, position, size, wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW),
      mw(nullptr) {
    // This constructor also starts the tick timer; its ticks are handled once the event loop runs.
    mw = new launcher_mw(this, -1, title, position, size, wxBORDER_NONE);
}

void launcher_frame::OnClose(wxCloseEvent &event) { xirr_end_process(0); }

void launcher_construct_splash() {
    // wxImage takes ownership of the handler and deletes it at clean-up.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    construct_all_images();
}

launcher_frame *launcher_create_frame() {
    return new launcher_frame("Veldrith Launcher", wxDefaultPosition,
                              wxSize(launcher_frame::width, launcher_frame::height));
}

wxRect launcher_display_client_area(const wxWindow *window) {
    int index = wxDisplay::GetFromWindow(window);
    // wxNOT_FOUND is negative and would become a huge index in the unsigned cast below.
    if (index == wxNOT_FOUND) index = 0;
    return wxDisplay(static_cast<unsigned>(index)).GetClientArea();
}

void launcher_store_display_size(const wxRect &client_area) {
    global_display_xsize = client_area.GetWidth();
    global_display_ysize = client_area.GetHeight();
    if (global_display_xsize < 1) {
        // Logged before the replacement, so that the message shows the bogus value.
        log_error_at(LOG_NORMAL, "OnInit", "got bogus screen/display xsize of %d.  Setting to 640.\n",
                     global_display_xsize);
        global_display_xsize = 640;
    }
    if (global_display_ysize < 1) {
        log_error_at(LOG_NORMAL, "OnInit", "got bogus screen/display ysize of %d.  Setting to 480.\n",
                     global_display_ysize);
        global_display_ysize = 480;
    }
    log_at(LOG_DETAIL, "OnInit(), got screen/display size of %d, %d.\n", global_display_xsize, global_display_ysize);
}

wxPoint launcher_centred_position(int display_xsize, int display_ysize) {
    // A 1920 x 1080 area gives (720, 390); a width of 478 gives x = -1.
    return wxPoint((display_xsize - launcher_frame::width) / 2, (display_ysize - launcher_frame::height) / 2);
}

launcher_frame *launcher_open_main_window() {
    launcher_construct_splash();
    launcher_frame *frame = launcher_create_frame();
    launcher_store_display_size(launcher_display_client_area(frame));
    // -1 is a real position here, not "keep the current one".
    frame->Move(launcher_centred_position(global_display_xsize, global_display_ysize), wxSIZE_ALLOW_MINUS_ONE);
    // Shown only after the move, so that the frame first appears already centred.
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    return frame;
}
