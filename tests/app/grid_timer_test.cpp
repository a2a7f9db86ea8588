// The tick grid: where each next tick is due, whatever the lateness of the one being handled.
#include "app/grid_timer.h"

#include <gtest/gtest.h>

namespace {

struct GridCase {
    const char *name;
    long long handled_at_us[4];  // when ticks 1-4 are handled, from the start (grid: 20000, 40000, ...)
    int delays_ms[4];            // the delay asked for after each
};

TEST(TickSchedule, TicksStayOnTheGridOfTheirPeriod) {
    const GridCase cases[] = {
        {"on time", {20000, 40000, 60000, 80000}, {20, 20, 20, 20}},
        {"every wake-up a little late: no drift", {20300, 40300, 60300, 80300}, {20, 20, 20, 20}},
        {"late by most of a millisecond: the next comes sooner", {20700, 40700, 60700, 80700}, {19, 19, 19, 19}},
        {"one late tick is caught up once", {31000, 40000, 60000, 80000}, {9, 20, 20, 20}},
        {"late by nearly a period: one short tick", {39800, 40800, 60000, 80000}, {1, 19, 20, 20}},
        {"a stall of a period or more moves the grid, no burst", {85000, 105000, 125000, 145000}, {20, 20, 20, 20}},
    };
    for (const GridCase &c : cases) {
        SCOPED_TRACE(c.name);
        const long long start = 1000000;
        tick_schedule schedule(20);
        schedule.start(start);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(schedule.next_delay_ms(start + c.handled_at_us[i]), c.delays_ms[i]) << "tick " << i + 1;
    }
}

TEST(TickSchedule, FiftyLateWakeUpsStillEndOnTheFiftiethGridPoint) {
    const long long start = 5000000;
    tick_schedule schedule(20);
    schedule.start(start);
    long long now = start + 20000 + 300;
    for (int tick = 1; tick < 50; tick++) now += schedule.next_delay_ms(now) * 1000LL + 300;
    // A timer re-armed from each wake-up would be 50 × 0.3 ms = 15 ms late by now.
    EXPECT_LE(now - (start + 50 * 20000), 800);
}

}  // namespace
