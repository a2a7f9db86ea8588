// zstd decoding between mapped files: the decoder writes straight into the mapped output (a stable
// output buffer), which is also its history, so it allocates no window buffer of its own whatever the
// file's size. ZSTD_getFrameHeader, to read a frame's window before decoding it, and the stable
// output buffer are in zstd's static section; the window is checked against the cap here, and the
// decoder's own window limit is set to the same cap.
#define ZSTD_STATIC_LINKING_ONLY
#include "update/transfer_decode.h"

#include "platform/files.h"
#include "update/exe_patch.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int transfer_patch_window_log(int64_t base_size, int64_t target_size) {
    int64_t need = base_size + target_size;
    int log = 10;
    while (log < 31 && ((int64_t)1 << log) < need) log++;
    return log;
}

namespace {
// A read-only mapping of a whole file; empty files map to nothing. The descriptor is closed with the
// mapping when the mapping opened it, and left to its owner when it was lent.
struct mapped_file {
    int fd = -1;
    int owned = 0;
    void *data = nullptr;
    int64_t size = 0;
    ~mapped_file() {
        if (data) munmap(data, (size_t)size);
        if (owned && fd >= 0) close(fd);
    }
    int open_read(const char *path) {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        owned = 1;
        return map();
    }
    int map_lent(int lent) {
        fd = lent;
        owned = 0;
        return map();
    }
    int map() {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        size = st.st_size;
        if (size == 0) return 1;
        data = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) data = nullptr;
        return data != nullptr;
    }
};
}  // namespace

static int fail(Buffer *why, const char *text, const char *detail = nullptr) {
    why->clear();
    why->append(text);
    if (detail) {
        why->append(": ");
        why->append(detail);
    }
    return 0;
}

// The encoded bytes given to the decoder at a time: one zstd block at most.
static const size_t decode_input_step = 128 * 1024;

// The encoded file must be exactly one zstd frame whose window fits the cap (a patch's: its base and
// target together) and whose stated content size, when it states one, is the file's. The window log
// allowed in *window_log; 0 with the reason in *why.
static int check_frame(const mapped_file &encoded, const mapped_file *base, int64_t expected_size, int *window_log,
                       Buffer *why) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, encoded.data, (size_t)encoded.size) != 0 || header.frameType != ZSTD_frame)
        return fail(why, "not a zstd frame");
    // Exactly one frame: the checks below then hold for everything that is decoded.
    if (ZSTD_findFrameCompressedSize(encoded.data, (size_t)encoded.size) != (size_t)encoded.size)
        return fail(why, "not exactly one zstd frame");
    *window_log = base ? transfer_patch_window_log(base->size, expected_size) : (int)transfer_max_window_log;
    unsigned long long window_cap = 1ULL << *window_log;
    if (header.windowSize > window_cap) return fail(why, "the frame's window is larger than allowed");
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != (unsigned long long)expected_size)
        return fail(why, "the frame's content size is not the file's size");
    return 1;
}

