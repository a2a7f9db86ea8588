// SortedVoidHeap (see sorted_heap.h).
#include "util/sorted_heap.h"

#include "base/notify.h"

#include <climits>
#include <cstdlib>
#include <cstring>

SortedVoidHeap::SortedVoidHeap(sorted_void_heap_cmp cmp) : items(nullptr), capacity(254), count(0), comparison(cmp) {
    items = static_cast<const void **>(malloc(sizeof(void *) * 256));
    if (!items) {
        capacity = 0;
        report_error(NOTIFY_RESOURCE, "SortedVoidHeap", "unable to allocate the heap.");
    }
}

SortedVoidHeap::~SortedVoidHeap() {
    free(items);
    items = nullptr;
}

void SortedVoidHeap::reset(sorted_void_heap_cmp cmp) {
    count = 0;
    comparison = cmp;
}

int SortedVoidHeap::store(const void *p) {
    if (!p) return 0;
    int n = count + 1;
    if (n >= capacity) {
        // Grow to twice the capacity plus 2, in a block with the usual two spare slots.
        const void **block = nullptr;
        if (capacity < INT_MAX / 2 - 2) block = static_cast<const void **>(malloc(sizeof(void *) * (2 * (size_t)capacity + 4)));
        if (!block) {
            report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to grow the heap.");
            return 0;
        }
        if (count > 0) memcpy(block + 1, items + 1, sizeof(void *) * count);
        free(items);
        items = block;
        capacity = 2 * capacity + 2;
    }
    count = n;
    items[n] = p;
    if (n == 1) return 1;
    // Sift up; an item equal to its parent stays below it.
    for (int i = n;; i /= 2) {
        if (comparison(items[i], items[i / 2]) >= 0) break;
        const void *t = items[i];
        items[i] = items[i / 2];
        items[i / 2] = t;
        if (i <= 3) break;
    }
    return 1;
}

const void *SortedVoidHeap::get() {
    if (count < 1) return nullptr;
    const void *result = items[1];
    int last = count;
    items[1] = items[last];
    if (last == 1) {
        count = 0;
        return result;
    }
    // Sift down over the old slots; the last one still holds the moved pointer and never compares
    // below it, so it never moves. On a tie the left child is taken.
    for (int i = 1; 2 * i <= last;) {
        int c = 2 * i;
        if (c + 1 <= last && comparison(items[c], items[c + 1]) > 0) c++;
        if (comparison(items[c], items[i]) >= 0) break;
        const void *t = items[c];
        items[c] = items[i];
        items[i] = t;
        i = c;
    }
    count = last - 1;
    return result;
}
