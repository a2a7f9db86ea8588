// The digest follower: whatever the pieces a file is written in, its digest is the file's own; a file
// started over is digested over again; a file that changed behind the writer, a length other than
// the one declared, or an abandoned run yields no digest, and the next run is unaffected.
#include "update/file_digest_follower.h"

#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::TempDir;

namespace {

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 16);
    }
    return data;
}

std::string digest_of(const std::string &path) {
    char hex[content_digest_hex_length + 1];
    int64_t size = -1;
    if (!content_digest_of_file(path.c_str(), hex, &size)) return "unreadable";
    return hex;
}

// A new, empty file at path, open for reading and writing (whatever was there is removed).
int new_file(const std::string &path) {
    unlink(path.c_str());
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
}

// Writes data to fd from offset at in pieces of piece bytes, declaring each one as it is written.
void write_declared(file_digest_follower &follower, int fd, const std::string &data, size_t piece, int64_t at = 0) {
    for (size_t done = 0; done < data.size();) {
        size_t step = piece < data.size() - done ? piece : data.size() - done;
        ASSERT_EQ(pwrite(fd, data.data() + done, step, (off_t)(at + done)), (ssize_t)step);
        done += step;
        follower.advance(at + (int64_t)done);
    }
}

struct FinishResult {
    int ok;
    std::string hex;
    dev_t device;
    ino_t inode;
};

FinishResult finish(file_digest_follower &follower, int64_t length) {
    FinishResult r{};
    char hex[content_digest_hex_length + 1] = "";
    r.ok = follower.finish(length, hex, &r.device, &r.inode);
    r.hex = hex;
    return r;
}

// A new file at path written with data in pieces of piece bytes under a run of follower, then
// finished: the run's result, with the device and inode of the file that was written.
struct FollowedFile {
    FinishResult r;
    bool written;
    dev_t device;
    ino_t inode;
};

FollowedFile follow_new_file(file_digest_follower &follower, const std::string &path, const std::string &data,
                             size_t piece) {
    FollowedFile f{};
    int fd = new_file(path);
    if (fd < 0) return f;
    struct stat st;
    f.written = follower.begin(fd) == 1;
    if (f.written) write_declared(follower, fd, data, piece);
    f.r = finish(follower, (int64_t)data.size());
    f.written = f.written && !testing::Test::HasFatalFailure() && fstat(fd, &st) == 0;
    if (f.written) {
        f.device = st.st_dev;
        f.inode = st.st_ino;
    }
    close(fd);
    return f;
}

const size_t read_size = file_digest_follower::read_size;
const size_t wake = file_digest_follower::follow_wake_step;

}  // namespace

TEST(FileDigestFollower, TheDigestIsTheFilesWhateverThePiecesItIsWrittenIn) {
    TempDir dir;
    std::string path = dir.file("f");
    struct Case {
        size_t size, piece;
    } cases[] = {
        {0, 1},
        {1, 1},
        {4095, 7},
        {read_size - 1, 65536},
        {read_size, read_size},
        {read_size + 1, 65536},
        {wake - 1, 65536},
        {wake + 1, 3},
        {3 * wake + 17, 65536},
        {5 * wake + 5, wake + 3},
    };
    file_digest_follower follower;  // one helper for every run, as in the file updater
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
        FollowedFile f = follow_new_file(follower, path, pattern(c.size, (unsigned)c.size), c.piece);
        ASSERT_TRUE(f.written);
        EXPECT_EQ(f.r.ok, 1);
        EXPECT_EQ(f.r.hex, digest_of(path));
        EXPECT_EQ(f.r.device, f.device);
        EXPECT_EQ(f.r.inode, f.inode);
    }
}

TEST(FileDigestFollower, AFileStartedOverIsDigestedOverAgain) {
    TempDir dir;
    std::string path = dir.file("f");
    int fd = new_file(path);
    ASSERT_GE(fd, 0);
    file_digest_follower follower;
    ASSERT_EQ(follower.begin(fd), 1);
    // A first answer, long enough for the helper to have read part of it, then the file is truncated
    // and a second, shorter one written.
    write_declared(follower, fd, pattern(3 * wake, 1), 65536);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    follower.advance(0);
    std::string second = pattern(wake + 100, 2);
    write_declared(follower, fd, second, 65536);
    FinishResult r = finish(follower, (int64_t)second.size());
    close(fd);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.hex, digest_of(path));
}

TEST(FileDigestFollower, NoDigestUnlessEveryDeclaredByteWasReadAndTheLengthIsTheDeclaredOne) {
    TempDir dir;
    std::string path = dir.file("f");
    std::string data = pattern(2 * wake, 3);
    file_digest_follower follower;
    auto run = [&](const char *what, auto &&between) {
        SCOPED_TRACE(what);
        int fd = new_file(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(follower.begin(fd), 1);
        write_declared(follower, fd, data, 65536);
        int64_t length = between(fd);
        EXPECT_EQ(finish(follower, length).ok, 0);
        close(fd);
    };
    run("a length other than the declared one", [](int) { return (int64_t)(2 * wake - 1); });
    run("a longer file than declared", [](int) { return (int64_t)(2 * wake + 1); });
    // Declared bytes that are gone by the time they are read back: the file changed behind the writer.
    run("bytes declared but cut off", [&](int fd) {
        EXPECT_EQ(ftruncate(fd, 10), 0);
        follower.advance((int64_t)(3 * wake));
        return (int64_t)(3 * wake);
    });
    // The follower still works after every failure above.
    FollowedFile f = follow_new_file(follower, path, data, 65536);
    ASSERT_TRUE(f.written);
    EXPECT_EQ(f.r.ok, 1);
    EXPECT_EQ(f.r.hex, digest_of(path));
}

TEST(FileDigestFollower, AnAbandonedOrUnfinishedRunLeavesNothingBehind) {
    TempDir dir;
    std::string path = dir.file("f");
    std::string data = pattern(3 * wake, 4);
    int fd = new_file(path);
    ASSERT_GE(fd, 0);
    {
        file_digest_follower follower;
        ASSERT_EQ(follower.begin(fd), 1);
        write_declared(follower, fd, data, 65536);
        follower.abandon();
        // An abandoned run has no digest.
        EXPECT_EQ(finish(follower, (int64_t)data.size()).ok, 0);
        // A new run over the same file starts from its first byte.
        ASSERT_EQ(follower.begin(fd), 1);
        follower.advance((int64_t)data.size());
        FinishResult r = finish(follower, (int64_t)data.size());
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.hex, digest_of(path));
        // Destroyed with a run under way: the helper is joined, the duplicate descriptor closed.
        ASSERT_EQ(follower.begin(fd), 1);
        follower.advance((int64_t)data.size());
    }
    close(fd);
    // Every descriptor the follower made is closed: the lowest free one is the one just closed.
    int next = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(next, fd);
    if (next >= 0) close(next);
}

TEST(FileDigestFollower, ADescriptorOpenOnlyForWritingIsNotFollowed) {
    TempDir dir;
    std::string path = dir.file("f");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    file_digest_follower follower;
    EXPECT_EQ(follower.begin(fd), 0);
    EXPECT_EQ(finish(follower, 0).ok, 0);
    close(fd);
}
