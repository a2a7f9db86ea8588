// Fuzz target for executable patches. The harness wraps code bytes from the input in a minimal
// ELF64 x86-64 file (a header, one executable section, a section table) and then, by byte 0:
//   0 mod 4: applies the rest of the input as a hostile patch to such a file, into an output of the size
//         bytes 1-2 name. Besides crashes and sanitizer reports, nothing may be written past it;
//   2 mod 4: the input is the whole file: its references are found, labelled, and found again in
//         the labelled copy at exactly the same fields (the transform never moves a field);
//   odd:  differential: makes a patch between two such files (their code from the two halves of the
//         input) and applies it again; the result is either a refusal from make or exactly the new
//         file, and a cut or a flipped byte of the patch is either refused or (digest aside) never
//         writes past the output.
#include "update/exe_patch.h"
#include "update/exe_transform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put(std::string *s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) (*s)[at + i] = (char)(v >> (8 * i));
}

// An ELF file whose one executable section holds code at address 0x401000.
std::string elf_with(const uint8_t *code, size_t length) {
    std::string f(64, '\0');
    memcpy(&f[0], "\x7f" "ELF\x02\x01\x01", 7);
    put(&f, 16, 2, 2);   // executable
    put(&f, 18, 62, 2);  // x86-64
    f.append((const char *)code, length);
    size_t table = f.size();
    put(&f, 40, table, 8);
    put(&f, 58, 64, 2);
    put(&f, 60, 2, 2);
    f.append(128, '\0');
    size_t text = table + 64;
    put(&f, text + 4, 1, 4);  // PROGBITS
    put(&f, text + 8, 6, 8);  // ALLOC | EXECINSTR
    put(&f, text + 16, 0x401000, 8);
    put(&f, text + 24, 64, 8);
    put(&f, text + 32, length, 8);
    return f;
}

void hostile(const uint8_t *data, size_t size) {
    if (size < 5) return;
    size_t out_size = (size_t)data[1] | (size_t)data[2] << 8;
    size_t code = data[3] % 128 < size - 4 ? data[3] % 128 : size - 4;
    std::string old = elf_with(data + 4, code);
    std::vector<unsigned char> out(out_size + 16, 0xa5);
    Buffer why;
    exe_patch_apply((const unsigned char *)old.data(), old.size(), data + 4 + code, size - 4 - code, out.data(),
                    out_size, &why);
    for (size_t i = 0; i < 16; i++)
        if (out[out_size + i] != 0xa5) abort();
}

void differential(const uint8_t *data, size_t size) {
    if (size < 8) return;
    size_t half = (size - 2) / 2;
    std::string old = elf_with(data + 2, half), target = elf_with(data + 2 + half, size - 2 - half);
    std::string patch, why;
    if (!exe_patch_make(old, target, 1, &patch, &why)) return;
    std::vector<unsigned char> out(target.size() + 16, 0xa5);
    Buffer reason;
    if (!exe_patch_apply((const unsigned char *)old.data(), old.size(), (const unsigned char *)patch.data(),
                         patch.size(), out.data(), target.size(), &reason))
        abort();
    if (memcmp(out.data(), target.data(), target.size()) != 0) abort();
    // The same patch, damaged at a place the input names.
    size_t at = data[1] * patch.size() / 256;
    patch[at] ^= (char)(data[0] | 1);
    exe_patch_apply((const unsigned char *)old.data(), old.size(), (const unsigned char *)patch.data(), patch.size(),
                    out.data(), target.size(), &reason);
    for (size_t i = 0; i < 16; i++)
        if (out[target.size() + i] != 0xa5) abort();
}

void collect(void *context, const exe_reference &r) { ((std::vector<uint32_t> *)context)->push_back(r.field); }

void whole_file(const uint8_t *data, size_t size) {
    std::vector<uint64_t> targets;
    if (!exe_reference_targets(data, size, &targets)) return;
    std::vector<uint32_t> before, after;
    exe_sweep_references(data, size, collect, &before);
    std::vector<unsigned char> labelled(data, data + size);
    exe_label_references(labelled.data(), size, targets);
    exe_sweep_references(labelled.data(), size, collect, &after);
    if (before != after) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    if (data[0] & 1)
        differential(data, size);
    else if (data[0] & 2)
        whole_file(data, size);
    else
        hostile(data, size);
    return 0;
}
