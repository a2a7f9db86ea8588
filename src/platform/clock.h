// The clocks. The monotonic clock: elapsed time that no change of the wall clock moves, for time-outs
// and schedules (the socket handshake and the downloader's deadlines, the update server's rates, the
// main window's tick grid, the manifest's saving pace). The monotonic_ functions read CLOCK_MONOTONIC;
// their values only mean something as differences within one process. Safe on any thread.
#ifndef VELDRITH_PLATFORM_CLOCK_H
#define VELDRITH_PLATFORM_CLOCK_H

// Milliseconds of the monotonic clock.
long long monotonic_ms();
// Microseconds of the monotonic clock.
long long monotonic_us();
// Whole seconds of the monotonic clock, for pauses counted in seconds.
long long monotonic_seconds();

// Seconds of the wall clock since the epoch: the one place the launcher and its tools read the time
// of day, for what is dated (an HTTP date, a log line, a manifest serial), never for a duration.
long long wall_clock_seconds();

#endif
