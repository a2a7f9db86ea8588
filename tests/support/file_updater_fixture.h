// The file updater's test bench, shared by the tests of its decisions and its update runs: entries
// owned by the test, manifest lines in the updater's own format, a fixture with a destination, a
// temporary file and a local manifest in a fresh directory whose status lines are collected, and an
// updater set up the way the launcher does. Update runs talk to port 80 of kServerAddress, an address
// no other test binary uses.
#ifndef VELDRITH_TESTS_FILE_UPDATER_FIXTURE_H
#define VELDRITH_TESTS_FILE_UPDATER_FIXTURE_H

#include "base/buffer.h"
#include "manifest_rows.h"
#include "served_bytes.h"
#include "test_support.h"
#include "update/file_updater.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace file_updater_testing {

using manifest_rows::manifest_line;
using served_bytes::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;

// The updater always talks to port 80; this address is used by no other test binary.
inline const char kServerAddress[] = "127.0.9.1";
inline const char kRoot[] = "/downloads/qorvex_v3";

// An entry owned by the test.
struct Entry {
    mzu_file_manifest_entry e;
    Entry(const std::string &name, const std::string &hash, int size) {
        e.name = xirr_string_dup(name.c_str());
        e.hash = xirr_string_dup(hash.c_str());
        e.size = size;
    }
    static Entry of(const std::string &name, const std::string &content) {
        return Entry(name, sha256_hex(content), (int)content.size());
    }
    Entry(Entry &&o) {
        e.name = o.e.name;
        e.hash = o.e.hash;
        e.size = o.e.size;
        o.e.name = o.e.hash = nullptr;
    }
};

// A destination directory, a temporary file and a local manifest path in a fresh directory, and an
// updater whose status lines are collected.
struct Fixture {
    TempDir dir;
    std::string dest = dir.file("executables");
    std::string tmp = dir.file("executables/download.tmp");
    std::string manifest = dir.file("executables/update_manifest.lst");
    xirr_file_updater updater;
    std::vector<std::string> status;
    std::vector<double> overall;  // every overall progress value, in percent of the total

    Fixture() {
        updater.user_data = this;
        updater.status_callback = [](void *self, const char *text) { ((Fixture *)self)->status.push_back(text); };
        updater.overall_progress_callback = [](void *self, double done, double total) {
            ((Fixture *)self)->overall.push_back(total > 0 ? done * 100.0 / total : -1);
        };
    }
    // Sets the updater up the way the launcher does.
    void set_up(const std::string &local_manifest_text = "") {
        mkdir(dest.c_str(), 0700);
        if (!local_manifest_text.empty()) {
            ASSERT_TRUE(write_file(manifest, local_manifest_text));
        }
        ASSERT_EQ(updater.set_download_target_directory(dest.c_str()), 1);
        ASSERT_EQ(updater.set_download_tmp_filename(tmp.c_str()), 1);
        updater.use_local_manifest(manifest.c_str());
    }
    xirr_update_result run(const std::vector<const Entry *> &entries) {
        PointerArray<mzu_file_manifest_entry const> array;
        for (const Entry *e : entries) array.push(&e->e);
        return updater.update(kServerAddress, kRoot, array);
    }
    bool said(const std::string &line) const {
        for (const std::string &s : status)
            if (s == line) return true;
        return false;
    }
    std::string all_status() const {
        std::string out;
        for (const std::string &s : status) out += s + "\n";
        return out;
    }
};

// An updater set up on f's paths the way the launcher does, whose status lines go to f. The launcher
// ends one without an update run when nothing needs fetching; what it changed is saved then.
struct LauncherRun {
    xirr_file_updater updater;
    explicit LauncherRun(Fixture &f) {
        updater.user_data = &f;
        updater.status_callback = [](void *self, const char *text) { ((Fixture *)self)->status.push_back(text); };
        mkdir(f.dest.c_str(), 0700);
        updater.set_download_target_directory(f.dest.c_str());
        updater.set_download_tmp_filename(f.tmp.c_str());
        updater.use_local_manifest(f.manifest.c_str());
    }
};

}  // namespace file_updater_testing

#endif
