// The file manifest, its line parser and the local manifest file.
#include "update/file_manifest.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "platform/files.h"
#include "util/record_readers.h"
#include "util/words.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Entries

mzu_file_manifest_entry::~mzu_file_manifest_entry() {
    // Only the two texts are freed here. The entry after this one is left alone, so whoever
    // deletes a linked entry must read or relink next first.
    xirr_string_free(&name);
    xirr_string_free(&hash);
}

// The old text is freed before the new one is copied, so text must not point into this entry's own
// hash.
void mzu_file_manifest_entry::update_hash(const char *text) {
    xirr_string_free(&hash);
    hash = xirr_string_dup(text);
}

// The head moves on before each delete, so next is read while its entry still exists and *list
// never points at a destroyed one.
void mzu_destroy_entry_list(mzu_file_manifest_entry **list) {
    while (*list) {
        mzu_file_manifest_entry *entry = *list;
        *list = entry->next;
        delete entry;
    }
}

// ---------------------------------------------------------------------------------------------
// Line format

static int is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads the words in the order hash, size, name. The entry is allocated only after all three are
// accepted, so the error returns have nothing to free.
int parse_manifest_entry(const char *source, const char *line, mzu_file_manifest_entry **out) {
    *out = nullptr;
    if (!line) return 1;
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == 0 || *p == '#') return 1;

    // Only the first ten characters must be lowercase hex; whatever follows up to the next space
    // also joins the hash. A short word fails at its end, before anything past the terminator is
    // read: "abc123 10 x" stops at i = 6, on the space.
    for (int i = 0; i < 10; i++) {
        if (!is_lower_hex_digit(p[i])) {
            notifyf(NOTIFY_DATA_FILE,
                    "Syntax error in %s - bad or missing hash field for line:", source);
            library_code_notify(line, NOTIFY_DATA_FILE);
            return 0;
        }
    }
    // The hash is the first word; one pass finds its end and the start of the size after it.
    const char *hash_end = p;
    while (*hash_end && !word_is_space(*hash_end)) hash_end++;
    const char *size_word = hash_end;
    while (word_is_space(*size_word)) size_word++;
    // A line that ends after the hash takes the same error path as one whose size is not a number.
    if (!*size_word) size_word = nullptr;
    int size = 0;
    if (!size_word || !is_int(size_word, &size)) {
        notifyf(NOTIFY_DATA_FILE,
                "Syntax error in %s - bad or missing file size for line:", source);
        library_code_notify(line, NOTIFY_DATA_FILE);
        return 0;
    }
    const char *name = next_arg(size_word);
    if (!name) {
        notifyf(NOTIFY_DATA_FILE, "Syntax error in %s - missing file name for line:", source);
        library_code_notify(line, NOTIFY_DATA_FILE);
        return 0;
    }

    mzu_file_manifest_entry *entry = new mzu_file_manifest_entry;
    // Texts are cut at 5,999 characters, as everywhere in the manifest.
    size_t hash_length = static_cast<size_t>(hash_end - p);
    // The hash is still followed by the rest of the line, so it is copied by length, not up to a
    // terminator.
    entry->hash = xirr_string_dup_n(p, hash_length < Buffer::capacity - 1 ? hash_length : Buffer::capacity - 1);
    entry->name = xirr_string_dup(name);
    entry->size = size;
    *out = entry;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Name index

static uint32_t hashtable_entry_calc(const hash_table_thing *thing) {
    const mzu_file_manifest_entry *entry = reinterpret_cast<const mzu_file_manifest_entry *>(thing);
    return calc_string_uint32_hash(entry->name ? entry->name : "");
}

// Must give the same value as hashtable_entry_calc for the same name, null counting as "" in both,
// or lookups would miss entries.
static uint32_t hashtable_string_calc(const hash_table_key *key) {
    const char *name = reinterpret_cast<const char *>(key);
    return calc_string_uint32_hash(name ? name : "");
}

// Returns 1 for a match, the reverse of strcmp. A null name equals nothing, although it hashes
// like the empty string.
static int hashtable_key_cmp(const hash_table_thing *thing, const hash_table_key *key) {
    const mzu_file_manifest_entry *entry = reinterpret_cast<const mzu_file_manifest_entry *>(thing);
    const char *name = reinterpret_cast<const char *>(key);
    if (!entry->name || !name) return 0;
    return strcmp(entry->name, name) == 0 ? 1 : 0;
}

static hash_table_thing *as_thing(mzu_file_manifest_entry *entry) {
    return reinterpret_cast<hash_table_thing *>(entry);
}

// ---------------------------------------------------------------------------------------------
// The manifest

mzu_file_manifest::mzu_file_manifest()
    : entry_list(nullptr), name_index(hashtable_entry_calc, hashtable_string_calc, hashtable_key_cmp) {}

mzu_file_manifest::~mzu_file_manifest() { clear(); }

// The index goes first because it refers to the entries by address and its callbacks read their
// names.
void mzu_file_manifest::clear() {
    name_index.clear();
    mzu_destroy_entry_list(&entry_list);
}

