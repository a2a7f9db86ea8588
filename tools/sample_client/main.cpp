// veldrith-sample-client: a stand-in game client for the demo. It says who started it and with which
// arguments, then exits 0, so that a boot by the launcher is visible on the terminal.
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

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
    return 0;
}
