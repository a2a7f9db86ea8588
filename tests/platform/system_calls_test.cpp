// The system calls that differ between systems: each function and its POSIX form run the same checks,
// so that the form a system without Linux's calls would use is tested in the everyday build too.
#include "platform/system_calls.h"

#include "child_process.h"
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// One function in both of its forms, for the parameterised tests below.
template <typename Function>
struct Form {
    // Becomes the last part of the test's name, so it must be unique within a suite and made of
    // letters, digits or underscores.
    const char *name;
    Function function;
};

// googletest finds this by argument-dependent lookup and prints the form's name in its messages
// instead of the bytes of the struct.
template <typename Function>
void PrintTo(const Form<Function> &form, std::ostream *out) {
    *out << form.name;
}

// The name generator passed to each INSTANTIATE_TEST_SUITE_P below: the tests end in "/System" and
// "/Posix" instead of "/0" and "/1".
template <typename Function>
std::string form_name(const testing::TestParamInfo<Form<Function>> &info) {
    return info.param.name;
}

// The names come in the order readdir gives them, without "." and "..". A directory that cannot be
// opened gives an empty list too, just like one with no entries.
std::vector<std::string> entries_of(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (!dir) return names;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

bool is_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// What is at path, in a word: "file", "directory", "link:<target>", "fifo", "none" or "other".
std::string kind_at(const std::string &path) {
    // lstat describes the entry itself, so a link is reported as a link even when its target is
    // missing.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "none";
    // The content is part of the description, so comparing two descriptions also notices a file
    // that kept its place but was overwritten.
    if (S_ISREG(st.st_mode)) return "file:" + read_file(path);
    // A directory is described by its number of entries: "directory:1" with one file inside,
    // "directory:0" when empty.
    if (S_ISDIR(st.st_mode)) return "directory:" + std::to_string(entries_of(path).size());
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        // readlink adds no terminating zero, so the string is built from the returned length; a
        // failure gives an empty target.
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        return "link:" + std::string(target, length > 0 ? (size_t)length : 0);
    }
    return "other";
}

}  // namespace

// The build with the POSIX forms everywhere really uses them; the everyday Linux build does not.
TEST(SystemCalls, TheBuildUsesTheFormsItWasConfiguredFor) {
#if defined(VELDRITH_EXPECT_POSIX_FORMS)
    EXPECT_EQ(platform_uses_posix_forms(), 1);
#elif defined(__linux__)
    EXPECT_EQ(platform_uses_posix_forms(), 0);
#else
    EXPECT_EQ(platform_uses_posix_forms(), 1);
#endif
}

// ---------------------------------------------------------------------------------------------
// Close-on-exec sockets

using SocketFunction = int (*)(int, int, int);
class CloexecSocket : public testing::TestWithParam<Form<SocketFunction>> {};

TEST_P(CloexecSocket, TheSocketIsCloseOnExecAndAFailureIsMinusOneWithErrno) {
    SocketFunction open_socket = GetParam().function;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = open_socket(AF_INET, type, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_TRUE(is_cloexec(fd)) << "type " << type;
        int socket_type = 0;
        socklen_t length = sizeof socket_type;
        // Linux takes the close-on-exec flag inside the type argument, so the type is read back
        // from the socket to show that the flag did not alter it.
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &socket_type, &length), 0);
        EXPECT_EQ(socket_type, type) << "the type is passed on unchanged";
        close(fd);
    }
    // Cleared first, so that a value left by an earlier call cannot pass for the one expected
    // here.
    errno = 0;
    EXPECT_EQ(open_socket(-1, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// An executed program inherits no such socket: its descriptor number is free there.
TEST_P(CloexecSocket, AnExecutedProgramDoesNotInheritTheSocket) {
    SocketFunction open_socket = GetParam().function;
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // /dev/fd lists the descriptors of the process that looks, here the shell. For descriptor 5
    // the command is "test -e /dev/fd/5 && echo inherited || echo free".
    std::string check = "test -e /dev/fd/" + std::to_string(fd) + " && echo inherited || echo free";
    std::string said = testing_support::run_shell(check);
    // The socket stays open until the shell has finished; closed any earlier, its number would be
    // free in the shell whatever its flag said.
    close(fd);
    EXPECT_EQ(said, "free\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, CloexecSocket,
                         testing::Values(Form<SocketFunction>{"System", platform_socket_cloexec},
                                         Form<SocketFunction>{"Posix", platform_socket_cloexec_posix}),
                         form_name<SocketFunction>);

// ---------------------------------------------------------------------------------------------
// Sends without SIGPIPE

using SendFunction = ssize_t (*)(int, const void *, size_t);
class SendNoSignal : public testing::TestWithParam<Form<SendFunction>> {};

namespace {

// sigpending reports signals that wait for this thread or for the whole process. The result is 1
// or 0, which the check below compares directly.
int sigpipe_is_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE);
}

// With a null set pthread_sigmask changes nothing and only stores the current mask, so the
// SIG_BLOCK argument has no effect.
int sigpipe_is_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE);
}

