// bench-instructions: the two loops whose instruction counts bench/run takes with callgrind, each in a
// function of its own so that only that function is counted (--toggle-collect), not the set-up.
//
//   bench-instructions manifest FILE.gz     inflate, parse and index a compressed manifest (64 KiB blocks)
//   bench-instructions body-chunked BYTES   process_rx_data_block over a chunked body of BYTES bytes
//   bench-instructions body-length BYTES    the same body framed by Content-Length
//
// Prints what was processed and exits 0 when the result is complete.
#include "bench_support.h"

#include "base/notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// 8 KiB blocks, as the downloader hands over what one read returned; 32 KiB chunks, as nginx sends them.
extern "C" __attribute__((noinline)) long long bench_measured_body(const std::string *response) {
    return bench::feed_http_response(*response, 8192);
}

extern "C" __attribute__((noinline)) int bench_measured_manifest(const std::string *data, mzu_file_manifest *manifest) {
    return bench::inflate_parse_and_index_manifest(reinterpret_cast<const unsigned char *>(data->data()), data->size(),
                                                   65536, *manifest);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-instructions manifest FILE.gz | body-chunked BYTES | body-length BYTES\n");
        return 2;
    }
    xirr_client_debug_log_level = 1;
    if (std::strcmp(argv[1], "manifest") == 0) {
        std::string data;
        if (!bench::read_whole_file(argv[2], &data)) {
            std::fprintf(stderr, "bench-instructions: cannot read %s\n", argv[2]);
            return 2;
        }
        mzu_file_manifest manifest;
        int count = bench_measured_manifest(&data, &manifest);
        std::printf("entries %d\n", count);
        return count > 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "body-chunked") == 0 || std::strcmp(argv[1], "body-length") == 0) {
        long long bytes = std::atoll(argv[2]);
        bool chunked = std::strcmp(argv[1], "body-chunked") == 0;
        std::string response = bench::make_http_response(static_cast<size_t>(bytes), chunked, 32768);
        long long delivered = bench_measured_body(&response);
        std::printf("body bytes %lld\n", delivered);
        return delivered == bytes ? 0 : 1;
    }
    std::fprintf(stderr, "bench-instructions: unknown mode %s\n", argv[1]);
    return 2;
}
