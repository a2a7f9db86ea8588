// Small helpers shared by the end-to-end tests that start the launcher and its update server: polling,
// file sizes, counting log lines, running a tool (and the publisher) to its end, and the
// recording game script that stands in for a released client.
#ifndef VELDRITH_TESTS_E2E_HELPERS_H
#define VELDRITH_TESTS_E2E_HELPERS_H

#include "test_support.h"

#include <string>
#include <vector>

namespace testing_support {

// A fresh HOME and the paths the launcher keeps under it; end-to-end fixtures derive from it.
struct LauncherHome {
    TempDir home;
    std::string config = home.path() + "/Library/Veldrith";
    std::string executables = config + "/executables";
    std::string local_manifest = executables + "/update_manifest.lst";
    std::string temporary = executables + "/download.tmp";
    std::string runs = home.path() + "/game_runs.txt";  // where game_script records each start
};

// Where the launcher looks on its update server, the manifest it fetches there, and the line it logs
// when that fetch fails.
inline const std::string kServed = "/downloads/qorvex_v3/";
inline const std::string kManifestName = "manifest_macos_executables.txt.gz";
inline const std::string kFetchError =
    "Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, aborting update.\n";

// Polls condition every 20 ms for up to timeout_ms; true when it held.
template <typename F>
bool wait_for(F condition, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (condition()) return true;
        sleep_ms(20);
    }
    return condition();
}

// The size of the file at path, -1 when there is none.
long long file_size(const std::string &path);

// The lines of text, without their line feeds (a last line without one included).
std::vector<std::string> split_lines(const std::string &text);

// How often needle occurs in text.
int count_of(const std::string &text, const std::string &needle);

// Runs a program to its end (on display when given, else the test's own); its standard output
// (exit status in *status).
std::string run_tool(const std::string &program, const std::vector<std::string> &args, int *status = nullptr,
                     const std::string &display = "");

// veldrith-publish beside the running test binary (<build>/bin).
std::string publish_binary();

// Runs veldrith-publish with args to its end: its exit status (its standard output in *output).
int run_publish(const std::vector<std::string> &args, std::string *output = nullptr);

// A game release: a script of at least 100 bytes that appends its path and arguments to
// $HOME/game_runs.txt; padding after its exit makes it as large as a test needs.
std::string game_script(const std::string &release, size_t size = 0);

// The launcher built from commit of the repository at source_dir, once, into out_dir (about half a
// minute with the compiler cache warm; the first build on a machine takes longer): its path, or empty
// (with a test failure) when it cannot be built.
std::string earlier_launcher(const std::string &source_dir, const std::string &commit, const std::string &out_dir);

}  // namespace testing_support

#endif
