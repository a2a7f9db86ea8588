// veldrith-sample-client: a stand-in game client for the demo. It says who started it and with which
// arguments, empties the launcher's crash-detect file as a game does once it has started well, then
// exits 0, so that a boot by the launcher is visible on the terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Empties $HOME/Library/Veldrith/bootname.txt, where the launcher names the build it is starting.
// Left there, the name tells the next launcher that this build failed to start, and it starts an
// older one. The file is emptied, not removed, and only when it is a regular file that is already
// there: never created, never followed through a link, never waited on.
static void clear_crash_detect_file() {
    const char *home = std::getenv("HOME");
    if (!home || !*home) return;
    std::string path = std::string(home) + "/Library/Veldrith/bootname.txt";
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        std::fprintf(stderr, "veldrith-sample-client: cannot empty '%s'\n", path.c_str());
    close(fd);
}

// The command name of process pid, from /proc; "?" when it cannot be read.
static void process_name(pid_t pid, char *out, int size) {
    std::snprintf(out, size, "?");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return;
    if (std::fgets(out, size, f)) out[std::strcspn(out, "\n")] = 0;
    std::fclose(f);
}

int main(int argc, char **argv) {
    // The launcher replaces its own process with the game, passing "-l" and its version.
    const char *launcher_version = nullptr;
    for (int i = 1; i + 1 < argc; i++)
        if (!std::strcmp(argv[i], "-l")) launcher_version = argv[i + 1];

    char parent[64];
    process_name(getppid(), parent, sizeof parent);
    const struct passwd *user = getpwuid(getuid());
    const char *name = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];

    std::printf("veldrith-sample-client '%s': started by %s (process %d, parent %d '%s', user %s) with %d argument%s:",
                name, launcher_version ? "the Veldrith launcher" : "someone other than the launcher",
                static_cast<int>(getpid()), static_cast<int>(getppid()), parent, user ? user->pw_name : "?", argc - 1,
                argc == 2 ? "" : "s");
    for (int i = 1; i < argc; i++) std::printf(" '%s'", argv[i]);
    if (launcher_version) std::printf(" (launcher version %s)", launcher_version);
    std::printf("\n");
    std::fflush(stdout);
    // Started well: the launcher may boot this build again next time.
    if (launcher_version) clear_crash_detect_file();
    return 0;
}
