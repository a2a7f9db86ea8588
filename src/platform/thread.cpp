// POSIX threads: detached workers, the counting blocker and nanosleep.
#include "platform/thread.h"

#include "base/notify.h"

#include <ctime>

namespace {
// Passed from the creating thread to the new one, which alone deletes it.
struct thread_start_record {
    xirr_thread_function function;
    void *argument;
};
}  // namespace

void *xirr_thread_linkage_function(void *record) {
    thread_start_record *start = static_cast<thread_start_record *>(record);
    // The record stays alive until the function has returned.
    start->function(start->argument);
    delete start;
    return nullptr;
}

int xirr_thread_create(const char *name, xirr_thread_function function, void *argument) {
    // Allocated on the heap because the creator may return before the new thread reads the record.
    thread_start_record *start = new thread_start_record{function, argument};
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result == 0) {
        // No thread joins the worker, so it must be detached for its resources to be reclaimed
        // when it ends.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        result = pthread_create(&thread, &attributes, xirr_thread_linkage_function, start);
        pthread_attr_destroy(&attributes);
    }
    // From here the new thread owns the record and may already have deleted it, so start must not
    // be touched after success.
    if (result == 0) return 1;
    report_error(NOTIFY_RESOURCE, REPORT_FUNCTION, "thread create failed?");
    delete start;
    return 0;
}

void xirr_sleep_ms(int milliseconds) {
    if (milliseconds < 0) return;
    struct timespec duration;
    duration.tv_sec = milliseconds / 1000;
    // For 1500 ms this gives 1 second and 500000000 ns. The remainder keeps tv_nsec below one
    // billion, as nanosleep requires.
    duration.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&duration, nullptr);
}

xirr_thread_blocker::xirr_thread_blocker() : unblock_count(0) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&condition, nullptr);
}

xirr_thread_blocker::~xirr_thread_blocker() {
    if (unblock_count != 0) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unblock counter was nonzero on destruct?");
        return;
    }
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void xirr_thread_blocker::unblock_thread() {
    pthread_mutex_lock(&mutex);
    // Signalling before the increment is sound because the mutex is held: a woken waiter cannot
    // test the count until the unlock.
    pthread_cond_signal(&condition);
    unblock_count++;
    pthread_mutex_unlock(&mutex);
}

// The count is tested again after each wake-up, since a wake-up may be spurious or another waiter
// may have taken the count. Two unblocks made beforehand leave 2, so two waits pass without
// sleeping.
void xirr_thread_blocker::block_wait() {
    pthread_mutex_lock(&mutex);
    while (unblock_count <= 0) pthread_cond_wait(&condition, &mutex);
    unblock_count--;
    pthread_mutex_unlock(&mutex);
}
