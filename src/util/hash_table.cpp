// VoidPointerHashTable and its hash functions (see hash_table.h).
#include "util/hash_table.h"

#include "base/notify.h"

#include <cstdio>
#include <cstdlib>

// Keeps object pointers in singly linked chains hanging off an array of buckets, and supplies two
// hash functions for callers to plug in. An add hashes the object, masks the hash to a bucket and
// pushes a node at the head; lookups mask the key's hash the same way and walk that chain. The
// mask always follows the bucket count, so growing the table replaces both together and
// redistributes the nodes by their stored hashes, without calling back into the caller's
// functions.
enum { initial_table_size = 256, long_chain_report = 51 };

static const uint32_t hash_start_value = 0x5D3B915D;

// Multiplying by 1025 equals h + (h << 10), modulo 2^32; the shift then folds high bits into the
// low ones, which the bucket mask uses.
static uint32_t hash_step(uint32_t h, unsigned char b) {
    h = (h + b) * 1025u;
    return h ^ (h >> 6);
}

static uint32_t hash_final(uint32_t h) {
    h *= 9u;
    h ^= h >> 11;
    return h * 32769u;
}

uint32_t calc_string_uint32_hash(const char *text) {
    uint32_t h = hash_start_value;
    uint32_t length = 0;
    if (text) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++, length++)
            h = hash_step(h, *p);
    }
    // The length goes in low byte first, whatever the machine's byte order: 300 (0x12C) feeds
    // 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; i++) h = hash_step(h, (unsigned char)(length >> (8 * i)));
    return hash_final(h);
}

uint32_t calc_data_uint32_hash(const void *data, int length) {
    uint32_t h = hash_start_value + (uint32_t)length;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (p) {
        for (int i = 0; i < length; i++) h = hash_step(h, p[i]);
    }
    return hash_final(h);
}

VoidPointerHashTable::VoidPointerHashTable(hash_table_thing_hash_function thing_hash_fn,
                                           hash_table_key_hash_function key_hash_fn, hash_table_match_function match_fn)
    : buckets(nullptr), size(0), mask(0), count(0), thing_hash(thing_hash_fn), key_hash(key_hash_fn), match(match_fn) {
    if (!allocate_initial_table())
        report_error(NOTIFY_RESOURCE, "VoidPointerHashTable", "initial table alloc failed.");
}

int VoidPointerHashTable::allocate_initial_table() {
    buckets = static_cast<hash_table_node **>(calloc(initial_table_size, sizeof(hash_table_node *)));
    if (!buckets) return 0;
    size = initial_table_size;
    mask = size - 1;
    return 1;
}

VoidPointerHashTable::~VoidPointerHashTable() {
    thing_hash = nullptr;
    key_hash = nullptr;
    match = nullptr;
    // Must precede freeing the bucket block, since clear walks it to find the nodes; it needs none
    // of the three functions nulled above.
    clear();
    free(buckets);
    buckets = nullptr;
    size = mask = count = 0;
}

int VoidPointerHashTable::add(hash_table_thing *thing) {
    if (!buckets && !allocate_initial_table()) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "no table, thing not added.");
        return 0;
    }
    // Growth comes before the mask is applied, because it changes the mask. With 256 buckets, the
    // add that finds 129 objects stored doubles to 512. If growing fails, the add still proceeds
    // with longer chains.
    if (count > size / 2) expand_hash_table();
    uint32_t hash = thing_hash(thing);
    uint32_t bucket = hash & mask;
    int chain = 0;
    // The walk covers the whole chain, both to find the same pointer and to count nodes. Only
    // identity is checked, so a different object with an equal key is accepted.
    for (hash_table_node *n = buckets[bucket]; n; n = n->next, chain++) {
        if (n->thing == thing) {
            report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "attempt to add duplicate thing.");
            return 0;
        }
    }
    if (chain >= long_chain_report) {
        report_error(NOTIFY_CONSISTENCY, REPORT_FUNCTION, "found %d things in bucket %d.", chain,
                     (int)bucket);
    }
    hash_table_node *node = static_cast<hash_table_node *>(malloc(sizeof(hash_table_node)));
    if (!node) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "unable to allocate node.");
        return 0;
    }
    node->hash = hash;
    node->thing = thing;
    node->next = buckets[bucket];
    buckets[bucket] = node;
    count++;
    return 1;
}

hash_table_thing *VoidPointerHashTable::get(const hash_table_key *key) const {
    if (!buckets || count == 0) return nullptr;
    // The stored hash is not compared, so match must itself reject objects with other keys that
    // share the bucket.
    for (hash_table_node *n = buckets[key_hash(key) & mask]; n; n = n->next)
        if (match(n->thing, key)) return n->thing;
    return nullptr;
}

int VoidPointerHashTable::remove(const hash_table_thing *thing) {
    if (!buckets || count == 0) return 0;
    // The bucket is found by hashing the object again, so whatever thing_hash reads must be
    // unchanged since the add; otherwise the wrong chain may be searched and 0 returned.
    for (hash_table_node **link = &buckets[thing_hash(thing) & mask]; *link; link = &(*link)->next) {
        hash_table_node *n = *link;
        if (n->thing != thing) continue;
        *link = n->next;
        free(n);
        count--;
        return 1;
    }
    return 0;
}

void VoidPointerHashTable::clear() {
    if (!buckets) return;
    for (uint32_t b = 0; b < size; b++) {
        hash_table_node *n = buckets[b];
        while (n) {
            hash_table_node *next = n->next;
            free(n);
            n = next;
        }
        buckets[b] = nullptr;
    }
    count = 0;
}

void VoidPointerHashTable::expand_hash_table() {
    if (!buckets) return;
    uint32_t new_size = size * 2;
    hash_table_node **block = nullptr;
    // Doubling 2^31 wraps to 0, which this test turns into the same path as a failed allocation.
    if (new_size > size) block = static_cast<hash_table_node **>(calloc(new_size, sizeof(hash_table_node *)));
    if (!block) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                     "unable to allocate table of size %d.  Using old table.", (int)new_size);
        return;
    }
    uint32_t new_mask = new_size - 1;
    // Old bucket b splits into new buckets b and b + size. Each node goes to the tail of its new chain,
    // so every chain keeps its order: of two things matching one key, the one added later stays nearer
    // the head and get keeps finding it.
    for (uint32_t b = 0; b < size; b++) {
        hash_table_node **tails[2] = {&block[b], &block[b + size]};
        while (hash_table_node *n = buckets[b]) {
            buckets[b] = n->next;
            // The wider mask tests one more hash bit: going from 256 to 512, hash 0x1A5 leaves
            // bucket 165 for 421 (165 + 256).
            hash_table_node **&tail = tails[(n->hash & new_mask) == b ? 0 : 1];
            n->next = nullptr;
            *tail = n;
            tail = &n->next;
        }
    }
    free(buckets);
    buckets = block;
    size = new_size;
    mask = new_mask;
}
