// Detached threads, the counting blocker and the millisecond sleep.
#include "platform/thread.h"

#include "base/notify.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

using testing_support::LogCapture;

namespace {

// Shared between a test and the threads it starts. The test reads the plain fields only after done
// has let it through, when the thread has finished writing them.
struct WorkerState {
    xirr_thread_blocker done;
    std::atomic<int> calls{0};
    pthread_t thread{};
    int argument_seen = 0;
    int detach_state = -1;  // as the thread itself reads it from its attributes
};

int record_call(void *argument) {
    WorkerState *state = static_cast<WorkerState *>(argument);
    state->thread = pthread_self();
    state->argument_seen = 1;
    pthread_attr_t attributes;
    // Fills in the attributes of the running thread, which must be destroyed afterwards. If it
    // fails, detach_state stays at -1 and the check for a detached thread fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getdetachstate(&attributes, &state->detach_state);
        pthread_attr_destroy(&attributes);
    }
    state->calls.fetch_add(1);
    // Comes after all writes to state: once the waiting test is released it may return, and state
    // lives on its stack.
    state->done.unblock_thread();
    return 7;  // a non-zero result is dropped
}

// Rounds down to whole milliseconds, so 1199.9 counts as 1199 and would fail a check for at least
// 1200.
long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

TEST(ThreadCreate, RunsFunctionOnADetachedThread) {
    WorkerState state;
    LogCapture log(1);
    ASSERT_EQ(xirr_thread_create("executable updater", record_call, &state), 1);
    state.done.block_wait();
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_EQ(state.argument_seen, 1);
    EXPECT_FALSE(pthread_equal(state.thread, pthread_self()));
    // Detached, as the running thread's own attributes say (joining it to find out would be undefined).
    EXPECT_EQ(state.detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(log.text(), "");
}

TEST(ThreadCreate, ManyThreadsEachRunOnce) {
    WorkerState state;
    for (int i = 0; i < 20; i++) ASSERT_EQ(xirr_thread_create(nullptr, record_call, &state), 1);
    // One wait for each thread, so state is not destroyed while a thread has still to report, and
    // the blocker ends with a count of zero.
    for (int i = 0; i < 20; i++) state.done.block_wait();
    EXPECT_EQ(state.calls.load(), 20);
}

TEST(SleepMs, SplitsSecondsAndRemainder) {
    auto start = std::chrono::steady_clock::now();
    // 1200 ms is one whole second and 200 ms; the 150 ms below has no whole second. Only the lower
    // bound is checked, as a busy machine may sleep longer.
    xirr_sleep_ms(1200);
    EXPECT_GE(elapsed_ms(start), 1200);
    start = std::chrono::steady_clock::now();
    xirr_sleep_ms(150);
    EXPECT_GE(elapsed_ms(start), 150);
}

TEST(SleepMs, ZeroAndNegativeReturnAtOnce) {
    for (int ms : {0, -5, -1000000}) {
        auto start = std::chrono::steady_clock::now();
        xirr_sleep_ms(ms);
        // A wide margin for a slow machine, yet far below what a large negative value would take
        // if its sign were lost.
        EXPECT_LT(elapsed_ms(start), 500) << ms;
    }
}

TEST(ThreadBlocker, UnblocksBeforeWaitsAreCounted) {
    xirr_thread_blocker blocker;
    blocker.unblock_thread();
    blocker.unblock_thread();
    blocker.block_wait();
    // Two unblocks came before these two waits, so neither blocks, and the count is back at 0 for
    // the third.
    blocker.block_wait();
    std::atomic<int> passed{0};
    std::thread third([&] {
        blocker.block_wait();
        passed.store(1);
    });
    // Gives the third thread time to get through wrongly. A late start of that thread cannot make
    // the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(passed.load(), 0);
    blocker.unblock_thread();
    third.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(blocker.unblock_count, 0);
}

TEST(ThreadBlocker, EachUnblockReleasesExactlyOneWaiter) {
    xirr_thread_blocker blocker;
    std::atomic<int> passed{0};
    std::thread waiters[3];
    for (auto &t : waiters) t = std::thread([&] {
            blocker.block_wait();
            passed.fetch_add(1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    blocker.unblock_thread();
    // Waits up to 200 times 5 ms, one second, for the first waiter; the fixed pause after it lets
    // a second one show itself if a single unblock released more than one.
    for (int i = 0; i < 200 && passed.load() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(passed.load(), 1);
    blocker.unblock_thread();
    blocker.unblock_thread();
    for (auto &t : waiters) t.join();
    EXPECT_EQ(passed.load(), 3);
}

TEST(ThreadBlocker, CountsAcrossConcurrentProducers) {
    xirr_thread_blocker blocker;
    std::thread producers[4];
    for (auto &t : producers) t = std::thread([&] {
            for (int i = 0; i < 2000; i++) blocker.unblock_thread();
        });
    // 4 producers times 2000 unblocks make 8000 waits. If an unblock were lost, this loop would
    // hang; one counted twice would leave the count above 0.
    for (int i = 0; i < 8000; i++) blocker.block_wait();
    for (auto &t : producers) t.join();
    EXPECT_EQ(blocker.unblock_count, 0);
}

TEST(ThreadBlocker, DestroyWithUnconsumedUnblockIsReported) {
    LogCapture log(1);
    {
        xirr_thread_blocker blocker;
        // No wait follows, so the blocker leaves its scope with a count of 1 and its destructor
        // writes the message.
        blocker.unblock_thread();
    }
    EXPECT_EQ(log.text(), "Error in ~xirr_thread_blocker(), unblock counter was nonzero on destruct?\n");
    log.clear();
    {
        // The counterpart: one unblock and one wait cancel out, and the destructor stays silent.
        xirr_thread_blocker blocker;
        blocker.unblock_thread();
        blocker.block_wait();
    }
    EXPECT_EQ(log.text(), "");
}
