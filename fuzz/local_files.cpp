// Fuzz target for the small files the launcher reads back from the player's disk, which anything on
// the machine may have changed: the exclude list, the accepted-serial file and the crash-detect file.
// Whatever the bytes: the exclude list's names are lines of the file without their blanks, never
// empty, a comment or longer than a line may be, and each is found again; a serial that is read is
// written and read back the same; the crash-detect name is the start of the file's first line.
#include "base/buffer.h"
#include "base/notify.h"
#include "launcher/boot.h"
#include "update/exclude_manifest.h"
#include "update/rollback_serial.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string scratch(const char *what) {
    return std::string("/tmp/veldrith-fuzz-local-files-") + std::to_string(getpid()) + "-" + what;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

bool ends_line(char c) { return c == '\n' || c == '\r' || c == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    disable_library_code_notify();  // notices would only slow the run down
    if (size > 8192) return 0;
    const std::string path = scratch("input");
    write_file(path, data, size);
    const std::string text((const char *)data, size);

    {
        mzu_exclude_manifest excluded;
        int count = excluded.load_file(path.c_str());
        int seen = 0;
        for (const mzu_file_manifest_entry *e = excluded.entry_list; e; e = e->next, seen++) {
            const char *name = e->name;
            size_t length = name ? strlen(name) : 0;
            if (!length || length >= 1024 || name[0] == ' ' || name[0] == '\t' || name[0] == '#') abort();
            for (size_t i = 0; i < length; i++)
                if (ends_line(name[i])) abort();
            if (text.find(name) == std::string::npos) abort();
            if (!excluded.contains(e)) abort();
        }
        if (count != seen) abort();
    }

    {
        uint64_t serial = 0;
        int loaded = rollback_serial_load(path.c_str(), &serial);
        if (loaded != 1 && loaded != -1) abort();
        if (loaded == 1) {
            const std::string again = scratch("serial");
            uint64_t back = 0;
            if (!rollback_serial_store(again.c_str(), serial)) abort();
            if (rollback_serial_load(again.c_str(), &back) != 1 || back != serial) abort();
            unlink(again.c_str());
        }
    }

    {
        Buffer name;
        read_crash_detect_name(path.c_str(), &name);
        size_t length = (size_t)name.length;
        if (length >= 1024 || text.compare(0, length, name.text, length) != 0) abort();
        for (size_t i = 0; i < length; i++)
            if (ends_line(name.text[i])) abort();
    }
    unlink(path.c_str());
    return 0;
}
