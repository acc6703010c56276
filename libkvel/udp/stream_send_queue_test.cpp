/*
 * Drives one send queue through appending, sending, acknowledgement, loss and reset, and checks
 * offsets, byte counts and the chunks returned to the thread's pool. Most tests start with
 * queue_and_send, which leaves the send offset level with the write offset, so that
 * acknowledgements and losses are not clipped. Payload bytes follow from their stream offset,
 * which lets the copy tests verify content without keeping the input.
 */
#include "libkvel/udp/stream_send_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "libkvel/udp/chunk_pool.h"

namespace libkvel::udp {
namespace {

class StreamSendQueueTest : public ::testing::Test {
protected:
    // The kept() checks compare absolute counts, so they need a pool that starts empty. The queue
    // is a fixture member and is destroyed after TearDown, so chunks it still holds go back later
    // than that call.
    void SetUp() override { free_thread_scratch(); }
    void TearDown() override { free_thread_scratch(); }

    // Queues n bytes with the pattern of their stream offset and sends them all.
    void queue_and_send(size_t n) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = pattern(queue.write_offset() + i);
        }
        queue.append(bytes.data(), bytes.size());
        // Ends when the send offset reaches the write offset: 40000 bytes go out as 33 slices of
        // 1200 and one of 400.
        while (auto slice = queue.next_to_send(1200)) {
            queue.on_sent(*slice, slice->length);
        }
    }

    // The product alone repeats every 256 bytes and would look the same in each chunk. The shifted
    // term makes bytes one chunk apart differ by 64, so a read from the neighbouring chunk shows
    // up.
    static uint8_t pattern(uint64_t offset) { return static_cast<uint8_t>(offset * 131 + (offset >> 8)); }

    StreamSendQueue queue;
};

TEST_F(StreamSendQueueTest, AcknowledgedChunksGoBackToThePool) {
    queue_and_send(40000);
    EXPECT_EQ(queue.chunk_count(), 3u);
    EXPECT_EQ(ChunkPool::local().kept(), 0u);
    // Reaches exactly the end of chunk 0, the smallest acknowledgement that frees it.
    queue.on_acked(0, 16384);
    EXPECT_EQ(ChunkPool::local().kept(), 1u);
    EXPECT_EQ(queue.chunk_count(), 2u);
    queue.on_acked(16384, 40000 - 16384);
    EXPECT_EQ(ChunkPool::local().kept(), 3u);
    EXPECT_EQ(queue.chunk_count(), 0u);
    EXPECT_EQ(queue.chunk_capacity(), 0u);
    EXPECT_EQ(queue.acked_offset(), 40000u);
}

TEST_F(StreamSendQueueTest, AckedOffsetWaitsForTheFrontThenJumps) {
    queue_and_send(300);
    // Leaves a hole at 0 to 100, so the range is held aside; filling the hole joins both and moves
    // the offset to 200 in one step.
    queue.on_acked(100, 100);
    EXPECT_EQ(queue.acked_offset(), 0u);
    queue.on_acked(0, 100);
    EXPECT_EQ(queue.acked_offset(), 200u);
    queue.on_acked(150, 10);  // below the acked offset: ignored
    EXPECT_EQ(queue.acked_offset(), 200u);
}

TEST_F(StreamSendQueueTest, LossQueuesOnlyUnacknowledgedParts) {
    queue_and_send(1000);
    queue.on_acked(200, 200);
    queue.on_lost(0, 1000);
    // The loss covers 1000 bytes, of which 200 to 400 were acknowledged, leaving 0 to 200 and 400
    // to 1000.
    EXPECT_EQ(queue.retransmit_bytes(), 800u);
    EXPECT_EQ(queue.pending_bytes(), 800u);
    auto first = queue.next_to_send(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->retransmission);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(first->length, 200u);

    queue.on_lost(0, 100);  // already queued: no double count
    EXPECT_EQ(queue.retransmit_bytes(), 800u);
    queue.on_acked(500, 100);  // a queued retransmission turns out delivered
    EXPECT_EQ(queue.retransmit_bytes(), 700u);

    // Sends 150 of the 200 bytes in the first range; 150 to 200 stays queued and comes up next.
    queue.on_sent(*first, 150);  // cut to the packet's room
    EXPECT_EQ(queue.retransmit_bytes(), 550u);
    auto next = queue.next_to_send(0);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->offset, 150u);
    EXPECT_EQ(next->length, 50u);
}

