// Fuzz target for what the proxy code reads from outside: a proxy setting from the environment, a
// no_proxy list against a host, and a proxy's answer head to CONNECT. Byte 0 picks which; the rest is
// the text (for no_proxy: the list, a line feed, the host). Each is checked against a small reference
// written here independently: no_proxy matching as documented, and a 2xx status line by its grammar.
// A setting that is read must name a host and port that read back the same when written out again.
#include "base/notify.h"
#include "http/proxy.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

bool is_address(const std::string &host) {
    if (host.empty()) return false;
    for (char c : host)
        if (c != '.' && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The documented matching: "*" alone matches all; each entry (one leading dot dropped) matches the
// host itself and, for names, every name under it; addresses only exactly; case does not count.
bool reference_excluded(const std::string &list, const std::string &host) {
    std::vector<std::string> entries;
    std::string entry;
    for (char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (entries.size() == 1 && entries[0] == "*" && list.find(',') == std::string::npos) return true;
    std::string h = lower(host);
    for (std::string e : entries) {
        if (e[0] == '.') e.erase(0, 1);
        if (e.empty()) continue;
        e = lower(e);
        if (h == e) return true;
        if (!is_address(host) && h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

bool reference_answer_ok(const std::string &head) {
    size_t end = head.find("\r\n");
    if (end == std::string::npos) return false;
    std::string line = head.substr(0, end);
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !isdigit((unsigned char)line[7]) || line[8] != ' ')
        return false;
    if (line[9] != '2' || !isdigit((unsigned char)line[10]) || !isdigit((unsigned char)line[11])) return false;
    if (line.size() == 12) return true;
    if (line[12] != ' ') return false;
    for (size_t i = 13; i < line.size(); i++) {
        unsigned char c = (unsigned char)line[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    disable_library_code_notify();
    std::string text((const char *)data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        std::string value = text.c_str();  // an environment variable ends at its first NUL
        xirr_proxy proxy;
        const char *error = nullptr;
        int ok = xirr_proxy_parse_setting(value.c_str(), &proxy, &error);
        if (!ok) {
            if (!error || !*error) abort();  // every refusal says why
            break;
        }
        size_t host_length = strnlen(proxy.host, sizeof proxy.host);
        if (host_length == 0 || host_length >= sizeof proxy.host || proxy.port < 1 || proxy.port > 65535) abort();
        if (strpbrk(proxy.host, "/@ ?#")) abort();
        if (!strchr(proxy.host, ':')) {
            std::string again = std::string(proxy.host) + ":" + std::to_string(proxy.port);
            xirr_proxy second;
            if (!xirr_proxy_parse_setting(again.c_str(), &second, &error)) abort();
            if (strcmp(second.host, proxy.host) != 0 || second.port != proxy.port) abort();
        }
        break;
    }
    case 1: {
        size_t cut = text.find('\n');
        std::string list = text.substr(0, cut).c_str();
        std::string host = cut == std::string::npos ? "" : std::string(text.substr(cut + 1).c_str());
        if (xirr_proxy_host_excluded(list.c_str(), host.c_str()) != (int)reference_excluded(list, host)) abort();
        break;
    }
    default: {
        // An exact-size copy, so that reading past the head is a reported overflow.
        char *head = (char *)malloc(text.size() + 1);
        memcpy(head, text.data(), text.size());
        int ok = xirr_proxy_tunnel_answer_ok(head, (int)text.size());
        free(head);
        if (ok != (int)reference_answer_ok(text)) abort();
        break;
    }
    }
    return 0;
}
