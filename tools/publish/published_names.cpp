// Names whose bytes a run would change, and whether the operator allowed it.
#include "published_names.h"

#include "update/content_digest.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// The SHA-256 the tree publishes under name: the old manifest's, else the served file's; empty when
// the tree has never published it. 0 when the served file cannot be read.
static int published_hash(const published_names_check &check, const std::string &name, std::string *hash,
                          std::string *error) {
    auto listed = check.old_entries.find(name);
    if (listed != check.old_entries.end()) {
        *hash = listed->second;
        return 1;
    }
    std::string path = check.served_dir + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        hash->clear();
        return 1;
    }
    char hex[content_digest_hex_length + 1];
    int64_t size = 0;
    if (!content_digest_of_file(path.c_str(), hex, &size)) {
        *error = "cannot read the published file '" + path + "': " + strerror(errno);
        return 0;
    }
    *hash = hex;
    return 1;
}

int check_published_names(const published_names_check &check, std::set<std::string> *replaced, std::string *error) {
    replaced->clear();
    for (const std::string &name : check.replace) {
        bool published = false;
        for (const std::string &own : check.names) published = published || own == name;
        if (!published) {
            *error = "--replace names '" + name + "', which this run does not publish";
            return 0;
        }
    }
    for (size_t i = 0; i < check.names.size(); i++) {
        const std::string &name = check.names[i];
        std::string hash;
        if (!published_hash(check, name, &hash, error)) return 0;
        if (hash.empty() || hash == check.hashes[i]) continue;
        if (!check.replace.count(name)) {
            *error = "cannot publish '" + name + "': the tree already publishes other bytes under this name " +
                     "(SHA-256 " + hash + "), which caches and installed launchers keep; publish the new bytes " +
                     "under a new name that sorts last, or give --replace '" + name + "'";
            return 0;
        }
        replaced->insert(name);
    }
    return 1;
}
