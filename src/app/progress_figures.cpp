// The progress line's figures: smoothing and wording.
#include "app/progress_figures.h"

#include <cmath>
#include <cstdio>

void progress_figures::clear() { *this = progress_figures(); }

void progress_figures::add(long long now_ms, double done, double total) {
    done_ = done;
    total_ = total;
    // A count below the last sample restarts measuring but keeps rate_, so the old rate stays on
    // show until a new sample moves it.
    if (!have_sample_ || done < sample_done_) {
        // The first count (or one after the run started over) is where the rate is measured from.
        have_sample_ = 1;
        sample_at_ms_ = now_ms;
        sample_done_ = done;
    } else if (now_ms - sample_at_ms_ >= sample_ms) {
        double span = (double)(now_ms - sample_at_ms_);
        double rate = (done - sample_done_) * 1000.0 / span;
        if (!have_rate_) {
            rate_ = rate;
            have_rate_ = 1;
        } else {
            // The share grows with the span: 500 ms gives 1 - exp(-1/6), about 0.15, so a rate of
            // 1000 meeting a sample of 2000 becomes about 1154.
            rate_ += (1.0 - std::exp(-span / smoothing_ms)) * (rate - rate_);
        }
        sample_at_ms_ = now_ms;
        sample_done_ = done;
    }
    if (!shown_once_ || now_ms - shown_at_ms_ >= refresh_ms) {
        shown_once_ = 1;
        shown_at_ms_ = now_ms;
        // The first count always refreshes, before a rate can exist, so -1 is stored and
        // format_line leaves the rate out until a later refresh.
        shown_rate_ = have_rate_ ? rate_ : -1;
    }
    format_line(done_, total_, shown_rate_, shown_, sizeof shown_);
}

void progress_figures::format_amount(double bytes, char *out, size_t size) {
    if (bytes >= 1024.0 * 1024.0)
        snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024.0)
        snprintf(out, size, "%.0f KiB", bytes / 1024.0);
    else
        snprintf(out, size, "%.0f B", bytes);
}

void progress_figures::format_line(double done, double total, double rate, char *out, size_t size) {
    // Keeps the time left from going negative when more arrived than was planned.
    if (done > total) done = total;
    // Both amounts in the unit of the total, so that they read as one pair.
    const char *unit = "B";
    double scale = 1;
    if (total >= 1024.0 * 1024.0) {
        unit = "MiB";
        scale = 1024.0 * 1024.0;
    } else if (total >= 1024.0) {
        unit = "KiB";
        scale = 1024.0;
    }
    // Only MiB exceeds 1024 here, so KiB and B show whole numbers.
    int decimals = scale > 1024.0 ? 1 : 0;
    int n = snprintf(out, size, "%.*f of %.*f %s", decimals, done / scale, decimals, total / scale, unit);
    // Stops at the amounts if they filled the buffer; the rate limit also keeps the division below
    // away from zero.
    if (n < 0 || (size_t)n >= size || rate < 1.0) return;
    char speed[32];
    format_amount(rate, speed, sizeof speed);
    // Rounded up before the unit is chosen: 59.2 s becomes 60 and reads "1 min left", 61 s reads
    // "2 min left", 5400 s "1 h 30 min left".
    double left_s = std::ceil((total - done) / rate);
    char left[48];
    if (left_s < 60)
        snprintf(left, sizeof left, "%.0f s left", left_s);
    else if (left_s < 3600)
        snprintf(left, sizeof left, "%.0f min left", std::ceil(left_s / 60));
    else
        snprintf(left, sizeof left, "%.0f h %.0f min left", std::floor(left_s / 3600),
                 std::floor(std::fmod(left_s, 3600) / 60));
    snprintf(out + n, size - (size_t)n, ", %s/s, %s", speed, left);
}
