// Helpers of the end-to-end tests (see e2e_helpers.h).
#include "e2e_helpers.h"

#include "launcher_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace testing_support {

long long file_size(const std::string &path) {
    // Any failure of stat gives -1, so 0 tells that the path exists and is empty.
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long long)info.st_size : -1;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty lines are kept, but a final line feed opens no further line: "a\n\nb\n" gives "a", ""
    // and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string run_tool(const std::string &program, const std::vector<std::string> &args, int *status,
                     const std::string &display) {
    LauncherOptions o;
    o.program = program;
    o.args = args;
    if (!display.empty()) o.env = {{"DISPLAY", display}};
    o.capture_stdout = true;
    o.timeout_ms = 30000;
    LauncherResult r = run_launcher(o);
    // This is -1 when a signal ended the program, the kill after the 30-second time-out included;
    // the output read until then is returned all the same.
    if (status) *status = r.exit_status;
    return r.output;
}

std::string publish_binary() {
    std::string launcher = launcher_binary();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the bare program name results.
    return launcher.substr(0, launcher.rfind('/') + 1) + "veldrith-publish";
}

int run_publish(const std::vector<std::string> &args, std::string *output) {
    int status = -1;
    std::string text = run_tool(publish_binary(), args, &status);
    if (output) *output = text;
    return status;
}

std::string game_script(const std::string &release, size_t size) {
    std::string script = "#!/bin/sh\n# Recording game client for the launcher's update tests, release " + release +
                         ".\nprintf '%s\\n' \"$0\" \"$@\" >> \"$HOME/game_runs.txt\"\nexit 0\n";
    while (script.size() < size) {
        std::string pad = "# padding " + std::string(100, 'x') + "\n";
        // The last piece is cut to what is still missing, so the script ends at exactly size
        // bytes; a size below the script's own length adds nothing.
        script += pad.substr(0, std::min(pad.size(), size - script.size()));
    }
    return script;
}

std::string earlier_launcher(const std::string &source_dir, const std::string &commit, const std::string &out_dir) {
    LauncherOptions o;
    o.program = "/bin/sh";
    o.args = {source_dir + "/tests/e2e/build_earlier_launcher.sh", source_dir, commit, out_dir};
    o.capture_stdout = true;
    o.timeout_ms = 20 * 60 * 1000;
    LauncherResult r = run_launcher(o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // The build script's first output line is taken as the path, without its line feed.
    return r.exit_status == 0 ? r.output.substr(0, r.output.find('\n')) : "";
}

}  // namespace testing_support
