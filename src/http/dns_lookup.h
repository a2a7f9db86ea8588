// Name lookup for the HTTP downloader: a host name or a dotted IPv4 address turned into the address
// part of a sockaddr_in. The lookup blocks the calling thread for as long as the system resolver
// takes; the launcher calls it on its updater thread.
#ifndef VELDRITH_HTTP_DNS_LOOKUP_H
#define VELDRITH_HTTP_DNS_LOOKUP_H

#include <netinet/in.h>

// 1 when text is a dotted IPv4 address: four groups of 0 to 255 separated by exactly three dots,
// digits and dots only, 4 to 12 digits in all. Otherwise 0.
int xirr_dns_is_string_an_ip_address(const char *text);

// Fills the IPv4 address and the family AF_INET of *address and returns 1; 0 when the host cannot be
// resolved (reported; the structure is then untouched, and a caller must not connect with it: an
// all-zero address reaches the local machine). The port and every other field are left as they were.
// A dotted address is converted with inet_addr, so a group with a leading zero reads as octal.
int xirr_dns_blocking_lookup(const char *host, sockaddr_in *address);

// How many lookups xirr_dns_blocking_lookup has made in this process (dotted addresses included),
// so that a test can check that a name is looked up only when a connection is made.
long long xirr_dns_lookup_count();

#endif
