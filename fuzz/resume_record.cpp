// Fuzz target for the resume record read back from the player's disk. Whatever the bytes, a record is
// used only when it is exactly the record the updater writes for this file and path with some
// validator of printable ASCII, and every such record is used. The input's first line is also taken
// as a validator and written and read back.
#include "update/resume_record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const char *const hash = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";
const char *const path = "/client/data/pack 1.bin";

bool printable(const std::string &v) {
    if (v.empty() || v.size() > resume_record_max_validator) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text((const char *)data, size);
    // The harness's reference: the record is "hash\npath\nV\n" with V printable.
    std::string head = std::string(hash) + "\n" + path + "\n";
    bool expected = text.size() > head.size() + 1 && text.compare(0, head.size(), head) == 0 && text.back() == '\n' &&
                    printable(text.substr(head.size(), text.size() - head.size() - 1));

    // An exact-size copy, so that reading past the record is a reported overflow.
    char *copy = (char *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    Buffer validator;
    int r = resume_record_read(copy, size, hash, path, &validator);
    free(copy);
    if (r != (int)expected) abort();
    if (r && std::string(validator.text) != text.substr(head.size(), text.size() - head.size() - 1)) abort();

    std::string v = std::string(text.substr(0, text.find('\n')).c_str());
    Buffer record, back;
    resume_record_text(hash, path, v.c_str(), &record);
    int read = resume_record_read(record.text, (size_t)record.length, hash, path, &back);
    if (read != (int)printable(v) || (read && v != back.text)) abort();
    // Never for another file or path.
    if (resume_record_read(record.text, (size_t)record.length, path, hash, &back)) abort();
    return 0;
}
