// The HTTP downloader against real servers on loopback: nginx serving static files (with a length)
// and the same files through a location whose filter drops the length (chunked), lighttpd serving the
// files (with a length) and streaming them from a CGI program (chunked), Python's http.server
// (HTTP/1.0, the connection closes after each answer), and a small Python server whose answers carry
// no length at all (the body ends with the connection). Every size includes the empty file. The
// downloaded bytes must equal the files.
#include "http/http_downloader.h"

#include "downloader_fixture.h"
#include "http/dns_lookup.h"
#include "http/http_connection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The largest crosses the downloader's write-behind step (8 MiB) twice and ends between two steps.
const size_t kSizes[] = {0, 1, 8191, 8192, 8193, 5 * 1024 * 1024 + 3, 17 * 1024 * 1024 + 5};

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

bool port_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

bool executable(const char *path) { return access(path, X_OK) == 0; }

// A child process with its output in a file; terminated and reaped at scope end.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string> &argv, const std::string &log) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    // Waits until the port accepts connections while the process lives.
    bool wait_ready(int port) {
        for (int i = 0; i < 200; i++) {
            if (port_answers(port)) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(25000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// The served files, one per size, bytes of every value. The SSI filter acts on "<!--#" only, which
// the test data must not contain.
void write_sized_files(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    for (size_t n : kSizes) {
        std::string data = test_bytes(n, static_cast<unsigned>(n + 11));
        ASSERT_EQ(std::string::npos, data.find("<!--#"));
        ASSERT_TRUE(write_file(dir + "/f" + std::to_string(n) + ".bin", data));
    }
}

std::string python3() { return executable("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Downloads every sized file from path_prefix in file mode and in data-callback mode and compares;
// expected_when_known: 1 the peer sends a length, 0 it does not.
void check_all_sizes(int port, const std::string &path_prefix, const std::string &www, const std::string &out_dir,
                     int expected_when_known) {
    for (size_t n : kSizes) {
        std::string name = "f" + std::to_string(n) + ".bin";
        std::string served = read_file(www + "/" + name);
        SCOPED_TRACE(path_prefix + name);

        xirr_http_downloader file_mode;
        DownloadRecorder progress;
        progress.attach(file_mode, false);
        ASSERT_EQ(xirr_http_result::OK, file_mode.set_connection("127.0.0.1", port, 0));
        std::string out = out_dir + "/" + name;
        ASSERT_EQ(xirr_http_result::OK, file_mode.download_to((path_prefix + name).c_str(), out.c_str()));
        EXPECT_FALSE(file_is_open_in_this_process(out));
        std::string got = read_file(out);
        EXPECT_EQ(served.size(), got.size());
        EXPECT_TRUE(served == got);
        int expected = expected_when_known == 1 ? static_cast<int>(n) : -1;
        std::string seen;
        for (const auto &p : progress.progress)
            seen += " (" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
        EXPECT_TRUE(progress.progress_is_well_formed(static_cast<int>(n), expected)) << "progress:" << seen;

        xirr_http_downloader data_mode;
        DownloadRecorder rec;
        rec.attach(data_mode, true);
        ASSERT_EQ(xirr_http_result::OK, data_mode.set_connection("127.0.0.1", port, 0));
        ASSERT_EQ(xirr_http_result::OK, data_mode.download((path_prefix + name).c_str()));
        EXPECT_TRUE(served == rec.data);
    }
}

// The response head that the peer gives for path, fetched with curl, or "" without curl.
std::string head_of(int port, const std::string &path) {
    if (!executable("/usr/bin/curl")) return "";
    return testing_support::run_shell("/usr/bin/curl -s -o /dev/null -D - http://127.0.0.1:" + std::to_string(port) +
                                      path);
}

// Writes the configuration of one nginx process in the foreground with everything under dir's
// prefix, serving www on 127.0.0.1:port; http_lines and server_lines go into those blocks. The
// configuration's path, or "" when it could not be written.
std::string write_nginx_conf(const TempDir &dir, int port, const std::string &www, const std::string &http_lines,
                             const std::string &server_lines) {
    for (const char *sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"}) mkdir(dir.file(sub).c_str(), 0755);
    std::string conf = dir.file("nginx.conf");
    bool written = write_file(conf,
                              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                              "error_log " + dir.file("logs/error.log") + ";\npid " + dir.file("nginx.pid") + ";\n"
                              "events { worker_connections 64; }\n"
                              "http {\n" + http_lines +
                              "  client_body_temp_path " + dir.file("body") + ";\n  proxy_temp_path " +
                              dir.file("proxy") + ";\n  fastcgi_temp_path " + dir.file("fastcgi") +
                              ";\n  uwsgi_temp_path " + dir.file("uwsgi") + ";\n  scgi_temp_path " + dir.file("scgi") +
                              ";\n"
                              "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + www +
                              ";\n" + server_lines + "  }\n}\n");
    return written ? conf : "";
}

TEST(HttpRealPeers, Nginx) {
    if (!executable("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    std::string www = dir.file("www");
    write_sized_files(www);
    int port = free_loopback_port();
    std::string conf = write_nginx_conf(dir, port, www,
                                        "  access_log off;\n  gzip off;\n  default_type application/octet-stream;\n",
                                        "    location /chunked/ { alias " + www + "/; ssi on; ssi_types *; }\n");
    ASSERT_FALSE(conf.empty());
    ServerProcess nginx({"/usr/sbin/nginx", "-p", dir.path(), "-e", dir.file("logs/error.log"), "-c", conf},
                        dir.file("nginx.out"));
    ASSERT_TRUE(nginx.wait_ready(port)) << read_file(dir.file("nginx.out")) << read_file(dir.file("logs/error.log"));
    std::string out_dir = dir.file("out");
    mkdir(out_dir.c_str(), 0755);

    check_all_sizes(port, "/", www, out_dir, 1);

    std::string head = head_of(port, "/chunked/f8193.bin");
    if (!head.empty()) {
        EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked")) << head;
    }
    check_all_sizes(port, "/chunked/", www, out_dir, 0);

    // A missing file is a failed download and leaves no file.
    testing_support::LogCapture log;
    xirr_http_downloader d;
    ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", port, 0));
    EXPECT_EQ(xirr_http_result::FAILED, d.download_to("/nope.bin", dir.file("out/nope").c_str()));
    EXPECT_TRUE(log.contains("download failed for file '" + dir.file("out/nope") + "'.  Aborting download."));
    struct stat st;
    EXPECT_NE(0, stat(dir.file("out/nope").c_str(), &st));
}

// Transfers of one run share the kept connection and look the name up once per connection made:
// nginx ends a connection after its third request (saying so in the third answer), so five
// transfers take two connections and two look-ups.
TEST(HttpRealPeers, NginxKeptConnectionLooksTheNameUpOncePerConnection) {
    if (!executable("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    std::string www = dir.file("www");
    mkdir(www.c_str(), 0755);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(write_file(www + "/f" + std::to_string(i), "file " + std::to_string(i)));
    int port = free_loopback_port();
    std::string conf = write_nginx_conf(dir, port, www,
                                        "  log_format conn '$connection $request';\n  access_log " +
                                            dir.file("logs/access.log") +
                                            " conn;\n  keepalive_requests 3;\n  keepalive_timeout 60s;\n",
                                        "");
    ASSERT_FALSE(conf.empty());
    ServerProcess nginx({"/usr/sbin/nginx", "-p", dir.path(), "-e", dir.file("logs/error.log"), "-c", conf},
                        dir.file("nginx.out"));
    ASSERT_TRUE(nginx.wait_ready(port)) << read_file(dir.file("nginx.out")) << read_file(dir.file("logs/error.log"));

    xirr_http_connection kept;
    long long before = xirr_dns_lookup_count();
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        xirr_http_downloader d;
        DownloadRecorder rec;
        rec.attach(d, true);
        d.connection = &kept;
        ASSERT_EQ(xirr_http_result::OK, d.set_connection("127.0.0.1", port, 0));
        ASSERT_EQ(xirr_http_result::OK, d.download(("/f" + std::to_string(i)).c_str()));
        EXPECT_EQ("file " + std::to_string(i), rec.data);
    }
    EXPECT_EQ(2, xirr_dns_lookup_count() - before);
    EXPECT_EQ(3, kept.reused_requests);
    // The server saw the same two connections: three requests on the first, two on the second. It
    // logs a request after answering it, so the last line may come a moment after the answer.
    std::string log;
    for (int i = 0; i < 500; i++) {
        log = read_file(dir.file("logs/access.log"));
        if (std::count(log.begin(), log.end(), '\n') >= 5) break;
        usleep(10000);
    }
    std::vector<std::string> connections;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) break;
        connections.push_back(log.substr(at, log.find(' ', at) - at));
        at = end + 1;
    }
    ASSERT_EQ(5u, connections.size()) << log;
    EXPECT_TRUE(connections[0] == connections[1] && connections[1] == connections[2]) << log;
    EXPECT_TRUE(connections[3] == connections[4] && connections[3] != connections[2]) << log;
}

TEST(HttpRealPeers, Lighttpd) {
    if (!executable("/usr/sbin/lighttpd")) GTEST_SKIP() << "lighttpd is not installed";
    TempDir dir;
    std::string www = dir.file("www");
    write_sized_files(www);
    std::string cgi = dir.file("cgi");
    mkdir(cgi.c_str(), 0755);
    // The CGI program writes the file in pieces without a length, after a pause that makes lighttpd
    // send the head before the body is complete; it then streams the body to an HTTP/1.1 client in
    // chunks. (Without the pause, output that is complete in time is sent with a length.)
    ASSERT_TRUE(write_file(cgi + "/cat.py",
                           "import os, sys, time\n"
                           "name = os.path.basename(os.environ.get('QUERY_STRING', ''))\n"
                           "with open(os.path.join(os.environ['FILES'], name), 'rb') as f:\n"
                           "    data = f.read()\n"
                           "out = sys.stdout.buffer\n"
                           "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
                           "out.flush()\n"
                           "time.sleep(0.2)\n"
                           "for i in range(0, len(data), 10007):\n"
                           "    out.write(data[i:i + 10007])\n"
                           "    out.flush()\n"));
    int port = free_loopback_port();
    std::string conf = dir.file("lighttpd.conf");
    ASSERT_TRUE(write_file(conf,
                           "server.document-root = \"" + www + "\"\n"
                           "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n"
                           "server.errorlog = \"" + dir.file("error.log") + "\"\n"
                           "server.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                           "server.stream-response-body = 2\n"
                           "alias.url = (\"/cgi/\" => \"" + cgi + "/\")\n"
                           "cgi.assign = (\".py\" => \"" + python3() + "\")\n"
                           "setenv.add-environment = (\"FILES\" => \"" + www + "\")\n"));
    ServerProcess lighttpd({"/usr/sbin/lighttpd", "-D", "-f", conf}, dir.file("lighttpd.out"));
    ASSERT_TRUE(lighttpd.wait_ready(port)) << read_file(dir.file("lighttpd.out")) << read_file(dir.file("error.log"));
    std::string out_dir = dir.file("out");
    mkdir(out_dir.c_str(), 0755);

    std::string head = head_of(port, "/f8193.bin");
    if (!head.empty()) {
        EXPECT_NE(std::string::npos, head.find("Content-Length: 8193")) << head;
    }
    check_all_sizes(port, "/", www, out_dir, 1);

    head = head_of(port, "/cgi/cat.py?f8193.bin");
    if (!head.empty()) {
        EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked")) << head;
    }
    check_all_sizes(port, "/cgi/cat.py?", www, out_dir, 0);
}

TEST(HttpRealPeers, PythonHttpServer) {
    TempDir dir;
    std::string www = dir.file("www");
    write_sized_files(www);
    int port = free_loopback_port();
    ServerProcess py({python3(), "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", www},
                     dir.file("py.out"));
    ASSERT_TRUE(py.wait_ready(port)) << read_file(dir.file("py.out"));
    std::string head = head_of(port, "/f1.bin");
    if (!head.empty()) {
        EXPECT_EQ(0u, head.find("HTTP/1.0 200")) << head;
    }
    std::string out_dir = dir.file("out");
    mkdir(out_dir.c_str(), 0755);
    check_all_sizes(port, "/", www, out_dir, 1);
}

TEST(HttpRealPeers, PythonServerWithoutLength) {
    TempDir dir;
    std::string www = dir.file("www");
    write_sized_files(www);
    int port = free_loopback_port();
    std::string script = dir.file("serve.py");
    // Answers carry no Content-Length: over HTTP/1.0 the body ends when the connection closes.
    ASSERT_TRUE(write_file(script,
                           "import http.server, os, sys\n"
                           "root = sys.argv[2]\n"
                           "class H(http.server.BaseHTTPRequestHandler):\n"
                           "    def do_GET(self):\n"
                           "        with open(os.path.join(root, os.path.basename(self.path)), 'rb') as f:\n"
                           "            data = f.read()\n"
                           "        self.send_response(200)\n"
                           "        self.end_headers()\n"
                           "        for i in range(0, len(data), 10007):\n"
                           "            self.wfile.write(data[i:i + 10007])\n"
                           "    def log_message(self, *args):\n"
                           "        pass\n"
                           "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n"));
    ServerProcess py({python3(), script, std::to_string(port), www}, dir.file("py.out"));
    ASSERT_TRUE(py.wait_ready(port)) << read_file(dir.file("py.out"));
    std::string head = head_of(port, "/f1.bin");
    if (!head.empty()) {
        EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
    }
    std::string out_dir = dir.file("out");
    mkdir(out_dir.c_str(), 0755);
    check_all_sizes(port, "/", www, out_dir, 0);
}

}  // namespace
