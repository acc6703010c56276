#include "libkvel/udp/stream_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "libkvel/udp/chunk_pool.h"
#include "libkvel/udp/stream_send_queue.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

constexpr uint64_t kOverhead = ReceiveBudget::kPieceOverhead;
constexpr uint64_t kAllowance = ReceiveBudget::kConnectionAllowance;
constexpr uint64_t kMessageLimit = 67108864;

Bytes pattern(uint64_t from, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>((from + i) * 7 + ((from + i) >> 9));
    }
    return out;
}

// Stream bytes [from, from + n) of a pattern stream.
bool feed(StreamReceiver& receiver, uint64_t from, size_t n, ReceiveBudget& budget) {
    const Bytes bytes = pattern(from, n);
    return receiver.on_data(from, bytes.data(), bytes.size(), budget);
}

// One message as a sender queues it: varint of 4 + length, the frame
// header word, the payload.
Bytes framed(uint8_t type, const Bytes& payload) {
    Bytes out(8);
    out.resize(static_cast<size_t>(write_varint(out.data(), 4 + payload.size()) - out.data()));
    const uint8_t header[4] = {type, 0, 0, 1};
    out.insert(out.end(), header, header + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(StreamReceiverTest, OutOfOrderSegmentsMergeWhenTheGapFills) {
    ReceiveBudget budget;
    StreamReceiver receiver;
    ASSERT_TRUE(feed(receiver, 100, 100, budget));
    ASSERT_TRUE(feed(receiver, 150, 150, budget));
    EXPECT_EQ(receiver.segment_count(), 2u);
    EXPECT_EQ(receiver.next_expected(), 0u);
    EXPECT_EQ(receiver.highest(), 300u);
    EXPECT_TRUE(receiver.has_out_of_order());
    // [100, 200) and [200, 300), each with its overhead; the hole costs nothing.
    EXPECT_EQ(budget.buffered(), 200 + 2 * kOverhead);

    ASSERT_TRUE(feed(receiver, 0, 100, budget));
    EXPECT_EQ(receiver.next_expected(), 300u);
    EXPECT_EQ(receiver.segment_count(), 0u);
    ASSERT_EQ(receiver.buffer().size(), 300u);
    EXPECT_EQ(Bytes(receiver.buffer().data(), receiver.buffer().data() + 300), pattern(0, 300));
    // The segments' costs are back once they joined the in-order bytes.
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(receiver.charged(), 0u);
}

TEST(StreamReceiverTest, SegmentsNeverOverlap) {
    ReceiveBudget budget;
    StreamReceiver receiver;
    ASSERT_TRUE(feed(receiver, 100, 100, budget));
    ASSERT_TRUE(feed(receiver, 300, 100, budget));
    ASSERT_TRUE(feed(receiver, 50, 400, budget));  // covers both and the holes around them
    EXPECT_EQ(receiver.segment_count(), 5u);
    ASSERT_TRUE(feed(receiver, 0, 60, budget));
    EXPECT_EQ(receiver.next_expected(), 450u);
    EXPECT_EQ(Bytes(receiver.buffer().data(), receiver.buffer().data() + 450), pattern(0, 450));
}

TEST(StreamReceiverTest, DuplicatesAreAcceptedAndIgnored) {
    ReceiveBudget budget;
    StreamReceiver receiver;
    ASSERT_TRUE(feed(receiver, 0, 100, budget));
    const uint64_t charged = budget.buffered();
    EXPECT_TRUE(feed(receiver, 0, 100, budget));
    EXPECT_TRUE(feed(receiver, 20, 30, budget));
    EXPECT_EQ(receiver.buffer().size(), 100u);
    EXPECT_EQ(budget.buffered(), charged);
    ASSERT_TRUE(feed(receiver, 500, 10, budget));
    EXPECT_TRUE(feed(receiver, 500, 10, budget));
    EXPECT_EQ(receiver.segment_count(), 1u);
}

// Another connection has used the whole shared limit, so only this
// connection's own allowance is left.
class ExhaustedBudget : public ::testing::Test {
protected:
    SharedReceiveLimit shared{kAllowance, kAllowance};
    ReceiveBudget budget{&shared};
    StreamReceiver receiver;
};

TEST_F(ExhaustedBudget, OutOfOrderDataPastTheAllowanceIsRefused) {
    ASSERT_TRUE(feed(receiver, 1000, static_cast<size_t>(kAllowance - kOverhead), budget));
    EXPECT_EQ(budget.buffered(), kAllowance);
    EXPECT_FALSE(feed(receiver, 2 * kAllowance, 100, budget));
    EXPECT_EQ(receiver.segment_count(), 1u);
    EXPECT_EQ(budget.buffered(), kAllowance);
}

// A frame that spans holes stores what the budget allows, gap by gap, and
// keeps it; the in-order data that reaches it then gives all of it back.
TEST_F(ExhaustedBudget, ARefusedFrameKeepsTheGapsItPaidFor) {
    ASSERT_TRUE(feed(receiver, 50000, 10000, budget));
    ASSERT_TRUE(feed(receiver, 70000, 10000, budget));
    // [20000, 160000): the gaps before 50000 and 70000 fit, the one after 80000 does not.
    EXPECT_FALSE(feed(receiver, 20000, 140000, budget));
    EXPECT_EQ(receiver.segment_count(), 4u);
    EXPECT_EQ(budget.buffered(), 60000 + 4 * kOverhead);
    ASSERT_TRUE(feed(receiver, 0, 20000, budget));
    EXPECT_EQ(receiver.next_expected(), 80000u);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_TRUE(feed(receiver, 20000, 140000, budget));
    EXPECT_EQ(receiver.next_expected(), 160000u);
    EXPECT_EQ(Bytes(receiver.buffer().data(), receiver.buffer().data() + 160000), pattern(0, 160000));
}

// Four connections each put a byte at the far end of a 16 MiB window of a
// 64 MiB budget: each pays for its byte, and a fifth still has room.
TEST(StreamReceiverBudget, AByteFarAheadIsChargedItselfNotTheGapBeforeIt) {
    SharedReceiveLimit shared{64 * 1024 * 1024, 0};
    std::vector<std::unique_ptr<ReceiveBudget>> budgets;
    std::vector<std::unique_ptr<StreamReceiver>> receivers;
    for (int i = 0; i < 4; ++i) {
        budgets.push_back(std::make_unique<ReceiveBudget>(&shared));
        receivers.push_back(std::make_unique<StreamReceiver>());
        ASSERT_TRUE(feed(*receivers.back(), 16 * 1024 * 1024 - 1, 1, *budgets.back())) << i;
        EXPECT_EQ(budgets.back()->buffered(), 1 + kOverhead) << i;
    }
    EXPECT_EQ(shared.usage, 4 * (1 + kOverhead));
    ReceiveBudget other(&shared);
    StreamReceiver fifth;
    EXPECT_TRUE(feed(fifth, 1000, 4 * kAllowance, other)) << "another connection keeps its share";
}

// The budget is full (this connection at its allowance with out-of-order
// data, the shared limit taken by others): the retransmission at the next
// expected offset still gets in, together with what it reaches past the
// stored data, and gives the stored data's charge back.
TEST_F(ExhaustedBudget, DataAtTheNextExpectedOffsetGetsInWhenTheBudgetIsFull) {
    ASSERT_TRUE(feed(receiver, 1000, static_cast<size_t>(kAllowance - kOverhead), budget));
    ASSERT_EQ(budget.buffered(), kAllowance);
    EXPECT_FALSE(feed(receiver, 2 * kAllowance, 100, budget)) << "no more out of order";
    const size_t reach = static_cast<size_t>(1000 + kAllowance + 5000);
    EXPECT_TRUE(feed(receiver, 0, reach, budget));
    EXPECT_EQ(receiver.next_expected(), reach);
    EXPECT_EQ(Bytes(receiver.buffer().data(), receiver.buffer().data() + reach), pattern(0, reach));
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(shared.usage, kAllowance) << "only the others' use is left";
}

TEST(StreamReceiverTest, FramingFindsCompleteMessages) {
    ReceiveBudget budget;
    StreamReceiver receiver;
    Bytes stream = framed(3, pattern(0, 10));
    const Bytes second = framed(3, pattern(0, 200));  // two-byte length prefix
    stream.insert(stream.end(), second.begin(), second.end());
    const size_t first_end = 1 + 14;

    ASSERT_TRUE(receiver.on_data(0, stream.data(), 10, budget));
    ASSERT_TRUE(receiver.check_framing(kMessageLimit));
    EXPECT_TRUE(receiver.in_message());
    EXPECT_EQ(receiver.framing_cursor(), 0u);
    EXPECT_EQ(receiver.message_end(), first_end);

    // The first message and one byte of the next length prefix.
    ASSERT_TRUE(receiver.on_data(10, stream.data() + 10, first_end + 1 - 10, budget));
    ASSERT_TRUE(receiver.check_framing(kMessageLimit));
    EXPECT_FALSE(receiver.in_message());
    EXPECT_EQ(receiver.framing_cursor(), first_end);

    ASSERT_TRUE(receiver.on_data(first_end + 1, stream.data() + first_end + 1, stream.size() - first_end - 1,
                                 budget));
    ASSERT_TRUE(receiver.check_framing(kMessageLimit));
    EXPECT_FALSE(receiver.in_message());
    EXPECT_EQ(receiver.framing_cursor(), stream.size());
}

TEST(StreamReceiverTest, FramingRejectsAnOversizedPrefixOnceItIsContiguous) {
    struct Case {
        const char* name;
        uint64_t length;
        bool ok;
    };
    const Case cases[] = {
        {"exactly the limit", kMessageLimit, true},
        {"one byte past the limit", kMessageLimit + 1, false},
    };
    for (const Case& c : cases) {
        ReceiveBudget budget;
        StreamReceiver receiver;
        uint8_t prefix[8];
        const size_t used = static_cast<size_t>(write_varint(prefix, c.length) - prefix);
        ASSERT_TRUE(receiver.on_data(1, prefix + 1, used - 1, budget)) << c.name;
        EXPECT_TRUE(receiver.check_framing(kMessageLimit)) << c.name;
        ASSERT_TRUE(receiver.on_data(0, prefix, 1, budget)) << c.name;
        EXPECT_EQ(receiver.check_framing(kMessageLimit), c.ok) << c.name;
    }
}

TEST(StreamReceiverTest, SkipCountsWithoutStoring) {
    ReceiveBudget budget;
    StreamReceiver receiver;
    ASSERT_TRUE(feed(receiver, 0, 100, budget));
    receiver.clear(budget, true);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(receiver.framing_cursor(), 100u);
    EXPECT_EQ(receiver.skip(50, 100, budget), 50u);
    EXPECT_EQ(receiver.skip(400, 100, budget), 350u);
    EXPECT_EQ(receiver.skip(0, 10, budget), 0u);
    EXPECT_EQ(receiver.next_expected(), 500u);
    EXPECT_EQ(receiver.framing_cursor(), 500u);
    EXPECT_EQ(receiver.buffer().size(), 0u);
    EXPECT_EQ(budget.buffered(), 0u);
}

TEST(StreamReceiverTest, ClearGivesTheBudgetBack) {
    for (bool reset_framing : {false, true}) {
        SharedReceiveLimit shared{1 << 30, 0};
        ReceiveBudget budget(&shared);
        StreamReceiver receiver;
        const Bytes message = framed(3, pattern(0, 500));
        ASSERT_TRUE(receiver.on_data(0, message.data(), 100, budget));
        ASSERT_TRUE(receiver.on_data(300, message.data() + 300, 100, budget));
        ASSERT_TRUE(receiver.check_framing(kMessageLimit));
        ASSERT_GT(shared.usage, 0u);
        receiver.clear(budget, reset_framing);
        EXPECT_EQ(shared.usage, 0u) << reset_framing;
        EXPECT_EQ(budget.buffered(), 0u) << reset_framing;
        EXPECT_EQ(receiver.segment_count(), 0u) << reset_framing;
        EXPECT_EQ(receiver.in_message(), !reset_framing) << reset_framing;
        EXPECT_EQ(receiver.framing_cursor(), reset_framing ? 100u : 0u) << reset_framing;
    }
}

// A sender's queue feeds a receiver through a channel that loses, repeats
// and reorders chunks and acknowledgements, under a generous and under an
// exhausted shared budget. The receiver rebuilds the byte stream exactly,
// delivers every message once, and gives its whole budget back.
class StreamTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(StreamTransfer, RebuildsTheStreamThroughALossyChannel) {
    const bool exhausted = GetParam();
    size_t refused = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        SharedReceiveLimit shared{exhausted ? 0 : uint64_t{1} << 30, 0};
        ReceiveBudget budget(&shared);
        StreamSendQueue queue;
        StreamReceiver receiver;

        Bytes sent;
        std::vector<Bytes> messages;
        for (int i = 0; i < 60; ++i) {
            Bytes payload = pattern(static_cast<uint64_t>(i) * 1000, rng() % 3 == 0 ? rng() % 70000 : rng() % 900);
            const Bytes message = framed(7, payload);
            queue.append(message.data(), message.size());
            queue.mark_message_end();
            sent.insert(sent.end(), message.begin(), message.end());
            messages.push_back(std::move(payload));
        }

        struct Chunk {
            uint64_t offset;
            Bytes data;
        };
        struct Report {
            uint64_t offset;
            uint64_t length;
            bool delivered;
        };
        std::deque<Chunk> wire;
        std::deque<Report> reports;
        Bytes received;
        size_t delivered_messages = 0;

        auto deliver_messages = [&] {
            ASSERT_TRUE(receiver.check_framing(kMessageLimit));
            while (receiver.buffer().size() > 0) {
                uint64_t length = 0;
                const size_t used = read_varint(receiver.buffer().data(), receiver.buffer().size(), length);
                if (used == 0 || used + length > receiver.buffer().size()) {
                    break;
                }
                const uint8_t* frame = receiver.buffer().data() + used;
                ASSERT_EQ(frame[0], 7);
                ASSERT_EQ(Bytes(frame + 4, frame + length), messages[delivered_messages]);
                ++delivered_messages;
                received.insert(received.end(), receiver.buffer().data(), frame + length);
                receiver.consume(used + static_cast<size_t>(length));
            }
        };

        for (int step = 0; step < 2000000 && queue.acked_offset() < queue.write_offset(); ++step) {
            const unsigned action = rng() % 10;
            if (action < 3) {
                // Send within a window of 300 KB beyond what is acknowledged.
                const uint64_t window = queue.acked_offset() + 300000;
                const uint64_t credit = window > queue.send_offset() ? window - queue.send_offset() : 0;
                auto slice = queue.next_to_send(std::min<uint64_t>(credit, 1 + rng() % 1200));
                if (!slice) {
                    continue;
                }
                const uint64_t n = std::min<uint64_t>(slice->length, 1 + rng() % 1200);
                Chunk chunk{slice->offset, Bytes(static_cast<size_t>(n))};
                queue.copy_out(slice->offset, static_cast<size_t>(n), chunk.data.data());
                queue.on_sent(*slice, n);
                wire.push_back(std::move(chunk));
            } else if (action < 6 && !wire.empty()) {
                // Take a chunk from anywhere on the wire: reordering.
                const size_t at = rng() % std::min<size_t>(wire.size(), 8);
                Chunk chunk = wire[at];
                const unsigned fate = rng() % 20;
                if (fate < 2) {
                    wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at));
                    reports.push_back({chunk.offset, chunk.data.size(), false});
                    continue;
                }
                if (fate >= 3) {
                    wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at));
                }  // else it stays on the wire and arrives again later
                const bool taken = receiver.on_data(chunk.offset, chunk.data.data(), chunk.data.size(), budget);
                reports.push_back({chunk.offset, chunk.data.size(), taken});
                refused += taken ? 0 : 1;
                deliver_messages();
            } else if (action >= 6 && !reports.empty()) {
                const size_t at = rng() % std::min<size_t>(reports.size(), 4);
                const Report report = reports[at];
                if (rng() % 10 != 0) {
                    reports.erase(reports.begin() + static_cast<std::ptrdiff_t>(at));
                }
                if (report.delivered) {
                    queue.on_acked(report.offset, report.length);
                } else {
                    queue.on_lost(report.offset, report.length);
                }
            } else if (wire.empty() && queue.pending_bytes() == 0) {
                // Everything sent is in acknowledgement limbo: declare the unacknowledged part lost.
                queue.on_lost(queue.acked_offset(), queue.send_offset() - queue.acked_offset());
            }
        }
        ASSERT_EQ(queue.acked_offset(), queue.write_offset())
            << "seed " << seed << " next expected " << receiver.next_expected() << " buffered "
            << receiver.buffer().size() << " charged " << receiver.charged() << " segments "
            << receiver.segment_count() << " sent " << queue.send_offset() << " lost " << queue.retransmit_bytes()
            << " wire " << wire.size() << " reports " << reports.size() << " cursor " << receiver.framing_cursor()
            << " end " << receiver.message_end();
        deliver_messages();
        EXPECT_EQ(delivered_messages, messages.size()) << "seed " << seed;
        EXPECT_TRUE(received == sent) << "seed " << seed;
        EXPECT_EQ(receiver.charged(), 0u) << "seed " << seed;
        EXPECT_EQ(budget.buffered(), 0u) << "seed " << seed;
        EXPECT_EQ(shared.usage, 0u) << "seed " << seed;
        EXPECT_EQ(queue.chunk_count(), 0u) << "seed " << seed;
    }
    // Only the exhausted budget leaves the connection to its own allowance.
    EXPECT_EQ(refused > 0, exhausted) << "refused " << refused;
    free_thread_scratch();
}

INSTANTIATE_TEST_SUITE_P(Budget, StreamTransfer, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Exhausted" : "Generous"; });

}  // namespace
}  // namespace libkvel::udp
