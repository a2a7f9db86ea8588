// The monotonic clock: elapsed time that no change of the wall clock moves, for time-outs and
// schedules (the socket handshake and the downloader's deadlines, the update server's rates, the
// main window's tick grid). Both functions read CLOCK_MONOTONIC; the values only mean something as
// differences within one process. Safe on any thread.
#ifndef VELDRITH_PLATFORM_CLOCK_H
#define VELDRITH_PLATFORM_CLOCK_H

// Milliseconds of the monotonic clock.
long long monotonic_ms();
// Microseconds of the monotonic clock.
long long monotonic_us();

#endif
