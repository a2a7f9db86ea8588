// The digest follower's helper: it reads the followed file back in read_size pieces up to what the
// writer has declared written, digests each piece, and sleeps when fewer than read_size bytes wait.
// Everything but the atomics (written, wake_at, sleeping) is guarded by mutex; the read buffer and
// the digest context are the helper's while it reads, and finish() uses the context only when the
// helper is idle on the current run.
#include "update/file_digest_follower.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

file_digest_follower::file_digest_follower()
    : helper(), helper_started(0), stopping(0), fd(-1), run(0), helper_run(0), reading(0), failed(0), finishing(0),
      digested(0), written(0), wake_at(0), sleeping(0), buffer(nullptr) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&work, nullptr);
    pthread_cond_init(&progress, nullptr);
}

file_digest_follower::~file_digest_follower() {
    pthread_mutex_lock(&mutex);
    end_run_locked();
    stopping = 1;
    pthread_cond_signal(&work);
    pthread_mutex_unlock(&mutex);
    if (helper_started) pthread_join(helper, nullptr);
    std::free(buffer);
    pthread_cond_destroy(&progress);
    pthread_cond_destroy(&work);
    pthread_mutex_destroy(&mutex);
}

void *file_digest_follower::helper_main(void *self) {
    static_cast<file_digest_follower *>(self)->helper_loop();
    return nullptr;
}

void file_digest_follower::helper_loop() {
    pthread_mutex_lock(&mutex);
    while (!stopping) {
        if (helper_run != run) {  // a new run, or the file started over
            helper_run = run;
            digested = 0;
            failed = fd >= 0 && !digest.begin();
            pthread_cond_broadcast(&progress);
            continue;
        }
        int64_t have = written.load();
        int ready = fd >= 0 && !failed && have > digested && (have - digested >= read_size || finishing);
        if (!ready) {
            // Announce the sleep before looking at written once more: a writer that stores past
            // wake_at after this look sees sleeping set and signals under the mutex.
            wake_at.store(digested + follow_wake_step);
            sleeping.store(1);
            have = written.load();
            if (!(fd >= 0 && !failed && (have >= digested + follow_wake_step || (finishing && have > digested))))
                pthread_cond_wait(&work, &mutex);
            sleeping.store(0);
            continue;
        }
        int64_t from = digested;
        size_t size = have - from < (int64_t)read_size ? (size_t)(have - from) : (size_t)read_size;
        int file = fd;
        unsigned this_run = run;
        reading = 1;
        pthread_mutex_unlock(&mutex);
        ssize_t got;
        do {
            got = pread(file, buffer, size, (off_t)from);
        } while (got < 0 && errno == EINTR);
        if (got > 0) digest.update(buffer, (size_t)got);
        pthread_mutex_lock(&mutex);
        reading = 0;
        if (run == this_run) {
            // Bytes declared written are missing: the file changed behind the writer's back.
            if (got != (ssize_t)size)
                failed = 1;
            else
                digested += got;
        }
        pthread_cond_broadcast(&progress);
    }
    pthread_mutex_unlock(&mutex);
}

void file_digest_follower::end_run_locked() {
    run++;
    while (reading) pthread_cond_wait(&progress, &mutex);
    if (fd >= 0) close(fd);
    fd = -1;
    finishing = 0;
}

int file_digest_follower::begin(int file) {
    pthread_mutex_lock(&mutex);
    end_run_locked();
    if (!buffer) buffer = static_cast<unsigned char *>(std::malloc(read_size));
    if (buffer && !helper_started) helper_started = pthread_create(&helper, nullptr, helper_main, this) == 0;
    int flags = fcntl(file, F_GETFL);
    int readable = flags != -1 && (flags & O_ACCMODE) != O_WRONLY;
    int copy = buffer && helper_started && readable ? fcntl(file, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) {
        fd = copy;
        written.store(0);
        run++;
        pthread_cond_signal(&work);
    }
    pthread_mutex_unlock(&mutex);
    return copy >= 0;
}

void file_digest_follower::advance(int64_t length) {
    if (length < written.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&mutex);
        written.store(length);
        run++;
        pthread_cond_signal(&work);
        pthread_mutex_unlock(&mutex);
        return;
    }
    written.store(length);
    if (sleeping.load() && length >= wake_at.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&mutex);
        pthread_cond_signal(&work);
        pthread_mutex_unlock(&mutex);
    }
}

int file_digest_follower::finish(int64_t length, char *hex, dev_t *device, ino_t *inode) {
    pthread_mutex_lock(&mutex);
    int ok = 0;
    if (fd >= 0) {
        finishing = 1;
        pthread_cond_signal(&work);
        while (helper_run != run || reading || (!failed && digested < written.load()))
            pthread_cond_wait(&progress, &mutex);
        struct stat st;
        ok = !failed && written.load() == length && digested == length && fstat(fd, &st) == 0 && digest.finish(hex);
        if (ok) {
            *device = st.st_dev;
            *inode = st.st_ino;
        }
    }
    end_run_locked();
    pthread_mutex_unlock(&mutex);
    return ok;
}

void file_digest_follower::abandon() {
    pthread_mutex_lock(&mutex);
    end_run_locked();
    pthread_mutex_unlock(&mutex);
}
