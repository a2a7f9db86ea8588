// The content digest of a download, computed on a helper thread while the bytes arrive, so that
// checking a file costs the receiving thread a copy and not the SHA-256 itself. The file updater owns
// one and feeds it every block written to the temporary file (the kept part on resume, the received
// body, the decoded bytes of a compressed or patched transfer); the helper only ever sees copies of
// those blocks and touches no file, socket or window.
//
// Shape and meaning are those of content_digest_stream: begin() starts a run (abandoning any earlier
// one, queued blocks included), update() adds bytes in order, finish() waits for the helper to
// digest everything fed and stores the 64 hex digits. bytes counts what was fed since begin().
//
// The blocks go through a ring of digest_pipeline_slot_count slots of digest_pipeline_slot_size
// bytes each, allocated by the first begin() and freed with the pipeline; when every slot waits for
// the helper, update() waits for one to come free. The helper thread is started by the first begin()
// and joined by the destructor, so it never outlives its owner; it digests at most one slot after
// being told to stop.
#ifndef VELDRITH_UPDATE_DIGEST_PIPELINE_H
#define VELDRITH_UPDATE_DIGEST_PIPELINE_H

#include "update/content_digest.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

enum { digest_pipeline_slot_count = 4, digest_pipeline_slot_size = 256 * 1024 };

class digest_pipeline {
public:
    int64_t bytes;  // bytes fed since begin()

    digest_pipeline();
    // Drops queued blocks, stops the helper and joins it.
    ~digest_pipeline();
    digest_pipeline(const digest_pipeline &) = delete;
    digest_pipeline &operator=(const digest_pipeline &) = delete;

    // Starts a new digest; 1, or 0 when the ring, the thread or the digest cannot be set up (the run
    // then takes bytes and counts them, and finish() returns 0).
    int begin();
    void update(const void *data, size_t length);
    // Waits until every byte fed is digested, stores the 64 hex digits and a terminating zero in hex;
    // 1, or 0 when a step failed or no run is open (a second finish() after one begin() returns 0).
    int finish(char *hex);

private:
    pthread_mutex_t mutex;
    pthread_cond_t work_ready;  // the helper waits for a queued slot or for stop
    pthread_cond_t slot_done;   // the owner waits for a slot to come free or for the queue to drain
    pthread_t helper;
    int helper_started;
    int stopping;

    unsigned char *slots[digest_pipeline_slot_count];
    size_t slot_fill[digest_pipeline_slot_count];
    // Slots first..first+queued-1 (modulo the count) wait for the helper or are being digested; the
    // owner fills the slot after them.
    int first;
    int queued;
    int busy;  // the helper is digesting slot first outside the lock
    int filling;

    content_digest_stream digest;  // touched by the helper while busy, by the owner only when idle
    int open;                      // a run is open (begin() succeeded and finish() has not run)

    void submit();
    void wait_idle(pthread_mutex_t *locked);
    static void *helper_main(void *self);
};

#endif
