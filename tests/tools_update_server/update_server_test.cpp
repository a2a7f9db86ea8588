// veldrith-update-server: the confinement of request targets to the root (as a function, on a real
// tree with symbolic links), the command line, and the real program on 127.0.0.9 driven with curl,
// raw sockets and the launcher's downloader: GET and HEAD of files of several sizes, 404, 501, 403
// for every way out of the root, keep-alive and pipelining, "Connection: close", a client that goes
// away mid-body, and 200 concurrent connections.
#include "request_target.h"
#include "update_server.h"

#include "http/http_downloader.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::server_binary;
using update_server_testing::ServerProcess;

namespace {

// Checks the server at three levels: its target and option functions called directly, its binary
// started with bad arguments, and its binary serving a temporary Tree on a port the system picks.
// Requests go through curl_status where a status and a body are enough, and through connect_to,
// send_all and ResponseReader where the exact bytes or the reuse of one connection matter. Answers
// are compared with the strings Tree keeps in memory, and then often with the server's log, which
// lags behind the response and is therefore read through wait_for_log. A ServerProcess is used
// only after its port() has been checked to be positive.
const char *const server_address = "127.0.0.9";

// Deterministic bytes that are not all alike, so that a shifted or repeated block shows.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Different seeds start
    // it at different points, so mid and big do not share their content.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, not the low byte: the low bits of such a generator repeat quickly,
        // the lowest byte every 256 steps. Bits 16 to 23 repeat only after 2^24 steps, more than
        // the 5,242,897 bytes of the largest file here, so a block sent from the wrong offset
        // differs.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A release-like tree: files of several sizes, a nested directory, a file outside the root, and
// symbolic links that stay inside or lead out.
struct Tree {
    // Declared first because members are initialised in order and destroyed in reverse: the
    // directory exists before the constructor body fills it and outlives the strings that describe
    // it.
    TempDir dir;
    std::string root;
    std::string small = "hello";
    std::string mid = pattern(100000, 1);
    // The odd 17 bytes keep the size, 5,242,897, off a multiple of any power-of-two block, so the
    // last piece of a transfer is a short one.
    std::string big = pattern(5 * 1024 * 1024 + 17, 2);
    std::string secret = "secret outside the root\n";

