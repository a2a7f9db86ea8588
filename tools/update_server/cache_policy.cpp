#include "cache_policy.h"

#include "update/transfer_name.h"

#include <cstring>

const char *const cache_control_revalidate = "no-cache";
const char *const cache_control_long = "public, max-age=31536000";
const char *const cache_control_immutable = "public, max-age=31536000, immutable";

const char *update_server_cache_control(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (std::strncmp(name, "manifest_", 9) == 0 || std::strncmp(name, "transfers", 9) == 0)
        return cache_control_revalidate;
    // The publisher and the server share one rule for the names that are the digest of their bytes.
    return transfer_path_is_content_addressed(path) ? cache_control_immutable : cache_control_long;
}
