// VoidPointerArray (see pointer_array.h).
#include "util/pointer_array.h"

#include "base/notify.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Appends pointers to one contiguous block that starts inside the object and moves to the heap
// when the 65th is pushed. A push that grows the array relocates the slots, so addresses into
// storage must not be kept across it.
VoidPointerArray::VoidPointerArray() : storage(inline_slots), capacity(inline_capacity), count(0) {
    inline_slots[0] = nullptr;
}

VoidPointerArray::~VoidPointerArray() {
    if (storage != inline_slots) free(storage);
    storage = nullptr;
}

int VoidPointerArray::push(const void *p) {
    if (count >= capacity) {
        const void **block = nullptr;
        // The limit keeps the doubled capacity within int; beyond it, block stays null and the
        // push fails.
        if (capacity <= INT_MAX / 2) block = static_cast<const void **>(malloc(sizeof(void *) * 2 * (size_t)capacity));
        if (!block) {
            report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to grow the array.");
            return 0;
        }
        memcpy(block, storage, sizeof(void *) * count);
        if (storage != inline_slots) free(storage);
        storage = block;
        capacity *= 2;
    }
    storage[count++] = p;
    return 1;
}
