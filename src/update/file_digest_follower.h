// The SHA-256 of a file that is being written, computed on a helper thread that reads the file back
// behind its writer. The writer (the file updater's worker: a download's receive loop, a decoder)
// only says how many bytes of the file are final; the helper reads them from the page cache and
// digests them, on the other processor, while the writer goes on. Checking a download then costs
// the receiving thread nothing but that count, and the digest covers exactly the bytes in the file.
//
// One run per file: begin() on the open file, advance() as it grows, finish() once it is complete.
// The helper reads through a duplicate of the descriptor given to begin() and never writes; it
// touches no socket and no window. It waits until a stretch of follow_wake_step bytes is ready (or
// finish() asks for the rest), so that the writer wakes it rarely. The helper thread starts with
// the first begin() and is joined by the destructor.
#ifndef VELDRITH_UPDATE_FILE_DIGEST_FOLLOWER_H
#define VELDRITH_UPDATE_FILE_DIGEST_FOLLOWER_H

#include "update/content_digest.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

class file_digest_follower {
public:
    enum { read_size = 256 * 1024, follow_wake_step = 1024 * 1024 };

    file_digest_follower();
    // Ends any run and joins the helper.
    ~file_digest_follower();
    file_digest_follower(const file_digest_follower &) = delete;
    file_digest_follower &operator=(const file_digest_follower &) = delete;

    // Starts a run over the file open for reading at fd, from its first byte (the caller keeps fd;
    // the run holds a duplicate). Any earlier run is given up. 1, or 0 when the run cannot be set up
    // (fd not readable, no thread, no memory): the caller then digests the file itself.
    int begin(int fd);
    // The file's first length bytes are written and stay as they are. A length below an earlier one
    // means the file was started over: the digest starts over with it. Cheap: an atomic store, and a
    // wake-up only when the helper waits for what has now arrived.
    void advance(int64_t length);
    // Ends the run: waits until the helper has digested the first length bytes and stores their
    // digest (64 hex digits and a zero) in hex, and the followed file's device and inode in *device
    // and *inode, so that the caller can check that the digest is of the file it installs. 1 only
    // when advance() last said exactly length and every byte up to there was read back; else 0
    // (the caller digests the file itself).
    int finish(int64_t length, char *hex, dev_t *device, ino_t *inode);
    // Gives the run up without a digest; the helper stops reading the file.
    void abandon();

private:
    pthread_mutex_t mutex;
    pthread_cond_t work;      // the helper waits here for bytes, a new run or the end
    pthread_cond_t progress;  // finish() and the end of a run wait here for the helper
    pthread_t helper;
    int helper_started;
    int stopping;

    int fd;          // the run's duplicate, -1 without a run
    unsigned run;    // counts begin(), restarts and ends; the helper starts over when it changes
    unsigned helper_run;
    int reading;     // the helper reads or digests outside the lock
    int failed;      // a read came back short: the run's digest is not used
    int finishing;   // finish() waits: every written byte is wanted, however few
    int64_t digested;
    std::atomic<int64_t> written;
    std::atomic<int64_t> wake_at;  // the helper sleeps until written reaches this
    std::atomic<int> sleeping;

    unsigned char *buffer;
    content_digest_stream digest;

    void end_run_locked();
    static void *helper_main(void *self);
    void helper_loop();
};

#endif
