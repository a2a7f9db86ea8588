// Name lookup: dotted IPv4 addresses are converted directly, every other name goes to getaddrinfo
// restricted to IPv4.
#include "http/dns_lookup.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "net/network_socket.h"
#include "util/words.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// 1 when text starts like an integer of 0 to 255.
static int starts_with_octet(const char *text) {
    int value = 0;
    return is_int(text, &value) && value >= 0 && value <= 255;
}

int xirr_dns_is_string_an_ip_address(const char *text) {
    if (!text || !starts_with_octet(text)) return 0;
    int dots = 0;
    int digits = 0;
    for (const char *p = text; *p; p++) {
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            digits++;
        } else if (*p == '.') {
            dots++;
            if (!starts_with_octet(p + 1)) return 0;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits >= 4 && digits <= 12;
}

static std::atomic<long long> lookups{0};

long long xirr_dns_lookup_count() { return lookups.load(); }

int xirr_dns_blocking_lookup(const char *host, sockaddr_in *address) {
    if (!host || !address) return 0;
    lookups++;
    if (xirr_dns_is_string_an_ip_address(host)) {
        address->sin_addr.s_addr = inet_addr(host);
        address->sin_family = AF_INET;
        return 1;
    }
    xirr_network_socket::check_socket_stack_startup();
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *answers = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answers) != 0 || !answers) {
        // The caller must not go on to connect: the untouched address would reach this machine.
        report_error(NOTIFY_CONNECTION, REPORT_FUNCTION, "cannot resolve host name '%s'.",
                     host);
        return 0;
    }
    const sockaddr_in *first = reinterpret_cast<const sockaddr_in *>(answers->ai_addr);
    address->sin_addr = first->sin_addr;
    address->sin_family = AF_INET;
    freeaddrinfo(answers);
    return 1;
}
