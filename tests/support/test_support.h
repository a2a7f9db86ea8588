// Shared helpers for the tests: a temporary directory, an environment variable set for one scope,
// a capture of the debug log into a temporary file so that tests can check its lines, files read and
// written whole, a monotonic clock, and shell commands run for their output.
#ifndef VELDRITH_TEST_SUPPORT_H
#define VELDRITH_TEST_SUPPORT_H

#include <string>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable and restores it at scope end.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();

private:
    std::string name_;
    std::string old_;
    bool had_old_;
};

// Sends the debug log to a temporary file for one scope, at the given level.
class LogCapture {
public:
    explicit LogCapture(int level = 1);
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    // Forgets what was logged so far.
    void clear();
    const std::string &path() const { return path_; }

private:
    TempDir dir_;
    mutable std::string path_;
    int old_level_;
};

std::string read_file(const std::string &path);

// Milliseconds from a monotonic clock, and a pause of ms milliseconds.
long long now_ms();
void sleep_ms(int ms);

// Runs a shell command line built by the test itself to its end: its standard output (the exit
// status in *status; -1 when the shell could not start or did not exit normally).
std::string run_shell(const std::string &command, int *status = nullptr);
bool write_file(const std::string &path, const std::string &content);

// launcher.cfg as the launcher writes it, with the given version and beta_test_enable texts.
std::string settings_file_text(const std::string &version, const std::string &beta);
void remove_tree(const std::string &path);

}  // namespace testing_support

#endif
