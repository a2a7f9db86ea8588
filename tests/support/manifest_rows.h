// Manifest entries as plain rows for the update tests: a Row (hash, size, name) that compares and
// prints, the rows of any manifest that keeps an entry_list (the local file manifest, the fetched
// remote manifest), and one line of the manifest file format.
#ifndef VELDRITH_TESTS_MANIFEST_ROWS_H
#define VELDRITH_TESTS_MANIFEST_ROWS_H

#include "update/file_manifest.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace manifest_rows {

struct Row {
    std::string hash;
    int size;
    std::string name;
    bool operator==(const Row &o) const { return hash == o.hash && size == o.size && name == o.name; }
};

inline std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.hash << ", " << r.size << ", '" << r.name << "'}";
}

// The entries of m in list order; a missing hash or name reads "<null>".
template <typename Manifest>
std::vector<Row> rows(const Manifest &m) {
    std::vector<Row> out;
    for (const mzu_file_manifest_entry *e = m.entry_list; e; e = e->next)
        out.push_back({e->hash ? e->hash : "<null>", e->size, e->name ? e->name : "<null>"});
    return out;
}

// One line of a manifest file: the hash, the size right-aligned in ten columns, the name.
inline std::string manifest_line(const std::string &hash, int size, const std::string &name) {
    char padded[16];
    snprintf(padded, sizeof padded, "%10d", size);
    return hash + " " + padded + " " + name + "\n";
}

}  // namespace manifest_rows

#endif
