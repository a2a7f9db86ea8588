/*
 * Gives tests scoped resources plus small file, clock and shell helpers. TempDir, ScopedEnv and
 * LogCapture each set something up in the constructor and undo it in the destructor, so a test
 * that leaves its scope early still cleans up. LogCapture builds on the others: its log file lives
 * in its own TempDir, text() goes through read_file, and the directory finally goes through
 * remove_tree. Environment variables and the log level belong to the whole process, so nested
 * scopes must end in the reverse order of their start.
 */
#include "test_support.h"

#include "base/notify.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/veldrith-test-XXXXXX";
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", templ.c_str());
    // mkdtemp replaces the X characters in place, which is why the name is copied to a writable
    // buffer. On failure path_ stays empty and the destructor removes nothing.
    if (mkdtemp(buf)) path_ = buf;
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

void remove_tree(const std::string &path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
    // tree it points to stays untouched.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // tests make read-only directories
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        // rmdir succeeds only on an empty directory, so the children have to go first.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    // Kept apart from the text, since a variable set to "" must come back as empty and not as
    // unset.
    had_old_ = old != nullptr;
    if (old) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

LogCapture::LogCapture(int level) : old_level_(xirr_client_debug_log_level) {
    if (xirr_client_is_debug_logfile_open()) xirr_client_debug_logfile_close();
    path_ = dir_.file("log.txt");
    xirr_client_set_debug_logfile_name(path_.c_str());
    xirr_client_debug_log_level = level;
    enable_library_code_notify();
    set_library_code_notify_exclude_mask(0);
}

LogCapture::~LogCapture() {
    // The body runs before dir_ is destroyed, so the log is closed before its directory is
    // deleted.
    if (xirr_client_is_debug_logfile_open()) xirr_client_debug_logfile_close();
    xirr_client_set_debug_logfile_name(nullptr);
    xirr_client_debug_log_level = old_level_;
}

std::string LogCapture::text() const { return read_file(path_); }

void LogCapture::clear() {
    if (FILE *f = fopen(path_.c_str(), "w")) fclose(f);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out);
}

std::string settings_file_text(const std::string &version, const std::string &beta) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<launcher_config>\n"
           "  <launcher_version>" +
           version +
           "</launcher_version>\n"
           "  <beta_test_enable>" +
           beta +
           "</beta_test_enable>\n"
           "</launcher_config>\n"
           "\n";
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string run_shell(const std::string &command, int *status) {
    if (status) *status = -1;
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int result = pclose(pipe);
    // A shell that runs "exit 3" gives 3; one ended by a signal keeps the -1 set at the top.
    if (status && result != -1 && WIFEXITED(result)) *status = WEXITSTATUS(result);
    return output;
}

}  // namespace testing_support
