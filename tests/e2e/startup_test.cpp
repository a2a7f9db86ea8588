// Start-up and the command line of the real launcher binary: the configuration directory, the debug
// log, the help, unknown options, and arguments whose bytes the framework could not carry.
#include "launcher_process.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;

namespace {

class LauncherStartup : public ::testing::Test {
protected:
    struct Outcome {
        LauncherResult result;
        std::string log;     // the debug log the run left in its HOME
        std::string errors;  // what it wrote to standard error
    };
    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        program_ = testing_support::launcher_binary();
    }
    // Runs the launcher with args in the given HOME (a fresh one when none is given).
    Outcome run(const std::vector<std::string> &args, const TempDir *home = nullptr, bool no_display = false) {
        TempDir fresh;
        const TempDir &h = home ? *home : fresh;
        TempDir err;
        LauncherOptions o;
        o.home = h.path();
        o.args = args;
        o.capture_stdout = true;
        o.stderr_file = err.file("stderr");
        o.timeout_ms = 20000;
        if (no_display) o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        Outcome out;
        out.result = run_launcher(o);
        out.log = from_executable_name(read_file(h.path() + "/Library/Veldrith/qorvex_launcher_log.txt"));
        out.errors = read_file(o.stderr_file);
        return out;
    }
    // The log from the command line on: a first start may log about its settings file before.
    static std::string from_executable_name(const std::string &log) {
        size_t at = log.find("Executable name '");
        return at == std::string::npos ? log : log.substr(at);
    }
    std::string exe_line() const { return "Executable name '" + program_ + "'.\n"; }
    std::string help() const { return testing_support::launcher_help_text(program_); }
    std::string program_;
};

std::string describe(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args) out += "[" + a + "]";
    return out;
}

}  // namespace

// The help goes to the log as before and, word for word, to standard output for the terminal.
TEST_F(LauncherStartup, HelpGoesToTheLogAndTheTerminalAndEndsWithStatusZero) {
    const std::vector<std::string> cases[] = {
        {"-h"}, {"--help"}, {"-H"}, {"--HELP"}, {"--Help"}, {"-h trailing words"}, {"-h\textra"},
    };
    for (const auto &args : cases) {
        Outcome r = run(args);
        EXPECT_EQ(r.result.exit_status, 0) << describe(args);
        EXPECT_EQ(r.log, exe_line() + help()) << describe(args);
        EXPECT_EQ(r.result.output, help()) << "the usage on standard output: " << describe(args);
    }
}

// The version and the help are answered before the window toolkit starts, so they need no display;
// options before them still act in order. The version is the build's.
TEST_F(LauncherStartup, VersionAndHelpNeedNoDisplay) {
    const std::string version = "veldrith-launcher " VELDRITH_LAUNCHER_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        bool display;
        std::string output, after_exe;  // "@help" stands for the help
    } cases[] = {
        {{"--version"}, false, version, version},
        {{"--VERSION"}, false, version, version},
        {{"-v", "--version", "-zz"}, false, version, "Setting verbose printing mode.\n" + version},
        {{"--version"}, true, version, version},
        {{"-h"}, false, "@help", "@help"},
        {{"--help", "--version"}, false, "@help", "@help"},
        {{"-b", "-u", "-h"}, false, "@help", "Forcing beta test mode.\nForcing non-beta test mode.\n@help"},
        // Behind a toolkit option the start goes through the toolkit, which is there to read it.
        {{"--display", getenv("DISPLAY"), "--version"}, true, version, version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args) + (c.display ? " with a display" : " without a display"));
        Outcome r = run(c.args, nullptr, !c.display);
        auto help_for = [&](std::string text) {
            size_t at = text.find("@help");
            if (at != std::string::npos) text.replace(at, 5, help());
            return text;
        };
        EXPECT_EQ(r.result.exit_status, 0) << r.errors;
        EXPECT_EQ(r.result.output, help_for(c.output));
        EXPECT_EQ(r.log, exe_line() + help_for(c.after_exe));
    }
}