// In a child with SIGPIPE at its default (which ends the process): sends to a peer that is gone.
// Exit status 0 when the send failed with EPIPE, no SIGPIPE is left waiting and the signal mask is as
// before; another number says what went wrong. blocked_and_pending starts with SIGPIPE blocked and
// already waiting, which must stay so.
int send_to_a_closed_peer(SendFunction send_function, bool blocked_and_pending) {
    // An ignored signal stays ignored across fork. Without this line, a test process that ignores
    // SIGPIPE would hide a send that raises it.
    signal(SIGPIPE, SIG_DFL);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 10;
    // With the other end closed before the send, the write has no reader, which is what gives
    // EPIPE.
    close(pair[1]);
    if (blocked_and_pending) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // Must come before raise: an unblocked SIGPIPE at its default would end the child right
        // there.
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        raise(SIGPIPE);
    }
    errno = 0;
    ssize_t sent = send_function(pair[0], "x", 1);
    if (sent != -1 || errno != EPIPE) return 11;
    // A signal that was waiting before the send belongs to the caller and must still be waiting,
    // so 1 is expected; otherwise 0, as the send's own signal may not remain.
    if (sigpipe_is_pending() != (blocked_and_pending ? 1 : 0)) return 12;
    // Catches a form that blocks SIGPIPE around the send and does not restore the mask, or that
    // unblocks it for a caller who had blocked it.
    if (sigpipe_is_blocked() != (blocked_and_pending ? 1 : 0)) return 13;
    return 0;
}

}  // namespace

TEST_P(SendNoSignal, AGonePeerGivesEpipeAndNoSignal) {
    SendFunction send_function = GetParam().function;
    // Runs in a child since a SIGPIPE would end the process: run() then returns -1, not 0. The
    // changes to handler and mask stay in the child as well.
    EXPECT_EQ(child_process::run([&] { return send_to_a_closed_peer(send_function, false); }), 0);
    EXPECT_EQ(child_process::run([&] { return send_to_a_closed_peer(send_function, true); }), 0);
}

TEST_P(SendNoSignal, BytesReachALivePeer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(GetParam().function(pair[0], "hello", 5), 5);
    // Eight zeroed bytes for five received ones, so the text is terminated for the string
    // comparison.
    char got[8] = {};
    EXPECT_EQ(read(pair[1], got, sizeof got), 5);
    EXPECT_STREQ(got, "hello");
    // The mask must also be back to normal after a send that succeeds, not only after one that
    // fails.
    EXPECT_EQ(sigpipe_is_blocked(), 0);
    close(pair[0]);
    close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Forms, SendNoSignal,
                         testing::Values(Form<SendFunction>{"System", platform_send_no_signal},
                                         Form<SendFunction>{"Posix", platform_send_no_signal_posix}),
                         form_name<SendFunction>);

// ---------------------------------------------------------------------------------------------
// Anonymous files

using AnonymousFunction = int (*)(const char *);
class AnonymousFile : public testing::TestWithParam<Form<AnonymousFunction>> {};

