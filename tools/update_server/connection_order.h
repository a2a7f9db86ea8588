// connection_order: the orders in which the update server finds its connections without looking at
// every one of them.
//
// deadline_heap keeps every connection by its one deadline, the earliest first, so that a round of the
// event loop touches only the connections whose time is up. It is an indexed binary heap over a room
// sized once at start: each entry knows its place, so moving or removing one costs O(log n) and no
// memory is taken while serving. Equal deadlines come out in the order they were set.
//
// slot_list is an intrusive doubly linked list: a connection holds its link and may be in one list at
// a time. The server keeps the connections that may be closed to make room in two of them, each
// appended to when a connection starts holding its slot without use, so that the front of each is the
// one that has held it longest; a third gathers the connections to close at the end of a round.
#ifndef VELDRITH_TOOLS_UPDATE_SERVER_CONNECTION_ORDER_H
#define VELDRITH_TOOLS_UPDATE_SERVER_CONNECTION_ORDER_H

class deadline_heap {
public:
    struct entry {
        void *owner = nullptr;
        long long deadline = 0;
        unsigned long long order = 0;  // when it was set: the tie-break between equal deadlines
        int place = -1;                // index in the heap, -1 when not in it
    };

    deadline_heap() = default;
    ~deadline_heap();
    deadline_heap(const deadline_heap &) = delete;
    deadline_heap &operator=(const deadline_heap &) = delete;

    // Room for capacity entries. 1, or 0 when out of memory.
    int reserve(int capacity);
    // Puts e in the heap with this deadline, or moves it there if it is in already. 0 when full.
    int schedule(entry *e, long long deadline);
    // Takes e out of the heap; nothing when it is not in it.
    void cancel(entry *e);
    // The entry with the earliest deadline, nullptr when the heap is empty.
    entry *earliest() const { return count ? items[0] : nullptr; }
    int size() const { return count; }

private:
    entry **items = nullptr;
    int count = 0;
    int room = 0;
    unsigned long long next_order = 0;
    static int before(const entry *a, const entry *b);
    void put(int place, entry *e);
    void rise(int place);
    void sink(int place);
};

class slot_list {
public:
    struct link {
        void *owner = nullptr;
        link *prev = nullptr;
        link *next = nullptr;
        slot_list *list = nullptr;  // the list it is in, nullptr when none
    };

    slot_list() = default;
    slot_list(const slot_list &) = delete;
    slot_list &operator=(const slot_list &) = delete;

    // Appends l, taking it out of the list it was in first.
    void push_back(link *l);
    // Takes l out of this list; nothing when it is in another or none.
    void remove(link *l);
    link *front() const { return head; }
    int size() const { return count; }

private:
    link *head = nullptr;
    link *tail = nullptr;
    int count = 0;
};

#endif
