// Fuzz target for the update server's request targets: decoding never overruns or keeps a NUL, and
// a target that resolves always names a file inside the served root, whatever escapes, dot
// components and symbolic links it goes through.
#include "request_target.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string scratch;

// The tree goes away with the process.
static void remove_scratch() {
    for (const char *name : {"/root/d/f", "/root/out", "/root/in", "/root/up", "/secret"})
        unlink((scratch + name).c_str());
    for (const char *name : {"/root/d", "/root", ""}) rmdir((scratch + name).c_str());
}

// A served root with a file, a nested file and links inside and outside, next to a secret file.
static const std::string &served_root() {
    static std::string root;
    if (!root.empty()) return root;
    char pattern[] = "/tmp/veldrith-fuzz-target-XXXXXX";
    const char *base = mkdtemp(pattern);
    if (!base) std::abort();
    std::string b = base;
    scratch = b;
    std::atexit(remove_scratch);
    mkdir((b + "/root").c_str(), 0755);
    mkdir((b + "/root/d").c_str(), 0755);
    FILE *f = std::fopen((b + "/root/d/f").c_str(), "w");
    if (f) std::fclose(f);
    f = std::fopen((b + "/secret").c_str(), "w");
    if (f) std::fclose(f);
    symlink("../secret", (b + "/root/out").c_str());
    symlink("d", (b + "/root/in").c_str());
    symlink("..", (b + "/root/up").c_str());
    char resolved[PATH_MAX];
    if (!realpath((b + "/root").c_str(), resolved)) std::abort();
    root = resolved;
    return root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::string target(reinterpret_cast<const char *>(data), size);
    target = target.c_str();  // the request line ends at a NUL as it would in the processor

    for (int room : {1, 8, 64, PATH_MAX}) {
        char *out = static_cast<char *>(std::malloc(room));
        int r = decode_request_target(target.c_str(), out, room);
        if (r == request_target_ok && std::strlen(out) >= static_cast<size_t>(room)) std::abort();
        std::free(out);
    }

    const std::string &root = served_root();
    char file[PATH_MAX];
    int r = resolve_request_target(root.c_str(), target.c_str(), file);
    if (r == request_target_ok) {
        if (std::strncmp(file, root.c_str(), root.size()) != 0 || file[root.size()] != '/') std::abort();
        struct stat info;
        if (stat(file, &info) != 0 || !S_ISREG(info.st_mode)) std::abort();
    }
    // The server's one-open way must agree with resolving: the same result and the same file.
    char opened[PATH_MAX];
    int fd = -2;
    struct stat info;
    int o = open_request_target(root.c_str(), target.c_str(), opened, &fd, &info);
    if (o != r) std::abort();
    if (o == request_target_ok) {
        if (std::strcmp(opened, file) != 0 || fd < 0) std::abort();
        close(fd);
    } else if (fd != -1) {
        std::abort();
    }
    return 0;
}
