/*
 * Tests a heap of untyped pointers whose order is set by a comparison function and whose least
 * item comes out first. The heap keeps the pointers it is given, so the strings behind them must
 * outlive it and must not move. Results are compared with std::sort or a multiset, and
 * heap_ordered inspects the inner slots after the steps in between, which catches damage that the
 * output might not show yet. Further tests cover growth, reset and a failed allocation.
 */
#include "util/sorted_heap.h"

#include "containers_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

static int by_strcmp(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }
// Swapping the arguments reverses the order, so the greatest text counts as least and comes out
// first.
static int by_reverse_strcmp(const void *a, const void *b) { return strcmp((const char *)b, (const char *)a); }

// Heap order: no slot compares below its parent.
static bool heap_ordered(const SortedVoidHeap &h) {
    // Items are numbered from 1, so the parent of slot i is slot i / 2 and slot 2 is the first to
    // have one. With five items, slots 4 and 5 are checked against slot 2. Equal neighbours are
    // allowed.
    for (int i = 2; i <= h.count; i++)
        if (h.comparison(h.items[i], h.items[i / 2]) < 0) return false;
    return true;
}

static std::vector<std::string> drain(SortedVoidHeap &h) {
    // Empties the heap it is given and copies each text, so the result no longer depends on the
    // stored pointers.
    std::vector<std::string> out;
    while (h.count) out.push_back((const char *)h.get());
    return out;
}

TEST(SortedVoidHeap, EmptyHeapAndNullStores) {
    SortedVoidHeap h(by_strcmp);
    EXPECT_EQ(h.capacity, 254);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.get(), nullptr);
    // Taking from an empty heap must not push the count below zero.
    EXPECT_EQ(h.count, 0);
    // Null is refused because get() returns null for an empty heap, and a stored null could not be
    // told from that.
    EXPECT_EQ(h.store(nullptr), 0);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.store("x"), 1);
    EXPECT_EQ(h.store(nullptr), 0);
    EXPECT_EQ(h.count, 1);
    EXPECT_STREQ((const char *)h.get(), "x");
    EXPECT_EQ(h.get(), nullptr);
    EXPECT_EQ(h.count, 0);
}

TEST(SortedVoidHeap, ThreeNamesBothWays) {
    struct {
        sorted_void_heap_cmp cmp;
        std::vector<std::string> expected;
    } cases[] = {{by_strcmp, {"a", "b", "c"}}, {by_reverse_strcmp, {"c", "b", "a"}}};
    for (const auto &c : cases) {
        SortedVoidHeap h(c.cmp);
        h.store("b");
        h.store("a");
        h.store("c");
        EXPECT_EQ(drain(h), c.expected);
    }
}

// A few hundred random strings, duplicates among them, come out in the order std::sort gives, in both
// directions, with the heap ordered after every step.
TEST(SortedVoidHeap, RandomStringsMatchStdSort) {
    // The fixed seed gives the same strings in each run, so a failure can be repeated.
    std::mt19937 rng(4242);
    std::vector<std::string> names;
    for (int i = 0; i < 600; i++) {
        std::string s;
        int len = 1 + rng() % 8;
        for (int k = 0; k < len; k++) s += (char)('a' + rng() % 4);  // a small alphabet gives duplicates
        names.push_back(s);
    }
    struct {
        sorted_void_heap_cmp cmp;
        bool descending;
    } cases[] = {{by_strcmp, false}, {by_reverse_strcmp, true}};
    for (const auto &c : cases) {
        SortedVoidHeap h(c.cmp);
        for (const std::string &s : names) {
            h.store(s.c_str());
            ASSERT_TRUE(heap_ordered(h));
        }
        EXPECT_EQ(h.count, 600);
        // Growth goes from 254 to 510 and then 1022, each time twice the old capacity plus 2, and
        // 600 items need the third size.
        EXPECT_EQ(h.capacity, 1022);
        std::vector<std::string> expected = names;
        // Sorting with the heap's own comparison lets one check serve both directions.
        std::sort(expected.begin(), expected.end(),
                  [&](const std::string &a, const std::string &b) { return c.cmp(a.c_str(), b.c_str()) < 0; });
        std::vector<std::string> got;
        while (h.count) {
            got.push_back((const char *)h.get());
            ASSERT_TRUE(heap_ordered(h));
        }
        EXPECT_EQ(got, expected);
    }
}

