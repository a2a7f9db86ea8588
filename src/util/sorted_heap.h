// SortedVoidHeap: a binary heap of untyped pointers ordered by a caller-supplied comparison function.
// Taking everything out with get() yields the stored pointers in ascending order of that function; the
// launcher stores executable names with a comparison that reverses strcmp, to take them out newest first.
//
// The heap is 1-based (slot 0 is never used) and its block always has room for capacity + 2 pointers.
// It owns none of the objects it points to. Callers read count to learn whether it is empty.
#ifndef VELDRITH_UTIL_SORTED_HEAP_H
#define VELDRITH_UTIL_SORTED_HEAP_H

// Negative when a must come out before b, 0 when they are equal, positive otherwise.
typedef int (*sorted_void_heap_cmp)(const void *a, const void *b);

class SortedVoidHeap {
public:
    const void **items;
    int capacity;
    int count;
    sorted_void_heap_cmp comparison;

    // Allocates a block of 256 pointers (capacity 254). When that fails it is reported and the heap
    // starts with no block and capacity 0; the first store then allocates.
    explicit SortedVoidHeap(sorted_void_heap_cmp cmp);
    ~SortedVoidHeap();
    SortedVoidHeap(const SortedVoidHeap &) = delete;
    SortedVoidHeap &operator=(const SortedVoidHeap &) = delete;

    // Empties the heap and orders it by cmp from now on; the block and capacity stay.
    void reset(sorted_void_heap_cmp cmp);

    // Inserts p. A null p is ignored and gives 0. When the heap must grow and no larger block can be
    // obtained, that is reported and 0 returned with the heap unchanged; otherwise 1.
    int store(const void *p);

    // Removes and returns the pointer at the top; null, with nothing changed, when the heap is empty.
    const void *get();
};

#endif
