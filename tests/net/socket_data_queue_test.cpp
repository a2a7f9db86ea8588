// The socket data queue: block boundaries, the block limit, line and text readers, and the shared
// free list of blocks (reuse after clear, and two threads drawing on it at once).
#include "net/socket_data_queue.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kBlock = private_socket_queue_buffer::data_size;

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed * 7) % 251 + 1);
    return s;
}

// pattern() without line feeds, for line tests.
std::string line_text(size_t n, unsigned seed) {
    std::string s = pattern(n, seed);
    for (char &c : s)
        if (c == '\n') c = 'n';
    return s;
}

std::string drain(xirr_socket_data_queue &q, int chunk) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    int n;
    while ((n = q.read_block(buf.data(), chunk)) > 0) out.append(buf.data(), static_cast<size_t>(n));
    return out;
}

TEST(SocketDataQueue, OneFullBlockLeavesNoWriteBlockAndTheNextByteStartsASecond) {
    xirr_socket_data_queue q;
    std::string data = pattern(kBlock + 1);
    EXPECT_EQ(q.store(data.data(), kBlock), kBlock);
    EXPECT_EQ(q.block_count, 1);
    EXPECT_EQ(q.write_block, nullptr);
    EXPECT_EQ(q.first_block->end, kBlock);
    EXPECT_EQ(q.get_data_size(), kBlock);
    EXPECT_EQ(q.store(data[kBlock]), 1);
    EXPECT_EQ(q.block_count, 2);
    ASSERT_NE(q.write_block, nullptr);
    EXPECT_EQ(q.write_block->end, 1);
    EXPECT_EQ(q.get_data_size(), kBlock + 1);
    EXPECT_EQ(drain(q, 100000), data);
    EXPECT_EQ(q.is_empty(), 1);
}

TEST(SocketDataQueue, BytesComeOutInOrderWhateverTheReadSize) {
    const size_t sizes[] = {1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17};
    const int chunks[] = {1, 7, kBlock - 1, kBlock, kBlock + 1, 100000};
    for (size_t size : sizes) {
        for (int chunk : chunks) {
            SCOPED_TRACE(testing::Message() << "size " << size << " chunk " << chunk);
            xirr_socket_data_queue q;
            std::string data = pattern(size, static_cast<unsigned>(chunk));
            ASSERT_EQ(q.store(data.data(), static_cast<int>(size)), static_cast<int>(size));
            EXPECT_EQ(q.block_count, static_cast<int>((size + kBlock - 1) / kBlock));
            EXPECT_EQ(drain(q, chunk), data);
            EXPECT_EQ(q.is_empty(), 1);
            EXPECT_EQ(q.get_data_size(), 0);
            EXPECT_LE(q.block_count, 1);  // only the partly filled last block may stay
        }
    }
}

TEST(SocketDataQueue, InterleavedStoresAndReadsKeepTheOrder) {
    xirr_socket_data_queue q;
    std::string data = pattern(20000);
    std::string out;
    size_t stored = 0;
    char buf[3000];
    while (out.size() < data.size()) {
        size_t take = std::min<size_t>(1777, data.size() - stored);
        stored += static_cast<size_t>(q.store(data.data() + stored, static_cast<int>(take)));
        int n = q.read_block(buf, 1234);
        out.append(buf, static_cast<size_t>(n));
        if (stored == data.size()) out += drain(q, 999);
    }
    EXPECT_EQ(out, data);
}

TEST(SocketDataQueue, TheBlockLimitRefusesAndRecoversWhenABlockIsReleased) {
    xirr_socket_data_queue q(1);
    std::string data = pattern(kBlock + 10);
    EXPECT_EQ(q.store(data.data(), kBlock + 10), kBlock);
    EXPECT_EQ(q.store_refused, 1);
    EXPECT_EQ(q.store('x'), 0);
    EXPECT_EQ(q.try_create_new_buffer(), 0);
    EXPECT_EQ(q.block_count, 1);
    EXPECT_EQ(q.get_remaining_space(), 0);

    std::vector<char> out(kBlock);
    EXPECT_EQ(q.read_block(out.data(), kBlock), kBlock);
    EXPECT_EQ(std::string(out.data(), kBlock), data.substr(0, kBlock));
    EXPECT_EQ(q.block_count, 0);
    EXPECT_EQ(q.store_refused, 0);
    EXPECT_EQ(q.store("again"), 5);
    EXPECT_EQ(q.block_count, 1);
    EXPECT_EQ(drain(q, 64), "again");
}

