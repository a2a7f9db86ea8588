// The naming rule of encoded files.
#include "update/transfer_name.h"

#include "update/content_digest.h"
#include "update/transfers_list.h"

#include <cstring>

// Builds the path of an encoded file and recognises such paths again by how they end. Both tests
// go through encoded_name, which accepts a path only when its last directory is
// transfers_directory; the content-addressed test then checks the remaining name character by
// character.
std::string transfer_encoded_path(const char *target_hash, const char *base_hash, const char *encoded_hash,
                                  bool content_addressed) {
    std::string directory = std::string(transfers_directory) + "/";
    if (content_addressed) return directory + encoded_hash + ".zst";
    if (base_hash && *base_hash) return directory + target_hash + ".from-" + base_hash + ".zst";
    return directory + target_hash + ".full.zst";
}

// The last component of path, when the component before it is transfers_directory; else null.
static const char *encoded_name(const char *path) {
    if (!path) return nullptr;
    const char *slash = strrchr(path, '/');
    if (!slash) return nullptr;
    size_t length = strlen(transfers_directory);
    // The length comparison has to come first, since slash - length would otherwise point before
    // the start of path.
    if ((size_t)(slash - path) < length || strncmp(slash - length, transfers_directory, length) != 0) return nullptr;
    // The directory's name is a whole component.
    if ((size_t)(slash - path) > length && slash[-(long)length - 1] != '/') return nullptr;
    return slash + 1;
}

int transfer_path_is_content_addressed(const char *path) {
    const char *name = encoded_name(path);
    if (!name) return 0;
    // The terminator is not a hexadecimal digit, so a name that is too short fails here before
    // anything past its end is read.
    for (int i = 0; i < content_digest_hex_length; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
    return strcmp(name + content_digest_hex_length, ".zst") == 0 ? 1 : 0;
}

int transfer_path_is_encoded(const char *path) {
    const char *name = encoded_name(path);
    return name && *name ? 1 : 0;
}
