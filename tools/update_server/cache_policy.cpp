#include "cache_policy.h"

#include <cstring>

const char *const cache_control_revalidate = "no-cache";
const char *const cache_control_long = "public, max-age=31536000";
const char *const cache_control_immutable = "public, max-age=31536000, immutable";

// launcher.transfers/ followed by 64 lowercase hexadecimal digits and ".zst", ending path.
static int content_addressed(const char *path, const char *name) {
    static const char directory[] = "launcher.transfers/";
    size_t directory_length = sizeof directory - 1;
    if ((size_t)(name - path) < directory_length || std::strncmp(name - directory_length, directory, directory_length) != 0)
        return 0;
    for (int i = 0; i < 64; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
    return std::strcmp(name + 64, ".zst") == 0;
}

const char *update_server_cache_control(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (std::strncmp(name, "manifest_", 9) == 0 || std::strncmp(name, "transfers", 9) == 0)
        return cache_control_revalidate;
    return content_addressed(path, name) ? cache_control_immutable : cache_control_long;
}
