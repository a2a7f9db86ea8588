// The time bounds of one transfer: stall, deadline and the rate floor over a sliding window.
#include "http/transfer_bounds.h"

// Keeps the time account of one transfer from clock readings the caller passes in. Sent or
// received bytes move the stall clock, and received ones are also counted in a ring of time
// slices. Counting and the rate check both call advance first, which clears slices that have left
// the window.
void xirr_transfer_limits::start(long long now_ms, int stall_ms, int deadline_ms, int min_rate_bytes_per_s,
                                 int rate_window_ms) {
    stall_ms_ = stall_ms;
    deadline_at_ = deadline_ms > 0 ? now_ms + deadline_ms : -1;
    last_progress_ms_ = now_ms;
    min_rate_ = min_rate_bytes_per_s;
    window_ms_ = rate_window_ms;
    // At least 1, since advance steps by this amount and would never finish its loop with 0.
    slice_ms_ = rate_window_ms / slices > 0 ? rate_window_ms / slices : 1;
    start_receiving(now_ms);
}

void xirr_transfer_limits::start_receiving(long long now_ms) {
    receiving_since_ms_ = now_ms;
    slice_start_ms_ = now_ms;
    current_ = 0;
    for (long long &b : bytes_) b = 0;
}

void xirr_transfer_limits::note_received(long long now_ms, int bytes) {
    last_progress_ms_ = now_ms;
    advance(now_ms);
    bytes_[current_] += bytes;
}

int xirr_transfer_limits::wait_within(long long now_ms, int limit) const {
    if (deadline_at_ < 0) return limit;
    long long left = deadline_at_ - now_ms;
    // With 300 ms left and a limit of 1000 this gives 300; past the deadline it still gives 1, and
    // crossed reports the deadline.
    return left < 1 ? 1 : (left < limit ? static_cast<int>(left) : limit);
}

int xirr_transfer_limits::crossed(long long now_ms, int checks) {
    if ((checks & check_stall) && now_ms - last_progress_ms_ >= stall_ms_) return bound_stall;
    if ((checks & check_deadline) && deadline_at_ >= 0 && now_ms >= deadline_at_) return bound_deadline;
    if ((checks & check_rate) && below_rate(now_ms)) return bound_rate;
    return bound_none;
}

void xirr_transfer_limits::advance(long long now_ms) {
    if (now_ms - slice_start_ms_ >= static_cast<long long>(window_ms_) + slice_ms_) {
        for (long long &b : bytes_) b = 0;
        slice_start_ms_ = now_ms;
        return;
    }
    while (now_ms - slice_start_ms_ >= slice_ms_) {
        // Moves by whole slices, so the remainder counts on: 2500 ms with slices of 1000 makes two
        // steps and leaves 500.
        slice_start_ms_ += slice_ms_;
        current_ = (current_ + 1) % slices;
        bytes_[current_] = 0;
    }
}

// 1 once a whole window has passed and the bytes of the last window average below the floor.
int xirr_transfer_limits::below_rate(long long now_ms) {
    if (window_ms_ <= 0 || min_rate_ <= 0 || now_ms - receiving_since_ms_ < window_ms_) return 0;
    advance(now_ms);
    long long sum = 0;
    for (long long b : bytes_) sum += b;
    // Multiplied out to avoid rounding: 1000 bytes/s over 30000 ms needs 30000 bytes, and 29999 is
    // below.
    return sum * 1000 < static_cast<long long>(min_rate_) * window_ms_;
}
