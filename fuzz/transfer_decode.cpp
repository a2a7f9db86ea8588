// Fuzz target for decoding an encoded client file: a hostile zstd frame, alone or as a patch against a
// base, decoded by transfer_decode into a file of the entry's size. Besides crashes, sanitizer
// reports and the bounds of the fuzzer itself, it checks the result against libzstd's one-shot
// decoder with the same base as prefix: when ours succeeds the reference produces exactly the same
// bytes; when the reference produces exactly the entry's size from one frame whose window is within
// the cap and whose stated size (if any) is the entry's, ours succeeds too (unless libzstd's own
// streaming decoder refuses it as well, below). Nothing is ever longer than the entry's size.
//
// Input layout: byte 0 bit 0 a patch; bytes 1-2 the entry's size (up to 64 KiB); for a patch, byte 3
// the base's length in 64-byte steps, then the base; the rest is the encoded file. With bit 1 of
// byte 0 the rest is instead the content of a frame that the harness makes (level, window, stated
// size and checksum from bytes 0 and 1, against the base for a patch) and then damages at two places
// named by the input's last 6 bytes; the entry's size is then the content's, one less or one more
// (byte 2). libzstd is not instrumented, so this reaches its deeper paths with frames that are
// nearly right.
#define ZSTD_STATIC_LINKING_ONLY
#include "update/transfer_decode.h"

#include <zstd.h>
#include <zstd_errors.h>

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

// libzstd's own readers disagree on a block of the compressed type with a size of 0: the streaming
// decoder (which transfer_decode uses) and ZSTD_findFrameCompressedSize take it as an empty block,
// the one-shot decoder as corruption. Decoding it adds nothing, and the output is still exactly the
// entry's size and digested, so this one disagreement is not counted. 1 when the frame has one.
bool has_empty_compressed_block(const uint8_t *frame, size_t length) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, length) != 0 || header.frameType != ZSTD_frame) return false;
    size_t at = header.headerSize;
    while (at + 3 <= length) {
        unsigned block = frame[at] | (frame[at + 1] << 8) | (frame[at + 2] << 16);
        unsigned type = (block >> 1) & 3, block_size = block >> 3;
        if (type == 2 && block_size == 0) return true;
        at += 3 + (type == 1 ? 1 : block_size);
        if (block & 1) break;
    }
    return false;
}

// libzstd's streaming decoder with its own buffers and the largest window: 1 when it stops with
// corruption.
bool refused_by_plain_streaming(const uint8_t *frame, size_t length, const uint8_t *base, size_t base_length,
                                int64_t expected) {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context) abort();
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
    if (base) ZSTD_DCtx_refPrefix(context, base, base_length);
    std::string out((size_t)expected + 1, '\0');
    ZSTD_outBuffer o = {&out[0], out.size(), 0};
    ZSTD_inBuffer in = {frame, length, 0};
    size_t r = ZSTD_decompressStream(context, &o, &in);
    ZSTD_freeDCtx(context);
    return ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_corruption_detected;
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
    std::string made;
    if (data[0] & 2) {
        if (frame_length < 6) return 0;
        const uint8_t *edits = frame + frame_length - 6;
        ZSTD_CCtx *c = ZSTD_createCCtx();
        if (!c) abort();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1 + (data[0] >> 2) % 7);
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 10 + data[1] % 8);
        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, (data[0] >> 6) & 1);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, data[0] >> 7);
        if (patch) ZSTD_CCtx_refPrefix(c, base, base_length);
        made.resize(ZSTD_compressBound(frame_length) + 64);
        size_t n = ZSTD_compress2(c, &made[0], made.size(), frame, frame_length - 6);
        ZSTD_freeCCtx(c);
        if (ZSTD_isError(n)) abort();
        made.resize(n);
        for (int k = 0; k < 2; k++) made[(edits[3 * k] | (edits[3 * k + 1] << 8)) % n] ^= (char)edits[3 * k + 2];
        expected = (int64_t)(frame_length - 6) + data[2] % 3 - 1;
        if (expected < 0) return 0;
        frame = (const uint8_t *)made.data();
        frame_length = made.size();
    }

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
        if (!reference_exact && ZSTD_getErrorCode(r) == ZSTD_error_corruption_detected &&
            has_empty_compressed_block(frame, frame_length) && produced.size() == (size_t)expected)
            return 0;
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
    // The one-shot decoder lets a match reach back past the frame's window into earlier output, where
    // the streaming decoder (ours) stops with corruption; a frame that libzstd's own streaming decoder
    // refuses the same way breaks its window, and refusing it is right.
    if (refused_by_plain_streaming(frame, frame_length, patch ? base : nullptr, base_length, expected)) return 0;
    fprintf(stderr, "refused a frame the reference decodes: %s\n", why.text);
    abort();
}
