// VoidPointerArray: an append-only growable array of untyped pointers whose first 64 slots live inside
// the object, so that short lists (the usual case, often a local variable) need no heap block.
// PointerArray<T> is its typed face. The launcher keeps the names of its installed executables in a
// PointerArray<char const> and hands the file updater the manifest entries to fetch in a
// PointerArray<mzu_file_manifest_entry const>.
//
// The array owns none of the objects it points to. Callers read count and index storage directly (slot
// i for 0 <= i < count); there is no bounds check and no removal.
#ifndef VELDRITH_UTIL_POINTER_ARRAY_H
#define VELDRITH_UTIL_POINTER_ARRAY_H

class VoidPointerArray {
public:
    enum { inline_capacity = 64 };

    const void *inline_slots[inline_capacity];
    const void **storage;  // inline_slots exactly while capacity is 64, else a heap block
    int capacity;
    int count;

    VoidPointerArray();
    ~VoidPointerArray();
    VoidPointerArray(const VoidPointerArray &) = delete;
    VoidPointerArray &operator=(const VoidPointerArray &) = delete;

    // Appends p (null included), doubling the block first when it is full. Returns 1 when stored; 0 when
    // a larger block could not be obtained, which is reported and leaves the array as it was.
    int push(const void *p);
};

template <typename T>
class PointerArray : public VoidPointerArray {
public:
    T *operator[](int i) const { return get(i); }
    T *get(int i) const { return static_cast<T *>(const_cast<void *>(storage[i])); }
    int push(T *p) { return VoidPointerArray::push(static_cast<const void *>(p)); }
};

#endif
