// Fuzzes the manifest line parser with remote-manifest text: every line goes through
// parse_manifest_entry, the entries into a manifest, and the manifest through a save and a load,
// which must give back the same entries in the same order (names and hashes with a carriage return
// excepted: a carriage return ends a line of the local file).
#include "base/notify.h"
#include "update/file_manifest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static std::string manifest_path() {
    // tmpfs when there is one: the save syncs the file, which a disk makes slow.
    static std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/veldrith-fuzz-manifest-" + std::to_string(getpid()) + ".lst";
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    disable_library_code_notify();
    std::string text((const char *)data, size);
    mzu_file_manifest manifest;
    bool has_cr = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        mzu_file_manifest_entry *entry = reinterpret_cast<mzu_file_manifest_entry *>(1);
        int result = parse_manifest_entry("downloaded data", line.c_str(), &entry);
        if (result != 0 && result != 1) abort();
        if (result == 0 && entry) abort();
        if (!entry) continue;
        if (!entry->name || !entry->hash || strlen(entry->hash) < 10) abort();
        if (strchr(entry->name, '\r') || strchr(entry->hash, '\r')) has_cr = true;
        manifest.update_entry(entry);
        if (!manifest.get(entry) || manifest.get(entry)->size != entry->size) abort();
        delete entry;
    }
    if (has_cr || size > 8192) return 0;

    std::string path = manifest_path();
    if (!manifest.save_file(path.c_str())) abort();
    mzu_file_manifest again;
    int count = again.load_file(path.c_str());
    const mzu_file_manifest_entry *a = manifest.entry_list, *b = again.entry_list;
    int expected = 0;
    for (; a && b; a = a->next, b = b->next, expected++)
        if (strcmp(a->name, b->name) || strcmp(a->hash, b->hash) || a->size != b->size) abort();
    if (a || b) abort();
    if (count != expected) abort();
    unlink(path.c_str());
    return 0;
}
