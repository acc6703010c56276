#include "libkvel/udp/stream_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "libkvel/net/transport.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

// Moves everything queued on a stream's send side into its receive side,
// as a loss-free path would.
void carry(UdpStream& s, ReceiveBudget& budget) {
    while (auto slice = s.send.next_to_send(UINT64_MAX)) {
        Bytes bytes(slice->length);
        s.send.copy_out(slice->offset, bytes.size(), bytes.data());
        s.send.on_sent(*slice, slice->length);
        ASSERT_TRUE(s.receive.on_data(slice->offset, bytes.data(), bytes.size(), budget));
    }
}

TEST(StreamSet, ClassesAndSendOrder) {
    struct Case {
        uint8_t type;
        uint8_t cls;
    };
    const Case cases[] = {{2, 0}, {5, 1}, {9, 1}, {11, 1}, {12, 1}, {13, 1}, {4, 4}, {1, 3}, {8, 3}, {255, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(StreamSet::class_of(c.type), c.cls) << "type " << int{c.type};
    }
    StreamSet set;
    for (uint8_t id : {4, 8, 11, 1, 2, 5}) {
        set.get(id);
    }
    std::vector<int> order;
    for (size_t i = 0; i < set.size(); ++i) {
        order.push_back(set[i].id);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 5, 11, 1, 8, 4}));
    EXPECT_EQ(set.early_count(), 3u);
    EXPECT_EQ(&set.get(11), set.find(11));
    EXPECT_EQ(set.find(7), nullptr);
}

TEST(StreamSet, QueuedMessagesReadBackWithTheirHeaderAndEnds) {
    StreamSet set;
    ReceiveBudget budget;
    const Bytes first(70000, 0xAB);
    set.queue_message(make_frame_word(1, 0x80, 0x1234), first);
    set.queue_message(make_frame_word(1, 0, 7), {});
    EXPECT_EQ(set.queued_bytes(), varint_size(70004) + 70004 + 1 + 4);
    UdpStream& s = *set.find(1);
    EXPECT_EQ(s.send.unfinished_bytes(), 0u);
    carry(s, budget);
    EXPECT_EQ(set.queued_bytes(), 0u);

    BufferedMessage m = front_message(s.receive);
    ASSERT_EQ(m.status, BufferedMessage::Complete);
    auto frame = read_frame_header(m.message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 1);
    EXPECT_EQ(frame->flags, 0x80);
    EXPECT_EQ(frame->channel, 0x1234);
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), first);
    s.receive.consume(m.occupies);

    m = front_message(s.receive);
    ASSERT_EQ(m.status, BufferedMessage::Complete);
    EXPECT_EQ(m.message.size(), 4u);
    s.receive.consume(m.occupies);
    EXPECT_EQ(front_message(s.receive).status, BufferedMessage::Incomplete);
    EXPECT_FALSE(set.all_acknowledged());
    s.send.on_acked(0, s.send.write_offset());
    EXPECT_TRUE(set.all_acknowledged());
}

TEST(StreamSet, FrontMessageStatusAtTheSizeLimit) {
    struct Case {
        const char* name;
        uint64_t length;
        BufferedMessage::Status status;
    };
    const Case cases[] = {
        {"at the limit waits for its bytes", kMaxStreamMessage, BufferedMessage::Incomplete},
        {"one above is refused from the prefix", kMaxStreamMessage + 1, BufferedMessage::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamReceiver r;
        ReceiveBudget budget;
        uint8_t prefix[8];
        const size_t n = static_cast<size_t>(write_varint(prefix, c.length) - prefix);
        ASSERT_TRUE(r.on_data(0, prefix, n, budget));
        EXPECT_EQ(front_message(r).status, c.status);
    }
}

// The set keeps its queued total as the streams change rather than adding
// them up when asked: after every kind of change it is still their sum.
TEST(StreamSet, QueuedTotalFollowsEveryChangeOfEveryStream) {
    StreamSet set;
    UdpStream& a = set.get(1);
    const Bytes bytes(40000, 7);  // three chunks
    a.send.append(bytes.data(), bytes.size());
    UdpStream& b = set.get(8);
    b.send.append(bytes.data(), 1000);
    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t queued;
    };
    const Step steps[] = {
        {"a sends 30,000", [&] { a.send.on_sent({0, 30000, false}, 30000); }, 10000 + 1000},
        {"b sends all", [&] { b.send.on_sent({0, 1000, false}, 1000); }, 10000},
        {"a loses 5,000 of it", [&] { a.send.on_lost(10000, 5000); }, 15000},
        {"the same loss again", [&] { a.send.on_lost(10000, 5000); }, 15000},
        {"part of the loss is acknowledged late", [&] { a.send.on_acked(14000, 1000); }, 14000},
        {"a sends 2,000 again", [&] { a.send.on_sent({10000, 4000, true}, 2000); }, 12000},
        {"a's first 20,000 are acknowledged", [&] { a.send.on_acked(0, 20000); }, 10000},
        {"b queues a message", [&] { set.queue_message(make_frame_word(8, 0, 0), ByteView(bytes.data(), 100)); },
         10000 + varint_size(104) + 104},
        {"a is reset", [&] { a.send.reset(); }, varint_size(104) + 104},
        {"a queues again", [&] { a.send.append(bytes.data(), 10); }, 10 + varint_size(104) + 104},
    };
    EXPECT_EQ(set.queued_bytes(), 41000u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(set.queued_bytes(), a.send.pending_bytes() + b.send.pending_bytes());
        EXPECT_EQ(set.queued_bytes(), step.queued);
    }
}

TEST(StreamSet, UnfinishedTotalsNameTheLargestOfTheOthers) {
    StreamSet set;
    ReceiveBudget budget;
    const uint64_t sizes[] = {300, 100, 200};
    const uint8_t ids[] = {1, 3, 6};
    for (int i = 0; i < 3; ++i) {
        UdpStream& s = set.get(ids[i]);
        Bytes bytes(sizes[i], 1);
        s.send.append(bytes.data(), bytes.size());  // one message, not finished
        carry(s, budget);
    }
    for (const UnfinishedTotals& t : {set.send_unfinished(), set.receive_unfinished()}) {
        EXPECT_EQ(t.sum, 600u);
        EXPECT_EQ(t.largest, 300u);
        EXPECT_EQ(t.largest_other(t.largest_index), 200u);
        EXPECT_EQ(t.largest_other(t.largest_index + 1), 300u);
    }
}

}  // namespace
}  // namespace libkvel::udp