// Interleaved stores and takes: every take gives the least of what is held, checked against a multiset.
TEST(SortedVoidHeap, InterleavedStoresAndTakes) {
    std::mt19937 rng(7);
    std::vector<std::string> pool;
    for (int i = 0; i < 400; i++) pool.push_back(std::to_string(rng() % 1000));
    SortedVoidHeap h(by_strcmp);
    std::multiset<std::string> held;
    size_t next = 0;
    while (next < pool.size() || !held.empty()) {
        // While strings remain, about two steps in three store one. An empty heap forces a store
        // and an exhausted pool forces a take, so the loop ends with both used up.
        if (next < pool.size() && (held.empty() || rng() % 3)) {
            h.store(pool[next].c_str());
            held.insert(pool[next++]);
        } else {
            ASSERT_EQ((const char *)h.get(), *held.begin());
            // Erasing by iterator removes a single copy. Erasing by value would drop all equal
            // strings and leave the multiset short.
            held.erase(held.begin());
        }
        ASSERT_EQ(h.count, (int)held.size());
        ASSERT_TRUE(heap_ordered(h));
    }
}

TEST(SortedVoidHeap, GrowsAtTheCapacityAndKeepsEveryPointer) {
    // Slot 0 holds no item, so a capacity of 254 has room for 253 and the 254th store already
    // grows the heap. The same happens at 510.
    struct {
        int stores;
        int capacity;
    } cases[] = {{253, 254}, {254, 510}, {509, 510}, {510, 1022}};
    for (const auto &c : cases) {
        std::vector<std::string> names;
        for (int i = 0; i < c.stores; i++) {
            char s[8];
            // The factor shares no divisor with 100000, so the numbers are scattered and do not
            // repeat here. Padding to five digits makes text order equal to numeric order.
            snprintf(s, sizeof s, "%05d", (i * 7919) % 100000);
            names.push_back(s);
        }
        SortedVoidHeap h(by_strcmp);
        for (const std::string &s : names) h.store(s.c_str());
        EXPECT_EQ(h.capacity, c.capacity) << c.stores;
        EXPECT_EQ(h.count, c.stores);
        std::vector<std::string> sorted = names;  // the heap points into names, which must stay put
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(drain(h), sorted) << c.stores;
    }
}

TEST(SortedVoidHeap, ResetEmptiesAndChangesTheOrderKeepingTheBlock) {
    SortedVoidHeap h(by_strcmp);
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back(std::to_string(i));
    for (const std::string &s : names) h.store(s.c_str());
    const void **block = h.items;
    h.reset(by_reverse_strcmp);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.capacity, 510);
    // The block from the 300 stores is kept, so refilling to that size needs no new memory.
    EXPECT_EQ(h.items, block);
    EXPECT_EQ(h.get(), nullptr);
    h.store("b");
    h.store("c");
    h.store("a");
    EXPECT_EQ(drain(h), (std::vector<std::string>{"c", "b", "a"}));
}

// Equal items (different pointers, same text) come out one after the other.
TEST(SortedVoidHeap, EqualItemsComeOutTogether) {
    // Ten of the fifty strings read "same", each with its own address. If they come out side by
    // side, the first and last of them are 9 places apart.
    std::vector<std::string> names;
    for (int i = 0; i < 50; i++) names.push_back(i % 5 == 0 ? "same" : "k" + std::to_string(i));
    SortedVoidHeap h(by_strcmp);
    for (const std::string &s : names) h.store(s.c_str());
    std::vector<const void *> out;
    while (h.count) out.push_back(h.get());
    int first = -1, last = -1;
    for (int i = 0; i < (int)out.size(); i++) {
        if (strcmp((const char *)out[i], "same") != 0) continue;
        if (first < 0) first = i;
        last = i;
    }
    EXPECT_EQ(last - first, 9);
    std::set<const void *> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), 50u) << "every stored pointer comes out exactly once";
}

TEST(SortedVoidHeap, FailedGrowthLeavesTheHeapIntact) {
#ifdef CONTAINERS_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space cap";
#endif
    testing_support::LogCapture log;
    // Runs in a child process, so the memory cap does not reach the other tests. Exit code 2 means
    // the cap could not be set, and 1 that the failed store changed the heap or did not return 0.
    EXPECT_EXIT(
        {
            static char bytes[1 << 20];
            SortedVoidHeap h([](const void *a, const void *b) { return (int)((const char *)a - (const char *)b); });
            while (h.capacity < (1 << 20)) h.store(bytes + h.count);
            int cap = h.capacity;
            while (h.count < cap - 1) h.store(bytes + h.count);
            if (!cap_address_space(4 << 20)) _exit(2);
            int r = h.store(bytes + h.count);  // needs a 16 MB block
            bool intact = r == 0 && h.count == cap - 1 && h.capacity == cap;
            for (int i = 0; intact && i < cap - 1; i++) intact = h.get() == bytes + i;
            _exit(intact ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log.contains("Error in SortedVoidHeap::store(), unable to grow the heap.\n")) << log.text();
}