TEST(SocketDataQueue, RemainingSpaceCountsWrittenBytesUntilTheirBlockIsReleased) {
    xirr_socket_data_queue unlimited(-1);
    unlimited.store("0123456789");
    EXPECT_EQ(unlimited.get_remaining_space(), -1);
    xirr_socket_data_queue zero_limit(0);  // store() takes 0 as no limit, and so does this
    zero_limit.store("0123456789");
    EXPECT_EQ(zero_limit.get_remaining_space(), -1);

    xirr_socket_data_queue q(2);
    EXPECT_EQ(q.get_remaining_space(), 2 * kBlock);
    q.store("0123456789");
    EXPECT_EQ(q.get_remaining_space(), 8134);
    char buf[5];
    ASSERT_EQ(q.read_block(buf, 5), 5);
    EXPECT_EQ(q.get_remaining_space(), 8134);
    EXPECT_EQ(q.get_data_size(), 5);
}

TEST(SocketDataQueue, StoreFormsTakeZerosByLengthAndTextUpToItsTerminator) {
    xirr_socket_data_queue q;
    EXPECT_EQ(q.store("a\0b", 3), 3);
    EXPECT_EQ(q.store("cd"), 2);
    EXPECT_EQ(q.store(static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(q.get_data_size(), 5);
    EXPECT_EQ(drain(q, 10), std::string("a\0bcd", 5));
}

TEST(SocketDataQueue, ReadBlockOfSizeZeroRemovesNothing) {
    xirr_socket_data_queue q;
    char buf[4];
    EXPECT_EQ(q.read_block(buf, 4), 0);  // no block at all
    q.store("abc");
    EXPECT_EQ(q.read_block(buf, 0), 0);
    EXPECT_EQ(q.get_data_size(), 3);
}

struct LineCase {
    const char *name;
    std::string input;
    std::vector<std::string> lines;  // what successive get_line calls give before the 0
};

TEST(SocketDataQueue, GetLineSplitsAtLineFeedsAndKeepsCarriageReturns) {
    const LineCase cases[] = {
        {"crlf then unterminated tail", "ab\r\ncd", {"ab\r", "cd"}},
        {"line feed only", "\n", {}},
        {"empty queue", "", {}},
        {"two lines", "one\ntwo\n", {"one", "two"}},
        {"empty line in between ends the run", "a\n\nb\n", {"a"}},
        {"zero byte inside a line", std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
        {"line across a block boundary", line_text(kBlock - 3, 5) + "\n" + line_text(10, 6) + "\n",
         {line_text(kBlock - 3, 5), line_text(10, 6)}},
        {"line feed is the last byte of a full block", line_text(kBlock - 1, 7) + "\nrest",
         {line_text(kBlock - 1, 7), "rest"}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        xirr_socket_data_queue q;
        q.store(c.input.data(), static_cast<int>(c.input.size()));
        Buffer line;
        for (const std::string &expected : c.lines) {
            EXPECT_EQ(q.get_line(line), static_cast<int>(expected.size()));
            EXPECT_EQ(std::string(line.text, static_cast<size_t>(line.length)), expected);
        }
        EXPECT_EQ(q.get_line(line), 0);
        EXPECT_EQ(line.length, 0);
    }
}

TEST(SocketDataQueue, GetLineOnALineFeedOnlyEmptiesTheQueue) {
    xirr_socket_data_queue q;
    q.store("\n");
    Buffer line;
    EXPECT_EQ(q.get_line(line), 0);
    EXPECT_EQ(q.is_empty(), 1);
    EXPECT_EQ(q.get_data_size(), 0);
}

TEST(SocketDataQueue, AnOverlongLineIsCutAtTheBufferAndTheRestComesNext) {
    testing_support::LogCapture log;
    xirr_socket_data_queue q;
    std::string text = line_text(7000, 3);
    q.store(text.data(), 7000);
    q.store("\nnext\n");
    Buffer line;
    EXPECT_EQ(q.get_line(line), 5999);
    EXPECT_EQ(std::string(line.text, 5999), text.substr(0, 5999));
    EXPECT_TRUE(log.contains("Warning in xirr_socket_data_queue::get_line(), dest buffer full.\n"));
    EXPECT_EQ(q.get_line(line), 1001);
    EXPECT_EQ(std::string(line.text, 1001), text.substr(5999));
    EXPECT_EQ(q.get_line(line), 4);
    EXPECT_STREQ(line.text, "next");
}

TEST(SocketDataQueue, CopyTextLeavesTheQueueAndStopsAtAZeroByte) {
    testing_support::LogCapture log;
    xirr_socket_data_queue q;
    q.store("abc\0", 4);
    Buffer text;
    text.append("old");
    EXPECT_EQ(q.copy_text_without_remove(text), 0);
    EXPECT_STREQ(text.text, "abc");
    EXPECT_EQ(q.get_data_size(), 4);
    EXPECT_TRUE(log.contains(
        "Warning in xirr_socket_data_queue::copy_text_without_remove(), bailing on data zero.\n"));
}

TEST(SocketDataQueue, CopyTextCopiesOnlyUnreadBytesAcrossBlocks) {
    xirr_socket_data_queue q;
    std::string data = pattern(kBlock + 500, 9);
    q.store(data.data(), static_cast<int>(data.size()));
    char skip[100];
    ASSERT_EQ(q.read_block(skip, 100), 100);
    Buffer text;
    EXPECT_EQ(q.copy_text_without_remove(text), 1);
    EXPECT_EQ(std::string(text.text, static_cast<size_t>(text.length)), data.substr(100));
    EXPECT_EQ(q.get_data_size(), static_cast<int>(data.size()) - 100);
}

TEST(SocketDataQueue, CopyTextFillsTheBufferExactlyOrReportsItFull) {
    {
        xirr_socket_data_queue q;
        std::string data = pattern(5999, 2);
        q.store(data.data(), 5999);
        Buffer text;
        EXPECT_EQ(q.copy_text_without_remove(text), 1);
        EXPECT_EQ(text.length, 5999);
    }
    {
        testing_support::LogCapture log;
        xirr_socket_data_queue q;
        std::string data = pattern(6000, 2);
        q.store(data.data(), 6000);
        Buffer text;
        EXPECT_EQ(q.copy_text_without_remove(text), 0);
        EXPECT_EQ(std::string(text.text, static_cast<size_t>(text.length)), data.substr(0, 5999));
        EXPECT_TRUE(log.contains(
            "Warning in xirr_socket_data_queue::copy_text_without_remove(), dest buffer full.\n"));
    }
}

TEST(SocketDataQueue, CopyTextOfAnEmptyQueueGivesAnEmptyText) {
    xirr_socket_data_queue never_used;
    Buffer text;
    text.append("stale");
    EXPECT_EQ(never_used.copy_text_without_remove(text), 1);
    EXPECT_EQ(text.length, 0);

    xirr_socket_data_queue read_empty;
    read_empty.store("ab");
    char buf[2];
    read_empty.read_block(buf, 2);
    text.append("stale");
    EXPECT_EQ(read_empty.copy_text_without_remove(text), 1);
    EXPECT_EQ(text.length, 0);
}

TEST(SocketDataQueue, ClearReleasesBlocksThatTheNextStoreReuses) {
    xirr_socket_data_queue q(5);
    std::string data = pattern(3 * kBlock);
    q.store(data.data(), static_cast<int>(data.size()));
    ASSERT_EQ(q.block_count, 3);
    private_socket_queue_buffer *old_first = q.first_block;
    int idle_before = private_socket_queue_buffer::free_list_length();
    q.clear();
    EXPECT_EQ(q.is_empty(), 1);
    EXPECT_EQ(q.block_count, 0);
    EXPECT_EQ(q.first_block, nullptr);
    EXPECT_EQ(q.write_block, nullptr);
    EXPECT_EQ(q.max_blocks, 5);
    EXPECT_EQ(private_socket_queue_buffer::free_list_length(), idle_before + 3);

    EXPECT_EQ(q.store('z'), 1);
    EXPECT_EQ(q.first_block, old_first);  // taken back from the free list, not allocated
    EXPECT_EQ(q.first_block->start, 0);
    EXPECT_EQ(q.first_block->end, 1);
    EXPECT_EQ(q.first_block->next_block, nullptr);
    EXPECT_EQ(private_socket_queue_buffer::free_list_length(), idle_before + 2);
    EXPECT_EQ(drain(q, 10), "z");
}

TEST(SocketDataQueue, TheDestructorReturnsEveryBlockToTheFreeList) {
    int idle_before = private_socket_queue_buffer::free_list_length();
    {
        xirr_socket_data_queue q;
        std::string data = pattern(2 * kBlock + 1);
        q.store(data.data(), static_cast<int>(data.size()));
        EXPECT_EQ(private_socket_queue_buffer::free_list_length(), std::max(0, idle_before - 3));
    }
    EXPECT_EQ(private_socket_queue_buffer::free_list_length(), std::max(idle_before, 3));
}

TEST(SocketDataQueue, AFreshBlockInsideAPartlyFilledChainStopsReadsWithWarnings) {
    testing_support::LogCapture log;
    xirr_socket_data_queue q;
    q.store("ab");
    ASSERT_EQ(q.try_create_new_buffer(), 1);
    q.store("cd");
    EXPECT_EQ(q.is_empty(), 0);
    EXPECT_EQ(q.get_data_size(), 4);
    char buf[8];
    EXPECT_EQ(q.read_block(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_TRUE(log.contains("Warning in xirr_socket_data_queue::read_block(), more buffers in list than expected.\n"));
    EXPECT_EQ(q.read_block(buf, 8), 0);
    EXPECT_TRUE(
        log.contains("Warning in xirr_socket_data_queue::read_block(), top buffer empty in list of other buffers.\n"));
    Buffer line;
    EXPECT_EQ(q.get_line(line), 0);
    EXPECT_TRUE(
        log.contains("Warning in xirr_socket_data_queue::get_line(), top buffer empty in list of other buffers.\n"));
    EXPECT_EQ(q.get_data_size(), 0);
    EXPECT_TRUE(
        log.contains("Warning in xirr_socket_data_queue::get_data_size(), top buffer empty in list of other buffers.\n"));
}

TEST(SocketDataQueue, TwoThreadsFillAndDrainTheirOwnQueuesOverTheSharedFreeList) {
    auto worker = [](unsigned seed, int *failures) {
        xirr_socket_data_queue q;
        for (int round = 0; round < 300; round++) {
            size_t size = static_cast<size_t>((round * 977 + seed * 131) % (4 * kBlock) + 1);
            std::string data = pattern(size, seed + static_cast<unsigned>(round));
            if (q.store(data.data(), static_cast<int>(size)) != static_cast<int>(size)) (*failures)++;
            if (drain(q, 1000 + static_cast<int>(seed)) != data) (*failures)++;
            if (round % 7 == 0) q.clear();
        }
    };
    int failures_a = 0, failures_b = 0;
    std::thread a(worker, 1u, &failures_a);
    std::thread b(worker, 2u, &failures_b);
    a.join();
    b.join();
    EXPECT_EQ(failures_a, 0);
    EXPECT_EQ(failures_b, 0);
}

}  // namespace