int mzu_file_manifest::load_file(const char *path) {
    // Never waits on a FIFO or the like planted at the name.
    FILE *file = xirr_open_regular_file(path, nullptr);
    // Returning before clear() leaves the entries of an earlier load in place when the file cannot
    // be opened.
    if (!file) return -1;
    // A fresh list: entries of an earlier load are released rather than lost.
    clear();
    // Remembering the last entry appends in file order without walking the list for each line.
    mzu_file_manifest_entry *tail = nullptr;
    int count = 0;
    char line[1024];
    while (fget_line(file, line, sizeof line) > 0) {
        mzu_file_manifest_entry *entry = nullptr;
        if (!parse_manifest_entry("file manifest", line, &entry)) {
            // Entries linked so far stay in both list and index; use_local_manifest relies on this
            // to write a damaged file again from them.
            fclose(file);
            return -1;
        }
        if (!entry) continue;
        if (tail)
            tail->next = entry;
        else
            entry_list = entry;
        tail = entry;
        // The index hashes the name, so it must be set before this call and stay unchanged while
        // the entry is indexed.
        name_index.add(as_thing(entry));
        count++;
    }
    fclose(file);
    return count;
}

// Only the name of the argument matters, so it need not belong to this manifest. The result stays
// owned by the manifest.
mzu_file_manifest_entry *mzu_file_manifest::get(const mzu_file_manifest_entry *entry) {
    if (!entry) return nullptr;
    return reinterpret_cast<mzu_file_manifest_entry *>(
        name_index.get(reinterpret_cast<const hash_table_key *>(entry->name)));
}

void mzu_file_manifest::update_entry(const mzu_file_manifest_entry *entry) {
    if (!entry) return;
    mzu_file_manifest_entry *existing = get(entry);
    if (existing) {
        // Name and position stay the same, so the index needs no change.
        existing->update_hash(entry->hash);
        existing->size = entry->size;
        return;
    }
    // The caller's texts may be borrowed, as in record_installed_file, where the hash is a local
    // array; the new entry therefore gets its own copies.
    mzu_file_manifest_entry *copy = new mzu_file_manifest_entry;
    copy->name = xirr_string_dup(entry->name);
    copy->hash = xirr_string_dup(entry->hash);
    copy->size = entry->size;
    copy->next = entry_list;
    entry_list = copy;
    name_index.add(as_thing(copy));
}

// Walks the addresses of the pointers, so removing the head needs no special case. The match is by
// address, not name, and an entry that is not in the list is left untouched.
void mzu_file_manifest::remove_entry(mzu_file_manifest_entry *entry) {
    for (mzu_file_manifest_entry **link = &entry_list; *link; link = &(*link)->next) {
        if (*link != entry) continue;
        *link = entry->next;
        // Must come before the delete, since the index may still read the entry's name.
        name_index.remove(as_thing(entry));
        delete entry;
        return;
    }
}

// With A, B, C and only B's file gone, link stands at A's next; removing B stores C there and link
// stays, so C is checked next and 2 is returned.
int mzu_file_manifest::remove_entries_for_deleted_files(const char *base_dir) {
    int kept = 0;
    mzu_file_manifest_entry **link = &entry_list;
    while (*link) {
        mzu_file_manifest_entry *entry = *link;
        Buffer path;
        if (base_dir && *base_dir) {
            path.append(base_dir);
            path.append("/");
        }
        path.append(entry->name);
        if (xirr_filename_is_regular_file(path.text)) {
            kept++;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        name_index.remove(as_thing(entry));
        delete entry;
    }
    return kept;
}

// Writes header and entries to file; 1 when every write succeeded.
static int write_manifest_lines(FILE *file, const mzu_file_manifest_entry *list) {
    // The parser skips these lines on the next load, as they begin with # or are empty.
    int ok = fputs("# This is an automatically generated file - do not modify\n"
                   "# It contains a list of the files currently managed by the\n"
                   "# updater.  Changing or deleting it may cause your next\n"
                   "# update to download far more things than it needs.\n"
                   "\n",
                   file) >= 0;
    for (const mzu_file_manifest_entry *entry = list; entry; entry = entry->next) {
        const char *hash = entry->hash ? entry->hash : "(null)";
        const char *name = entry->name ? entry->name : "(null)";
        int hash_length = entry->hash ? (int)strlen(entry->hash) : 0;
        // A short hash is reported but still written and does not fail the save. One of 10 to 19
        // characters passes the parser's check and is still reported here.
        if (hash_length < 20) {
            report_error(NOTIFY_INTEGRITY, "mzu_file_manifest::save_file",
                         "file '%s' had short hash len of %d.\n", name, hash_length);
        }
        // The size is padded to ten columns, so 1234 follows the hash after seven spaces; the
        // parser skips such runs. After a failed write the loop goes on, but ok stays 0.
        if (fprintf(file, "%s %10d %s\n", hash, (int)entry->size, name) < 0) ok = 0;
    }
    return ok;
}

// Fits the writer to the callback form xirr_replace_file takes. entries is the list head; null, an
// empty manifest, writes just the header.
static int write_manifest_content(FILE *file, void *entries) {
    return write_manifest_lines(file, (const mzu_file_manifest_entry *)entries);
}

int mzu_file_manifest::save_file(const char *path) {
    // The new content replaces the target only once it is complete and on disk, so a crash mid-save
    // never leaves a truncated manifest behind.
    if (xirr_replace_file(path, write_manifest_content, (void *)entry_list) != xirr_replace_done) {
        report_error_dash(NOTIFY_DATA_FILE, REPORT_FUNCTION, "unable to save file '%s'.", path);
        return 0;
    }
    return 1;
}
