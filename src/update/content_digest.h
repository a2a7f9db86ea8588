// Content digests of client files: SHA-256 in lowercase hexadecimal (64 digits), the hash text of a
// manifest entry. The file updater checks every downloaded file against its remote entry with it
// before putting the file in place; the release publisher writes it into the manifest it builds.
#ifndef VELDRITH_UPDATE_CONTENT_DIGEST_H
#define VELDRITH_UPDATE_CONTENT_DIGEST_H

#include <cstddef>
#include <cstdint>

enum { content_digest_hex_length = 64 };

// Reads the file at path to its end, stores its SHA-256 as 64 lowercase hexadecimal digits and a
// terminating zero in hex (which holds content_digest_hex_length + 1 characters) and its length in
// bytes in *size. Returns 1; 0 when the file cannot be opened or read or the digest cannot be
// computed (hex and *size are then undefined). Reports nothing: callers say what failed.
int content_digest_of_file(const char *path, char *hex, int64_t *size);

// The same over the open descriptor fd, read from its current offset to its end; fd stays open.
int content_digest_of_fd(int fd, char *hex, int64_t *size);

// The same digest over bytes that come in pieces: the remote manifest's signed bytes as they arrive,
// and the stretches of a file that the digest follower reads back.
class content_digest_stream {
public:
    int64_t bytes;  // bytes fed since begin()

    content_digest_stream();
    ~content_digest_stream();
    content_digest_stream(const content_digest_stream &) = delete;
    content_digest_stream &operator=(const content_digest_stream &) = delete;

    // Starts a new digest; 1, or 0 when it cannot be set up.
    int begin();
    void update(const void *data, size_t length);
    // Stores the 64 hex digits and a terminating zero in hex; 1, or 0 when a step failed.
    int finish(char *hex);

private:
    void *context;  // the EVP digest context
    int ok;
};

#endif
