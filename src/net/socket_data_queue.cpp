// The socket data queue and its process-wide free list of blocks.
#include "net/socket_data_queue.h"

#include "base/notify.h"

#include <mutex>

// Holds a byte stream, first in first out, in a chain of fixed-size blocks. Bytes enter through
// store() at write_block and leave through take_byte() at first_block, which read_block() and
// get_line() call in a loop. Used-up blocks go to one process-wide free list, from which
// get_buffer() serves later queues before it allocates. Only that list is locked; a queue's own
// pointers and counts are not, so threads sharing one queue must take turns.
private_socket_queue_buffer *private_socket_queue_buffer::empty_buffer_list = nullptr;

// Guards empty_buffer_list: queues on different threads share it.
static std::mutex free_list_mutex;

private_socket_queue_buffer *private_socket_queue_buffer::get_buffer() {
    private_socket_queue_buffer *block = nullptr;
    {
        std::lock_guard<std::mutex> hold(free_list_mutex);
        if (empty_buffer_list) {
            block = empty_buffer_list;
            empty_buffer_list = block->next_block;
        }
    }
    // Allocation happens outside the lock, so other threads wait only for the list's pointer
    // change.
    if (!block) block = new private_socket_queue_buffer;
    block->end = 0;
    block->start = 0;
    block->next_block = nullptr;
    block->data[0] = 0;
    return block;
}

// Takes over the whole chain from *head on, not just one block, and nulls the caller's pointer.
// The walk to the last block needs no lock because the chain still belongs to the caller; joining
// it to the free list is then two assignments.
void private_socket_queue_buffer::free_buffer_list(private_socket_queue_buffer **head) {
    if (!head || !*head) return;
    private_socket_queue_buffer *last = *head;
    while (last->next_block) last = last->next_block;
    {
        std::lock_guard<std::mutex> hold(free_list_mutex);
        last->next_block = empty_buffer_list;
        empty_buffer_list = *head;
    }
    *head = nullptr;
}

int private_socket_queue_buffer::free_list_length() {
    std::lock_guard<std::mutex> hold(free_list_mutex);
    int count = 0;
    for (private_socket_queue_buffer *b = empty_buffer_list; b; b = b->next_block) count++;
    return count;
}

// Looks at the first block alone: a drained block with another behind it breaks the queue's rule
// and is reported under the calling function's name.
int xirr_socket_data_queue::first_block_has_data(const char *function) const {
    if (!first_block) return 0;
    if (first_block->start < first_block->end) return 1;
    if (first_block->next_block)
        report_warning(NOTIFY_MISUSE, function, "top buffer empty in list of other buffers.");
    return 0;
}

xirr_socket_data_queue::xirr_socket_data_queue(int max_blocks)
    : first_block(nullptr), write_block(nullptr), max_blocks(max_blocks), block_count(0), store_refused(0) {}

xirr_socket_data_queue::~xirr_socket_data_queue() { private_socket_queue_buffer::free_buffer_list(&first_block); }

int xirr_socket_data_queue::try_create_new_buffer() {
    // A limit of 0 or less means no limit. The refusal stays noted in store_refused until a block
    // is added or released, or the queue is cleared.
    if (max_blocks > 0 && block_count >= max_blocks) {
        store_refused = 1;
        return 0;
    }
    private_socket_queue_buffer *block = private_socket_queue_buffer::get_buffer();
    write_block = block;
    store_refused = 0;
    if (!first_block) {
        first_block = block;
    } else {
        private_socket_queue_buffer *last = first_block;
        while (last->next_block) last = last->next_block;
        last->next_block = block;
    }
    block_count++;
    return 1;
}

int xirr_socket_data_queue::store(char byte) {
    if (!write_block && !try_create_new_buffer()) return 0;
    write_block->data[write_block->end++] = byte;
    // A full block stops being the write target at once, but the next one is obtained only when
    // another byte arrives. The last byte that fits is therefore never refused.
    if (write_block->end == private_socket_queue_buffer::data_size) write_block = nullptr;
    return 1;
}

// Returns how many bytes were taken, which is less than length when the block limit is reached;
// the caller still holds the rest.
int xirr_socket_data_queue::store(const char *data, int length) {
    if (!data) return 0;
    int stored = 0;
    while (stored < length && store(data[stored])) stored++;
    return stored;
}

int xirr_socket_data_queue::store(const char *text) {
    if (!text) return 0;
    int stored = 0;
    while (text[stored] && store(text[stored])) stored++;
    return stored;
}

