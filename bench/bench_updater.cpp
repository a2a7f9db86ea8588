// bench-updater: runs the file updater's array update once, the way the update driver does, for the
// entries of a manifest text file (one "hash size name" line each), fetching them from port 80 of a
// host below a root path. Every run starts from an empty work directory of the caller's.
//
//   bench-updater [--keep-alive] HOST ROOT_PATH LIST_FILE WORK_DIR [--transfers]
//
// With --keep-alive the files share one kept connection, as in the launcher's update run; without,
// each file has a connection of its own that the server is asked to close.
//
// With --transfers the updater reads the transfers list beside the manifest and fetches compressed
// copies and patches where it can (a patch's base must be installed and recorded in WORK_DIR already).
// Prints "updated N failed M", "receiving thread processor s S" (the updating thread's own processor
// time, without the digest's helper) and, with --transfers, "encoded N fetched B replaced P" (bytes),
// and exits 0 only when every file was downloaded, checked and put in place.
#include "base/notify.h"
#include "http/http_connection.h"
#include "update/file_manifest.h"
#include "update/file_updater.h"
#include "update/transfers_list.h"
#include "util/pointer_array.h"
#include "util/record_readers.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char **argv) {
    int keep_alive = argc > 1 && std::string(argv[1]) == "--keep-alive";
    if (keep_alive) {
        argc--;
        argv++;
    }
    bool transfers = argc == 6 && std::strcmp(argv[5], "--transfers") == 0;
    if (argc != 5 && !transfers) {
        std::fprintf(stderr, "usage: bench-updater [--keep-alive] HOST ROOT_PATH LIST_FILE WORK_DIR [--transfers]\n");
        return 2;
    }
    const char *host = argv[1];
    const char *root = argv[2];
    const std::string work = argv[4];
    xirr_client_debug_log_level = 1;

    FILE *list = std::fopen(argv[3], "rb");
    if (!list) {
        std::fprintf(stderr, "bench-updater: cannot read %s\n", argv[3]);
        return 2;
    }
    mzu_file_manifest_entry *entries = nullptr;
    mzu_file_manifest_entry **tail = &entries;
    PointerArray<mzu_file_manifest_entry const> chosen;
    char line[1024];
    while (fget_line(list, line, sizeof line) > 0) {
        mzu_file_manifest_entry *entry = nullptr;
        if (!parse_manifest_entry("file manifest", line, &entry)) return 2;
        if (!entry) continue;
        *tail = entry;
        tail = &entry->next;
        chosen.push(entry);
    }
    std::fclose(list);

    int status = 1;
    {
        xirr_http_connection connection;
        xirr_file_updater updater;
        if (keep_alive) updater.connection = &connection;
        if (!updater.set_download_target_directory((work + "/files").c_str()) ||
            !updater.set_download_tmp_filename((work + "/download.tmp").c_str())) {
            std::fprintf(stderr, "bench-updater: work directory %s not writable\n", work.c_str());
            return 2;
        }
        updater.use_local_manifest((work + "/update_manifest.lst").c_str());
        if (transfers) updater.transfers_list_file = transfers_list_name;
        timespec cpu_start{}, cpu_end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
        int result = updater.update(host, root, chosen);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        std::printf("updated %d failed %d\n", updater.files_updated, updater.downloads_failed + updater.files_failed);
        // The receiving thread's own processor time: what the transfer costs the thread that also
        // serves the window in the launcher, apart from the digest's helper.
        std::printf("receiving thread processor s %.3f\n",
                    (double)(cpu_end.tv_sec - cpu_start.tv_sec) + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9);
        if (transfers)
            std::printf("encoded %d fetched %.0f replaced %.0f\n", updater.encoded_files_installed,
                        updater.encoded_bytes_fetched, updater.encoded_bytes_replaced);
        if (result == 0 && updater.files_updated == chosen.count) status = 0;
    }
    mzu_destroy_entry_list(&entries);
    return status;
}
