// The monotonic clock and the wall clock.
#include "platform/clock.h"

#include <ctime>

// Turns clock_gettime's seconds and nanoseconds into a single integer count and cuts off the
// remainder: 2 s and 345,678,901 ns give 2345 ms or 2345678 us.
long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

long long monotonic_seconds() { return monotonic_ms() / 1000; }

long long wall_clock_seconds() { return static_cast<long long>(time(nullptr)); }