TEST_P(AnonymousFile, TheFileHasNoNameIsPrivateWritableAndCloseOnExec) {
    TempDir dir;
    // A neighbour in the same directory, which must be the only name listed afterwards and must
    // keep its content.
    write_file(dir.file("kept"), "kept");
    int fd = GetParam().function(dir.path().c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kept"}) << "no name is left in the directory";
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No links at all: the file lives only through its descriptor, and its space is freed once
    // that is closed.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(is_cloexec(fd));
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(read_file(dir.file("kept")), "kept");
}

TEST_P(AnonymousFile, TheWorkingDirectoryAndFailures) {
    AnonymousFunction anonymous = GetParam().function;
    TempDir dir;
    std::string missing = dir.file("missing");
    errno = 0;
    EXPECT_EQ(anonymous(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A directory its user may not write, beside one it may: the check runs as another user, since
    // root may write anyway.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string closed = dir.file("closed"), open = dir.file("open");
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask, 0777 becoming 0755 under umask 022. chmod is
    // not, so the other user can really write here.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    int status = child_process::run(
        [&] {
            // The writable directory goes first: if that failed as well, the error for the closed
            // one would prove nothing about its permissions. The status 1 tells the two failures
            // apart.
            if (anonymous(open.c_str()) < 0) return 1;
            int fd = anonymous(closed.c_str());
            return fd < 0 && errno == EACCES ? 0 : 2;
        },
        true);
    if (status == child_process::cannot_drop_privileges) GTEST_SKIP() << "cannot run as another user";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(entries_of(closed).empty());
    EXPECT_TRUE(entries_of(open).empty());
    // No directory: the working directory.
    status = child_process::run([&] {
        if (chdir(open.c_str()) != 0) return 2;
        int fd = anonymous("");
        // Looks while the descriptor is still open, so a name that would disappear only on close
        // is found too.
        return fd >= 0 && entries_of(".").empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, AnonymousFile,
                         testing::Values(Form<AnonymousFunction>{"System", platform_anonymous_file},
                                         Form<AnonymousFunction>{"Posix", platform_anonymous_file_posix}),
                         form_name<AnonymousFunction>);

// ---------------------------------------------------------------------------------------------
// Renames that never replace

using RenameFunction = int (*)(const char *, const char *);
class RenameNoReplace : public testing::TestWithParam<Form<RenameFunction>> {};

namespace {

// Makes one kind of entry at path; the description is what kind_at then says of it.
using Maker = void (*)(const std::string &path);
// The content carries the last part of the path: "content of from" for the source and "content of
// to" for the target. Two files therefore have different descriptions, and an overwritten one is
// noticed.
void make_file(const std::string &path) { write_file(path, "content of " + path.substr(path.rfind('/') + 1)); }
void make_directory_with_entry(const std::string &path) {
    mkdir(path.c_str(), 0700);
    write_file(path + "/inside", "x");
}
// The important target for a directory source: a plain rename replaces an empty directory with
// another directory without any error.
void make_empty_directory(const std::string &path) { mkdir(path.c_str(), 0700); }
// As a target, this name is taken although stat fails on it, so a form that looked for a free name
// by following links would replace the link.
void make_dangling_link(const std::string &path) { ASSERT_EQ(symlink("nowhere", path.c_str()), 0); }
// Only its type is examined later; opening a fifo for reading would wait for a writer.
void make_fifo(const std::string &path) { mkfifo(path.c_str(), 0600); }

}  // namespace

TEST_P(RenameNoReplace, EveryKindMovesToAFreeNameAndNothingReplacesATakenOne) {
    RenameFunction rename_function = GetParam().function;
    struct Kind {
        const char *name;
        Maker make;
    };
    const Kind kinds[] = {{"file", make_file},
                          {"directory with an entry", make_directory_with_entry},
                          {"empty directory", make_empty_directory},
                          {"dangling link", make_dangling_link},
                          {"fifo", make_fifo}};
    // Each of the five kinds moves once to a free name, then is tried against a taken name of each
    // kind, which makes 25 pairs.
    for (const Kind &source : kinds) {
        TempDir dir;
        std::string from = dir.file("from"), to = dir.file("to");
        source.make(from);
        std::string before = kind_at(from);
        EXPECT_EQ(rename_function(from.c_str(), to.c_str()), 1) << source.name << ": " << strerror(errno);
        EXPECT_EQ(kind_at(from), "none") << source.name;
        EXPECT_EQ(kind_at(to), before) << source.name;
        struct stat st;
        if (lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            // A move made by linking the new name and unlinking the old one passes through a count
            // of 2; it must end at 1. Directories are left out, as their count includes their
            // subdirectories on many file systems.
            EXPECT_EQ(st.st_nlink, 1u) << source.name;
        }

        for (const Kind &target : kinds) {
            // A new directory for each pair, so that the count of entries below starts from just
            // these two.
            TempDir taken_dir;
            std::string moved = taken_dir.file("from"), taken = taken_dir.file("to");
            source.make(moved);
            target.make(taken);
            std::string moved_before = kind_at(moved), taken_before = kind_at(taken);
            errno = 0;
            EXPECT_EQ(rename_function(moved.c_str(), taken.c_str()), 0) << source.name << " onto " << target.name;
            // Both codes mean that the name is taken; which one comes depends on the kinds
            // involved and on the calls a form uses.
            EXPECT_TRUE(errno == EEXIST || errno == ENOTEMPTY) << source.name << " onto " << target.name << ": "
                                                               << strerror(errno);
            EXPECT_EQ(kind_at(moved), moved_before) << source.name << " onto " << target.name;
            EXPECT_EQ(kind_at(taken), taken_before) << source.name << " onto " << target.name;
            // Exactly the source and the target remain, so a helper name or placeholder left by
            // the attempt would show as a third entry.
            EXPECT_EQ(entries_of(taken_dir.path()).size(), 2u) << "nothing left behind: " << source.name;
        }
    }
}

TEST_P(RenameNoReplace, AMissingSourceFailsAndCreatesNothing) {
    TempDir dir;
    errno = 0;
    // The result here is 0 for failure and 1 for success, unlike the -1 and descriptor of the
    // functions above.
    EXPECT_EQ(GetParam().function(dir.file("absent").c_str(), dir.file("to").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    // A form that reserves the new name before it moves the source must take that reservation back
    // when the source turns out to be missing.
    EXPECT_TRUE(entries_of(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, RenameNoReplace,
                         testing::Values(Form<RenameFunction>{"System", platform_rename_no_replace},
                                         Form<RenameFunction>{"Posix", platform_rename_no_replace_posix}),
                         form_name<RenameFunction>);

// ---------------------------------------------------------------------------------------------
// Random bytes

using RandomFunction = int (*)(void *, size_t);
class RandomBytes : public testing::TestWithParam<Form<RandomFunction>> {};

// Every part of a large request is filled (a loop that stops after one short read would leave the end
// as it was), and two draws differ.
TEST_P(RandomBytes, EveryByteOfALargeRequestIsDrawnAndDrawsDiffer) {
    RandomFunction random_bytes = GetParam().function;
    // 1 MiB is 4096 blocks of 256 bytes, far more than getentropy gives in one call, which is 256
    // bytes at most.
    const size_t size = 1 << 20, block = 256;
    std::vector<unsigned char> first(size, 0), second(size, 0);
    ASSERT_EQ(random_bytes(first.data(), size), 1) << strerror(errno);
    ASSERT_EQ(random_bytes(second.data(), size), 1) << strerror(errno);
    size_t untouched_blocks = 0;
    for (size_t at = 0; at < size; at += block) {
        bool all_zero = true;
        // A single zero byte is normal in random data, about one in 256, but a whole block of
        // zeros practically does not happen by chance. Such a block therefore means memory that
        // was not filled.
        for (size_t i = at; i < at + block; i++) all_zero = all_zero && first[i] == 0;
        untouched_blocks += all_zero;
    }
    EXPECT_EQ(untouched_blocks, 0u);
    EXPECT_NE(first, second);
    unsigned char small[4] = {};
    // A size of zero counts as success, so callers need no special case for it.
    EXPECT_EQ(random_bytes(small, 0), 1) << "nothing asked, nothing drawn";
}

INSTANTIATE_TEST_SUITE_P(Forms, RandomBytes,
                         testing::Values(Form<RandomFunction>{"System", platform_random_bytes},
                                         Form<RandomFunction>{"Posix", platform_random_bytes_posix}),
                         form_name<RandomFunction>);

// ---------------------------------------------------------------------------------------------
// Unchangeable files

using FixedFunction = int (*)(const char *);
class FileIsFixed : public testing::TestWithParam<Form<FixedFunction>> {};

namespace {

// Sets a chattr flag ("+i", "+a") on path for one scope; taken back at its end, so that the
// temporary directory can be removed whatever the test found.
class ScopedAttribute {
public:
    // Both arguments go into a shell command. The path stands in single quotes, so it must not
    // contain one itself; the flag is put in as it is.
    ScopedAttribute(const std::string &path, const char *flag) : path_(path), flag_(flag) {
        int status = -1;
        testing_support::run_shell("chattr " + flag_ + " '" + path_ + "' 2>&1", &status);
        // chattr fails without the needed privilege or on a file system that lacks the flag. That
        // is remembered here instead of failing the test, which can then skip.
        set_ = status == 0;
    }
    ~ScopedAttribute() {
        // substr(1) drops the sign, so "+i" is undone by "chattr -i". Nothing is undone when the
        // flag was not set.
        if (set_) testing_support::run_shell("chattr -" + flag_.substr(1) + " '" + path_ + "'");
    }
    bool set() const { return set_; }

private:
    std::string path_, flag_;
    bool set_ = false;
};

}  // namespace

// An immutable file or directory is recognised in both forms, a link to one is not followed, and
// only the system form can tell an append-only file.
TEST_P(FileIsFixed, AnImmutableEntryIsFixedALinkToOneIsNot) {
    FixedFunction is_fixed = GetParam().function;
    // Both conditions count: in a build that uses the POSIX forms everywhere, even
    // platform_file_is_fixed cannot tell an append-only file.
    bool system_form = GetParam().function == platform_file_is_fixed && !platform_uses_posix_forms();
    TempDir dir;
    std::string plain = dir.file("plain"), stuck = dir.file("stuck"), stuck_dir = dir.file("stuck-dir"),
                link = dir.file("link"), appended = dir.file("appended");
    write_file(plain, "plain");
    write_file(stuck, "stuck");
    write_file(appended, "appended");
    ASSERT_EQ(mkdir(stuck_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(stuck.c_str(), link.c_str()), 0);
    // Set only after the files have their content and the link exists, since an immutable file can
    // no longer be written. Being declared after dir, these objects are destroyed before it, so
    // the flags are gone when the directory is removed.
    ScopedAttribute stuck_flag(stuck, "+i"), stuck_dir_flag(stuck_dir, "+i"), appended_flag(appended, "+a");
    if (!stuck_flag.set() || !stuck_dir_flag.set() || !appended_flag.set())
        GTEST_SKIP() << "the file system keeps no immutable or append-only flag";
    struct Case {
        // A reference to one of the strings above, which outlive the table.
        const std::string &path;
        int expected;
    } cases[] = {
        {plain, 0}, {stuck, 1}, {stuck_dir, 1}, {link, 0}, {appended, system_form ? 1 : 0},
    };
    for (const Case &c : cases) EXPECT_EQ(is_fixed(c.path.c_str()), c.expected) << c.path;
    // An entry that does not exist, like a null path, counts as not fixed instead of giving an
    // error value.
    EXPECT_EQ(is_fixed(dir.file("missing").c_str()), 0);
    EXPECT_EQ(is_fixed(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, FileIsFixed,
                         testing::Values(Form<FixedFunction>{"System", platform_file_is_fixed},
                                         Form<FixedFunction>{"Posix", platform_file_is_fixed_posix}),
                         form_name<FixedFunction>);
