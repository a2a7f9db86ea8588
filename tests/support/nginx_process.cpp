/*
 * Builds a complete nginx configuration around the caller's server blocks, writes it to the
 * object's temporary directory and launches nginx on it. The constructor then waits until the
 * listed addresses accept TCP connections, and the outcome becomes ready(). The log functions read
 * the access log from that directory afresh on each call, so a later call sees lines added since.
 */
#include "nginx_process.h"

#include "e2e_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

bool accepts_connections(const std::string &address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

NginxProcess::NginxProcess(const std::string &servers, const std::vector<std::pair<std::string, int>> &listens) {
    const std::string d = dir_.path();
    std::string text = servers;
    // The 5 is the length of "@DIR@"; the loop runs until no occurrence is left.
    for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at))
        text.replace(at, 5, d);
    // With the daemon and the master process off, the launched process itself serves the requests,
    // so ending it ends the server. The empty types block gives files the default type whatever
    // their extension.
    std::string conf = "user root;\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                       "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "  log_format hosting '$server_addr:$server_port $scheme $http_host \"$request\" $status "
                       "$upstream_cache_status via=$http_via conn=$connection';\n"
                       "  access_log " + d + "/access.log hosting;\n"
                       "  client_body_temp_path " + d + ";\n  proxy_temp_path " + d + ";\n"
                       "  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n"
                       "  scgi_temp_path " + d + ";\n  types { }\n"
                       "  default_type application/octet-stream;\n" + text + "}\n";
    write_file(d + "/nginx.conf", conf);
    LauncherOptions o;
    o.program = "/usr/sbin/nginx";
    o.args = {"-p", d, "-c", d + "/nginx.conf"};
    o.timeout_ms = 600000;
    process_.reset(new LauncherProcess(o));
    ready_ = wait_for(
        [&] {
            // One refusing pair fails the whole attempt; an empty list passes at once.
            for (auto &l : listens)
                if (!accepts_connections(l.first, l.second)) return false;
            return true;
        },
        5000);
}

std::vector<std::string> NginxProcess::log_lines() const { return split_lines(read_file(dir_.file("access.log"))); }

int NginxProcess::count(const std::string &needle) const {
    int n = 0;
    // A line adds one however often needle occurs in it.
    for (const std::string &line : log_lines()) n += line.find(needle) != std::string::npos;
    return n;
}

}  // namespace testing_support
