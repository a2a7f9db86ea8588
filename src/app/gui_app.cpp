// The launcher's start-up sequence. OnInit reads as the list of steps; each step is a small function
// below it, in the same order.
#include "app/gui_app.h"

#include "app/launcher_frame.h"
#include "base/notify.h"
#include "gfx/wx_ascii.h"
#include "launcher/build_version.h"
#include "launcher/launcher_globals.h"
#include "launcher/own_names.h"
#include "launcher/system_config.h"
#include "launcher/update_driver.h"
#include "net/ssl_startup.h"
#include "platform/config_directory.h"
#include "platform/files.h"
#include "util/words.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

wxIconBundle xirr_gui_app::global_frame_icons;
int xirr_gui_app::global_frame_icons_built = 0;

bool xirr_gui_app::Initialize(int &argc, wxChar **argv) {
    bool gl_setting_ours = getenv("GDK_GL") == nullptr;
    if (gl_setting_ours) setenv("GDK_GL", "disable", 1);
    bool ok = wxApp::Initialize(argc, argv);
    if (gl_setting_ours) unsetenv("GDK_GL");
    return ok;
}

bool xirr_gui_app::OnInit() {
    if (!launcher_set_up_config_directory()) xirr_end_process(1);
    launcher_set_up_debug_log();
    // Before anything is read or written there: what is not the launcher's own at its names goes.
    launcher_update_possible.store(launcher_sweep_own_names(xirr_client_get_config_directory_path()),
                                   std::memory_order_release);
    xirr_gui_app_network_startup();
    // Settings file, before the command line, so that -b and -u override the stored setting.
    load_system_config();
    launcher_build_fixed_paths();

    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++) arguments.push_back(launcher_raw_argument(argv[i], i));
    std::vector<char *> pointers;
    for (std::string &a : arguments) pointers.push_back(&a[0]);
    launcher_handle_command_line((int)pointers.size(), pointers.data());
    launcher_log_version();

    // Splash image, window, display size, centring and showing the frame.
    launcher_frame *frame = launcher_open_main_window();

    if (!launcher_take_updater_lock()) {
        // Another launcher is updating: the main window's timer keeps trying. Or the update cannot
        // run here this time: the boot goes on with what is installed.
        if (!launcher_update_possible.load(std::memory_order_acquire)) launcher_skip_update();
        return true;
    }

    frame->mw->start_executable_updater_thread();
    return true;
}

int xirr_gui_app::OnExit() {
    log_at(LOG_TRACE, "--------------------------- LAUNCHER EXIT --------------------------\n");
    return 0;
}

int xirr_gui_app::xirr_gui_app_network_startup() {
    signal(SIGPIPE, SIG_IGN);
    if (xirr_ssl_startup()) return 1;
    log_at(LOG_NORMAL, "Boot failed, SSL startup is broken.\n");
    return 0;
}

void xirr_gui_app::xirr_gui_app_set_frame_icon(const wxIcon &icon) {
    global_frame_icons.AddIcon(icon);
    global_frame_icons_built = 1;
}

