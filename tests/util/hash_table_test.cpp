#include "util/hash_table.h"

#include "containers_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing_support::LogCapture;

TEST(HashFunctions, ReferenceValues) {
    struct {
        std::string bytes;
        uint32_t string_hash;
        uint32_t data_hash;
    } cases[] = {
        {"", 0x1AAD0981, 0xC6B3FF46},
        {"abc", 0x4AF578A2, 0x98E230CC},
        {"a", 0x5A8F2298, 0x00E941C9},
        {"update_manifest.lst", 0x21F446AD, 0xCDF9F507},
        {"\xff\x80", 0xF1049A6A, 0x15077051},             // bytes above 127 are unsigned
        {std::string(300, 'x'), 0xFAB3D87C, 0x5DE7473C},  // a length above 255 mixes in two bytes
    };
    for (const auto &c : cases) {
        EXPECT_EQ(calc_string_uint32_hash(c.bytes.c_str()), c.string_hash) << c.bytes.size() << " bytes";
        EXPECT_EQ(calc_data_uint32_hash(c.bytes.data(), (int)c.bytes.size()), c.data_hash) << c.bytes.size() << " bytes";
    }
    std::string all(256, 0);
    for (int i = 0; i < 256; i++) all[i] = (char)i;
    EXPECT_EQ(calc_data_uint32_hash(all.data(), 256), 0xE9130FE2u);  // zero bytes are data like any other
    EXPECT_EQ(calc_string_uint32_hash(all.c_str() + 1), 0xEDE20A7Bu);
    EXPECT_EQ(calc_string_uint32_hash(nullptr), 0x1AAD0981u);
    EXPECT_EQ(calc_data_uint32_hash(nullptr, 0), 0xC6B3FF46u);
}

TEST(HashFunctions, NegativeLengthHashesNoBytes) {
    // The length still enters the start value, as an unsigned 32-bit number.
    EXPECT_EQ(calc_data_uint32_hash("abc", -1), calc_data_uint32_hash(nullptr, -1));
    EXPECT_NE(calc_data_uint32_hash("abc", -1), calc_data_uint32_hash("abc", 0));
}

// A manifest-like entry keyed by its name.
struct Entry {
    std::string name;
};

static const Entry *entry_of(const hash_table_thing *t) { return reinterpret_cast<const Entry *>(t); }
static hash_table_thing *thing_of(Entry *e) { return reinterpret_cast<hash_table_thing *>(e); }
static const hash_table_key *key_of(const char *name) { return reinterpret_cast<const hash_table_key *>(name); }

static uint32_t entry_hash(const hash_table_thing *t) { return calc_string_uint32_hash(entry_of(t)->name.c_str()); }
static uint32_t name_hash(const hash_table_key *k) { return calc_string_uint32_hash((const char *)k); }
static int match_calls = 0;
static int name_match(const hash_table_thing *t, const hash_table_key *k) {
    match_calls++;
    return entry_of(t)->name == (const char *)k;
}
// Puts every entry into the same bucket, to build long chains.
static uint32_t constant_hash(const hash_table_thing *) { return 0x1234; }
static uint32_t constant_key_hash(const hash_table_key *) { return 0x1234; }

class HashTable : public ::testing::Test {
protected:
    VoidPointerHashTable table{entry_hash, name_hash, name_match};
    std::vector<std::unique_ptr<Entry>> entries;

    Entry *make(const std::string &name) {
        entries.push_back(std::unique_ptr<Entry>(new Entry{name}));
        return entries.back().get();
    }
    Entry *found(const std::string &name) {
        return reinterpret_cast<Entry *>(table.get(key_of(name.c_str())));
    }
    // Every node sits in the bucket of its stored hash, which is the entry's hash, and count is right.
    void expect_consistent(const VoidPointerHashTable &t) {
        uint32_t nodes = 0;
        for (uint32_t b = 0; b < t.size; b++)
            for (hash_table_node *n = t.buckets[b]; n; n = n->next, nodes++) {
                ASSERT_EQ(n->hash & t.mask, b);
                ASSERT_EQ(n->hash, t.thing_hash(n->thing));
            }
        EXPECT_EQ(nodes, t.count);
        EXPECT_EQ(t.mask, t.size - 1);
    }
};