TEST_F(LauncherStartup, UnknownOptionsEndWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string shown;  // the argument as the message shows it
    } cases[] = {
        {{"-x"}, "-x"},
        {{"-hx"}, "-hx"},
        {{"-"}, "-"},
        {{"help"}, "help"},
        {{""}, ""},
        {{"--beta=1"}, "--beta=1"},
        {{"\xff\xc3x"}, "..x"},              // bytes that are no UTF-8 still reach the matcher
        {{"caf\xc3\xa9"}, "cafe"},           // accents dropped
        {{"\xe4\xb8\xad"}, "[20013]"},       // no replacement: the code point's number
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.result.exit_status, 1) << describe(c.args);
        EXPECT_EQ(r.log, exe_line() + "Sorry, unknown command line option '" + c.shown + "'.  Use '-h' for a list.\n")
            << describe(c.args);
        // The same line on standard error, nothing on standard output.
        EXPECT_NE(r.errors.find("Sorry, unknown command line option '" + c.shown + "'.  Use '-h' for a list.\n"),
                  std::string::npos)
            << describe(c.args) << ": " << r.errors;
        EXPECT_EQ(r.result.output, "") << describe(c.args);
    }
}

TEST_F(LauncherStartup, OptionsActInOrder) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string after_exe;  // the log after the executable-name line; "@help" stands for the help
    } cases[] = {
        {{"-v", "-h"}, 0, "Setting verbose printing mode.\n@help"},
        {{"-b", "-u", "-h"}, 0, "Forcing beta test mode.\nForcing non-beta test mode.\n@help"},
        {{"--VERBOSE", "--Beta", "--unbeta", "-h"}, 0,
         "Setting verbose printing mode.\nForcing beta test mode.\nForcing non-beta test mode.\n@help"},
        {{"-b", "-zz", "-h"}, 1, "Forcing beta test mode.\nSorry, unknown command line option '-zz'.  Use '-h' for a list.\n"},
        {{"-h", "-zz"}, 0, "@help"},
        // A typographic dash reads as a plain one.
        {{"\xe2\x80\x93" "b", "-h"}, 0, "Forcing beta test mode.\n@help"},
        {{"\xe2\x80\x93" "B", "\xe2\x80\x94" "u", "-h"}, 0, "Forcing beta test mode.\nForcing non-beta test mode.\n@help"},
        {{"\xe2\x80\x93" "x"}, 1, "Sorry, unknown command line option '-x'.  Use '-h' for a list.\n"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.result.exit_status, c.status) << describe(c.args);
        std::string expect = c.after_exe;
        size_t at = expect.find("@help");
        if (at != std::string::npos) expect.replace(at, 5, help());
        EXPECT_EQ(r.log, exe_line() + expect) << describe(c.args);
    }
}

TEST_F(LauncherStartup, ToolkitOptionsAreLeftToTheToolkit) {
    // The display option belongs to the window toolkit; the launcher sees only what follows, and
    // an argument after it keeps its raw bytes.
    Outcome r = run({"--display", getenv("DISPLAY"), "-v", "\xff\xc3x"});
    EXPECT_EQ(r.result.exit_status, 1);
    EXPECT_EQ(r.log, exe_line() + "Setting verbose printing mode.\n"
                                  "Sorry, unknown command line option '..x'.  Use '-h' for a list.\n");
}

TEST_F(LauncherStartup, LogIsAppendedAcrossRuns) {
    TempDir home;
    ASSERT_EQ(run({"-h"}, &home).result.exit_status, 0);
    Outcome second = run({"-q"}, &home);
    ASSERT_EQ(second.result.exit_status, 1);
    EXPECT_EQ(second.log, exe_line() + help() + exe_line() + "Sorry, unknown command line option '-q'.  Use '-h' for a list.\n");
}

TEST_F(LauncherStartup, NoHomeIsReportedOnStandardOutput) {
    LauncherOptions o;
    o.capture_stdout = true;
    o.timeout_ms = 20000;
    TempDir cwd;
    o.working_directory = cwd.path();
    LauncherResult r = run_launcher(o);  // home left empty: HOME unset
    EXPECT_EQ(r.exit_status, 1);
    const std::string last = "Boot failed, unable to get at system config directory.\n";
    ASSERT_GE(r.output.size(), last.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - last.size()), last);
    // No other candidate directory is tried.
    EXPECT_NE(access(cwd.file(".Veldrith").c_str(), F_OK), 0);
}

TEST_F(LauncherStartup, UnwritableHomeFallsBackToTheWorkingDirectory) {
    // HOME names a regular file, so Library cannot be made there for any user; the hidden
    // directory in the working directory comes next.
    TempDir cwd;
    std::string not_a_dir = cwd.file("home-file");
    ASSERT_TRUE(testing_support::write_file(not_a_dir, ""));
    LauncherOptions o;
    o.home = not_a_dir;
    o.args = {"-h"};
    o.working_directory = cwd.path();
    o.capture_stdout = true;
    LauncherResult r = run_launcher(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(from_executable_name(read_file(cwd.file(".Veldrith/qorvex_launcher_log.txt"))), exe_line() + help());
}