wxIconBundle *xirr_gui_app::xirr_gui_app_get_frame_icon_bundle() {
    return global_frame_icons_built ? &global_frame_icons : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Steps

int launcher_set_up_config_directory() {
    if (xirr_client_set_up_config_directory("Veldrith")) return 1;
    printf("Boot failed, unable to get at system config directory.\n");
    fflush(stdout);
    return 0;
}

void launcher_debug_log_path(Buffer *path) {
    path->clear();
    path->append(xirr_client_get_config_directory_path());
    path->append("/qorvex_launcher_log.txt");
}

void launcher_set_up_debug_log() {
    Buffer log_name, said;
    launcher_debug_log_path(&log_name);
    // Nothing may be logged before the log is named (the first message would open standard output),
    // so what clearing the name did is said once the log is open. A FIFO is left alone: it may be
    // someone's reader; opening it could wait for one.
    struct stat st;
    int fifo = lstat(log_name.text, &st) == 0 && S_ISFIFO(st.st_mode);
    if (!fifo && xirr_free_own_name(log_name.text, 0, &said)) {
        xirr_client_set_debug_logfile_name(log_name.text);
        xirr_client_try_debug_logfile_open();
    }
    if (!xirr_client_is_debug_logfile_open()) {
        xirr_client_use_debug_log_descriptor(2);
        log_at(LOG_NORMAL, "The debug log '%s' %s; logging to standard error for this run.\n", log_name.text,
               fifo ? "is a FIFO" : "cannot be opened");
    }
    if (said.length) log_at(LOG_NORMAL, "%s", said.text);
    log_at(LOG_TRACE, "--------------------------- LAUNCHER START --------------------------\n");
}

static void fill_path(Buffer &path, const char *suffix) {
    path.clear();
    path.append(xirr_client_get_config_directory_path());
    path.append(suffix);
}

void launcher_build_fixed_paths() {
    fill_path(manifest_file_name, "/executables/update_manifest.lst");
    fill_path(executable_dest_dir, "/executables");
    fill_path(crash_detect_filename, "/bootname.txt");
    fill_path(last_boot_filename, "/last_boot.txt");
}

void launcher_argument_to_ascii(const char *argument, Buffer &out) {
    out.clear();
    // One framework character per byte, so that the bytes come back unchanged for decoding.
    wx_utf8_buffer_print(wxString::From8BitData(argument ? argument : ""), out);
}

// The usage goes to the debug log, as it always has, and to standard output, where a player who typed
// -h in a terminal looks for it.
static void print_help(const char *program) {
    static const char *const lines[] = {
        "\n",
        "Options are:\n",
        "  -h   - this help screen\n",
        "  -b   - switch to beta test mode\n",
        "  -u   - switch out of beta test mode\n",
        "  -v   - more verbose debug printing\n",
        "  --version - print the launcher's version\n",
        "\n",
    };
    std::printf("Syntax:\n%s [-h] [-b] [-u] [-v]\n", program);
    for (const char *line : lines) std::fputs(line, stdout);
    std::fflush(stdout);
    if (!log_enabled(LOG_NORMAL)) return;
    xirr_client_debug_log_function("Syntax:\n");
    xirr_client_debug_log_function("%s [-h] [-b] [-u] [-v]\n", program);
    for (const char *line : lines) xirr_client_debug_log_function("%s", line);
}

void launcher_log_version() { log_at(LOG_NORMAL, "veldrith-launcher %s\n", launcher_build_version()); }

static void print_version() {
    std::printf("veldrith-launcher %s\n", launcher_build_version());
    std::fflush(stdout);
    launcher_log_version();
}

void launcher_handle_command_line(int argc, char **argv) {
    Buffer program;
    if (argc > 0) launcher_argument_to_ascii(argv[0], program);
    for (int i = 0; i < argc; i++) {
        Buffer argument;
        launcher_argument_to_ascii(argv[i], argument);
        if (i == 0) {
            log_at(LOG_NORMAL, "Executable name '%s'.\n", argument.text);
        } else if (multiword_wordcmp(argument.text, "-h --help")) {
            print_help(program.text);
            xirr_end_process(0);
        } else if (multiword_wordcmp(argument.text, "--version")) {
            print_version();
            xirr_end_process(0);
        } else if (multiword_wordcmp(argument.text, "-b --beta")) {
            log_at(LOG_NORMAL, "Forcing beta test mode.\n");
            config_set_beta_test_enable(1);
        } else if (multiword_wordcmp(argument.text, "-u --unbeta")) {
            log_at(LOG_NORMAL, "Forcing non-beta test mode.\n");
            config_set_beta_test_enable(0);
        } else if (multiword_wordcmp(argument.text, "-v --verbose")) {
            log_at(LOG_NORMAL, "Setting verbose printing mode.\n");
            downloader_verbose_level = 1;
        } else {
            log_at(LOG_NORMAL, "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", argument.text);
            // Also on the terminal: the player who typed it is looking there, not at the log.
            std::fprintf(stderr, "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", argument.text);
            xirr_end_process(1);
        }
    }
}

int launcher_command_line_ends_early(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        Buffer argument;
        launcher_argument_to_ascii(argv[i], argument);
        if (multiword_wordcmp(argument.text, "-h --help --version")) return 1;
        // Anything else (an unknown option, or one of the toolkit's own such as --display) is left
        // to the start through the toolkit, which says what it makes of it.
        if (!multiword_wordcmp(argument.text, "-b --beta -u --unbeta -v --verbose")) return 0;
    }
    return 0;
}

