// xirr_transfer_bounds: what the transfers of one update run share about waiting and failing.
//
// The update driver owns one for the run and lends it, beside the kept connection, to the remote
// manifest fetch, the transfers list and the file updater, which lend it to each downloader.
//
// One wait per run: with one_wait set (a game is installed, so the player has something to play),
// the first transfer that stalls or falls below the rate floor spends the run's patience. From then
// on no downloader of the run asks the server again, and the file updater tries no further way or
// retry, so a misbehaving server costs the player at most one bound's wait. Without one_wait the
// run keeps trying as it always did.
//
// The bounds also keep why the last transfer of the run failed, in the player's terms (cause), so
// that the window can say why no game could be started.
#ifndef VELDRITH_HTTP_TRANSFER_BOUNDS_H
#define VELDRITH_HTTP_TRANSFER_BOUNDS_H

class xirr_transfer_bounds {
public:
    enum cause_type {
        cause_none = 0,
        cause_unreachable,   // no connection, no answer, an answer that stopped or crawled
        cause_certificate,   // the server's TLS certificate was refused
        cause_server_error,  // the server answered, with an error status or something unusable
        cause_not_saved,     // what arrived could not be written or put in place here
    };

    // 1: the first stall or crawl ends the run's waiting on the server.
    int one_wait = 0;
    // A transfer of the run stalled or fell below the rate floor.
    int waited = 0;
    // Why the last failed transfer of the run failed; cause_none while none failed.
    int cause = cause_none;

    // 1 while the run may still start a transfer that could wait on the server.
    int may_wait() const { return !(one_wait && waited); }
    void note_wait() { waited = 1; }
    void note_failure(int why) { cause = why; }
};

// xirr_transfer_limits: the time bounds of one transfer (one request and its answer), in one place.
// A transfer that neither sends nor receives a byte for stall_ms is stalled; one still running
// deadline_ms after it started is past its deadline (0: no deadline); once it has received for
// rate_window_ms, fewer than min_rate_bytes_per_s on average over the last rate_window_ms is too slow
// (0 in either: no floor). The owner reads the clock and passes the time in; this only keeps count.
class xirr_transfer_limits {
public:
    enum bound_type { bound_none = 0, bound_stall, bound_deadline, bound_rate };
    // The bounds to check, in the order they are checked: crossed() names the first one crossed.
    enum { check_stall = 1, check_deadline = 2, check_rate = 4 };

    void start(long long now_ms, int stall_ms, int deadline_ms, int min_rate_bytes_per_s, int rate_window_ms);
    // The rate is measured from here on.
    void start_receiving(long long now_ms);
    // Progress: a byte went out (the stall bound counts from here), or bytes came in (counted for the
    // rate too).
    void note_progress(long long now_ms) { last_progress_ms_ = now_ms; }
    void note_received(long long now_ms, int bytes);

    // The longest wait that ends by the deadline: limit, or less (at least 1) when the deadline is near.
    int wait_within(long long now_ms, int limit) const;
    // When the deadline falls; -1 without one.
    long long deadline_at() const { return deadline_at_; }
    // The first of the checked bounds that is crossed at now_ms, bound_none when none is.
    int crossed(long long now_ms, int checks);

private:
    int stall_ms_ = 0;
    long long deadline_at_ = -1;
    long long last_progress_ms_ = 0;
    int min_rate_ = 0;
    // Bytes received over the last window, kept in twelve slices of it, so that the average rate of the
    // last window is known without remembering every read.
    static const int slices = 12;
    int window_ms_ = 0;
    int slice_ms_ = 1;
    long long receiving_since_ms_ = 0;
    long long slice_start_ms_ = 0;
    int current_ = 0;
    long long bytes_[slices] = {};
    void advance(long long now_ms);
    int below_rate(long long now_ms);
};

#endif
