// The update source: the update URL taken apart once, and the requests made from it.
#include "update/update_source.h"

#include "http/url.h"

#include <cstring>

// Keeps the address of the release directory in parts and makes requests from them. set_url parses
// and trims a URL, then passes the parts to set_server, which of_server uses too, so base_url is
// composed in one place. A request needs connect on the downloader first and then download, with a
// path that includes root_path.
int xirr_update_source::set_url(const char *url, const char **error) {
    xirr_url location;
    if (!xirr_url_parse(url, &location, error)) return 0;
    if (strchr(location.target, '?')) {
        if (error) *error = "a directory URL cannot carry a query";
        return 0;
    }
    // The directory without its closing slash, as the fixed root path is written.
    size_t length = strlen(location.target);
    while (length > 0 && location.target[length - 1] == '/') location.target[--length] = 0;
    // The trimmed target turns "/releases/" into "/releases" and "/" into an empty root_path, so
    // that joining a name adds exactly one slash.
    set_server(location.host, location.port, location.tls, location.target);
    return 1;
}

// Replaces only the address; connection, bounds and verbose stay as they were. A null host or
// directory becomes empty text.
void xirr_update_source::set_server(const char *server_host, int server_port, int server_tls, const char *directory) {
    host = server_host ? server_host : "";
    port = server_port;
    tls = server_tls ? 1 : 0;
    root_path = directory ? directory : "";
    base_url = tls ? "https://" : "http://";
    base_url += host;
    // The port is written only when it is not the scheme's default: 8443 with TLS gives ":8443",
    // 443 gives nothing.
    if (port != (tls ? 443 : 80)) base_url += ":" + std::to_string(port);
    base_url += root_path;
    if (base_url.back() != '/') base_url += "/";
}

xirr_update_source xirr_update_source::of_server(const char *server_host, int server_port, int server_tls,
                                                const char *directory, xirr_http_connection *connection,
                                                xirr_transfer_bounds *bounds, int verbose) {
    xirr_update_source source;
    source.set_server(server_host, server_port, server_tls, directory);
    source.connection = connection;
    source.bounds = bounds;
    source.verbose = verbose;
    return source;
}

std::string xirr_update_source::path_of(const char *name) const {
    std::string path = root_path;
    if (!name || name[0] != '/') path += "/";
    path += name ? name : "(null)";
    return path;
}

int xirr_update_source::connect(xirr_http_downloader *downloader) const {
    downloader->verbose = verbose;
    downloader->connection = connection;
    downloader->bounds = bounds;
    // The shared settings are assigned above, so they are already in place when set_connection
    // runs.
    return downloader->set_connection(host.c_str(), port, tls) == xirr_http_result::OK ? 1 : 0;
}

int xirr_update_source::download(xirr_http_downloader *downloader, const std::string &path, const char *file) const {
    // Without a file name the body goes to the downloader's own receiver, such as the
    // data_callback set by transfers_list::fetch.
    xirr_http_result result = file ? downloader->download_to(path.c_str(), file) : downloader->download(path.c_str());
    return result == xirr_http_result::OK ? 1 : 0;
}