void launcher_start_without_toolkit(int argc, char **argv) {
    if (!launcher_set_up_config_directory()) xirr_end_process(1);
    launcher_set_up_debug_log();
    load_system_config();
    launcher_build_fixed_paths();
    launcher_handle_command_line(argc, argv);
    xirr_end_process(0);  // not reached: the command line ends with the help or the version
}

int launcher_take_updater_lock() {
    fill_path(global_lock_filename, "/executables/lock.tmp");
    if (!launcher_update_possible.load(std::memory_order_acquire)) return 0;
    // Creates the executables directory on the way (the start-up sweep cleared whatever else was at
    // its name); a failure shows as a failed lock below.
    xirr_recursive_mkdir(global_lock_filename.text, 0700, nullptr);
    int fd = xirr_try_get_file_lock(global_lock_filename.text);
    global_lock_fd.store(fd, std::memory_order_release);
    if (fd >= 0) return 1;
    // Only a lock file of the launcher's own can be held by another launcher; any other failure (no
    // executables directory, a lock that cannot be made) would wait for nothing.
    if (xirr_own_name_state(global_lock_filename.text) != xirr_own_name_file) {
        log_at(LOG_NORMAL, "The updater lock '%s' cannot be made (%s); no update this run.\n",
               global_lock_filename.text, strerror(errno));
        launcher_update_possible.store(0, std::memory_order_release);
        return 0;
    }
    log_at(LOG_DETAIL, "OnInit(), unable to get updater file lock.\n");
    return 0;
}

void launcher_skip_update() {
    log_at(LOG_NORMAL, "The update is left out this run; starting what is installed.\n");
    last_update_failure_cause.store(xirr_run_outcome::not_saved, std::memory_order_release);
    downloader_finished.store(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// The command line's bytes across the framework
//
// The framework converts arguments to its own strings with the locale's encoding and drops those it
// cannot convert, and its toolkit takes out options of its own (such as --display). So main() hands
// it only ASCII: every other argument is replaced by a placeholder that names the argument's index,
// the program path by its ASCII bytes with '_' for the others, and OnInit maps what comes back to
// the raw bytes.

static const char placeholder_prefix[] = "\x01veldrith-raw-argument-";

std::vector<std::string> launcher_framework_arguments(int argc, char **argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i] ? argv[i] : "";
        bool ascii = true;
        for (const char *p = a; *p; p++)
            if ((unsigned char)*p > 127) ascii = false;
        if (ascii) {
            out.push_back(a);
        } else if (i == 0) {
            // The program path stays a path (the toolkit names the program after it) with its other
            // bytes as '_': a path the locale cannot decode would be dropped, and the first option
            // would then take its place. OnInit uses the raw path.
            std::string path = a;
            for (char &c : path)
                if ((unsigned char)c > 127) c = '_';
            out.push_back(path);
        } else {
            out.push_back(placeholder_prefix + std::to_string(i));
        }
    }
    return out;
}

std::string launcher_raw_argument(const wxString &framework_argument, int index) {
    if (index == 0 && launcher_raw_argc > 0 && launcher_raw_argv[0]) return launcher_raw_argv[0];
    std::string text(framework_argument.ToAscii().data());
    size_t prefix_length = sizeof placeholder_prefix - 1;
    if (text.compare(0, prefix_length, placeholder_prefix) == 0) {
        int raw_index = atoi(text.c_str() + prefix_length);
        if (raw_index > 0 && raw_index < launcher_raw_argc && launcher_raw_argv[raw_index])
            return launcher_raw_argv[raw_index];
    }
    return text;
}
