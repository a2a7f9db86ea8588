// The exclude manifest: a plain list of file names that the updater must never touch. Each line of
// its file names one file; blank lines and lines starting with '#' are ignored.
#ifndef VELDRITH_UPDATE_EXCLUDE_MANIFEST_H
#define VELDRITH_UPDATE_EXCLUDE_MANIFEST_H

#include "update/file_manifest.h"

class mzu_exclude_manifest {
public:
    // Owned entries; only their names are set.
    mzu_file_manifest_entry *entry_list = nullptr;

    mzu_exclude_manifest() = default;
    ~mzu_exclude_manifest();
    mzu_exclude_manifest(const mzu_exclude_manifest &) = delete;
    mzu_exclude_manifest &operator=(const mzu_exclude_manifest &) = delete;

    // Appends one entry per name line in file order; returns their number, -1 when the file cannot
    // be opened.
    int load_file(const char *path);
    // 1 when some excluded name equals entry's name exactly, else 0.
    int contains(const mzu_file_manifest_entry *entry) const;
};

#endif
