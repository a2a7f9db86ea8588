// The update server's connection as a state machine, driven over a socketpair with a clock the test
// sets: every event in every state, the state it leads to and that state's deadline; and the ordered
// structures the server finds its connections in (the deadline heap, the slot lists).
#include "connection.h"
#include "connection_order.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const int head_ms = 15000;
const int idle_ms = 60000;
// The times of the test's clock: the state is reached at reached_ms, the event comes at event_ms.
const long long reached_ms = 100000;
const long long event_ms = 130000;

// A tree with one small file and one larger than every socket buffer, and a server that is never
// started: the connection reads its settings and root.
struct served_root {
    char dir[64];
    update_server server;
    served_root() {
        std::strcpy(dir, "/tmp/connection_test_XXXXXX");
        if (!mkdtemp(dir)) std::abort();
        write_file("small.txt", std::string(100, 's'));
        write_file("big.bin", std::string(4 << 20, 'b'));
        if (!realpath(dir, server.root_real)) std::abort();
        server.settings.head_timeout_ms = head_ms;
        server.settings.idle_timeout_ms = idle_ms;
        server.settings.log = nullptr;
        server.settings.notices = nullptr;
    }
    ~served_root() {
        std::string command = std::string("rm -rf ") + dir;
        if (std::system(command.c_str()) != 0) std::abort();
    }
    void write_file(const char *name, const std::string &bytes) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    }
};

served_root &root() {
    static served_root r;
    return r;
}

// One connection over a socketpair: the test is its peer.
struct connection_fixture {
    connection_orders orders;
    update_server_connection *c;
    int peer = -1;
    int peer_stopped = 0;

