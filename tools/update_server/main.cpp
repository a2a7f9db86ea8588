// veldrith-update-server: serves a release tree over HTTP until SIGINT or SIGTERM.
#include "update_server.h"

#include "base/notify.h"

#include <csignal>
#include <cstdio>
#include <cstring>

static volatile std::sig_atomic_t stop_requested = 0;

static void request_stop(int) { stop_requested = 1; }

int main(int argc, char **argv) {
    update_server_options options;
    char error[512];
    int parsed = update_server_parse_options(argc, argv, &options, error, sizeof error);
    if (parsed == 2) {
        std::fputs(update_server_usage(), stdout);
        return 0;
    }
    if (!parsed) {
        std::fprintf(stderr, "veldrith-update-server: %s\n%s", error, update_server_usage());
        return 2;
    }
    // Notices of the HTTP layer (malformed requests and the like) go to standard error, whatever it
    // is: under a service manager it is a socket, which /dev/stderr cannot open again.
    // A notice may quote a peer's bytes; none of them reaches a terminal or the journal raw.
    xirr_client_use_debug_log_descriptor(2);
    xirr_client_get_debug_logfile_pointer()->escape_bytes = 1;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    update_server server;
    if (!server.start(options)) return 1;
    return update_server_serve(&server, &stop_requested) ? 0 : 1;
}
