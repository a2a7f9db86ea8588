// The exclude manifest: names the updater leaves alone.
#include "update/exclude_manifest.h"

#include "base/buffer.h"
#include "platform/files.h"
#include "util/record_readers.h"

#include <cstdio>
#include <cstring>

// Holds a linked list of names read from a text file and compares entries with it by exact,
// case-sensitive name. Loading appends to the list, so names from several files can add up until
// the destructor releases them.
mzu_exclude_manifest::~mzu_exclude_manifest() { mzu_destroy_entry_list(&entry_list); }

int mzu_exclude_manifest::load_file(const char *path) {
    FILE *file = xirr_open_regular_file(path, nullptr);
    if (!file) return -1;
    // tail addresses the link to fill next, so an empty list needs no special case.
    mzu_file_manifest_entry **tail = &entry_list;
    while (*tail) tail = &(*tail)->next;
    int count = 0;
    char line[1024];
    while (fget_line(file, line, sizeof line) > 0) {
        const char *p = line;
        while (*p == ' ' || *p == '\t') p++;
        // Tested after the leading blanks are skipped, so an indented '#' also starts a comment.
        if (*p == 0 || *p == '#') continue;
        mzu_file_manifest_entry *entry = new mzu_file_manifest_entry;
        entry->name = xirr_string_dup(p);
        *tail = entry;
        tail = &entry->next;
        count++;
    }
    fclose(file);
    return count;
}

int mzu_exclude_manifest::contains(const mzu_file_manifest_entry *entry) const {
    if (!entry || !entry->name) return 0;
    for (const mzu_file_manifest_entry *e = entry_list; e; e = e->next)
        if (e->name && strcmp(e->name, entry->name) == 0) return 1;
    return 0;
}