int transfer_decode(const char *encoded_path, const char *base_path, int64_t expected_size, const char *output_path,
                    file_digest_follower *digest, Buffer *why) {
    // Created anew without following a link, for reading too (a shared mapping needs both).
    int out = xirr_create_new_file(output_path, 0600);
    if (out < 0) return fail(why, "cannot create the output file", strerror(errno));
    int ok = 0;
    int encoded = open(encoded_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (encoded < 0) {
        fail(why, "cannot read the encoded file", strerror(errno));
    } else {
        ok = transfer_decode_into(encoded, base_path, expected_size, out, digest, why);
        close(encoded);
    }
    if (close(out) != 0 && ok) ok = fail(why, "cannot write the output file", strerror(errno));
    return ok;
}

int transfer_decode_into(int encoded_fd, const char *base_path, int64_t expected_size, int out,
                         file_digest_follower *digest, Buffer *why) {
    mapped_file encoded, base;
    if (!encoded.map_lent(encoded_fd) || encoded.size == 0)
        return fail(why, "cannot read the encoded file", strerror(errno));
    if (base_path && !base.open_read(base_path)) return fail(why, "cannot read the patch's base", strerror(errno));

    int window_log = 0;
    if (!check_frame(encoded, base_path ? &base : nullptr, expected_size, &window_log, why)) return 0;

    // The output starts empty whatever it held.
    if (ftruncate(out, 0) != 0) return fail(why, "cannot empty the output file", strerror(errno));
    void *output = nullptr;
    int ok = 1;
    if (expected_size > 0) {
        // Blocks are reserved first, so that a full disk is an error here and not a fault while the
        // mapping is written.
        int reserved = posix_fallocate(out, 0, (off_t)expected_size);
        if (reserved != 0) {
            return fail(why, "cannot reserve space for the output file", strerror(reserved));
        }
        output = mmap(nullptr, (size_t)expected_size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        if (output == MAP_FAILED) {
            return fail(why, "cannot map the output file", strerror(errno));
        }
    }
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context) ok = fail(why, "cannot create a zstd decoder");
    if (ok && base_path) {
        size_t r = ZSTD_DCtx_refPrefix(context, base.data, (size_t)base.size);
        if (ZSTD_isError(r)) ok = fail(why, "cannot use the patch's base", ZSTD_getErrorName(r));
    }
    // The decoder writes straight into the mapping, whose capacity is the entry's size, so a frame
    // that would produce more stops with an error. The input is given a block at a time, and each
    // decoded stretch is declared to the digest, which reads it back on its own thread while the
    // next one is decoded.
    if (ok) {
        size_t r = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
        if (!ZSTD_isError(r)) r = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log);
        if (ZSTD_isError(r)) ok = fail(why, "cannot set up the zstd decoder", ZSTD_getErrorName(r));
    }
    int following = ok && digest && digest->begin(out);
    if (ok) {
        ZSTD_outBuffer decoded = {output, (size_t)expected_size, 0};
        ZSTD_inBuffer in = {encoded.data, 0, 0};
        size_t left = 1;
        while (ok && left != 0) {
            if (in.pos == in.size) {
                if (in.size == (size_t)encoded.size) {
                    ok = fail(why, "decoding produced fewer bytes than the file's size");
                    break;
                }
                size_t step = (size_t)encoded.size - in.size;
                in.size += step < decode_input_step ? step : decode_input_step;
            }
            size_t before = decoded.pos, taken = in.pos;
            left = ZSTD_decompressStream(context, &decoded, &in);
            if (ZSTD_isError(left))
                ok = fail(why, "decoding failed", ZSTD_getErrorName(left));
            else if (left != 0 && decoded.pos == before && in.pos == taken && in.pos < in.size)
                ok = fail(why, "decoding failed", "no progress");
            else if (following && decoded.pos > before)
                digest->advance((int64_t)decoded.pos);
        }
        if (ok && (int64_t)decoded.pos != expected_size)
            ok = fail(why, "decoding produced fewer bytes than the file's size");
    }
    ZSTD_freeDCtx(context);
    if (following && !ok) digest->abandon();
    if (output && munmap(output, (size_t)expected_size) != 0 && ok) ok = fail(why, "cannot unmap the output file");
    return ok;
}

// The output file emptied, its blocks reserved and mapped for writing; null with the reason in *why.
static void *map_output(int out, int64_t size, Buffer *why) {
    if (ftruncate(out, 0) != 0) return fail(why, "cannot empty the output file", strerror(errno)), nullptr;
    int reserved = posix_fallocate(out, 0, (off_t)size);
    if (reserved != 0) return fail(why, "cannot reserve space for the output file", strerror(reserved)), nullptr;
    void *output = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (output == MAP_FAILED) return fail(why, "cannot map the output file", strerror(errno)), nullptr;
    return output;
}

int transfer_decode_exe_into(int encoded_fd, const char *base_path, int64_t expected_size, int out,
                             file_digest_follower *digest, Buffer *why) {
    mapped_file encoded, base;
    if (!encoded.map_lent(encoded_fd) || encoded.size == 0)
        return fail(why, "cannot read the encoded file", strerror(errno));
    if (!base_path || !base.open_read(base_path) || base.size == 0)
        return fail(why, "cannot read the patch's base", strerror(errno));
    if (expected_size <= 0) return fail(why, "an executable patch makes no empty file");
    void *output = map_output(out, expected_size, why);
    if (!output) return 0;
    int ok = exe_patch_apply((const unsigned char *)base.data, (size_t)base.size, (const unsigned char *)encoded.data,
                             (size_t)encoded.size, (unsigned char *)output, (size_t)expected_size, why);
    if (munmap(output, (size_t)expected_size) != 0 && ok) ok = fail(why, "cannot unmap the output file");
    if (ok && digest && digest->begin(out)) digest->advance(expected_size);
    return ok;
}
