// Shared pieces of the benchmarks: synthetic inputs (HTTP responses, manifest text) and the loops
// that push them through the launcher's own code, so that the Google Benchmark micro-benchmarks and
// the instruction-count driver measure exactly the same work.
#ifndef VELDRITH_BENCH_BENCH_SUPPORT_H
#define VELDRITH_BENCH_BENCH_SUPPORT_H

#include "update/file_manifest.h"
#include "update/remote_manifest.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A complete "200 OK" response carrying body_size bytes: framed by Content-Length, or chunked in
// chunks of chunk_size bytes (the last one shorter) followed by the zero chunk.
std::string make_http_response(size_t body_size, bool chunked, size_t chunk_size);

// Runs a client processor (GET sent) over response, handed over in blocks of block_size bytes the way
// the downloader hands over what one read returned. Returns the body bytes delivered to the data
// callback, or -1 when the processor failed or did not complete the message.
int64_t feed_http_response(const std::string &response, size_t block_size);

// The manifest line of entry i: a 64-digit lowercase hex hash derived from i, a size and the name
// bin/file_NNNNNN.dat.
std::string manifest_line(int i);
// count lines of manifest_line, each ended by a line feed.
std::string make_manifest_text(int count);

// Parses manifest text (line feeds end lines) with the remote manifest's line assembly and moves the
// entries into manifest, indexed by name. Returns the number of entries, or -1 on a syntax error.
int parse_and_index_manifest_text(const char *text, size_t length, mzu_file_manifest &manifest);

// Inflates gzip or zlib data the way the remote manifest fetch does (blocks of block_size compressed
// bytes), parses and indexes it into manifest. Returns the number of entries, or -1 on failure.
int inflate_parse_and_index_manifest(const unsigned char *data, size_t length, size_t block_size,
                                     mzu_file_manifest &manifest);

// Moves the entries fetched into remote (its list is left empty) into manifest and indexes them by
// name, the way a caller keeps a fetched manifest for lookups. Returns the number moved.
int index_fetched_entries(http_fetch_remote_manifest_data &remote, mzu_file_manifest &manifest);

// Reads a whole file; false when it cannot be read.
bool read_whole_file(const char *path, std::string *out);

}  // namespace bench

#endif
