// The launcher's application object and its start-up sequence.
//
// The framework creates one xirr_gui_app (through the factory registered in main.cpp) and calls
// OnInit once on the main thread. OnInit runs the start-up steps below in order; each is a small
// function of its own so that tests can run it alone. A step that cannot go on ends the process
// itself (status 1 for an unusable configuration directory or an unknown option, status 0 for
// -h and --version); OnInit returns true whenever it returns. A command line that asks only for the
// help or the version is handled by main() before the toolkit starts, so it needs no display.
#ifndef VELDRITH_APP_GUI_APP_H
#define VELDRITH_APP_GUI_APP_H

#include "base/buffer.h"

#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>

class xirr_gui_app : public wxApp {
public:
    bool OnInit() override;
    // The toolkit's own start-up, told not to set up OpenGL: the launcher draws software bitmaps
    // only, and loading the GL driver costs start-up time and tens of MiB of memory. A GDK_GL the
    // user set is respected, and the setting is removed again so that the game does not inherit it.
    bool Initialize(int &argc, wxChar **argv) override;
    // Logs the exit banner at level 3 and returns 0.
    int OnExit() override;

    // Ignores SIGPIPE, so that a write to a closed socket fails instead of ending the process, and
    // starts TLS. 1 when TLS started, else 0 (logged; start-up goes on either way).
    int xirr_gui_app_network_startup();

    // Icons that every launcher frame applies to itself. The launcher adds none of its own.
    static void xirr_gui_app_set_frame_icon(const wxIcon &icon);
    // The icon bundle once an icon was added, else null.
    static wxIconBundle *xirr_gui_app_get_frame_icon_bundle();
    static wxIconBundle global_frame_icons;
    static int global_frame_icons_built;
};

wxDECLARE_APP(xirr_gui_app);

// ---------------------------------------------------------------------------------------------
// Start-up steps, in the order OnInit runs them.

// Sets up the configuration directory "Veldrith". 1 on success; else prints "Boot failed, unable
// to get at system config directory." on standard output and returns 0 (the caller ends the
// process with status 1: the debug log does not exist yet).
int launcher_set_up_config_directory();
// The debug log's path: qorvex_launcher_log.txt in the configuration directory.
void launcher_debug_log_path(Buffer *path);
// Names the debug log qorvex_launcher_log.txt in the configuration directory, after clearing
// whatever else is at that name, and logs the start banner at level 3. A FIFO there, or a log that
// cannot be opened, sends the log to standard error for this run (said in the log).
void launcher_set_up_debug_log();
// Fills manifest_file_name, executable_dest_dir, crash_detect_filename and last_boot_filename.
void launcher_build_fixed_paths();
// Handles the arguments in order: index 0 is logged as the executable name, later ones are
// options. -h prints the help and --version "veldrith-launcher VERSION" (standard output and log),
// each ending the process with status 0; an unknown option ends it with status 1. A null argument
// counts as the empty text.
void launcher_handle_command_line(int argc, char **argv);
// Logs "veldrith-launcher VERSION" (the build's version) at level 1.
void launcher_log_version();
// 1 when the command line ends with the help or the version before anything needs the window
// toolkit: -h, --help or --version comes with only -b, -u and -v before it.
int launcher_command_line_ends_early(int argc, char **argv);
// The start-up steps up to the command line, without the toolkit, so that the help and the version
// need no display; ends the process (status 0, or 1 without a configuration directory).
[[noreturn]] void launcher_start_without_toolkit(int argc, char **argv);
// The ASCII form of one argument's bytes, written into the cleared out.
void launcher_argument_to_ascii(const char *argument, Buffer &out);
// Fills global_lock_filename, creates the directories on the way to it and tries the updater
// lock into global_lock_fd. 1 when the lock is held; 0 when another launcher has it, or when no
// update can run this time (launcher_update_possible is then 0).
int launcher_take_updater_lock();
// No update runs this time: the run counts as over (its cause: the update cannot be saved here), so
// that the boot goes on with what is installed; logged.
void launcher_skip_update();


// The arguments main() hands to the framework: ASCII arguments as they are, the program path with
// every byte above 127 as '_', every other argument replaced by a placeholder that names its index,
// so that the framework neither converts nor drops any of them.
std::vector<std::string> launcher_framework_arguments(int argc, char **argv);
// The raw bytes behind an argument the framework passes back at index: the argument itself, or the
// raw argument a placeholder names (from launcher_raw_argv).
std::string launcher_raw_argument(const wxString &framework_argument, int index);

#endif
