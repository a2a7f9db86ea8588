// Fuzz target for decoding an encoded client file: a hostile zstd frame, alone or as a patch against a
// base, decoded by transfer_decode into a file of the entry's size. Besides crashes, sanitizer
// reports and the bounds of the fuzzer itself, it checks the result against libzstd's one-shot
// decoder with the same base as prefix: when ours succeeds the reference produces exactly the same
// bytes; when the reference produces exactly the entry's size from one frame whose window is within
// the cap and whose stated size (if any) is the entry's, ours succeeds too. Nothing is ever longer
// than the entry's size.
//
// Input layout: byte 0 bit 0 a patch; bytes 1-2 the entry's size (up to 64 KiB); for a patch, byte 3
// the base's length in 64-byte steps, then the base; the rest is the encoded file.
#define ZSTD_STATIC_LINKING_ONLY
#include "update/transfer_decode.h"

#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string scratch;

void remove_scratch() {
    for (const char *name : {"/encoded", "/base", "/out"}) unlink((scratch + name).c_str());
    rmdir(scratch.c_str());
}

const std::string &dir() {
    if (!scratch.empty()) return scratch;
    // tmpfs when there is one: three small files are written for every input.
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/veldrith-fuzz-decode-XXXXXX";
    std::string buffer = pattern;
    if (!mkdtemp(&buffer[0])) abort();
    scratch = buffer.c_str();
    atexit(remove_scratch);
    return scratch;
}

void write_all(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) abort();
}

std::string read_all(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) abort();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 65536) return 0;
    bool patch = data[0] & 1;
    int64_t expected = data[1] | (data[2] << 8);
    size_t at = 3;
    size_t base_length = 0;
    if (patch) {
        base_length = (size_t)data[3] * 64;
        at = 4;
        if (base_length > size - at) base_length = size - at;
    }
    const uint8_t *base = data + at;
    const uint8_t *frame = base + base_length;
    size_t frame_length = size - at - base_length;

    const std::string &d = dir();
    std::string encoded_path = d + "/encoded", base_path = d + "/base", out_path = d + "/out";
    write_all(encoded_path, frame, frame_length);
    if (patch) write_all(base_path, base, base_length);
    unlink(out_path.c_str());
    Buffer why;
    int ours = transfer_decode(encoded_path.c_str(), patch ? base_path.c_str() : nullptr, expected, out_path.c_str(),
                               nullptr, &why);
    if (ours != 0 && ours != 1) abort();
    if (!ours && !why.length) abort();  // every refusal says why
    std::string produced;
    struct stat st;
    if (stat(out_path.c_str(), &st) == 0) {
        if (st.st_size > expected) abort();
        produced = read_all(out_path);
    } else if (ours) {
        abort();
    }

    // The reference: one-shot decoding with room for one byte more than the entry's size.
    std::string reference((size_t)expected + 1, '\0');
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context) abort();
    size_t r = 0;
    if (patch && ZSTD_isError(ZSTD_DCtx_refPrefix(context, base, base_length))) abort();
    r = ZSTD_decompressDCtx(context, &reference[0], reference.size(), frame, frame_length);
    ZSTD_freeDCtx(context);
    bool reference_exact = !ZSTD_isError(r) && r == (size_t)expected;

    if (ours) {
        if (!reference_exact || produced.size() != (size_t)expected || memcmp(produced.data(), reference.data(), r) != 0)
            abort();
        return 0;
    }
    if (!reference_exact || frame_length == 0) return 0;
    // The reference decoded it: ours may refuse only for one of its own bounds.
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, frame_length) != 0 || header.frameType != ZSTD_frame) return 0;
    if (ZSTD_findFrameCompressedSize(frame, frame_length) != frame_length) return 0;
    int window_log = patch ? transfer_patch_window_log((int64_t)base_length, expected) : (int)transfer_max_window_log;
    if (header.windowSize > (1ULL << window_log)) return 0;
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != (unsigned long long)expected)
        return 0;
    fprintf(stderr, "refused a frame the reference decodes: %s\n", why.text);
    abort();
}
