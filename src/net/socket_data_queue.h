// xirr_socket_data_queue: a first-in, first-out byte queue for data on its way to or from a socket.
//
// Bytes live in a chain of fixed blocks of 4072 data bytes (private_socket_queue_buffer). Released
// blocks never go back to the heap: they go to one process-wide free list that every queue draws from,
// so a queue in steady use allocates nothing. The free list is guarded by a mutex, so queues may be
// used on several threads at once (each queue itself belongs to one thread at a time).
//
// The HTTP message processor keeps its outgoing head and body in one queue and drains it with
// read_block(); get_line() and copy_text_without_remove() serve line-oriented users.
//
// Invariants: blocks are chained from first_block in the order they were filled; every block but the
// last is full; reading happens only in first_block, and a full block is released the moment its last
// byte is read. The queue holds the bytes from first_block's start to the end of the last block.
#ifndef VELDRITH_NET_SOCKET_DATA_QUEUE_H
#define VELDRITH_NET_SOCKET_DATA_QUEUE_H

#include "base/buffer.h"

class private_socket_queue_buffer {
public:
    enum { data_size = 4072 };

    int end;    // bytes written into data (0 to 4072)
    int start;  // index of the next unread byte (0 to end)
    private_socket_queue_buffer *next_block;
    char data[data_size];

    // Head of the process-wide list of idle blocks.
    static private_socket_queue_buffer *empty_buffer_list;

    // A reset block (end = start = 0, no next block, data[0] = 0) from the free list, or a new one.
    static private_socket_queue_buffer *get_buffer();
    // Moves every block of the chain *head onto the free list and nulls *head.
    static void free_buffer_list(private_socket_queue_buffer **head);
    // Idle blocks on the free list (for diagnostics and tests).
    static int free_list_length();
};

class xirr_socket_data_queue {
public:
    private_socket_queue_buffer *first_block;
    private_socket_queue_buffer *write_block;  // null when the last block is full or there is none
    int max_blocks;                            // above 0: at most this many blocks; otherwise no limit
    int block_count;
    int store_refused;  // 1 after a refusal by the limit; 0 again once a block is added or released

    explicit xirr_socket_data_queue(int max_blocks = -1);
    ~xirr_socket_data_queue();
    xirr_socket_data_queue(const xirr_socket_data_queue &) = delete;
    xirr_socket_data_queue &operator=(const xirr_socket_data_queue &) = delete;

    // 1 if stored, 0 if the limit refused it.
    int store(char byte);
    // Bytes stored, stopping at the first refused one. Zero bytes are stored like any other.
    int store(const char *data, int length);
    // Characters stored up to the terminator (not stored), stopping at the first refused one.
    int store(const char *text);
    // Appends a fresh block as the write block; 1, or 0 if the limit refused it. Meant for a queue
    // without a write block: called while the last block is partly filled it breaks the invariants.
    int try_create_new_buffer();

    // Moves at most size bytes into destination and removes them; the count (0 when empty).
    int read_block(char *destination, int size);
    // Removes one line into line (cleared first), without its line feed (a carriage return is kept); returns the
    // characters put into line. Data without a final line feed comes out as the last line. A line that
    // fills the Buffer (5999 characters) is returned cut; the rest comes out as the next line.
    int get_line(Buffer &line);
    // Copies the queued bytes into text without removing them: 1 if all were copied (an empty queue
    // gives an empty text and 1), 0 if a zero byte or a full Buffer stopped the copy.
    int copy_text_without_remove(Buffer &text);

    int get_data_size() const;
    // -1 without a limit, otherwise the room under the limit in bytes (bytes already read from the
    // first block still take room until it is released).
    int get_remaining_space() const;
    int is_empty() const;
    // Releases every block to the free list and resets the queue; the limit stays.
    void clear();

private:
    // 1 when first_block holds an unread byte. Otherwise 0, with a warning naming function when other
    // blocks follow the used-up first one (the invariants rule that out).
    int first_block_has_data(const char *function) const;
    // Takes the byte at first_block's start. *more is set to 1 when reading may go on.
    char take_byte(const char *function, int *more);
};

#endif
