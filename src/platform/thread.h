// Threads and sleeping: detached worker threads on a plain function, a counting wake-up object for
// handing work between threads, and a millisecond sleep. The launcher starts its update worker with
// xirr_thread_create; the file updater sleeps between downloads with xirr_sleep_ms.
#ifndef VELDRITH_PLATFORM_THREAD_H
#define VELDRITH_PLATFORM_THREAD_H

#include <pthread.h>

typedef int (*xirr_thread_function)(void *argument);

// Starts a detached POSIX thread that runs function(argument). The name is accepted and not used.
// Returns 1 on success; 0 after the notice "thread create failed?" (nothing is started then).
int xirr_thread_create(const char *name, xirr_thread_function function, void *argument);

// Entry point of every thread started above: runs the start record's function, drops its result,
// deletes the record and returns null.
void *xirr_thread_linkage_function(void *record);

// Sleeps milliseconds / 1000 seconds plus the remaining milliseconds; a signal ends the sleep early.
// Zero and negative values return at once.
void xirr_sleep_ms(int milliseconds);

// A counting semaphore: each unblock_thread lets exactly one block_wait through, whether the wait
// comes before or after it. Destroy it only when no thread waits on it.
class xirr_thread_blocker {
public:
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    int unblock_count;

    xirr_thread_blocker();
    ~xirr_thread_blocker();
    xirr_thread_blocker(const xirr_thread_blocker &) = delete;
    xirr_thread_blocker &operator=(const xirr_thread_blocker &) = delete;

    void unblock_thread();
    void block_wait();
};

#endif
