// The content digest: SHA-256 of a file and of a stream fed in pieces, as lowercase hexadecimal.
#include "update/content_digest.h"

#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

using testing_support::TempDir;
using testing_support::write_file;

// Checks the SHA-256 digest two ways: a whole file against known values, then a stream against the
// file digest of the same bytes. A stream run goes begin, any number of updates, finish, and one
// object serves run after run. The calls return 1 on success and 0 on failure.
TEST(FileUpdaterDigest, KnownSha256Values) {
    TempDir dir;
    struct Case {
        std::string content, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(dir.file("f"), c.content));
        char hex[content_digest_hex_length + 1];
        // Starting at -1 makes an unwritten size fail even for the empty file, where 0 is
        // expected.
        int64_t size = -1;
        ASSERT_EQ(content_digest_of_file(dir.file("f").c_str(), hex, &size), 1);
        EXPECT_EQ(std::string(hex), c.hex);
        EXPECT_EQ(size, (int64_t)c.content.size());
    }
    char hex[content_digest_hex_length + 1];
    int64_t size;
    EXPECT_EQ(content_digest_of_file(dir.file("missing").c_str(), hex, &size), 0);
}

TEST(FileUpdaterDigest, TheStreamDigestFedInPiecesEqualsTheFileDigest) {
    TempDir dir;
    std::string content;
    // The i / 7 term stretches the repeat from 256 bytes to 1792, so neighbouring 8192-byte pieces
    // differ and a swapped or repeated piece changes the digest.
    for (int i = 0; i < 200000; i++) content.push_back((char)(i * 131 + i / 7));
    ASSERT_TRUE(write_file(dir.file("f"), content));
    char file_hex[content_digest_hex_length + 1];
    int64_t size = -1;
    ASSERT_EQ(content_digest_of_file(dir.file("f").c_str(), file_hex, &size), 1);
    content_digest_stream stream;
    for (size_t piece : {(size_t)1, (size_t)7, (size_t)8192, (size_t)65536, content.size()}) {
        ASSERT_EQ(stream.begin(), 1);
        // The last piece may be short: with 7-byte pieces, 200000 bytes leave 3 at the end.
        for (size_t at = 0; at < content.size(); at += piece)
            stream.update(content.data() + at, std::min(piece, content.size() - at));
        char hex[content_digest_hex_length + 1];
        ASSERT_EQ(stream.finish(hex), 1) << piece;
        EXPECT_STREQ(hex, file_hex) << piece;
        EXPECT_EQ(stream.bytes, (int64_t)content.size()) << piece;
        // A finished digest is not finished again without a new begin().
        EXPECT_EQ(stream.finish(hex), 0);
    }
    // A run with no update must give the empty digest, with nothing left from the 200000 bytes
    // before.
    ASSERT_EQ(stream.begin(), 1);
    char hex[content_digest_hex_length + 1];
    ASSERT_EQ(stream.finish(hex), 1);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