TEST_F(StreamSendQueueTest, LossAboveTheSendOffsetIsIgnored) {
    queue_and_send(100);
    const uint8_t more[50] = {};
    queue.append(more, sizeof(more));
    // The range runs to 150 but only 100 bytes were sent, so 80 to 100 is queued. The next loss
    // starts at the send offset and clips to nothing.
    queue.on_lost(80, 70);
    EXPECT_EQ(queue.retransmit_bytes(), 20u);
    queue.on_lost(100, 50);
    EXPECT_EQ(queue.retransmit_bytes(), 20u);
}

TEST_F(StreamSendQueueTest, NextToSend) {
    EXPECT_FALSE(queue.next_to_send(1000).has_value());
    const std::vector<uint8_t> bytes(5000, 1);
    queue.append(bytes.data(), bytes.size());
    EXPECT_FALSE(queue.next_to_send(0).has_value());
    auto slice = queue.next_to_send(1200);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->offset, 0u);
    EXPECT_EQ(slice->length, 1200u);
    EXPECT_FALSE(slice->retransmission);
    // Less than the slice went out, so the next one starts at 1000 and not at 1200.
    queue.on_sent(*slice, 1000);
    EXPECT_EQ(queue.send_offset(), 1000u);
    slice = queue.next_to_send(100000);
    EXPECT_EQ(slice->offset, 1000u);
    EXPECT_EQ(slice->length, 4000u);
}

TEST_F(StreamSendQueueTest, CopyOutAcrossChunks) {
    queue_and_send(50000);
    queue.on_acked(0, 16384 + 100);
    // Chunk 0 is gone by now, so lookups must count from chunk 1. The first range stays inside
    // that chunk, the second crosses the boundaries at 32768 and 49152, and the third is the last
    // byte written.
    for (auto [offset, count] : {std::pair<uint64_t, size_t>{16384 + 100, 5000}, {30000, 20000}, {49999, 1}}) {
        std::vector<uint8_t> out(count);
        queue.copy_out(offset, count, out.data());
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(out[i], pattern(offset + i)) << offset + i;
        }
    }
}

TEST_F(StreamSendQueueTest, MessageEndsAreRememberedUntilAcknowledged) {
    const uint8_t message[10] = {};
    queue.append(message, 10);
    queue.mark_message_end();
    queue.mark_message_end();  // no second mark at the same offset
    queue.append(message, 10);
    queue.mark_message_end();
    queue.append(message, 5);
    while (auto slice = queue.next_to_send(12)) {
        queue.on_sent(*slice, slice->length);
    }
    EXPECT_EQ(queue.unfinished_bytes(), 5u);
    // Passes the mark at 10 but not the one at 20.
    queue.on_acked(0, 15);
    EXPECT_EQ(queue.last_acked_message_end(), 10u);
    queue.on_acked(15, 10);
    EXPECT_EQ(queue.last_acked_message_end(), 20u);
    EXPECT_EQ(queue.mark_capacity(), 0u);
    // The mark at 20 has left the ring, yet the 5 bytes after it still count as unfinished.
    EXPECT_EQ(queue.unfinished_bytes(), 5u);
}

