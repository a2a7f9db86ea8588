// xirr_update_source: where one update run fetches from, built once from the update URL and handed
// to everything that asks the update server for something (the remote manifest, the transfers list
// and each file). It holds the base URL, the scheme, host and port, the release directory, and what
// every request of the run shares: the kept connection, the bounds and the verbosity. Proxies are
// chosen for each new connection by the downloader from the environment (http/proxy.h), the same way
// for every request that goes out through connect.
//
// The directory of a URL is kept without its closing slash ("/downloads/qorvex_v3"), as the fixed root
// path is written; a name is requested as directory + "/" + name. Texts are held in growing strings: a URL is
// never cut short here.
#ifndef VELDRITH_UPDATE_UPDATE_SOURCE_H
#define VELDRITH_UPDATE_UPDATE_SOURCE_H

#include "http/http_connection.h"
#include "http/http_downloader.h"
#include "http/transfer_bounds.h"

#include <string>

class xirr_update_source {
public:
    // Set by set_url or set_server.
    std::string base_url;   // "https://host:8443/releases/", with its closing slash
    int tls = 0;
    std::string host;
    int port = 80;
    std::string root_path;  // "/releases", without its closing slash

    // Shared by every request of the run, lent by the run's owner; null: none.
    xirr_http_connection *connection = nullptr;
    xirr_transfer_bounds *bounds = nullptr;
    int verbose = 0;

    // Takes the update URL apart: an absolute http or https URL that names the release directory.
    // 1, or 0 with the reason in *error (a short fixed text) when it cannot be used; a query is
    // refused, since the names are appended to the directory.
    int set_url(const char *url, const char **error);
    // The same from its parts; the directory is used as given.
    void set_server(const char *server_host, int server_port, int server_tls, const char *directory);
    // The source of a call that names the server by its parts: set_server's, with what the run shares.
    static xirr_update_source of_server(const char *server_host, int server_port, int server_tls,
                                        const char *directory, xirr_http_connection *connection,
                                        xirr_transfer_bounds *bounds, int verbose);

    // The request path of name: root_path + "/" + name (no second slash when name starts with one).
    std::string path_of(const char *name) const;

    // Points downloader at the server with the run's connection, bounds and verbosity, and looks the
    // host up; set_connection's 1 or 0 (logged by the downloader).
    int connect(xirr_http_downloader *downloader) const;
    // One GET of path (made by path_of) with downloader, set up by connect first; 1 or 0.
    int download(xirr_http_downloader *downloader, const std::string &path, const char *file = nullptr) const;
};

#endif