TEST_F(HashTable, StartsEmptyAndGetDoesNotCallMatch) {
    EXPECT_EQ(table.size, 256u);
    EXPECT_EQ(table.mask, 255u);
    EXPECT_EQ(table.count, 0u);
    match_calls = 0;
    EXPECT_EQ(found("anything"), nullptr);
    EXPECT_EQ(match_calls, 0);
}

// The add that finds 129 objects stored doubles the table to 512 buckets, the one that finds 257 to 1024;
// after every add every object is still found.
TEST_F(HashTable, ExpandsAt129And257ObjectsKeepingEveryObject) {
    for (int i = 0; i < 600; i++) {
        uint32_t stored_before = table.count;
        uint32_t expected_size = stored_before > 512 ? 2048 : stored_before > 256 ? 1024 : stored_before > 128 ? 512 : 256;
        ASSERT_EQ(table.add(thing_of(make("file-" + std::to_string(i) + ".bin"))), 1);
        ASSERT_EQ(table.size, expected_size) << "add with " << stored_before << " stored";
        if (i == 128 || i == 129 || i == 256 || i == 257 || i == 599) {
            for (int k = 0; k <= i; k++) ASSERT_EQ(found(entries[k]->name), entries[k].get()) << k << " after " << i;
            expect_consistent(table);
        }
    }
    EXPECT_EQ(table.count, 600u);
    EXPECT_EQ(found("file-600.bin"), nullptr);
}

TEST_F(HashTable, DuplicatePointerIsReportedOnceAndNotStored) {
    LogCapture log;
    Entry *e = make("a");
    EXPECT_EQ(table.add(thing_of(e)), 1);
    EXPECT_EQ(table.add(thing_of(e)), 0);
    EXPECT_EQ(table.count, 1u);
    EXPECT_EQ(log.text(), "Error in VoidPointerHashTable::add(), attempt to add duplicate thing.\n");
    EXPECT_EQ(table.remove(thing_of(e)), 1);
    EXPECT_EQ(found("a"), nullptr) << "only one node was stored";
}

// Two objects with one name are both stored; get finds the later one until it is removed.
TEST_F(HashTable, SameKeyTwiceFindsTheLaterOne) {
    Entry *first = make("same.bin");
    Entry *second = make("same.bin");
    table.add(thing_of(first));
    table.add(thing_of(second));
    EXPECT_EQ(table.count, 2u);
    EXPECT_EQ(found("same.bin"), second);
    EXPECT_EQ(table.remove(thing_of(second)), 1);
    EXPECT_EQ(found("same.bin"), first);
}

// Growth keeps every chain in order: of several objects with one key, the latest added is found
// before and after each expansion, however many objects share its bucket.
TEST_F(HashTable, SameKeyFindsTheLatestAcrossGrowth) {
    std::vector<Entry *> copies;
    for (int round = 0; round < 3; round++) {
        copies.push_back(make("same.bin"));
        ASSERT_EQ(table.add(thing_of(copies.back())), 1);
        ASSERT_EQ(found("same.bin"), copies.back()) << "round " << round;
        // Enough other names to pass the next expansion point.
        uint32_t size_before = table.size;
        for (int i = 0; table.size == size_before; i++)
            ASSERT_EQ(table.add(thing_of(make("r" + std::to_string(round) + "-" + std::to_string(i)))), 1);
        EXPECT_EQ(found("same.bin"), copies.back()) << "after growing to " << table.size << " buckets";
        expect_consistent(table);
    }
    // Removing the latest uncovers the one before it, as without growth.
    ASSERT_EQ(table.remove(thing_of(copies[2])), 1);
    EXPECT_EQ(found("same.bin"), copies[1]);
    ASSERT_EQ(table.remove(thing_of(copies[1])), 1);
    EXPECT_EQ(found("same.bin"), copies[0]);
}

