// A name the served tree publishes keeps its bytes: caches and CDNs keep a release file for a year,
// and a launcher that has a file installed does not fetch it again while its size is right, so new
// bytes under an old name would reach some players and not others. veldrith-publish asks this before
// any work and refuses such a run unless the operator names the file with --replace.
//
// A name counts as published when the manifest being replaced lists it, or when the served directory
// holds a file under it (a name served once may still sit in a cache, even when a later manifest
// dropped or withdrew it).
#ifndef VELDRITH_TOOLS_PUBLISH_PUBLISHED_NAMES_H
#define VELDRITH_TOOLS_PUBLISH_PUBLISHED_NAMES_H

#include <map>
#include <set>
#include <string>
#include <vector>

struct published_names_check {
    std::map<std::string, std::string> old_entries;  // the manifest being replaced: name to SHA-256
    std::string served_dir;                          // OUTPUT_DIR's directory of release files
    std::vector<std::string> names, hashes;          // what this run publishes (same order)
    std::set<std::string> replace;                   // the names given with --replace
};

// 1 when every name either keeps its published bytes, is new, or is named in check.replace; then
// *replaced holds the names whose published bytes this run changes. 0 with the reason otherwise
// (also when --replace names a file this run does not publish).
int check_published_names(const published_names_check &check, std::set<std::string> *replaced, std::string *error);

#endif
