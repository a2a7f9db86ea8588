// The file manifest: a list of files, each with a content hash text, a size and a name relative to a
// base directory, plus the line format shared by the local manifest file and the remote manifest.
//
// The local manifest (update_manifest.lst in the executables directory) records what the updater
// installed; the boot reads it to learn which executables exist, the file updater compares remote
// entries with it and records each finished download. The remote manifest fetch parses its lines
// with parse_manifest_entry.
//
// A manifest owns its entries. Names are matched exactly and case-sensitively through a hash index;
// when two entries share a name the one added later is found.
#ifndef VELDRITH_UPDATE_FILE_MANIFEST_H
#define VELDRITH_UPDATE_FILE_MANIFEST_H

#include "util/hash_table.h"

#include <cstdint>

// One manifest line. name and hash are heap copies owned by the entry.
class mzu_file_manifest_entry {
public:
    char *name = nullptr;
    char *hash = nullptr;
    int32_t size = 0;
    mzu_file_manifest_entry *next = nullptr;

    mzu_file_manifest_entry() = default;
    ~mzu_file_manifest_entry();
    mzu_file_manifest_entry(const mzu_file_manifest_entry &) = delete;
    mzu_file_manifest_entry &operator=(const mzu_file_manifest_entry &) = delete;

    // Replaces the hash with a copy of text (null leaves it null).
    void update_hash(const char *text);
};

// Destroys every entry of the list that starts at *list and sets *list to null.
void mzu_destroy_entry_list(mzu_file_manifest_entry **list);

// Parses one manifest line. *out is set to null first. Returns 1 for a comment or empty line (*out
// stays null) and for a valid line (*out gets a new entry owned by the caller); returns 0 after
// reporting a syntax error (category 16, module 12), naming source ("file manifest", "downloaded
// data") and then the line.
int parse_manifest_entry(const char *source, const char *line, mzu_file_manifest_entry **out);

class mzu_file_manifest {
public:
    mzu_file_manifest_entry *entry_list;
    VoidPointerHashTable name_index;

    mzu_file_manifest();
    ~mzu_file_manifest();
    mzu_file_manifest(const mzu_file_manifest &) = delete;
    mzu_file_manifest &operator=(const mzu_file_manifest &) = delete;

    // Reads the file into a fresh list in file order. Returns the number of entries, or -1 when the
    // file cannot be opened or a line is malformed (the entries before that line are kept).
    int load_file(const char *path);
    // The entry whose name equals entry's name, or null.
    mzu_file_manifest_entry *get(const mzu_file_manifest_entry *entry);
    // Copies hash and size into the entry of that name, or adds a copy of entry at the front.
    void update_entry(const mzu_file_manifest_entry *entry);
    // Unlinks entry (one of this manifest's) from the list and the index and destroys it.
    void remove_entry(mzu_file_manifest_entry *entry);
    // Drops every entry whose base_dir/name is not a regular file (the bare name when base_dir is
    // null or empty). Returns the number of entries kept.
    int remove_entries_for_deleted_files(const char *base_dir);
    // Writes the manifest file: 1 on success, 0 (reported) when it cannot be written. The old file
    // is replaced only by a complete, flushed new one, written to path + ".tmp", which is created
    // anew (a link planted there is removed, never written through).
    int save_file(const char *path);
    // Destroys every entry.
    void clear();
};

#endif
