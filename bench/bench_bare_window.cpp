// bench-bare-window: the toolkit alone, as the reference for the launcher's start-up figure. It opens
// what the launcher opens (a borderless 480 x 300 tool window with three static texts, OpenGL
// disabled as the launcher does) with the toolkit's plain 20 ms repeating timer, and on the 51st tick
// boots the program named by its argument with execv, as the launcher boots the game. Nothing else:
// no settings, no splash, no update run.
//
//   bench-bare-window PROGRAM
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <wx/wx.h>

namespace {

class bare_frame : public wxFrame {
public:
    explicit bare_frame(const char *program)
        : wxFrame(nullptr, wxID_ANY, "Veldrith Launcher", wxDefaultPosition, wxSize(480, 300),
                  wxFRAME_TOOL_WINDOW | wxBORDER_NONE),
          program(program),
          timer(this, 1) {
        for (int i = 0; i < 3; i++)
            new wxStaticText(this, wxID_ANY, "Veldrith Launcher", wxPoint(10, 230 + 15 * i), wxSize(460, 15),
                             wxST_NO_AUTORESIZE);
        Bind(wxEVT_TIMER, &bare_frame::tick, this);
        timer.Start(20, wxTIMER_CONTINUOUS);
    }

private:
    const char *program;
    wxTimer timer;
    int ticks = 0;

    void tick(wxTimerEvent &) {
        if (++ticks < 51) return;
        char *arguments[] = {const_cast<char *>(program), nullptr};
        execv(program, arguments);
        std::perror("bench-bare-window: execv");
        _exit(1);
    }
};

const char *boot_program = nullptr;

class bare_app : public wxApp {
public:
    bool Initialize(int &argc, wxChar **argv) override {
        setenv("GDK_GL", "disable", 1);
        return wxApp::Initialize(argc, argv);
    }
    bool OnInit() override {
        (new bare_frame(boot_program))->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(bare_app);

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-bare-window PROGRAM\n");
        return 2;
    }
    boot_program = argv[1];
    int toolkit_argc = 1;
    return wxEntry(toolkit_argc, argv);
}
