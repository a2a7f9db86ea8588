// Helpers shared by the container tests: running a block in a child process whose address space is
// capped, so that the containers' allocation failures can be met for real.
#ifndef VELDRITH_TESTS_CONTAINERS_TEST_SUPPORT_H
#define VELDRITH_TESTS_CONTAINERS_TEST_SUPPORT_H

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define CONTAINERS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONTAINERS_UNDER_ASAN 1
#endif
#endif

// Caps the address space at what the process uses now plus slack_bytes, so that a larger allocation
// fails. Returns false when the cap cannot be set.
inline bool cap_address_space(long slack_bytes) {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return false;
    long pages = 0;
    bool ok = fscanf(f, "%ld", &pages) == 1;
    fclose(f);
    if (!ok) return false;
    rlimit r;
    r.rlim_cur = r.rlim_max = (rlim_t)(pages * sysconf(_SC_PAGESIZE) + slack_bytes);
    return setrlimit(RLIMIT_AS, &r) == 0;
}

#endif
