// grid_timer: a repeating timer whose ticks stay on a fixed grid of its period.
//
// The toolkit's repeating timer re-arms from the moment it fired, so every tick lands later by the
// wake-up latency (about a quarter of a millisecond per 20 ms tick on the build machine: 13 ms over
// the launcher's first second, which the player waits through). This timer re-arms itself for the
// next grid point on each real expiry, so N ticks take N periods. A tick late by less than a period
// is caught up by a short interval; a longer stall moves the grid instead of firing a burst of ticks.
//
// The timer event is sent to the owner as with any wxTimer; an event built by hand and handed to the
// owner does not touch the schedule.
#ifndef VELDRITH_APP_GRID_TIMER_H
#define VELDRITH_APP_GRID_TIMER_H

#include <wx/timer.h>

// The arithmetic of the grid, apart from any clock.
class tick_schedule {
public:
    explicit tick_schedule(int period_ms) : period_us(period_ms * 1000LL) {}
    // The first tick is due one period after now_us.
    void start(long long now_us) { next_due_us = now_us + period_us; }
    // A tick due at the current grid point is being handled at now_us: moves to the next grid point
    // and returns the delay to it in whole milliseconds, at least 1.
    int next_delay_ms(long long now_us);

private:
    long long period_us;
    long long next_due_us = 0;
};

class grid_timer : public wxTimer {
public:
    grid_timer(wxEvtHandler *owner, int id, int period_ms);
    // Starts ticking: the first tick one period from now. The result of the toolkit's start.
    bool start_ticking();
    int period() const { return period_ms; }
    // A real expiry: re-arm for the next grid point, then send the event to the owner.
    void Notify() override;

private:
    int period_ms;
    tick_schedule schedule;
};

#endif