TEST_F(StreamSendQueueTest, UnfinishedBytesCountFromTheLastEndPassed) {
    const uint8_t message[100] = {};
    queue.append(message, 100);
    queue.mark_message_end();
    queue.append(message, 100);
    queue.mark_message_end();
    auto slice = queue.next_to_send(50);
    queue.on_sent(*slice, 50);
    // No end is passed yet, so the count runs from the start of the stream.
    EXPECT_EQ(queue.unfinished_bytes(), 50u);
    slice = queue.next_to_send(100);
    queue.on_sent(*slice, 100);
    EXPECT_EQ(queue.unfinished_bytes(), 50u);  // past the end at 100
    slice = queue.next_to_send(50);
    queue.on_sent(*slice, 50);
    EXPECT_EQ(queue.unfinished_bytes(), 0u);
    // An end marked where everything is sent already is passed at once.
    queue.append(message, 30);
    slice = queue.next_to_send(30);
    queue.on_sent(*slice, 30);
    EXPECT_EQ(queue.unfinished_bytes(), 30u);
    queue.mark_message_end();
    EXPECT_EQ(queue.unfinished_bytes(), 0u);
    queue.append(message, 20);
    slice = queue.next_to_send(20);
    queue.on_sent(*slice, 20);
    // Takes off all marks, the last at 230; the 20 bytes sent after it remain unfinished.
    queue.on_acked(0, 250);
    EXPECT_EQ(queue.unfinished_bytes(), 20u);
    queue.reset();
    EXPECT_EQ(queue.unfinished_bytes(), 0u);
}

TEST_F(StreamSendQueueTest, TrimToUnacked) {
    queue_and_send(1000);
    queue.on_acked(0, 100);
    queue.on_acked(300, 200);
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t length;
        bool keep;
        uint64_t trimmed_offset;
        uint64_t trimmed_length;
    };
    // The queue holds 0 to 100 as acknowledged, and 300 to 500 ahead of it. The range at 450 is
    // kept whole although its first 50 bytes are acknowledged, because only the front offset
    // clips.
    const Case cases[] = {
        {"wholly below the acked offset", 0, 100, false, 0, 100},
        {"straddling the acked offset", 50, 100, true, 100, 50},
        {"inside one acknowledged range", 320, 100, false, 320, 100},
        {"over an acknowledged range's edge", 450, 100, true, 450, 100},
        {"unacknowledged", 600, 100, true, 600, 100},
        {"empty", 700, 0, false, 700, 0},
    };
    for (const Case& c : cases) {
        uint64_t offset = c.offset;
        uint64_t length = c.length;
        EXPECT_EQ(queue.trim_to_unacked(offset, length), c.keep) << c.name;
        // The trimmed values of the other cases are not compared.
        if (c.keep) {
            EXPECT_EQ(offset, c.trimmed_offset) << c.name;
            EXPECT_EQ(length, c.trimmed_length) << c.name;
        }
    }
}

TEST_F(StreamSendQueueTest, ResetGivesEverythingBack) {
    queue_and_send(40000);
    queue.mark_message_end();
    // Leaves an acknowledged range ahead of the front, and the loss queues 5000 bytes, so reset
    // has both sets to clear as well as a mark.
    queue.on_acked(20000, 1000);
    queue.on_lost(0, 5000);
    queue.reset();
    EXPECT_EQ(ChunkPool::local().kept(), 3u);
    EXPECT_EQ(queue.chunk_count(), 0u);
    EXPECT_EQ(queue.acked_offset(), 40000u);
    EXPECT_EQ(queue.send_offset(), 40000u);
    EXPECT_EQ(queue.last_acked_message_end(), 40000u);
    EXPECT_EQ(queue.retransmit_bytes(), 0u);
    EXPECT_FALSE(queue.next_to_send(100).has_value());
    // Still usable: new bytes continue the stream.
    queue_and_send(10);
    EXPECT_EQ(queue.write_offset(), 40010u);
    uint8_t out[10];
    // Offset 40000 lies inside chunk 2, so this read depends on append setting the front chunk
    // number again after the reset.
    queue.copy_out(40000, 10, out);
    EXPECT_EQ(out[3], pattern(40003));
}

}  // namespace
}  // namespace libkvel::udp
