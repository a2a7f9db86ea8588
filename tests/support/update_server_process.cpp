// The update server as a child process of a test.
#include "update_server_process.h"

#include "launcher_process.h"

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace update_server_testing {

std::vector<AccessLine> access_lines(const std::string &log) {
    // Built once, on the first call. The eight groups fill AccessLine in order: a line ending in
    // 200 5 "-" "x" aborted gives status 200, bytes 5, referer "-", agent "x" and rest " aborted".
    static const std::regex line(
        R"re(^(\S+) - - \[([^\]]+)\] "([^"]*)" (\d{3}) (\d+) "([^"]*)" "([^"]*)"(.*)$)re");
    std::vector<AccessLine> out;
    std::istringstream in(log);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, m, line)) continue;
        AccessLine a;
        a.peer = m[1];
        a.time = m[2];
        a.request = m[3];
        a.status = std::stoi(m[4]);
        a.bytes = std::stoll(m[5]);
        a.referer = m[6];
        a.agent = m[7];
        a.rest = m[8];
        out.push_back(a);
    }
    return out;
}

int count_requests(const std::string &log, const std::string &request, int status) {
    int n = 0;
    // The comparison counts as 0 or 1, and both the request line and the status must match
    // exactly.
    for (const AccessLine &a : access_lines(log)) n += a.request == request && a.status == status;
    return n;
}

std::string server_binary() {
    std::string launcher = testing_support::launcher_binary();
    // Keeps the directory with its slash: "/b/bin/t" gives "/b/bin/". Without a slash, npos + 1
    // wraps to 0 and the bare program name is left.
    return launcher.substr(0, launcher.rfind('/') + 1) + "veldrith-update-server";
}

ServerProcess::ServerProcess(const std::string &root, const std::string &listen, const std::vector<std::string> &extra,
                             int nofile_limit, const std::string &program_path) {
    address_ = listen.substr(0, listen.rfind(':'));
    std::string program = program_path.empty() ? server_binary() : program_path;
    out_path_ = dir_.file("out.log");
    err_path_ = dir_.file("err.log");
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The copies at 1 and 2 survive the closing loop below, which drops the original
        // descriptors.
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test's reaches the server.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        if (nofile_limit > 0) {
            // Soft and hard limit are both lowered, and in the child alone, so the test keeps its
            // own limit.
            rlimit limit{static_cast<rlim_t>(nofile_limit), static_cast<rlim_t>(nofile_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The array borrows the strings' buffers, which stay alive until execv replaces the
        // process; execv needs the null at the end.
        std::vector<const char *> argv = {program.c_str(), "--root", root.c_str(), "--listen", listen.c_str()};
        for (const std::string &e : extra) argv.push_back(e.c_str());
        argv.push_back(nullptr);
        execv(program.c_str(), const_cast<char *const *>(argv.data()));
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test; the parent's wait loop then sees the child gone and port_ stays 0.
        _exit(127);
    }
    // The first notice names the port once the server listens.
    std::string marker = " on " + address_ + ":";
    // 500 rounds of 10 ms make the five seconds; a server that dies early ends the wait at once.
    for (int i = 0; i < 500 && port_ == 0 && !exited(); i++) {
        std::string out = testing_support::read_file(err_path_);
        size_t at = out.find(marker);
        // The line feed must be there too, or a half-written notice could turn port 45123 into
        // 451.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            port_ = std::atoi(out.c_str() + at + marker.size());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServerProcess::url(const std::string &path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::string ServerProcess::log() const {
    return testing_support::read_file(out_path_) + testing_support::read_file(err_path_);
}

std::string ServerProcess::access_log() const { return testing_support::read_file(out_path_); }

std::string ServerProcess::errors() const { return testing_support::read_file(err_path_); }

bool ServerProcess::exited() {
    // Covers a failed fork as well as a child that was already reaped.
    if (pid_ <= 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        // Once reaped, the pid may be reused by the system, so it is forgotten here and stop() can
        // no longer signal it.
        pid_ = -1;
        return true;
    }
    return false;
}

int ServerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && !exited(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
            return -1;
        }
    }
    // A repeated stop(), such as the destructor's after a test's own call, sends nothing and works
    // from the saved status.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace update_server_testing