TEST_F(HashTable, RemoveFromEveryPlaceInAChain) {
    VoidPointerHashTable chained(constant_hash, constant_key_hash, name_match);
    for (int i = 0; i < 5; i++) chained.add(thing_of(make("n" + std::to_string(i))));
    Entry never{"n2"};
    EXPECT_EQ(chained.remove(thing_of(&never)), 0) << "an equal name is not the stored pointer";
    EXPECT_EQ(chained.count, 5u);
    // Head (added last), middle, tail (added first).
    for (int i : {4, 2, 0}) {
        EXPECT_EQ(chained.remove(thing_of(entries[i].get())), 1) << i;
        EXPECT_EQ(chained.remove(thing_of(entries[i].get())), 0) << i;
    }
    EXPECT_EQ(chained.count, 2u);
    std::vector<hash_table_thing *> left;
    for (hash_table_node *n = chained.buckets[0x34]; n; n = n->next) left.push_back(n->thing);
    EXPECT_EQ(left, (std::vector<hash_table_thing *>{thing_of(entries[3].get()), thing_of(entries[1].get())}));
}

TEST_F(HashTable, ClearKeepsTheEnlargedSize) {
    for (int i = 0; i < 300; i++) table.add(thing_of(make(std::to_string(i))));
    EXPECT_EQ(table.size, 1024u);
    table.clear();
    EXPECT_EQ(table.count, 0u);
    EXPECT_EQ(table.size, 1024u);
    EXPECT_EQ(found("7"), nullptr);
    EXPECT_EQ(table.add(thing_of(entries[7].get())), 1);
    EXPECT_EQ(found("7"), entries[7].get());
    EXPECT_EQ(table.count, 1u);
    expect_consistent(table);
}

// A chain of 51 nodes or more is reported at every further add into it; the object is still added.
TEST_F(HashTable, LongChainsAreReportedAndStillAdded) {
    VoidPointerHashTable chained(constant_hash, constant_key_hash, name_match);
    LogCapture log;
    for (int i = 0; i < 51; i++) chained.add(thing_of(make("c" + std::to_string(i))));
    EXPECT_EQ(log.text(), "");
    chained.add(thing_of(make("c51")));
    chained.add(thing_of(make("c52")));
    EXPECT_EQ(log.text(), "Error in VoidPointerHashTable::add(), found 51 things in bucket 52.\n"
                          "Error in VoidPointerHashTable::add(), found 52 things in bucket 52.\n");
    EXPECT_EQ(chained.count, 53u);
    for (int i = 0; i < 53; i++)
        EXPECT_EQ(chained.get(key_of(entries[i]->name.c_str())), thing_of(entries[i].get())) << i;
}

// Fake objects for the large table: the pointer value is its own hash and key.
static uint32_t pointer_hash(const hash_table_thing *t) { return (uint32_t)(uintptr_t)t * 2654435761u; }
static uint32_t pointer_key_hash(const hash_table_key *k) { return (uint32_t)(uintptr_t)k * 2654435761u; }
static int pointer_match(const hash_table_thing *t, const hash_table_key *k) { return (const void *)t == (const void *)k; }

// With no memory for a larger bucket block, the table reports and goes on with the old one.
TEST(HashTableMemory, FailedExpansionKeepsTheOldTable) {
#ifdef CONTAINERS_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space cap";
#endif
    LogCapture log;
    EXPECT_EXIT(
        {
            VoidPointerHashTable t(pointer_hash, pointer_key_hash, pointer_match);
            auto fake = [](uint32_t i) { return reinterpret_cast<hash_table_thing *>((uintptr_t)(i + 1) * 8); };
            uint32_t n = (1u << 19) + 1;  // one more than half of 2^20 buckets
            for (uint32_t i = 0; i < n; i++) t.add(fake(i));
            if (t.size != (1u << 20) || !cap_address_space(4 << 20)) _exit(2);
            int r = t.add(fake(n));  // the expansion needs a 16 MB block
            bool ok = r == 1 && t.size == (1u << 20) && t.mask == t.size - 1 && t.count == n + 1;
            for (uint32_t i = 0; ok && i <= n; i++)
                ok = t.get(reinterpret_cast<const hash_table_key *>(fake(i))) == fake(i);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log.contains("Error in VoidPointerHashTable::expand_hash_table(), unable to allocate table of size "
                             "2097152.  Using old table.\n"))
        << log.text();
}