    Tree() {
        root = dir.file("root");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/downloads").c_str(), 0755);
        mkdir((root + "/downloads/qorvex_v3").c_str(), 0755);
        mkdir(dir.file("outside").c_str(), 0755);
        write_file(root + "/small.txt", small);
        write_file(root + "/empty", "");
        write_file(root + "/downloads/qorvex_v3/mid.bin", mid);
        write_file(root + "/big.bin", big);
        write_file(dir.file("outside/secret.txt"), secret);
        // A check that compared only the leading characters would take ".../rootsecret" for
        // something under ".../root". The separator after the root's name has to count too.
        write_file(dir.file("rootsecret"), secret);  // shares the root's name as a prefix
        symlink(dir.file("outside/secret.txt").c_str(), (root + "/out").c_str());
        symlink(dir.file("outside").c_str(), (root + "/outdir").c_str());
        // A relative link is resolved from the directory that holds it, so this one climbs out of
        // the root to the rootsecret file beside it. The two links above leave by absolute paths,
        // one to a file and one to a directory.
        symlink("../rootsecret", (root + "/sibling").c_str());
        symlink("small.txt", (root + "/inlink").c_str());
        symlink("downloads/qorvex_v3", (root + "/indir").c_str());
    }
    // Gives the root with its own symbolic links resolved, or an empty string when realpath fails.
    // The resolver tests build their expected paths from it, since the temporary directory may
    // itself be reached through a link and would then have two spellings.
    std::string real_root() const {
        char buffer[PATH_MAX];
        return realpath(root.c_str(), buffer) ? buffer : "";
    }
};

struct CommandResult {
    int status;
    std::string output;
};

// Runs the command through the shell and collects its standard output; standard error is included
// only when the command itself says 2>&1. The status is the exit code, or -1 when the pipe could
// not be opened or the command was ended by a signal. Output is read to its end before pclose, so
// a command with much to print is not left blocked or cut off.
CommandResult run_command(const std::string &command) {
    CommandResult r{-1, ""};
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The status code curl saw for one request (the body goes to body_file when given).
int curl_status(const std::string &args, const std::string &body_file = "/dev/null") {
    // Without --path-as-is curl would collapse "/../" itself and the server would never see it.
    // The body goes to a file so that the output holds nothing but the code; with no HTTP response
    // curl prints 000, which becomes 0 and matches no expected status. The arguments reach the
    // shell as they are, so callers quote their URLs.
    CommandResult r = run_command("curl -s --path-as-is -o '" + body_file + "' -w '%{http_code}' " + args);
    return std::atoi(r.output.c_str());
}

// Returns a connected socket that the caller must close, or -1 when the connection is refused.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, server_address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Bounds every later recv on this socket to ten seconds. A server that wrongly keeps silent
    // then makes recv return -1 and the test fail, where it would otherwise hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may take only part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a write to a connection the peer has closed into an error return; the default SIGPIPE
// would end the whole test program.
bool send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

// One response read off a connection: head and body framed by Content-Length.
struct Response {
    // Set only once the whole body has arrived. When the connection ends or times out midway, ok
    // stays false although head and status may already be filled in.
    bool ok = false;
    std::string head;
    std::string body;
    int status = 0;
};

// Cuts a byte stream into responses. One recv may bring the end of one response and the start of
// the next, so surplus bytes stay in buffer_ for the following call; a connection therefore needs
// one reader for its whole life. The reader does not own the descriptor, and the test closes it.
class ResponseReader {
public:
    explicit ResponseReader(int fd) : fd_(fd) {}
    // Reads one response; for_head: the request was HEAD, so no body follows.
    Response next(bool for_head = false) {
        Response r;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        r.head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9.
        r.status = std::atoi(r.head.c_str() + 9);
        size_t cl = r.head.find("Content-Length: ");
        // The header name with its colon and blank is 16 characters. It is matched
        // case-sensitively, and without it the length is taken as 0, so a body sent without a
        // length would stay in the buffer and show up in at_end or in the next response.
        size_t length = cl == std::string::npos ? 0 : std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
        // The answer to HEAD announces the file's length but carries no body. Waiting for those
        // bytes would swallow the responses behind it or run into the receive timeout.
        if (for_head) length = 0;
        while (buffer_.size() < length)
            if (!fill()) return r;
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        r.ok = true;
        return r;
    }
    // True when the peer closes the connection with nothing more to read.
    bool at_end() {
        // Bytes left over from an earlier read mean the server sent more than was asked for. After
        // that only a recv result of 0, an orderly close, counts: a timeout or a reset gives -1,
        // so a connection that is merely idle is not taken for a closed one.
        if (!buffer_.empty()) return false;
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }
    const std::string &pending() const { return buffer_; }

private:
    bool fill() {
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, n);
        return true;
    }
    int fd_;
    std::string buffer_;
};

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    // Moves on by one character after a match, so overlapping matches count as well: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The server writes a request's log line just after the response's last byte; a client can see
// the response first. Waits up to five seconds for the log to hold needle count times.
std::string wait_for_log(const ServerProcess &server, const std::string &needle, int count) {
    std::string log;
    // 250 rounds of 20 ms make the five seconds. The log is read anew inside the condition, so the
    // text returned is the one last counted. Running out of time is no failure here: the caller
    // gets what there is, and its own expectations report the shortage.
    for (int i = 0; i < 250 && count_of(log = server.log(), needle) < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Request targets as a function, on a real tree.

TEST(RequestTarget, DecodeTable) {
    struct Case {
        const char *target;
        int result;
        const char *decoded;
    } cases[] = {
        {"/a/b.txt", request_target_ok, "/a/b.txt"},
        {"/a%20b%2Fc", request_target_ok, "/a b/c"},
        {"/%2e%2E/x", request_target_ok, "/../x"},
        {"/x?y=/../z#f", request_target_ok, "/x"},
        {"/x#frag", request_target_ok, "/x"},
        {"http://host:80/d/e", request_target_ok, "/d/e"},
        {"http://host", request_target_ok, "/"},
        {"/p://q", request_target_ok, "/p://q"},
        {"/bad%2", request_target_bad_request, ""},
        {"/bad%zz", request_target_bad_request, ""},
        {"/nul%00.txt", request_target_bad_request, ""},
        {"relative", request_target_bad_request, ""},
        {"*", request_target_bad_request, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        int r = decode_request_target(c.target, out, sizeof out);
        EXPECT_EQ(r, c.result) << c.target;
        if (r == request_target_ok) {
            EXPECT_STREQ(out, c.decoded) << c.target;
        }
    }
    char tiny[4];
    // The five characters of "/abcd" and the terminating NUL do not fit into four bytes. The call
    // has to say so, since a shortened path could name another file.
    EXPECT_EQ(decode_request_target("/abcd", tiny, sizeof tiny), request_target_too_long);
}

TEST(RequestTarget, ResolveKeepsEveryPathInsideTheRoot) {
    Tree tree;
    std::string root = tree.real_root();
    ASSERT_FALSE(root.empty());
    // A ".." component is refused even where the path would end inside the root, as in
    // "/downloads/../small.txt", but in a query it is harmless. Links are judged by where they
    // lead: inlink and indir resolve to the real file, while out, outdir and sibling are
    // forbidden. Directories, the root included, count as not found.
    struct Case {
        const char *target;
        int result;
        const char *file;  // relative to the root, for ok
    } cases[] = {
        {"/small.txt", request_target_ok, "small.txt"},
        {"//small.txt", request_target_ok, "small.txt"},
        {"/./small.txt", request_target_ok, "small.txt"},
        {"/sm%61ll.txt?v=..", request_target_ok, "small.txt"},
        {"/downloads/qorvex_v3/mid.bin", request_target_ok, "downloads/qorvex_v3/mid.bin"},
        {"/inlink", request_target_ok, "small.txt"},
        {"/indir/mid.bin", request_target_ok, "downloads/qorvex_v3/mid.bin"},
        {"/../rootsecret", request_target_forbidden, nullptr},
        {"/downloads/../small.txt", request_target_forbidden, nullptr},
        {"/%2e%2e/rootsecret", request_target_forbidden, nullptr},
        {"/%2E%2E%2frootsecret", request_target_forbidden, nullptr},
        {"/downloads/..%2f..%2frootsecret", request_target_forbidden, nullptr},
        {"/..", request_target_forbidden, nullptr},
        {"/out", request_target_forbidden, nullptr},
        {"/outdir/secret.txt", request_target_forbidden, nullptr},
        {"/sibling", request_target_forbidden, nullptr},
        {"/missing", request_target_not_found, nullptr},
        {"/small.txt/more", request_target_not_found, nullptr},
        {"/downloads", request_target_not_found, nullptr},
        {"/", request_target_not_found, nullptr},
        {"/%zz", request_target_bad_request, nullptr},
    };
    for (const Case &c : cases) {
        char file[PATH_MAX];
        int r = resolve_request_target(root.c_str(), c.target, file);
        EXPECT_EQ(r, c.result) << c.target;
        // The output buffer is looked at only for accepted targets; the refused rows have no file
        // to compare.
        if (c.file) {
            EXPECT_EQ(std::string(file), root + "/" + c.file) << c.target;
        }
    }
    // An absolute path in an escape still lands inside the root, never at the system's file.
    char file[PATH_MAX];
    // The target decodes to "//etc/passwd", which is looked up as etc/passwd below the root, where
    // the tree has no such file.
    EXPECT_EQ(resolve_request_target(root.c_str(), "/%2fetc%2fpasswd", file), request_target_not_found);
}

TEST(RequestTarget, UnreadableDirectoryIsForbidden) {
    // Permission bits do not stop the superuser, so the expected refusal could not occur.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    Tree tree;
    std::string root = tree.real_root();
    mkdir((root + "/closed").c_str(), 0755);
    write_file(root + "/closed/f", "x");
    chmod((root + "/closed").c_str(), 0);
    char file[PATH_MAX];
    EXPECT_EQ(resolve_request_target(root.c_str(), "/closed/f", file), request_target_forbidden);
    // The mode is restored because an ordinary user cannot list or empty a directory with mode 0,
    // and the tree has to be removable afterwards. The check above is an EXPECT, so this line is
    // reached even when it fails.
    chmod((root + "/closed").c_str(), 0755);
}

// ---------------------------------------------------------------------------------------------------
// Command line.

TEST(UpdateServerOptions, Table) {
    struct Case {
        std::vector<const char *> args;
        int result;
        const char *address;
        int port;
    } cases[] = {
        {{"--root", "/srv"}, 1, "127.0.0.1", 80},
        {{"--root=/srv", "--listen", "127.0.0.5:8080"}, 1, "127.0.0.5", 8080},
        {{"--listen=10.1.2.3:0", "--root", "/srv"}, 1, "10.1.2.3", 0},
        {{"--root", "/srv", "--listen", "0.0.0.0:65535"}, 1, "0.0.0.0", 65535},
        {{"--help"}, 2, nullptr, 0},
        {{}, 0, nullptr, 0},
        {{"--root"}, 0, nullptr, 0},
        {{"--root", ""}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "localhost:80"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:65536"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:-1"}, 0, nullptr, 0},
        {{"--root", "/srv", "--listen", "127.0.0.1:8o"}, 0, nullptr, 0},
        {{"--root", "/srv", "--port", "80"}, 0, nullptr, 0},
        {{"--rooted", "/srv"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "12x"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "-5"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit", "1234567890"}, 0, nullptr, 0},
        {{"--root", "/srv", "--rate-limit"}, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Built like the argv of main, with the program's name in front, so an empty args list
        // still gives a count of 1.
        std::vector<char *> argv{const_cast<char *>("veldrith-update-server")};
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
        update_server_options options;
        char error[256];
        int r = update_server_parse_options(static_cast<int>(argv.size()), argv.data(), &options, error, sizeof error);
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r, c.result) << shown;
        if (r == 1) {
            EXPECT_EQ(options.rate_limit, 0) << shown;
            EXPECT_STREQ(options.root, "/srv") << shown;
            EXPECT_STREQ(options.address, c.address) << shown;
            EXPECT_EQ(options.port, c.port) << shown;
        }
        if (r == 0) {
            EXPECT_NE(error[0], 0) << shown;
        }
    }
}

TEST(UpdateServerProgram, RefusesToStartWithoutAUsableRootOrAddress) {
    // Exit status 1 stands for a root or address that cannot be used, 2 for a command line that
    // cannot be understood. The latter also prints the usage.
    Tree tree;
    CommandResult missing = run_command(server_binary() + " --root " + tree.dir.file("nothing") +
                                        " --listen 127.0.0.9:0 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot use root"), std::string::npos) << missing.output;

    CommandResult file_root = run_command(server_binary() + " --root " + tree.root + "/small.txt --listen 127.0.0.9:0 2>&1");
    EXPECT_EQ(file_root.status, 1);
    EXPECT_NE(file_root.output.find("not a directory"), std::string::npos) << file_root.output;

    CommandResult bad_option = run_command(server_binary() + " --root " + tree.root + " --listen nowhere 2>&1");
    EXPECT_EQ(bad_option.status, 2);
    EXPECT_NE(bad_option.output.find("usage:"), std::string::npos);

    // Port 0 lets the system choose a free port, which first.port() then reports. This server has
    // to stay alive while the second one is started on the same port, or the address would be free
    // again.
    ServerProcess first(tree.root, std::string(server_address) + ":0");
    ASSERT_GT(first.port(), 0) << first.errors();
    CommandResult taken = run_command(server_binary() + " --root " + tree.root + " --listen 127.0.0.9:" +
                                      std::to_string(first.port()) + " 2>&1");
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.output.find("cannot listen"), std::string::npos) << taken.output;
}

// ---------------------------------------------------------------------------------------------------
// The program over loopback.

class UpdateServer : public ::testing::Test {
protected:
    // The tree comes before the server because the server's initialiser reads tree.root.
    // Destruction runs the other way round, so the files are still there when the server process
    // object goes. Every test of this fixture gets a tree and a server of its own.
    Tree tree;
    ServerProcess server{tree.root, std::string(server_address) + ":0"};

    void SetUp() override { ASSERT_GT(server.port(), 0) << server.errors(); }
    // Makes a clean exit part of each test: whatever the test did to the server, it must still
    // stop with status 0.
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.errors(); }
};

TEST(UpdateServerOptions, RateLimit) {
    const char *argv[] = {"veldrith-update-server", "--root", "/srv", "--rate-limit=250000"};
    update_server_options options;
    char error[256];
    ASSERT_EQ(update_server_parse_options(4, const_cast<char **>(argv), &options, error, sizeof error), 1);
    // The value is accepted in the "--name=value" form too. The table above expects 0 when the
    // option is not given.
    EXPECT_EQ(options.rate_limit, 250000);
}

TEST(UpdateServerRateLimit, SlowsEveryConnectionDownAndKeepsTheBytes) {
    // 300 kB at 100 kB/s cannot arrive in less than about three seconds; two connections at once
    // are each held to the rate. Only the lower bound is checked: a busy machine may be slower.
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--rate-limit", "100000"});
    ASSERT_GT(server.port(), 0) << server.errors();
    std::string data = tree.mid + tree.mid + tree.mid;
    // Written while the server is already running, so the server has to find files that were added
    // after its start.
    write_file(tree.root + "/three.bin", data);
    TempDir out;
    auto start = std::chrono::steady_clock::now();
    // --parallel-immediate makes curl open the second connection at once, without first waiting to
    // see whether the first can be shared. Both transfers therefore overlap.
    CommandResult r = run_command("curl -s --parallel --parallel-immediate -o '" + out.file("a") + "' '" + server.url("/three.bin") +
                                  "' -o '" + out.file("b") + "' '" + server.url("/three.bin") + "'");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(read_file(out.file("a")) == data);
    EXPECT_TRUE(read_file(out.file("b")) == data);
    // 300,000 bytes at 100,000 per second take 3 seconds. The limit of 2.5 leaves room for about
    // 50,000 bytes sent ahead of the rate.
    EXPECT_GE(seconds, 2.5);
    EXPECT_EQ(server.stop(), 0);
}

TEST(UpdateServerDescriptors, OutOfDescriptorsGives503NotAMissingFile) {
    // With nine descriptors the server holds its standard streams, the listener and a few
    // connections; slow transfers keep the files open, so later requests find no descriptor for their
    // file. They get 503, never 404, and every 200 carries its whole body.
    Tree tree;
    ServerProcess server(tree.root, std::string(server_address) + ":0", {"--rate-limit", "1000000"}, 9);
    ASSERT_GT(server.port(), 0) << server.errors();
    std::string urls;
    // Six transfers need a socket and an open file each, twelve descriptors where the process may
    // have nine. At 1,000,000 bytes per second each file takes about five seconds, long enough for
    // the transfers to overlap.
    for (int i = 0; i < 6; i++) urls += " -o /dev/null '" + server.url("/big.bin") + "'";
    CommandResult r = run_command("curl -s --no-progress-meter --parallel --parallel-immediate -m 60 "
                                  "-w '%{http_code} %{size_download}\\n'" + urls);
    // A complete transfer prints "200 5242897" and a newline. A 200 with a shorter body matches
    // neither count, so the sum below would fall short of six.
    int whole = count_of(r.output, "200 " + std::to_string(tree.big.size()) + "\n");
    int busy = count_of(r.output, "503 ");
    EXPECT_GE(whole, 1) << r.output;
    EXPECT_GE(busy, 1) << r.output;
    EXPECT_EQ(whole + busy, 6) << r.output << server.log() << server.errors();
    EXPECT_EQ(count_of(server.log(), "\" 404 "), 0) << server.log();
    // Once the transfers are over their descriptors are free again, and the same server process
    // must serve files normally.
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST_F(UpdateServer, CurlGetsAndHeadsFilesOfEverySize) {
    struct Case {
        const char *path;
        const std::string *content;
    } cases[] = {
        {"/empty", nullptr},
        {"/small.txt", &tree.small},
        {"/downloads/qorvex_v3/mid.bin", &tree.mid},
        {"/big.bin", &tree.big},
    };
    TempDir out;
    for (const Case &c : cases) {
        std::string expected = c.content ? *c.content : std::string();
        std::string body_file = out.file("body");
        EXPECT_EQ(curl_status("'" + server.url(c.path) + "'", body_file), 200) << c.path;
        EXPECT_TRUE(read_file(body_file) == expected) << c.path << ": body differs";

        CommandResult head = run_command("curl -s -I '" + server.url(c.path) + "'");
        EXPECT_NE(head.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head.output;
        EXPECT_NE(head.output.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos)
            << head.output;
    }
    // Four files, each asked for once with GET and once with HEAD, make eight lines. The exact
    // count further down also fails if a request is logged twice.
    std::string log = wait_for_log(server, "\" 200 ", 8);
    EXPECT_NE(log.find("\"GET /big.bin HTTP/1.1\" 200 " + std::to_string(tree.big.size()) + "\n"), std::string::npos)
        << log;
    // For HEAD the log gives the file's length, 5, although no body was sent.
    EXPECT_NE(log.find("\"HEAD /small.txt HTTP/1.1\" 200 5\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "\" 200 "), 8) << "one log line per request:\n" << log;
}

TEST_F(UpdateServer, AnswersMissingFilesAndOtherMethods) {
    EXPECT_EQ(curl_status("'" + server.url("/missing.gz") + "'"), 404);
    EXPECT_EQ(curl_status("'" + server.url("/downloads") + "'"), 404);
    EXPECT_EQ(curl_status("'" + server.url("/") + "'"), 404);
    EXPECT_EQ(curl_status("-X POST -d payload '" + server.url("/small.txt") + "'"), 501);
    EXPECT_EQ(curl_status("-X PUT --data-binary @/dev/null '" + server.url("/small.txt") + "'"), 501);
    EXPECT_EQ(curl_status("-X DELETE '" + server.url("/small.txt") + "'"), 501);
    EXPECT_EQ(curl_status("-X get '" + server.url("/small.txt") + "'"), 501);  // methods are case-sensitive
    // Large bodies, with and without "Expect: 100-continue", and a chunked one: answered at once
    // without waiting for the body.
    std::string body = tree.root + "/big.bin";
    EXPECT_EQ(curl_status("-m 20 --data-binary @" + body + " '" + server.url("/small.txt") + "'"), 501);
    // curl adds "Expect: 100-continue" to large uploads by itself and holds the body back for a
    // while; an empty "Expect:" removes the header, so the body follows at once. In all three
    // uploads -m 20 turns a server that never answers into a status of 0.
    EXPECT_EQ(curl_status("-m 20 -H 'Expect:' --data-binary @" + body + " '" + server.url("/small.txt") + "'"), 501);
    EXPECT_EQ(curl_status("-m 20 -H 'Transfer-Encoding: chunked' --data-binary @" + body + " '" +
                          server.url("/small.txt") + "'"),
              501);
    // Nothing was touched, and the server still serves.
    EXPECT_EQ(read_file(tree.root + "/small.txt"), tree.small);
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
    std::string log = wait_for_log(server, "\" 200 ", 1);
    EXPECT_NE(log.find("\"POST /small.txt HTTP/1.1\" 501"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /missing.gz HTTP/1.1\" 404"), std::string::npos) << log;
}

TEST_F(UpdateServer, RefusesEveryWayOutOfTheRoot) {
    const char *targets[] = {
        "/../rootsecret",          "/downloads/../../rootsecret", "/%2e%2e/rootsecret", "/%2E%2e%2Frootsecret",
        "/..%2f..%2foutside/secret.txt", "/out",                  "/outdir/secret.txt", "/sibling",
    };
    TempDir out;
    for (const char *t : targets) {
        std::string body_file = out.file("body");
        EXPECT_EQ(curl_status("'" + server.url(t) + "'", body_file), 403) << t;
        // The word occurs in the outside files and also in several of the targets, so a refusal
        // that repeated the requested path in its body would fail here as well.
        EXPECT_EQ(read_file(body_file).find("secret"), std::string::npos) << t;
    }
    // The absolute form and a raw request line with an absolute path stay inside the root too.
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // The first target begins with two slashes and is looked up below the root, where it does not
    // exist: 404. The second loses its scheme and host, and the remaining "/../rootsecret" is
    // refused: 403. Both travel on one connection, so the answers must come in this order.
    ASSERT_TRUE(send_all(fd, "GET /" + tree.dir.path() + "/rootsecret HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET http://x/../rootsecret HTTP/1.1\r\nHost: x\r\n\r\n"));
    ResponseReader reader(fd);
    EXPECT_EQ(reader.next().status, 404);
    EXPECT_EQ(reader.next().status, 403);
    close(fd);
    // Links that stay inside are followed.
    EXPECT_EQ(curl_status("'" + server.url("/inlink") + "'"), 200);
    EXPECT_EQ(curl_status("'" + server.url("/indir/mid.bin") + "'"), 200);
}

TEST_F(UpdateServer, KeepAliveAnswersPipelinedRequestsInOrderOnOneConnection) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ResponseReader reader(fd);
    // Three requests in one write: the large body of the first must not let the others overtake it.
    ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "HEAD /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response big = reader.next();
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.body == tree.big);
    // The argument matters: the head announces 100,000 bytes, and without it the reader would take
    // the next response for part of this body.
    Response head = reader.next(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Length: 100000\r\n"), std::string::npos) << head.head;
    Response small = reader.next();
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, tree.small);
    EXPECT_EQ(small.head.find("Connection: close"), std::string::npos);

    // The connection is still open: a 404 and a 501 keep it open too.
    ASSERT_TRUE(send_all(fd, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(reader.next().status, 404);
    ASSERT_TRUE(send_all(fd, "OPTIONS /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(reader.next().status, 501);
    // Requests sent a byte at a time are served the same.
    std::string slow = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : slow) ASSERT_TRUE(send_all(fd, std::string(1, c)));
    Response last = reader.next();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, tree.small);
    close(fd);

    // All six came from one connection: one peer address and port in the log.
    std::string log = wait_for_log(server, "\" 200 5\n", 2);
    // Takes the log's second line up to its first blank as the peer's address and port. All six
    // requests must carry it; a reconnect would come from another port and leave fewer than six.
    size_t first = log.find('\n') + 1;
    std::string peer = log.substr(first, log.find(' ', first) - first);
    EXPECT_EQ(count_of(log, peer + " \""), 6) << log;
}

TEST_F(UpdateServer, ConnectionCloseAndOldClientsEndTheConnection) {
    // The last row sends no Connection header: an HTTP/1.0 connection ends after one answer by
    // default, and the server is expected to say so with "Connection: close" too.
    struct Case {
        const char *request;
        bool for_head;
    } cases[] = {
        {"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"HEAD /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET /small.txt HTTP/1.0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        // A second request after the closing one is never answered.
        ASSERT_TRUE(send_all(fd, std::string(c.request) + "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        ResponseReader reader(fd);
        Response r = reader.next(c.for_head);
        EXPECT_TRUE(r.ok) << c.request;
        EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
        EXPECT_TRUE(reader.at_end()) << c.request << " left: " << reader.pending();
        close(fd);
    }
}

TEST_F(UpdateServer, MalformedRequestGets400AndTheConnectionEnds) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // The well-formed request behind the bad line must stay unanswered. After a line that cannot
    // be parsed the server does not go on reading the connection, but it keeps serving new ones,
    // as the curl request at the end shows.
    ASSERT_TRUE(send_all(fd, "NONSENSE\r\n\r\nGET /small.txt HTTP/1.1\r\n\r\n"));
    ResponseReader reader(fd);
    Response r = reader.next();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(reader.at_end());
    close(fd);
    EXPECT_NE(wait_for_log(server, "\"NONSENSE\" 400", 1).find("\"NONSENSE\" 400"), std::string::npos) << server.log();
    EXPECT_EQ(curl_status("'" + server.url("/small.txt") + "'"), 200);
}

TEST_F(UpdateServer, LongTargetsAreServedWholeNeverCut) {
    // A path longer than the processor's own path field must reach the file system whole: a cut
    // path could name a different file.
    std::string dir = tree.root;
    std::string rel;
    // Three directory names of 120 characters, each with its slash, and "/f.txt" give a path of
    // 369 characters, while every single name stays below the usual limit of 255.
    for (int i = 0; i < 3; i++) {
        std::string part(120, static_cast<char>('a' + i));
        dir += "/" + part;
        rel += "/" + part;
        mkdir(dir.c_str(), 0755);
    }
    write_file(dir + "/f.txt", "deep");
    TempDir out;
    EXPECT_EQ(curl_status("'" + server.url(rel + "/f.txt") + "'", out.file("b")), 200);
    EXPECT_EQ(read_file(out.file("b")), "deep");
    // One character longer than the real file's path. If the server dropped just that last
    // character it would find f.txt and answer 200.
    EXPECT_EQ(curl_status("'" + server.url(rel + "/f.txtx") + "'"), 404);
    // 5,001 characters are more than PATH_MAX, 4,096 on Linux, so the target is refused as too
    // long and not looked up.
    EXPECT_EQ(curl_status("'" + server.url("/" + std::string(5000, 'x')) + "'"), 414);
    // A request line too long for the processor's line loses its version word and is refused.
    EXPECT_EQ(curl_status("'" + server.url("/" + std::string(7000, 'x')) + "'"), 400);
}

TEST_F(UpdateServer, ClientThatLeavesMidBodyDoesNotDisturbOthers) {
    for (int reset = 0; reset < 2; reset++) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        char chunk[65536];
        // Waits for a full 64 KiB, so the response is certainly under way, with most of the five
        // megabytes still to come, when the socket is closed.
        ASSERT_GT(recv(fd, chunk, sizeof chunk, MSG_WAITALL), 0);
        if (reset) {
            // Lingering with a time of zero makes close reset the connection at once, so the
            // second round leaves abruptly on purpose.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    // Others are served, and both cut transfers are logged as aborted once the server notices.
    TempDir out;
    EXPECT_EQ(curl_status("'" + server.url("/downloads/qorvex_v3/mid.bin") + "'", out.file("b")), 200);
    EXPECT_TRUE(read_file(out.file("b")) == tree.mid);
    std::string log = wait_for_log(server, " aborted\n", 2);
    // The logged number is the whole length of the file, not what reached the client; the word
    // after it is what marks the transfer as cut short.
    EXPECT_EQ(count_of(log, "\"GET /big.bin HTTP/1.1\" 200 " + std::to_string(tree.big.size()) + " aborted\n"), 2)
        << log;
}

TEST_F(UpdateServer, LauncherDownloaderFetchesFilesAndFailsOnMissingOnes) {
    TempDir out;
    struct Case {
        const char *path;
        const std::string *content;
    } cases[] = {
        {"/small.txt", &tree.small},
        {"/downloads/qorvex_v3/mid.bin", &tree.mid},
        {"/big.bin", &tree.big},
    };
    for (const Case &c : cases) {
        xirr_http_downloader downloader;
        ASSERT_EQ(downloader.set_connection(server_address, server.port(), 0), 1);
        // The same name is used for all three files, so each download must replace the earlier
        // content; one that appended to it would fail the comparison.
        std::string file = out.file("download.tmp");
        EXPECT_EQ(downloader.download(server_address, c.path, file.c_str()), 1) << c.path;
        EXPECT_TRUE(read_file(file) == *c.content) << c.path;
        EXPECT_EQ(downloader.received_length, static_cast<int>(c.content->size()));
    }
    xirr_http_downloader missing;
    ASSERT_EQ(missing.set_connection(server_address, server.port(), 0), 1);
    EXPECT_EQ(missing.download(server_address, "/downloads/qorvex_v3/nothing", out.file("none").c_str()), 0);
    xirr_http_downloader outside;
    ASSERT_EQ(outside.set_connection(server_address, server.port(), 0), 1);
    EXPECT_EQ(outside.download(server_address, "/../rootsecret", out.file("secret").c_str()), 0);
    // A failed download may or may not leave a file behind. Either way it must not hold the text
    // of the file outside the root.
    EXPECT_EQ(read_file(out.file("secret")).find("secret"), std::string::npos);
}

TEST_F(UpdateServer, TwoHundredConcurrentConnectionsAllSucceed) {
    // 200 connections opened before any is read, each asking for the 100 kB file, then read
    // together from one poll loop.
    const int count = 200;
    std::vector<int> fds;
    std::vector<std::string> received(count);
    for (int i = 0; i < count; i++) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        // With "Connection: close" the end of the stream marks the end of the response, so the
        // loop below can read until recv returns 0 and needs no framing.
        ASSERT_TRUE(send_all(fd, "GET /downloads/qorvex_v3/mid.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        fds.push_back(fd);
    }
    std::vector<bool> done(count, false);
    int remaining = count;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        // Finished connections are left out of the polled list, so positions in it no longer match
        // connection numbers. index[k] leads from an entry back to its connection.
        std::vector<int> index;
        for (int i = 0; i < count; i++)
            if (!done[i]) {
                polled.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        // The one-second limit brings the loop back to the deadline check even when no connection
        // has anything to read.
        ASSERT_GE(poll(polled.data(), polled.size(), 1000), 0);
        for (size_t k = 0; k < polled.size(); k++) {
            if (!polled[k].revents) continue;
            int i = index[k];
            char chunk[65536];
            ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
            if (n > 0) {
                received[i].append(chunk, n);
            } else {
                // An error ends a connection just as a close does. What it received is judged
                // afterwards, so a broken transfer is caught by its missing bytes.
                done[i] = true;
                remaining--;
            }
        }
    }
    EXPECT_EQ(remaining, 0);
    int good = 0;
    for (int i = 0; i < count; i++) {
        close(fds[i]);
        size_t end = received[i].find("\r\n\r\n");
        // The status line with its line end is 17 characters. The body starts four characters
        // after end and must match in length and in content; an empty or cut response fails one of
        // these conditions and is not counted.
        if (received[i].compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0 && end != std::string::npos &&
            received[i].size() - end - 4 == tree.mid.size() && received[i].compare(end + 4, std::string::npos, tree.mid) == 0)
            good++;
    }
    EXPECT_EQ(good, count);
    const std::string line = "\"GET /downloads/qorvex_v3/mid.bin HTTP/1.1\" 200 100000\n";
    EXPECT_EQ(count_of(wait_for_log(server, line, count), line), count);
}

TEST_F(UpdateServer, CurlInParallelWithoutAFailedRequest) {
    std::string args;
    // Odd numbers ask for the small file and even ones for the 100,000-byte file, 100 of each. The
    // newline in the patterns below makes the sizes match exactly, so a truncated body is not
    // counted.
    for (int i = 0; i < 200; i++)
        args += " -o /dev/null '" + server.url(i % 2 ? "/small.txt" : "/downloads/qorvex_v3/mid.bin") + "'";
    CommandResult all = run_command("curl -s --no-progress-meter --parallel --parallel-max 100 -w '%{http_code} %{size_download}\\n'" + args);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(count_of(all.output, "200 5\n"), 100) << all.output;
    EXPECT_EQ(count_of(all.output, "200 100000\n"), 100) << all.output;
}
