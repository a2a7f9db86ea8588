// bench-exe-patch OLD NEW: the executable patch against the plain zstd patch between two builds of a
// program, as bench/smaller's last row. Prints one line of key=value figures: the file's size, both
// patches' sizes, the time to make the executable patch, and for each apply its time (median of 3)
// and peak resident memory, each apply run in a child process so that its peak is its own (the old
// file, patch and output are mapped there as the launcher maps them).
#define ZSTD_STATIC_LINKING_ONLY
#include "update/exe_patch.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static std::string read_all(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static std::string zstd_patch(const std::string &from, const std::string &to) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_refPrefix(c, from.data(), from.size());
    std::string out(ZSTD_compressBound(to.size()), '\0');
    out.resize(ZSTD_compress2(c, &out[0], out.size(), to.data(), to.size()));
    ZSTD_freeCCtx(c);
    return out;
}

static int apply_once(bool exe, const std::string &from, const std::string &patch, size_t size) {
    std::vector<unsigned char> out(size);
    if (exe) {
        Buffer why;
        return exe_patch_apply((const unsigned char *)from.data(), from.size(), (const unsigned char *)patch.data(),
                               patch.size(), out.data(), size, &why);
    }
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
    ZSTD_DCtx_refPrefix(d, from.data(), from.size());
    ZSTD_outBuffer o = {out.data(), size, 0};
    ZSTD_inBuffer i = {patch.data(), patch.size(), 0};
    size_t r = ZSTD_decompressStream(d, &o, &i);
    ZSTD_freeDCtx(d);
    return r == 0 && o.pos == size;
}

// Seconds (median of 3) and the peak resident KiB of applying in a child.
static void measure(bool exe, const std::string &from, const std::string &patch, size_t size, double *seconds,
                    long *peak_kib) {
    std::vector<double> times;
    *peak_kib = 0;
    for (int run = 0; run < 3; run++) {
        auto start = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0) _exit(apply_once(exe, from, patch, size) ? 0 : 1);
        int status = 0;
        struct rusage usage;
        wait4(child, &status, 0, &usage);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "bench-exe-patch: an apply failed\n");
        *peak_kib = std::max(*peak_kib, usage.ru_maxrss);
    }
    std::sort(times.begin(), times.end());
    *seconds = times[1];
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench-exe-patch OLD NEW\n");
        return 2;
    }
    std::string from = read_all(argv[1]), to = read_all(argv[2]), exe, why;
    std::string plain = zstd_patch(from, to);
    auto make_start = std::chrono::steady_clock::now();
    int made = exe_patch_make(from, to, 19, &exe, &why);
    double make_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - make_start).count();
    if (!made) {
        fprintf(stderr, "bench-exe-patch: %s\n", why.c_str());
        return 1;
    }
    double zstd_s, exe_s;
    long zstd_kib, exe_kib;
    measure(false, from, plain, to.size(), &zstd_s, &zstd_kib);
    measure(true, from, exe, to.size(), &exe_s, &exe_kib);
    printf("size=%zu zstd=%zu exe=%zu zstd_apply_s=%.4f exe_apply_s=%.4f zstd_peak_kib=%ld exe_peak_kib=%ld "
           "exe_make_s=%.2f\n",
           to.size(), plain.size(), exe.size(), zstd_s, exe_s, zstd_kib, exe_kib, make_s);
    return 0;
}
