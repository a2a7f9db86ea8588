// bench-manifest: fetches a gzip-compressed remote manifest from a server with the launcher's own
// fetch (inflated and parsed while it arrives) and indexes the entries by name in an
// mzu_file_manifest, as a caller that looks entries up afterwards would.
//
//   bench-manifest HOST PATH [PORT]
//
// Prints "entries N" and exits 0 when the fetch worked and the first entry can be found again by name.
#include "bench_support.h"

#include "base/notify.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench-manifest HOST PATH [PORT]\n");
        return 2;
    }
    int port = argc == 4 ? std::atoi(argv[3]) : 80;
    xirr_client_debug_log_level = 1;
    http_fetch_remote_manifest_data remote;
    int count = remote.fetch(argv[1], port, 0, argv[2]);
    if (count < 0) {
        std::fprintf(stderr, "bench-manifest: fetch failed\n");
        return 1;
    }
    mzu_file_manifest manifest;
    int indexed = bench::index_fetched_entries(remote, manifest);
    if (indexed != count || (count > 0 && manifest.get(manifest.entry_list) != manifest.entry_list)) {
        std::fprintf(stderr, "bench-manifest: %d entries fetched, %d indexed\n", count, indexed);
        return 1;
    }
    std::printf("entries %d\n", count);
    // The measured work ends with the index built. Tearing down 300,000 small allocations is not part
    // of it (the launcher does that after the update run, while the game is being chosen), so the
    // process ends here without running the destructors.
    std::fflush(stdout);
    _exit(0);
}
