// The digest pipeline: a ring of slots filled by the owner and digested in order by one helper
// thread. All ring state is guarded by mutex; only the bytes of the slot being digested and the
// digest context are used outside it, by whichever side the ring state says owns them.
#include "update/digest_pipeline.h"

#include <cstdlib>
#include <cstring>

digest_pipeline::digest_pipeline()
    : bytes(0), helper(), helper_started(0), stopping(0), slots(), slot_fill(), first(0), queued(0), busy(0),
      filling(0), open(0) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&work_ready, nullptr);
    pthread_cond_init(&slot_done, nullptr);
}

digest_pipeline::~digest_pipeline() {
    pthread_mutex_lock(&mutex);
    stopping = 1;
    queued = 0;  // queued blocks are dropped, the slot being digested is finished
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&mutex);
    if (helper_started) pthread_join(helper, nullptr);
    for (int i = 0; i < digest_pipeline_slot_count; i++) std::free(slots[i]);
    pthread_cond_destroy(&slot_done);
    pthread_cond_destroy(&work_ready);
    pthread_mutex_destroy(&mutex);
}

void *digest_pipeline::helper_main(void *argument) {
    digest_pipeline *self = static_cast<digest_pipeline *>(argument);
    pthread_mutex_lock(&self->mutex);
    for (;;) {
        while (!self->stopping && self->queued == 0) pthread_cond_wait(&self->work_ready, &self->mutex);
        if (self->stopping) break;
        int slot = self->first;
        self->busy = 1;
        pthread_mutex_unlock(&self->mutex);
        self->digest.update(self->slots[slot], self->slot_fill[slot]);
        pthread_mutex_lock(&self->mutex);
        self->busy = 0;
        // A begin() while this slot was digested has emptied the queue; the slot is then not counted.
        if (self->queued > 0) {
            self->first = (self->first + 1) % digest_pipeline_slot_count;
            self->queued--;
        }
        pthread_cond_broadcast(&self->slot_done);
    }
    pthread_mutex_unlock(&self->mutex);
    return nullptr;
}

int digest_pipeline::begin() {
    bytes = 0;
    open = 0;
    int ready = 1;
    for (int i = 0; i < digest_pipeline_slot_count && ready; i++) {
        if (!slots[i]) slots[i] = static_cast<unsigned char *>(std::malloc(digest_pipeline_slot_size));
        ready = slots[i] != nullptr;
    }
    if (ready && !helper_started) helper_started = pthread_create(&helper, nullptr, helper_main, this) == 0;
    if (!ready || !helper_started) return 0;
    // An abandoned run: its queued slots are dropped and the one being digested is waited for, so
    // that the digest context is the owner's again.
    pthread_mutex_lock(&mutex);
    queued = 0;
    while (busy) pthread_cond_wait(&slot_done, &mutex);
    filling = first;
    slot_fill[filling] = 0;
    pthread_mutex_unlock(&mutex);
    open = digest.begin();
    return open;
}

// Hands the slot being filled to the helper and waits until the slot after it is free.
void digest_pipeline::submit() {
    pthread_mutex_lock(&mutex);
    queued++;
    pthread_cond_signal(&work_ready);
    while (queued == digest_pipeline_slot_count) pthread_cond_wait(&slot_done, &mutex);
    filling = (first + queued) % digest_pipeline_slot_count;
    pthread_mutex_unlock(&mutex);
    slot_fill[filling] = 0;
}

void digest_pipeline::update(const void *data, size_t length) {
    bytes += (int64_t)length;
    if (!open) return;
    const unsigned char *from = static_cast<const unsigned char *>(data);
    while (length > 0) {
        size_t room = digest_pipeline_slot_size - slot_fill[filling];
        size_t step = length < room ? length : room;
        std::memcpy(slots[filling] + slot_fill[filling], from, step);
        slot_fill[filling] += step;
        from += step;
        length -= step;
        if (slot_fill[filling] == digest_pipeline_slot_size) submit();
    }
}

int digest_pipeline::finish(char *hex) {
    if (!open) return 0;
    open = 0;
    if (slot_fill[filling] > 0) submit();
    pthread_mutex_lock(&mutex);
    while (queued > 0) pthread_cond_wait(&slot_done, &mutex);
    pthread_mutex_unlock(&mutex);
    return digest.finish(hex);
}
