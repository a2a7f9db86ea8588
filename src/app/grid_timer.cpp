#include "app/grid_timer.h"

#include "platform/clock.h"

int tick_schedule::next_delay_ms(long long now_us) {
    next_due_us += period_us;
    // Behind by a whole period or more (the loop was stalled): start the grid afresh from now.
    if (now_us - next_due_us >= period_us) next_due_us = now_us + period_us;
    long long delay_us = next_due_us - now_us;
    long long delay_ms = (delay_us + 500) / 1000;
    return delay_ms < 1 ? 1 : static_cast<int>(delay_ms);
}

grid_timer::grid_timer(wxEvtHandler *owner, int id, int period_ms)
    : wxTimer(owner, id), period_ms(period_ms), schedule(period_ms) {}

bool grid_timer::start_ticking() {
    schedule.start(monotonic_us());
    return StartOnce(period_ms);
}

void grid_timer::Notify() {
    StartOnce(schedule.next_delay_ms(monotonic_us()));
    wxTimer::Notify();
}
