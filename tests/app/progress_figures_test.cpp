// The progress line's figures: their wording, the smoothing of the rate and how often the line changes.
#include <gtest/gtest.h>

#include <string>

#include "app/progress_figures.h"

namespace {

std::string line(double done, double total, double rate) {
    char out[96];
    progress_figures::format_line(done, total, rate, out, sizeof out);
    return out;
}

const double MiB = 1048576.0, KiB = 1024.0;

TEST(ProgressFigures, TheLineNamesAmountsRateAndTimeLeft) {
    struct {
        double done, total, rate;
        const char *text;
    } cases[] = {
        {3.1 * MiB, 8.0 * MiB, 1.2 * MiB, "3.1 of 8.0 MiB, 1.2 MiB/s, 5 s left"},
        {0, 8.0 * MiB, -1, "0.0 of 8.0 MiB"},                              // no rate yet
        {1 * MiB, 8.0 * MiB, 0.5, "1.0 of 8.0 MiB"},                       // a stalled transfer: no guess
        {300 * KiB, 800 * KiB, 50 * KiB, "300 of 800 KiB, 50 KiB/s, 10 s left"},
        {100, 900, 100, "100 of 900 B, 100 B/s, 8 s left"},
        {1 * MiB, 8.0 * MiB, 20 * KiB, "1.0 of 8.0 MiB, 20 KiB/s, 6 min left"},  // 358.4 s, rounded up
        {0, 2048 * MiB, 100 * KiB, "0.0 of 2048.0 MiB, 100 KiB/s, 5 h 49 min left"},
        {9 * MiB, 8.0 * MiB, 1 * MiB, "8.0 of 8.0 MiB, 1.0 MiB/s, 0 s left"},  // never more than the total
    };
    for (const auto &c : cases) EXPECT_EQ(line(c.done, c.total, c.rate), c.text);
}

// A steady transfer settles on its rate; a burst moves it only part of the way; the amounts are the
// latest, and the rate shown changes at most once a second.
TEST(ProgressFigures, TheRateIsSmoothedAndShownAtMostOnceASecond) {
    progress_figures f;
    EXPECT_STREQ(f.text(), "");
    EXPECT_LT(f.rate(), 0);
    double done = 0;
    long long now = 1000;
    int rate_changes = 0;
    std::string last_rate;
    for (int i = 0; i < 100; i++, now += 100, done += 10 * KiB) {  // 100 KiB/s for ten seconds
        f.add(now, done, 8 * MiB);
        std::string text = f.text();
        char amounts[64];
        progress_figures::format_line(done, 8 * MiB, -1, amounts, sizeof amounts);
        EXPECT_EQ(text.rfind(amounts, 0), 0u) << text << " begins with the latest amounts";
        size_t comma = text.find(", ");
        std::string rate = comma == std::string::npos ? "" : text.substr(comma, text.find(", ", comma + 2) - comma);
        if (rate != last_rate) rate_changes++;
        last_rate = rate;
    }
    EXPECT_NEAR(f.rate(), 100 * KiB, 1);
    EXPECT_EQ(last_rate, ", 100 KiB/s");
    EXPECT_LE(rate_changes, 11);
    // One half-second sample at ten times the rate.
    f.add(now + 400, done + 500 * KiB, 8 * MiB);
    EXPECT_GT(f.rate(), 100 * KiB);
    EXPECT_LT(f.rate(), 400 * KiB) << "a burst moves the rate only part of the way";
    // A run started over (fewer bytes than before) measures afresh from there.
    f.add(now + 2000, 0, 8 * MiB);
    EXPECT_EQ(std::string(f.text()).rfind("0.0 of 8.0 MiB", 0), 0u) << f.text();
    f.clear();
    EXPECT_STREQ(f.text(), "");
    EXPECT_LT(f.rate(), 0);
}

}  // namespace