// The caller must have checked that the first block holds an unread byte. *more becomes 0 when
// nothing is left to read.
char xirr_socket_data_queue::take_byte(const char *function, int *more) {
    private_socket_queue_buffer *block = first_block;
    char byte = block->data[block->start++];
    *more = 1;
    if (block->start < block->end) return byte;
    if (block->end == private_socket_queue_buffer::data_size) {
        // A full block is used up: release it and go on in the next one, if it holds anything.
        first_block = block->next_block;
        // Cut the block off first, since free_buffer_list() would otherwise give away the rest of
        // the queue with it.
        block->next_block = nullptr;
        if (write_block == block) write_block = nullptr;
        private_socket_queue_buffer::free_buffer_list(&block);
        block_count--;
        store_refused = 0;
        if (!first_block || first_block->start >= first_block->end) *more = 0;
        return byte;
    }
    // The partly filled last block stays, ready for more bytes; reading stops here.
    *more = 0;
    if (first_block->next_block)
        report_warning(NOTIFY_MISUSE, function, "more buffers in list than expected.");
    return byte;
}

int xirr_socket_data_queue::read_block(char *destination, int size) {
    if (!first_block_has_data(REPORT_FUNCTION)) return 0;
    if (!destination) return 0;
    int count = 0;
    int more = 1;
    while (count < size && more) destination[count++] = take_byte(REPORT_FUNCTION, &more);
    return count;
}

// Removes the newline without storing it. With "ab\ncd" queued, the first call gives "ab" and the
// second "cd", although no newline followed. A result of 0 means an empty line or an empty queue.
int xirr_socket_data_queue::get_line(Buffer &line) {
    line.clear();  // a caller that ignores the count never sees an older line
    if (!first_block_has_data(REPORT_FUNCTION)) return 0;
    int more = 1;
    while (more) {
        char byte = take_byte(REPORT_FUNCTION, &more);
        if (byte == '\n') break;
        line.append_char(byte);
        // The rest of an overlong line stays queued and comes out with the next call.
        if (line.length >= Buffer::capacity - 1) {
            report_warning(NOTIFY_MISUSE, REPORT_FUNCTION, "dest buffer full.");
            break;
        }
    }
    return line.length;
}

int xirr_socket_data_queue::copy_text_without_remove(Buffer &text) {
    if (first_block && !first_block_has_data(REPORT_FUNCTION) && first_block->next_block) return 0;
    text.clear();
    for (const private_socket_queue_buffer *block = first_block; block; block = block->next_block) {
        for (int i = block->start; i < block->end; i++) {
            if (block->data[i] == 0) {
                report_warning(NOTIFY_MISUSE, REPORT_FUNCTION, "bailing on data zero.");
                return 0;
            }
            // Tested before appending, so a text of exactly capacity - 1 bytes still succeeds.
            if (text.length >= Buffer::capacity - 1) {
                report_warning(NOTIFY_MISUSE, REPORT_FUNCTION, "dest buffer full.");
                return 0;
            }
            text.append_char(block->data[i]);
        }
    }
    return 1;
}

int xirr_socket_data_queue::get_data_size() const {
    if (!first_block_has_data(REPORT_FUNCTION)) return 0;
    int size = 0;
    for (const private_socket_queue_buffer *block = first_block; block; block = block->next_block)
        size += block->end - block->start;
    return size;
}

int xirr_socket_data_queue::get_remaining_space() const {
    // store() treats a limit of 0 as no limit, so this does too.
    if (max_blocks <= 0) return -1;
    int used = 0;
    // Counts end, not end - start, because bytes already read free no room until their whole block
    // is released. With a limit of 2 and one block of 10 bytes, 4 of them read, the space is 2 *
    // data_size - 10.
    for (const private_socket_queue_buffer *block = first_block; block; block = block->next_block)
        used += block->end;
    int space = max_blocks * private_socket_queue_buffer::data_size - used;
    if (space < 0) {
        report_warning(NOTIFY_MISUSE, REPORT_FUNCTION, "negative available space?");
        return 0;
    }
    return space;
}

int xirr_socket_data_queue::is_empty() const {
    if (!first_block) return 1;
    // A drained, partly filled block may remain as the write target, so having a block does not
    // mean having data.
    return (!first_block->next_block && first_block->start == first_block->end) ? 1 : 0;
}

void xirr_socket_data_queue::clear() {
    private_socket_queue_buffer::free_buffer_list(&first_block);
    // Must not keep pointing at a block that is now on the free list, where another queue can pick
    // it up.
    write_block = nullptr;
    block_count = 0;
    store_refused = 0;
}
