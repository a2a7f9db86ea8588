// Helpers of the publisher's tests: running veldrith-publish, reading back the manifest and the
// transfers list it wrote, and release contents that compress and patch like real programs.
#ifndef VELDRITH_TESTS_TOOLS_PUBLISH_FIXTURE_H
#define VELDRITH_TESTS_TOOLS_PUBLISH_FIXTURE_H

#include "digest_text.h"
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update/file_manifest.h"
#include "update/transfers_list.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace publish_fixture {

using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;

inline const std::string kTree = "/downloads/qorvex_v3/";
inline const std::string kManifest = "manifest_macos_executables.txt.gz";

struct Line {
    std::string hash;
    int size;
    std::string name;
};

// Runs veldrith-publish with args; standard error is folded into the captured output.
inline LauncherResult publish(const std::vector<std::string> &args) {
    LauncherOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" \"$@\" 2>&1", testing_support::publish_binary()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.capture_stdout = true;
    o.timeout_ms = 20000;
    return testing_support::run_launcher(o);
}

// Inflates a gzip file whole; sets *gzip_magic when it starts with the gzip header bytes.
inline std::string gunzip(const std::string &path, bool *gzip_magic) {
    std::string raw = read_file(path);
    *gzip_magic = raw.size() > 2 && (unsigned char)raw[0] == 0x1f && (unsigned char)raw[1] == 0x8b;
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return out;
    char block[4096];
    int got;
    while ((got = gzread(f, block, sizeof block)) > 0) out.append(block, got);
    gzclose(f);
    return out;
}

// The manifest's entries as the launcher parses them ("downloaded data" lines).
inline std::vector<Line> manifest_lines(const std::string &output_dir) {
    bool magic = false;
    std::string text = gunzip(output_dir + kTree + kManifest, &magic);
    EXPECT_TRUE(magic) << "the manifest is gzip-compressed";
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every manifest line ends with a line feed";
        if (end == std::string::npos) break;
        mzu_file_manifest_entry *entry = nullptr;
        EXPECT_EQ(parse_manifest_entry("downloaded data", text.substr(start, end - start).c_str(), &entry), 1);
        if (entry) {
            lines.push_back({entry->hash, entry->size, entry->name});
            delete entry;
        }
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> names_of(const std::vector<Line> &lines) {
    std::vector<std::string> names;
    for (const Line &l : lines) names.push_back(l.name);
    return names;
}


// Text that compresses well and differs from release to release in a few places, like a program
// rebuilt after some changes: lines of words and numbers, with every 500th line changed in release 1.
inline std::string release_bytes(int release, int lines) {
    std::string text;
    for (int i = 0; i < lines; i++) {
        text += "symbol_" + std::to_string(i * 7919 % 100003) + " offset " + std::to_string(i * 31) + " size " +
                std::to_string((i * 17) % 4096);
        if (release > 0 && i % 500 == 0) text += " changed in release " + std::to_string(release);
        text += "\n";
    }
    return text;
}

// Bytes that no encoder can shrink.
inline std::string noise_bytes(size_t size) {
    std::string bytes(size, '\0');
    uint64_t x = 88172645463325252ull;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = (char)(x >> 24);
    }
    return bytes;
}

inline transfers_list read_transfers(const std::string &output_dir) {
    bool magic = false;
    std::string text = gunzip(output_dir + kTree + transfers_list_name, &magic);
    EXPECT_TRUE(magic) << "the transfers list is gzip-compressed";
    transfers_list list;
    EXPECT_GE(list.load_text(text.data(), text.size()), 0) << text;
    return list;
}

}  // namespace publish_fixture

#endif
