// Linux's own headers and calls appear in src/platform alone. The build gives the launcher's libraries
// POSIX feature macros only, which hides most GNU extensions from them, but glibc declares some Linux
// calls whatever the macros say (SOCK_CLOEXEC, getrandom, the <linux/...> headers): this check finds
// those in the sources themselves.
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Headers of Linux or of glibc alone, by the start of their name.
const char *const linux_headers[] = {
    "linux/", "asm/", "gnu/", "bits/", "features.h", "malloc.h", "mcheck.h", "mntent.h",
    "sys/epoll.h", "sys/eventfd.h", "sys/fsuid.h", "sys/inotify.h", "sys/klog.h", "sys/prctl.h",
    "sys/random.h", "sys/sendfile.h", "sys/signalfd.h", "sys/syscall.h", "sys/sysinfo.h",
    "sys/sysmacros.h", "sys/timerfd.h", "sys/vfs.h", "sys/personality.h", "sys/memfd.h",
};

// Calls, flags and variables of Linux or glibc alone (whole identifiers).
const char *const linux_names[] = {
    "SOCK_CLOEXEC", "SOCK_NONBLOCK", "MSG_NOSIGNAL", "MSG_MORE", "O_TMPFILE", "O_PATH", "O_DIRECT",
    "O_NOATIME", "renameat2", "RENAME_NOREPLACE", "RENAME_EXCHANGE", "getrandom", "sync_file_range",
    "fallocate", "accept4", "pipe2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait",
    "openat2", "memrchr", "strchrnul", "rawmemchr", "mempcpy", "pthread_setname_np", "pthread_getname_np",
    "program_invocation_name", "program_invocation_short_name", "sendfile", "splice", "vmsplice",
    "copy_file_range", "statx", "gettid", "syncfs", "mremap", "prctl", "inotify_init", "inotify_init1",
    "inotify_add_watch", "eventfd", "signalfd", "timerfd_create", "memfd_create", "TEMP_FAILURE_RETRY",
    "canonicalize_file_name", "get_current_dir_name", "execvpe", "ppoll", "SO_PEERCRED", "FS_IOC_GETFLAGS",
    "sched_getaffinity", "secure_getenv", "qsort_r",
};

// Texts that only Linux answers.
const char *const linux_texts[] = {"\"/proc/", "\"/sys/"};

bool is_identifier_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The text with comments blanked out (line feeds kept, so that line numbers stay), and the insides
// of strings and characters too when strings is 0.
std::string without_comments(const std::string &text, int strings) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '"' || out[i] == '\'') {
            char quote = out[i];
            for (i++; i < out.size() && out[i] != quote && out[i] != '\n'; i++) {
                if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] != '\n') out[i++] = ' ';
                if (!strings) out[i] = ' ';
            }
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; i++) out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            size_t end = out.find("*/", i + 2);
            end = end == std::string::npos ? out.size() : end + 2;
            for (; i < end; i++)
                if (out[i] != '\n') out[i] = ' ';
            i--;
        }
    }
    return out;
}

// "name" as a whole identifier somewhere in line.
bool has_identifier(const std::string &line, const char *name) {
    size_t length = strlen(name);
    for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
        bool starts = at == 0 || !is_identifier_char(line[at - 1]);
        bool ends = at + length >= line.size() || !is_identifier_char(line[at + length]);
        if (starts && ends) return true;
    }
    return false;
}

// The Linux-only things one line uses, each as "file:line: what": line is the line without comments,
// code the same without the insides of strings (a log text may name a call).
void check_line(const std::string &file, int number, const std::string &line, const std::string &code,
                std::vector<std::string> *found) {
    std::string where = file + ":" + std::to_string(number) + ": ";
    size_t include = line.find("#include");
    if (include != std::string::npos) {
        size_t open = line.find_first_of("<\"", include);
        for (const char *header : linux_headers)
            if (open != std::string::npos && line.compare(open + 1, strlen(header), header) == 0)
                found->push_back(where + "header " + header);
        return;
    }
    for (const char *name : linux_names)
        if (has_identifier(code, name)) found->push_back(where + name);
    for (const char *text : linux_texts)
        if (line.find(text) != std::string::npos) found->push_back(where + "text " + text);
}

bool is_source(const std::string &name) {
    auto ends_with = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    return ends_with(".cpp") || ends_with(".h") || ends_with(".c");
}

// Every use of a Linux-only header, call or text in the sources under directory (named relative to
// it), except those in the subdirectory skipped.
void find_linux_only_uses(const std::string &root, const std::string &relative, const std::string &skipped,
                          std::vector<std::string> *found) {
    std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        found->push_back(directory + ": cannot be read");
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        std::string inner = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + "/" + inner).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (inner != skipped) find_linux_only_uses(root, inner, skipped, found);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !is_source(name)) continue;
        std::string text = testing_support::read_file(root + "/" + inner);
        std::istringstream lines(without_comments(text, 1)), codes(without_comments(text, 0));
        std::string line, code;
        for (int number = 1; std::getline(lines, line) && std::getline(codes, code); number++)
            check_line(inner, number, line, code, found);
    }
}

std::vector<std::string> linux_only_uses(const std::string &root, const std::string &skipped) {
    std::vector<std::string> found;
    find_linux_only_uses(root, "", skipped, &found);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

TEST(LinuxOnlyNames, TheLaunchersLibrariesUseThemOnlyInsidePlatform) {
    std::vector<std::string> found = linux_only_uses(std::string(VELDRITH_SOURCE_DIR) + "/src", "platform");
    std::string listed;
    for (const std::string &use : found) listed += "  " + use + "\n";
    EXPECT_TRUE(found.empty()) << "Linux-only names outside src/platform (put them behind a function of "
                                  "src/platform/system_calls.h):\n"
                               << listed;
}

// The check itself: it finds a planted header, call and text in code, and nothing in comments, strings,
// longer identifiers, other files or the skipped directory.
TEST(LinuxOnlyNames, TheCheckFindsUsesInCodeAndNothingElse) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("net").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("platform").c_str(), 0700), 0);
    write_file(dir.file("net/a.cpp"),
               "#include <sys/epoll.h>\n"
               "#include <sys/socket.h>\n"
               "int f(int s) { return accept4(s, 0, 0, 0); }\n"
               "const char *self = \"/proc/self/exe\";\n"
               "// MSG_NOSIGNAL in a comment\n"
               "/* getrandom\n   O_TMPFILE */ int g(int fd) { return posix_fallocate(fd, 0, 1) + my_pipe2x; }\n"
               "const char *said = \"a text that says \\\" MSG_NOSIGNAL\";\n"
               "char quote = '\"'; int h = ppoll(0, 0, 0, 0);\n");
    write_file(dir.file("net/b.h"), "#include <linux/fs.h>\n");
    write_file(dir.file("net/notes.txt"), "renameat2\n");
    write_file(dir.file("platform/linux.cpp"), "#include <linux/fs.h>\nint r = renameat2(0, 0, 0, 0, 0);\n");
    std::vector<std::string> expected = {
        "net/a.cpp:1: header sys/epoll.h",
        "net/a.cpp:3: accept4",
        "net/a.cpp:4: text \"/proc/",
        "net/a.cpp:9: ppoll",
        "net/b.h:1: header linux/",
    };
    EXPECT_EQ(linux_only_uses(dir.path(), "platform"), expected);
}
