/*
 * Checks an array of untyped pointers that starts in slots inside the object and moves to larger
 * blocks as it fills, together with the typed template over it. Pushes run up to and past each
 * growth point, and the contents are then compared slot by slot. The last test starves the process
 * of memory to show that a failed push changes nothing.
 */
#include "util/pointer_array.h"

#include "containers_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

// Distinct fake pointers that are never dereferenced.
static const void *fake(int i) { return reinterpret_cast<const void *>((uintptr_t)(i + 1) * 16); }

TEST(VoidPointerArray, StartsInsideTheObject) {
    VoidPointerArray a;
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 64);
    // The first 64 pointers need no block of their own, because storage points back into the
    // object itself.
    EXPECT_EQ(a.storage, a.inline_slots);
    EXPECT_EQ(a.inline_slots[0], nullptr);
}

// Growth doubles at 65 and 129 pointers, every pointer (null included) staying in place.
TEST(VoidPointerArray, GrowsByDoublingAndKeepsEveryPointer) {
    // The counts sit on both sides of each limit: 64 still fits inside the object, 65 moves out to
    // 128, and 1000 has doubled through 256 and 512 to 1024.
    struct {
        int pushes;
        int capacity;
        bool inline_storage;
    } cases[] = {{0, 64, true}, {1, 64, true}, {64, 64, true}, {65, 128, false},
                 {128, 128, false}, {129, 256, false}, {1000, 1024, false}};
    for (const auto &c : cases) {
        VoidPointerArray a;
        // Slot 7 gets a null on purpose: it must count as a stored pointer like the others.
        for (int i = 0; i < c.pushes; i++) EXPECT_EQ(a.push(i == 7 ? nullptr : fake(i)), 1);
        EXPECT_EQ(a.count, c.pushes);
        EXPECT_EQ(a.capacity, c.capacity) << c.pushes;
        EXPECT_EQ(a.storage == a.inline_slots, c.inline_storage) << c.pushes;
        for (int i = 0; i < c.pushes; i++) ASSERT_EQ(a.storage[i], i == 7 ? nullptr : fake(i)) << c.pushes << " slot " << i;
    }
}

TEST(PointerArray, TypedFaceOverTheSameSlots) {
    const char *names[] = {"alpha", "beta", "gamma"};
    PointerArray<char const> a;
    for (const char *n : names) a.push(n);
    ASSERT_EQ(a.count, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a[i], names[i]);
        EXPECT_EQ(a.get(i), names[i]);
        EXPECT_EQ(a.storage[i], names[i]);
    }

    struct Entry {
        int size;
    } entries[70];
    // Seventy entries pass the inline limit of 64, so the typed reads below also cover a grown
    // array.
    PointerArray<Entry const> e;
    for (int i = 0; i < 70; i++) {
        entries[i].size = i * 3;
        e.push(&entries[i]);
    }
    EXPECT_EQ(e.capacity, 128);
    for (int i = 0; i < 70; i++) EXPECT_EQ(e[i]->size, i * 3);
}

// With no memory for a larger block, push reports, stores nothing and leaves the array usable.
TEST(VoidPointerArray, FailedGrowthLeavesTheArrayIntact) {
#ifdef CONTAINERS_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space cap";
#endif
    testing_support::LogCapture log;
    // The statement runs in a child process, so the memory cap ends with it. Exit code 2 means the
    // setup failed, 1 that the push or the contents were wrong. Doubling the full 8 MB block would
    // take 16 MB.
    EXPECT_EXIT(
        {
            VoidPointerArray a;
            const int n = 1 << 20;  // an 8 MB block, full
            for (int i = 0; i < n; i++) a.push(fake(i));
            if (a.capacity != n || !cap_address_space(4 << 20)) _exit(2);
            int r = a.push(fake(n));
            bool intact = a.count == n && a.capacity == n;
            for (int i = 0; intact && i < n; i++) intact = a.storage[i] == fake(i);
            _exit(r == 0 && intact ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log.contains("Error in VoidPointerArray::push(), unable to grow the array.\n")) << log.text();
}
