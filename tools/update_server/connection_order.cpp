// The deadline heap and the slot lists of connection_order.h.
#include "connection_order.h"

#include <new>

deadline_heap::~deadline_heap() { delete[] items; }

// Only the pointers move and each keeps its index, so the places stored in the entries stay right.
// When the allocation fails, the old array is still whole.
int deadline_heap::reserve(int capacity) {
    if (capacity <= room) return 1;
    entry **grown = new (std::nothrow) entry *[capacity];
    if (!grown) return 0;
    for (int i = 0; i < count; i++) grown[i] = items[i];
    delete[] items;
    items = grown;
    room = capacity;
    return 1;
}

int deadline_heap::before(const entry *a, const entry *b) {
    return a->deadline < b->deadline || (a->deadline == b->deadline && a->order < b->order);
}

void deadline_heap::put(int place, entry *e) {
    items[place] = e;
    e->place = place;
}

// Parents that sort after e are shifted down into the gap and e is written once at the end; put()
// keeps each moved entry's place in step.
void deadline_heap::rise(int place) {
    entry *e = items[place];
    while (place > 0) {
        int parent = (place - 1) / 2;
        if (!before(e, items[parent])) break;
        put(place, items[parent]);
        place = parent;
    }
    put(place, e);
}

void deadline_heap::sink(int place) {
    entry *e = items[place];
    for (;;) {
        int child = 2 * place + 1;
        if (child >= count) break;
        if (child + 1 < count && before(items[child + 1], items[child])) child++;
        if (!before(items[child], e)) break;
        put(place, items[child]);
        place = child;
    }
    put(place, e);
}

int deadline_heap::schedule(entry *e, long long deadline) {
    if (e->place < 0) {
        if (count == room) return 0;
        e->deadline = deadline;
        e->order = next_order++;
        put(count++, e);
        rise(e->place);
        return 1;
    }
    long long was = e->deadline;
    e->deadline = deadline;
    // A fresh order puts a rescheduled entry behind those already set to the same deadline.
    e->order = next_order++;
    // A later deadline, or the same one set again (a later order), can only move it down.
    if (deadline < was) rise(e->place);
    else sink(e->place);
    return 1;
}

void deadline_heap::cancel(entry *e) {
    if (e->place < 0) return;
    int place = e->place;
    e->place = -1;
    entry *last = items[--count];
    if (place == count) return;
    put(place, last);
    // The last entry may come from another branch, so it can belong above or below the gap. With
    // deadlines 1, 10, 2, 11, 12, 3, 4, cancelling 11 puts 4 under 10, and it must rise. sink()
    // starts from last->place because rise() may have moved it.
    rise(place);
    sink(last->place);
}

void slot_list::push_back(link *l) {
    // This holds for l's own list too: pushing it again moves it to the back.
    if (l->list) l->list->remove(l);
    l->list = this;
    l->prev = tail;
    l->next = nullptr;
    if (tail) tail->next = l;
    else head = l;
    tail = l;
    count++;
}

void slot_list::remove(link *l) {
    if (l->list != this) return;
    if (l->prev) l->prev->next = l->next;
    else head = l->next;
    if (l->next) l->next->prev = l->prev;
    else tail = l->prev;
    l->prev = l->next = nullptr;
    l->list = nullptr;
    count--;
}
