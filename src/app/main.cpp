// The launcher's process entry: keeps the raw command line and hands over to the framework, which
// creates the application object through the factory registered below and runs its start-up and
// event loop.
#include "app/gui_app.h"
#include "base/notify.h"
#include "launcher/launcher_globals.h"

#include <string>
#include <vector>
#include <wx/init.h>

// Defines the factory wxCreateApp (the framework's build-option check, then a new xirr_gui_app),
// registers it during static initialisation, and defines wxGetApp.
wxIMPLEMENT_APP_NO_MAIN(xirr_gui_app);

int main(int argc, char **argv) {
    launcher_raw_argc = argc;
    launcher_raw_argv = argv;
    // The help and the version are answered without the toolkit, which needs a display.
    if (launcher_command_line_ends_early(argc, argv)) launcher_start_without_toolkit(argc, argv);
    // Arguments the framework could not carry byte for byte go in as placeholders (see gui_app.h).
    std::vector<std::string> arguments = launcher_framework_arguments(argc, argv);
    std::vector<char *> framework_argv;
    for (std::string &a : arguments) framework_argv.push_back(&a[0]);
    framework_argv.push_back(nullptr);
    int framework_argc = argc;
    // A worker may still be running when the event loop ends: end without tearing down the globals
    // it reads.
    xirr_end_process(wxEntry(framework_argc, framework_argv.data()));
}
