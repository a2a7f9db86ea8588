// VoidPointerHashTable: a chained hash table of untyped object pointers, and the two hash functions that
// go with it. The file manifest keeps its entries in one, keyed by file name, with calc_string_uint32_hash
// hashing both an entry (its name) and a key (a name).
//
// The table stores pointers only: it never owns, copies or frees the objects. Three caller-supplied
// functions hash a stored object, hash a lookup key (the same value for an object that matches the key),
// and say whether an object matches a key. The bucket count starts at 256 and doubles once more than
// half as many objects are stored. Reports go through library_code_notify.
#ifndef VELDRITH_UTIL_HASH_TABLE_H
#define VELDRITH_UTIL_HASH_TABLE_H

#include <cstdint>

// Opaque object and key types: users cast their own types to these.
struct hash_table_thing;
struct hash_table_key;

typedef uint32_t (*hash_table_thing_hash_function)(const hash_table_thing *thing);
typedef uint32_t (*hash_table_key_hash_function)(const hash_table_key *key);
// Non-zero when thing matches key.
typedef int (*hash_table_match_function)(const hash_table_thing *thing, const hash_table_key *key);

// One chain node; new nodes go to the head of their chain.
struct hash_table_node {
    uint32_t hash;  // the thing hash, computed once when the object is added
    hash_table_thing *thing;
    hash_table_node *next;
};

class VoidPointerHashTable {
public:
    hash_table_node **buckets;  // null only when no bucket block could be allocated
    uint32_t size;              // a power of two (0 while there is no bucket block)
    uint32_t mask;              // size - 1: the bucket of a hash is hash & mask
    uint32_t count;
    hash_table_thing_hash_function thing_hash;
    hash_table_key_hash_function key_hash;
    hash_table_match_function match;

    // Allocates 256 empty buckets. When that fails it is reported and the table holds no bucket block;
    // add then tries the allocation again, and get and remove find nothing.
    VoidPointerHashTable(hash_table_thing_hash_function thing_hash, hash_table_key_hash_function key_hash,
                         hash_table_match_function match);
    ~VoidPointerHashTable();
    VoidPointerHashTable(const VoidPointerHashTable &) = delete;
    VoidPointerHashTable &operator=(const VoidPointerHashTable &) = delete;

    // Inserts thing, first expanding the table when more than half as many objects as buckets are stored.
    // A pointer already stored is reported and not added again; a chain of 51 or more nodes is reported
    // and the object still added. Returns 1 when added, 0 when not (duplicate, or no memory, reported).
    int add(hash_table_thing *thing);

    // The first object in the key's bucket that matches the key (the one added latest among several
    // matches), or null.
    hash_table_thing *get(const hash_table_key *key) const;

    // Unlinks this very pointer: 1 when it was stored, else 0.
    int remove(const hash_table_thing *thing);

    // Frees every node; the bucket count stays.
    void clear();

    // Doubles the bucket count and moves the nodes by their stored hashes, keeping the order of every
    // chain (so get still finds the latest of several matches). When the larger block cannot
    // be allocated, that is reported and the table goes on with the old one.
    void expand_hash_table();

private:
    int allocate_initial_table();
};

// Jenkins' one-at-a-time hash of a C text from a fixed start value, with the text's length mixed in after
// its bytes. A null text hashes as the empty text.
uint32_t calc_string_uint32_hash(const char *text);

// The same hash over length bytes, with the length mixed into the start value instead. A length of 0 or
// less hashes no bytes.
uint32_t calc_data_uint32_hash(const void *data, int length);

#endif
