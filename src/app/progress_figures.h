// progress_figures: the download progress line a player can read, "3.1 of 8.0 MiB, 1.2 MiB/s, 4 s
// left", from the update run's byte counts.
//
// The rate is smoothed: a sample is taken at most every sample_ms, and each moves the rate towards
// the rate of that sample by a share that grows with the time it covers (a time constant of
// smoothing_ms), so that a burst or a pause does not swing the figures. The amounts are always the
// latest (they agree with the percentage line); the rate shown changes at most once every
// refresh_ms, and the time left follows from it. Until a rate is known the line shows the amounts
// alone; a rate below one byte a second shows no rate and no time left.
//
// Plain data, no locking: the window keeps one behind its own lock.
#ifndef VELDRITH_APP_PROGRESS_FIGURES_H
#define VELDRITH_APP_PROGRESS_FIGURES_H

#include <cstddef>

class progress_figures {
public:
    enum { sample_ms = 500, smoothing_ms = 3000, refresh_ms = 1000 };

    // The run's bytes done and planned at now_ms (a monotonic clock).
    void add(long long now_ms, double done, double total);
    // Forgets everything (a new run).
    void clear();
    // The line as last refreshed; empty before the first count.
    const char *text() const { return shown_; }
    // The smoothed rate in bytes a second; negative while unknown.
    double rate() const { return have_rate_ ? rate_ : -1; }

    // "3.1 MiB", "800 KiB", "512 B": an amount for the line.
    static void format_amount(double bytes, char *out, size_t size);
    // The line for these figures; rate negative: unknown.
    static void format_line(double done, double total, double rate, char *out, size_t size);

private:
    double done_ = 0;
    double total_ = 0;
    int have_sample_ = 0;
    long long sample_at_ms_ = 0;
    double sample_done_ = 0;
    int have_rate_ = 0;
    double rate_ = 0;
    int shown_once_ = 0;
    long long shown_at_ms_ = 0;
    double shown_rate_ = -1;
    char shown_[96] = "";
};

#endif