    connection_fixture() {
        orders.deadlines.reserve(4);
        c = new update_server_connection(&root().server, &orders);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        c->socket.descriptor = fds[0];
        peer = fds[1];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        c->start(reached_ms);
    }
    ~connection_fixture() {
        delete c;
        if (peer >= 0) ::close(peer);
    }
    // The peer sends bytes (unless it has stopped sending), and the server's round hands the
    // connection its event and a step.
    void send(const std::string &bytes, long long now) {
        if (!peer_stopped) {
            ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        c->on_readable(now);
        c->step(now);
    }
    // The peer stops sending.
    void half_close(long long now) {
        ::shutdown(peer, SHUT_WR);
        peer_stopped = 1;
        c->on_readable(now);
        c->step(now);
    }
    // The server's side cannot take another byte: whatever is answered now stays in the connection.
    void fill_socket() {
        char junk[4096] = {0};
        while (::write(c->socket.descriptor, junk, sizeof junk) > 0) {
        }
    }
    // The peer reads everything there is, and the connection gets its turn to write.
    void drain(long long now) {
        char sink[65536];
        for (int round = 0; round < 1000; round++) {
            while (::read(peer, sink, sizeof sink) > 0) {
            }
            c->step(now);
            if (c->state() != connection_answering && c->state() != connection_answering_last &&
                c->state() != connection_refusing)
                return;
        }
    }
};

const std::string small_get = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string small_get_close = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Ways to bring a fresh connection (started at reached_ms) into each state, at reached_ms.
void to_reading_head(connection_fixture &) {}
void to_idle(connection_fixture &f) { f.send(small_get, reached_ms); }
void to_answering(connection_fixture &f) {
    f.fill_socket();
    f.send(small_get, reached_ms);
}
void to_answering_last(connection_fixture &f) {
    f.fill_socket();
    f.send(small_get_close, reached_ms);
}
void to_refusing(connection_fixture &f) {
    f.fill_socket();
    static const char head[] = "GET / HTTP/1.1\r\nHost: x\0\r\n\r\n";
    f.send(std::string(head, sizeof head - 1), reached_ms);
}
void to_lingering(connection_fixture &f) { f.send(small_get_close, reached_ms); }
void to_done(connection_fixture &f) { f.half_close(reached_ms); }

struct state_setup {
    const char *name;
    void (*reach)(connection_fixture &);
    connection_state state;
};

const state_setup setups[] = {
    {"reading_head", to_reading_head, connection_reading_head},
    {"idle", to_idle, connection_idle},
    {"answering", to_answering, connection_answering},
    {"answering_last", to_answering_last, connection_answering_last},
    {"refusing", to_refusing, connection_refusing},
    {"lingering", to_lingering, connection_lingering},
    {"done", to_done, connection_done},
};

TEST(ConnectionState, EveryStateIsReachedWithItsDeadline) {
    // The deadline each state sets when it is entered at reached_ms.
    const long long expected[] = {reached_ms + head_ms, reached_ms + idle_ms, reached_ms + idle_ms,
                                  reached_ms + idle_ms, reached_ms + idle_ms, reached_ms + connection_linger_ms, -1};
    for (size_t i = 0; i < sizeof setups / sizeof setups[0]; i++) {
        SCOPED_TRACE(setups[i].name);
        connection_fixture f;
        setups[i].reach(f);
        EXPECT_STREQ(connection_state_name(f.c->state()), setups[i].name);
        EXPECT_EQ(f.c->deadline(), expected[i]);
        // The heap holds exactly the connections with a deadline.
        EXPECT_EQ(f.orders.deadlines.size(), expected[i] < 0 ? 0 : 1);
    }
}

// The events of the server's round.
enum event_kind {
    head_part,       // a piece of a request head arrives
    head_whole,      // a whole request head arrives (its answer fits the socket)
    bad_byte,        // a NUL in a request head
    peer_closes,     // the peer stops sending
    peer_reads,      // the peer takes everything written
    deadline_comes,  // the state's deadline, with nothing moving since the state was entered
    made_room,       // closed to make room for a new connection
};

const char *event_name(event_kind e) {
    static const char *names[] = {"head_part", "head_whole", "bad_byte", "peer_closes",
                                  "peer_reads", "deadline_comes", "made_room"};
    return names[e];
}

void happen(connection_fixture &f, event_kind e) {
    switch (e) {
    case head_part: f.send("GET /sm", event_ms); break;
    case head_whole: f.send(small_get, event_ms); break;
    case bad_byte: f.send(std::string("GET /\0", 6), event_ms); break;
    case peer_closes: f.half_close(event_ms); break;
    case peer_reads: f.drain(event_ms); break;
    case deadline_comes: {
        long long at = f.c->deadline() < 0 ? event_ms : f.c->deadline();
        f.c->on_deadline(at);
        break;
    }
    case made_room: f.c->make_room(1); break;
    }
}

// The deadline after the event: none, one counted from the event, or the one kept from before.
enum deadline_kind { none, head_after, idle_after, linger_after, kept };

struct transition {
    connection_state from;
    event_kind event;
    connection_state to;
    deadline_kind deadline;
};

// Every event in every state. A connection whose answer cannot go out (the socket is full) stays
// answering when more arrives; its next request waits in the buffer and is read after.
const transition transitions[] = {
    {connection_reading_head, head_part, connection_reading_head, kept},
    {connection_reading_head, head_whole, connection_idle, idle_after},
    {connection_reading_head, bad_byte, connection_lingering, linger_after},
    {connection_reading_head, peer_closes, connection_done, none},
    {connection_reading_head, peer_reads, connection_reading_head, kept},
    {connection_reading_head, deadline_comes, connection_done, none},
    {connection_reading_head, made_room, connection_done, none},

    {connection_idle, head_part, connection_reading_head, head_after},
    {connection_idle, head_whole, connection_idle, idle_after},
    {connection_idle, bad_byte, connection_lingering, linger_after},
    {connection_idle, peer_closes, connection_done, none},
    {connection_idle, peer_reads, connection_idle, kept},
    {connection_idle, deadline_comes, connection_done, none},
    {connection_idle, made_room, connection_done, none},

    {connection_answering, head_part, connection_answering, kept},
    {connection_answering, head_whole, connection_answering, kept},
    {connection_answering, bad_byte, connection_answering, kept},
    {connection_answering, peer_closes, connection_answering, kept},
    {connection_answering, peer_reads, connection_idle, idle_after},
    {connection_answering, deadline_comes, connection_done, none},
    {connection_answering, made_room, connection_done, none},

    {connection_answering_last, head_part, connection_answering_last, kept},
    {connection_answering_last, head_whole, connection_answering_last, kept},
    {connection_answering_last, bad_byte, connection_answering_last, kept},
    {connection_answering_last, peer_closes, connection_answering_last, kept},
    {connection_answering_last, peer_reads, connection_lingering, linger_after},
    {connection_answering_last, deadline_comes, connection_done, none},
    {connection_answering_last, made_room, connection_done, none},

    {connection_refusing, head_part, connection_refusing, kept},
    {connection_refusing, head_whole, connection_refusing, kept},
    {connection_refusing, bad_byte, connection_refusing, kept},
    {connection_refusing, peer_closes, connection_refusing, kept},
    {connection_refusing, peer_reads, connection_lingering, linger_after},
    {connection_refusing, deadline_comes, connection_done, none},
    {connection_refusing, made_room, connection_done, none},

    {connection_lingering, head_part, connection_lingering, kept},
    {connection_lingering, head_whole, connection_lingering, kept},
    {connection_lingering, bad_byte, connection_lingering, kept},
    {connection_lingering, peer_closes, connection_done, none},
    {connection_lingering, peer_reads, connection_lingering, kept},
    {connection_lingering, deadline_comes, connection_done, none},
    {connection_lingering, made_room, connection_done, none},

    {connection_done, head_part, connection_done, none},
    {connection_done, head_whole, connection_done, none},
    {connection_done, bad_byte, connection_done, none},
    {connection_done, peer_closes, connection_done, none},
    {connection_done, peer_reads, connection_done, none},
    {connection_done, deadline_comes, connection_done, none},
    {connection_done, made_room, connection_done, none},
};

TEST(ConnectionState, EveryEventInEveryStateLeadsToItsStateAndDeadline) {
    for (const transition &t : transitions) {
        const state_setup *setup = nullptr;
        for (const state_setup &s : setups)
            if (s.state == t.from) setup = &s;
        ASSERT_NE(setup, nullptr);
        std::string trace = std::string(setup->name) + " + " + event_name(t.event);
        SCOPED_TRACE(trace);
        connection_fixture f;
        setup->reach(f);
        ASSERT_EQ(f.c->state(), t.from);
        long long before = f.c->deadline();
        happen(f, t.event);
        EXPECT_STREQ(connection_state_name(f.c->state()), connection_state_name(t.to));
        long long expected = -1;
        switch (t.deadline) {
        case none: expected = -1; break;
        case head_after: expected = event_ms + head_ms; break;
        case idle_after: expected = event_ms + idle_ms; break;
        case linger_after: expected = event_ms + connection_linger_ms; break;
        case kept: expected = before; break;
        }
        EXPECT_EQ(f.c->deadline(), expected);
        // A connection that is done waits in the finished list to be closed, and only then.
        EXPECT_EQ(f.orders.finished.size(), t.to == connection_done ? 1 : 0);
    }
}

// Bytes that move after a state was entered push its idle time-out back: when the deadline kept in
// the heap comes, the connection sets the later one instead of timing out. The head time-out is not
// pushed back by bytes, however slowly they trickle.
TEST(ConnectionState, ActivityPushesTheIdleDeadlineBackButNeverTheHeadDeadline) {
    {
        SCOPED_TRACE("answering, a byte read half-way");
        connection_fixture f;
        to_answering(f);
        f.send("G", reached_ms + idle_ms / 2);
        f.c->on_deadline(reached_ms + idle_ms);
        EXPECT_EQ(f.c->state(), connection_answering);
        EXPECT_EQ(f.c->deadline(), reached_ms + idle_ms / 2 + idle_ms);
        f.c->on_deadline(reached_ms + idle_ms / 2 + idle_ms);
        EXPECT_EQ(f.c->state(), connection_done);
    }
    {
        SCOPED_TRACE("reading_head, a byte every second");
        connection_fixture f;
        for (int s = 1; s < head_ms / 1000; s++) f.send("G", reached_ms + s * 1000);
        EXPECT_EQ(f.c->state(), connection_reading_head);
        f.c->on_deadline(reached_ms + head_ms);
        EXPECT_EQ(f.c->state(), connection_done);
    }
    {
        SCOPED_TRACE("pipelined request waiting behind an answer");
        connection_fixture f;
        to_answering(f);
        f.send(small_get, event_ms);
        f.drain(event_ms);
        // Both answers went out, in order, and the connection waits for the next request.
        EXPECT_EQ(f.c->state(), connection_idle);
        EXPECT_EQ(f.c->deadline(), event_ms + idle_ms);
    }
}

// What the round asks of a connection, state by state: whether it counts against the limit per
// address, and whether it may be closed to make room (and since when it has held its slot).
TEST(ConnectionState, QuestionsOfTheRoundFollowTheState) {
    struct expectation {
        int can_send;
        long long holding_since;  // at reached_ms + the stalled-write time
    } expected[] = {
        {1, reached_ms},          // reading_head: held since the accept
        {1, reached_ms},          // idle: since its last answer went out
        {1, reached_ms},          // answering: its peer took nothing since
        {0, reached_ms},          // answering_last
        {0, reached_ms},          // refusing
        {0, reached_ms},          // lingering: since it started to linger
        {0, -1},                  // done
    };
    for (size_t i = 0; i < sizeof setups / sizeof setups[0]; i++) {
        SCOPED_TRACE(setups[i].name);
        connection_fixture f;
        setups[i].reach(f);
        EXPECT_EQ(f.c->can_send_request(), expected[i].can_send);
        EXPECT_EQ(f.c->holding_since(reached_ms + connection_stalled_write_ms), expected[i].holding_since);
        // A response that goes out is not stalled yet.
        if (f.c->state() == connection_answering) {
            EXPECT_EQ(f.c->holding_since(reached_ms + connection_stalled_write_ms - 1), -1);
        }
    }
    // A peer that stopped sending can send no request, whatever is still being answered.
    connection_fixture f;
    to_answering(f);
    f.half_close(event_ms);
    EXPECT_EQ(f.c->state(), connection_answering);
    EXPECT_EQ(f.c->can_send_request(), 0);
}

// ---- The ordered structures ----

TEST(DeadlineHeap, HandsOutEntriesInDeadlineOrderThroughMovesAndRemovals) {
    std::mt19937 random(7);
    const int n = 500;
    deadline_heap heap;
    ASSERT_TRUE(heap.reserve(n));
    std::vector<deadline_heap::entry> entries(n);
    std::vector<long long> deadline(n, -1);
    for (int i = 0; i < n; i++) {
        entries[i].owner = &entries[i];
        deadline[i] = random() % 1000;
        ASSERT_TRUE(heap.schedule(&entries[i], deadline[i]));
    }
    // Move some earlier, some later, take some out, and set some again to the same deadline.
    for (int round = 0; round < 2000; round++) {
        int i = random() % n;
        switch (random() % 4) {
        case 0: deadline[i] = random() % 1000; heap.schedule(&entries[i], deadline[i]); break;
        case 1: heap.cancel(&entries[i]); deadline[i] = -1; break;
        case 2: if (deadline[i] >= 0) heap.schedule(&entries[i], deadline[i]); break;
        default: heap.cancel(&entries[i]); heap.cancel(&entries[i]); deadline[i] = -1; break;
        }
    }
    std::vector<long long> expected;
    for (int i = 0; i < n; i++)
        if (deadline[i] >= 0) expected.push_back(deadline[i]);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(heap.size(), static_cast<int>(expected.size()));
    std::vector<long long> got;
    while (deadline_heap::entry *e = heap.earliest()) {
        int i = static_cast<int>(e - &entries[0]);
        EXPECT_EQ(e->deadline, deadline[i]);
        got.push_back(e->deadline);
        heap.cancel(e);
        EXPECT_EQ(e->place, -1);
    }
    EXPECT_EQ(got, expected);
}

TEST(DeadlineHeap, EqualDeadlinesComeOutInTheOrderTheyWereSetAndAFullHeapRefuses) {
    deadline_heap heap;
    ASSERT_TRUE(heap.reserve(3));
    deadline_heap::entry a, b, c, d;
    heap.schedule(&a, 5);
    heap.schedule(&b, 5);
    heap.schedule(&c, 5);
    EXPECT_FALSE(heap.schedule(&d, 1));
    EXPECT_EQ(d.place, -1);
    // a set again goes behind the others with the same deadline.
    heap.schedule(&a, 5);
    EXPECT_EQ(heap.earliest(), &b);
    heap.cancel(&b);
    EXPECT_EQ(heap.earliest(), &c);
    heap.cancel(&c);
    EXPECT_EQ(heap.earliest(), &a);
    heap.cancel(&a);
    EXPECT_EQ(heap.earliest(), nullptr);
}

TEST(SlotList, KeepsTheOrderOfArrivalAndALinkInOneListAtATime) {
    slot_list waiting, writing;
    slot_list::link l[4];
    for (auto &link : l) waiting.push_back(&link);
    EXPECT_EQ(waiting.front(), &l[0]);
    writing.push_back(&l[0]);  // moves it
    EXPECT_EQ(waiting.size(), 3);
    EXPECT_EQ(writing.size(), 1);
    EXPECT_EQ(waiting.front(), &l[1]);
    waiting.push_back(&l[1]);  // to the back of its own list
    EXPECT_EQ(waiting.front(), &l[2]);
    writing.remove(&l[2]);  // not in it: nothing happens
    EXPECT_EQ(waiting.size(), 3);
    waiting.remove(&l[2]);
    waiting.remove(&l[3]);
    EXPECT_EQ(waiting.front(), &l[1]);
    waiting.remove(&l[1]);
    EXPECT_EQ(waiting.front(), nullptr);
    EXPECT_EQ(waiting.size(), 0);
    EXPECT_EQ(l[1].list, nullptr);
}

}  // namespace
