// Shared pieces of the downloader tests: a recorder for the data and progress callbacks, a check
// that no descriptor of this process still refers to a file, and the downloader's results printed by
// name in a failed comparison.
#ifndef VELDRITH_TESTS_DOWNLOADER_FIXTURE_H
#define VELDRITH_TESTS_DOWNLOADER_FIXTURE_H

#include "http/http_downloader.h"
#include "http/http_results.h"

#include <dirent.h>
#include <limits.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// "1 (done)" rather than the bytes of the value.
inline void PrintTo(xirr_http_result result, std::ostream *out) {
    *out << static_cast<int>(result) << " (" << xirr_http_result_text(result) << ")";
}

struct DownloadRecorder {
    std::string data;
    std::vector<std::pair<int, int>> progress;
    int refuse_after = -1;  // the data callback answers 0 once this many bytes have arrived

    void attach(xirr_http_downloader &d, bool data_mode) {
        d.callback_owner = this;
        d.progress_callback = [](void *o, int received, int expected) {
            static_cast<DownloadRecorder *>(o)->progress.push_back({received, expected});
        };
        if (data_mode)
            d.data_callback = [](void *o, const unsigned char *bytes, int n) {
                DownloadRecorder *r = static_cast<DownloadRecorder *>(o);
                r->data.append(reinterpret_cast<const char *>(bytes), n);
                return (r->refuse_after >= 0 && static_cast<int>(r->data.size()) >= r->refuse_after) ? 0 : 1;
            };
    }

    // The progress protocol: (0, expected) first, then strictly growing totals, the last equal to total.
    bool progress_is_well_formed(int total, int expected) const {
        if (progress.empty()) return total == 0;
        if (progress[0] != std::make_pair(0, expected)) return false;
        for (size_t i = 1; i < progress.size(); i++) {
            if (progress[i].second != expected) return false;
            if (progress[i].first <= progress[i - 1].first) return false;
        }
        return progress.back().first == total;
    }
};

// True when some descriptor of this process is open on path.
inline bool file_is_open_in_this_process(const std::string &path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return false;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target) == real) found = true;
    }
    closedir(d);
    return found;
}

// Deterministic bytes of every value, for bodies.
inline std::string test_bytes(size_t n, unsigned seed = 1) {
    std::string s(n, 0);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

#endif
