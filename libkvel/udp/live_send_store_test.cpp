/*
 * Checks the live send store by playing both parts around it: the packet assembly that asks for
 * pieces and the peer whose acks and losses come back. The usual path is enqueue, then next_piece,
 * a repair decision when the store asks for one, on_piece_sent with the bytes that really went,
 * and then acks, losses or a tick. Results are read from the byte counters, the completion notices
 * and what next_piece offers afterwards. Time is a plain argument to tick and the probes, so no
 * test waits or reads a clock.
 */
#include "libkvel/udp/live_send_store.h"

#include <gtest/gtest.h>

#include <vector>

namespace libkvel::udp {
namespace {

constexpr uint64_t kMs = 1'000'000;
// The low byte is the type, so a message built from this word starts with the bytes 11, 0, 0, 7.
constexpr uint32_t kWord = 11 | (0 << 8) | (7u << 16);  // media frame, channel 7

// Bytes rise by 7 and wrap at 256 (1, 8, 15, ... for seed 1). The pattern repeats only every 256
// bytes, so a copy shifted by a few bytes doesn't compare equal.
Bytes payload_of(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The descriptor as the store gave it, with the bytes really sent. length can be smaller than
// piece.length, so acks must be built from length.
struct Sent {
    PieceDescriptor piece;
    uint32_t length;
};

// Drives the store as the packet assembly would: repair decisions with the
// given count, pieces cut to `room` bytes, repair symbols whole.
class LiveSendStoreTest : public ::testing::Test {
protected:
    // Sends until the store has nothing more to offer or `most` sends are made; repair decisions
    // don't count towards `most`. The result keeps the sending order, which the tests use for acks
    // and for checking priority.
    std::vector<Sent> send_all(uint32_t r = 0, uint32_t room = 1151, size_t most = 100000) {
        std::vector<Sent> sent;
        while (sent.size() < most) {
            auto p = store.next_piece();
            if (!p) break;
            if (p->needs_repair_decision) {
                // The decision sends nothing, so the loop asks again. The symbol size comes from
                // the message size: 3004 bytes with the limit 1151 give 3 symbols of 1002 bytes.
                store.decide_repair(p->id, RepairGeometry::for_limit(p->message_size, 1151), r);
                continue;
            }
            uint32_t n = p->is_repair ? p->length : std::min(p->length, room);
            // Without repair symbol_size is 0 and the modulo would divide by zero, hence the test
            // first. With symbols of 1002 bytes, a piece at offset 500 is cut to 502 bytes, so
            // losing one piece costs the block one symbol at most.
            if (p->symbol_size != 0 && !p->is_repair) {
                // A piece never crosses a symbol boundary.
                n = std::min(n, p->symbol_size - p->offset % p->symbol_size);
            }
            store.on_piece_sent(*p, n);
            sent.push_back({*p, n});
        }
        return sent;
    }

    // Each test gets a new fixture and so an empty store, whose ids start at 0.
    LiveSendStore store;
};

TEST_F(LiveSendStoreTest, EnqueueFramesTheMessageAndCounts) {
    const Bytes payload = payload_of(100);
    const uint64_t id0 = store.enqueue(kWord, payload, 50 * kMs, 0, 9);
    const uint64_t id1 = store.enqueue(kWord, payload, 50 * kMs, 0, 1);
    EXPECT_EQ(id1, id0 + 1);
    // Each message is 4 header bytes plus 100 of payload, so two make 208. The two counters agree
    // only because nothing has been sent yet.
    EXPECT_EQ(store.unsent_bytes(), 208u);
    EXPECT_EQ(store.bytes_queued_total(), 208u);
    EXPECT_EQ(store.live_messages(), 2u);
    const ByteView bytes = store.message_bytes(id0, 0);
    ASSERT_EQ(bytes.size(), 104u);
    EXPECT_EQ(bytes[0], 11);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);  // channel, big-endian
    EXPECT_EQ(bytes[3], 7);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 4));
    // Class 9 counts as 3, so the class 1 message goes first.
    auto p = store.next_piece();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, id1);
    // The store asks for the decision before the first byte goes out, because the symbol size
    // limits how pieces may be cut.
    EXPECT_TRUE(p->needs_repair_decision);
}

TEST_F(LiveSendStoreTest, The1025thMessageDropsTheOldest) {
    for (int i = 0; i < 1024; ++i) store.enqueue(kWord, payload_of(10), 100 * kMs, 1000 + i, 0);
    EXPECT_TRUE(store.completions().empty());
    // Tags follow the ids here, so the notice with tag 1000 must belong to id 0. One 14-byte
    // message leaves and one enters, which keeps the unsent bytes at 1024 * 14.
    store.enqueue(kWord, payload_of(10), 100 * kMs, 5000, 0);
    ASSERT_EQ(store.completions().size(), 1u);
    EXPECT_EQ(store.completions()[0].tag, 1000u);
    EXPECT_EQ(store.completions()[0].frame_type, 11);
    EXPECT_FALSE(store.completions()[0].delivered);
    EXPECT_EQ(store.live_messages(), 1024u);
    EXPECT_EQ(store.messages_dropped(), 1u);
    EXPECT_EQ(store.messages_dropped_unsent(), 1u);
    EXPECT_EQ(store.unsent_bytes(), 1024u * 14);
    EXPECT_TRUE(store.message_bytes(0, 0).empty());
}

TEST_F(LiveSendStoreTest, StrictClassPriorityThenRepair) {
    const uint64_t late0 = store.enqueue(kWord, payload_of(2000), 90 * kMs, 0, 0);
    const uint64_t early2 = store.enqueue(kWord, payload_of(2000), 10 * kMs, 0, 2);
    const auto sent = send_all(1);
    ASSERT_FALSE(sent.empty());
    // Both messages' pieces first, class 0 before class 2 despite its later deadline.
    std::vector<uint64_t> order;
    for (const auto& s : sent) order.push_back(s.piece.is_repair ? 100 + s.piece.id : s.piece.id);
    // 2004 bytes make two symbols of 1002, so with r = 1 each message yields two pieces and one
    // repair symbol. Repair symbols share one queue ordered by deadline without regard to class,
    // so the class 2 message, due at 10 ms, has its symbol sent first.
    const std::vector<uint64_t> expected = {late0, late0, early2, early2, 100 + early2, 100 + late0};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(store.unsent_bytes(), 0u);
    EXPECT_EQ(store.unsent_repair_bytes(), 0u);
    EXPECT_EQ(store.repair_bytes_sent(), 2u * 1002);
}

TEST_F(LiveSendStoreTest, AcknowledgedMessageCompletesOnceAndLateReportsAreIgnored) {
    const uint64_t id = store.enqueue(kWord, payload_of(3000), 100 * kMs, 42, 1);
    const auto sent = send_all();
    ASSERT_EQ(sent.size(), 3u);
    // The 3004 bytes went as 1151, 1151 and 702. Acks arrive as third, first, second, so
    // completion must depend on the whole range being covered and not on the last piece.
    store.on_piece_acked(id, sent[2].piece.offset, sent[2].length);
    store.on_piece_acked(id, sent[0].piece.offset, sent[0].length);
    EXPECT_TRUE(store.completions().empty());
    store.on_piece_acked(id, sent[1].piece.offset, sent[1].length);
    ASSERT_EQ(store.completions().size(), 1u);
    EXPECT_TRUE(store.completions()[0].delivered);
    EXPECT_EQ(store.completions()[0].tag, 42u);
    EXPECT_EQ(store.live_messages(), 0u);
    // Reports for a finished id must change nothing: a second notice or a new retransmission here
    // would be wrong.
    store.on_piece_acked(id, 0, 10);
    store.on_piece_lost(id, 0, 10);
    EXPECT_EQ(store.completions().size(), 1u);
    EXPECT_FALSE(store.has_pending());
}

TEST_F(LiveSendStoreTest, LostPiecesAreRetransmittedExceptAcknowledgedParts) {
    const uint64_t id = store.enqueue(kWord, payload_of(3000), 100 * kMs, 0, 0);
    send_all();
    store.on_piece_acked(id, 1000, 500);
    // The loss covers [500, 2500) and the ack [1000, 1500), which leaves 500 + 1000 bytes to send
    // again.
    store.on_piece_lost(id, 500, 2000);  // [500, 1000) and [1500, 2500) are still missing
    EXPECT_EQ(store.retransmit_bytes(), 1500u);
    store.on_piece_lost(id, 600, 100);  // already queued for retransmission
    EXPECT_EQ(store.retransmit_bytes(), 1500u);
    auto p = store.next_piece();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_retransmission);
    EXPECT_EQ(p->offset, 500u);
    EXPECT_EQ(p->length, 500u);
    // Taking 200 bytes moves the first range to [700, 1000). The late ack below then removes all
    // of [1500, 2500), leaving 300 bytes.
    store.on_piece_sent(*p, 200);  // the room allowed only part of it
    EXPECT_EQ(store.retransmit_bytes(), 1300u);
    store.on_piece_acked(id, 1500, 1000);  // a retransmission overtaken by a late ack
    EXPECT_EQ(store.retransmit_bytes(), 300u);
    p = store.next_piece();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, 700u);
    EXPECT_EQ(p->length, 300u);
}

TEST_F(LiveSendStoreTest, RepairCoversTwoLostPiecesPastTheHorizon) {
    // 10 symbols of 1000 bytes (the header word included) in one block, r = 2.
    const uint64_t id = store.enqueue(kWord, payload_of(9996), 100 * kMs, 5, 0);
    std::vector<Sent> sent;
    while (auto p = store.next_piece()) {
        if (p->needs_repair_decision) {
            // The geometry is set by hand instead of through send_all, so that symbol n starts at
            // byte n * 1000 and each loss below hits exactly one symbol.
            store.decide_repair(p->id, RepairGeometry::for_symbol_size(10000, 1000), 2);
            continue;
        }
        store.on_piece_sent(*p, std::min(p->length, 1000u));
        sent.push_back({*p, std::min(p->length, 1000u)});
    }
    ASSERT_EQ(sent.size(), 12u);  // 10 pieces, 2 repair symbols
    for (int i = 0; i < 10; ++i) {
        if (i == 3 || i == 7) continue;
        store.on_piece_acked(id, i * 1000, 1000);
    }
    store.on_piece_lost(id, 3000, 1000);
    store.on_piece_lost(id, 7000, 1000);
    EXPECT_EQ(store.retransmit_bytes(), 2000u);
    // Past the horizon the retransmissions are parked: repair can still do it.
    store.tick(100 * kMs, 0, {});
    EXPECT_EQ(store.retransmit_bytes(), 0u);
    EXPECT_EQ(store.live_messages(), 1u);
    EXPECT_FALSE(store.next_piece());

    // Both repair symbols arrive: the peer can rebuild the block.
    store.on_repair_acked(id, 0);
    EXPECT_TRUE(store.completions().empty());
    store.on_repair_acked(id, 1);
    ASSERT_EQ(store.completions().size(), 1u);
    EXPECT_TRUE(store.completions()[0].delivered);
    EXPECT_FALSE(store.has_pending());
}

TEST_F(LiveSendStoreTest, AThirdLossInABlockReleasesItsParkedRanges) {
    const uint64_t id = store.enqueue(kWord, payload_of(9996), 100 * kMs, 5, 0);
    while (auto p = store.next_piece()) {
        if (p->needs_repair_decision) {
            store.decide_repair(p->id, RepairGeometry::for_symbol_size(10000, 1000), 2);
            continue;
        }
        store.on_piece_sent(*p, std::min(p->length, 1000u));
    }
    store.on_piece_lost(id, 3000, 1000);
    store.on_piece_lost(id, 7000, 1000);
    store.tick(100 * kMs, 0, {});  // parked
    ASSERT_EQ(store.retransmit_bytes(), 0u);
    store.on_repair_lost(id, 0);  // three losses in a block with two repair symbols
    EXPECT_EQ(store.retransmit_bytes(), 2000u);
    auto p = store.next_piece();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_retransmission);
    EXPECT_EQ(p->offset, 3000u);
    // Now beyond repair and past its horizon: dropped.
    store.tick(100 * kMs, 0, {});
    ASSERT_EQ(store.completions().size(), 1u);
    EXPECT_FALSE(store.completions()[0].delivered);
    EXPECT_EQ(store.retransmit_bytes(), 0u);
    EXPECT_FALSE(store.has_pending());
}

TEST_F(LiveSendStoreTest, HorizonDropsAndRepairAbandon) {
    struct Case {
        const char* name;
        bool send_first;
        uint32_t r;
        uint64_t half_srtt;
        uint64_t now;
        bool dropped;
    };
    // A horizon counts as reached when now equals it: with the deadline at 50 ms and half_srtt at
    // 5 ms, 44 ms is early and 45 ms is not.
    const Case cases[] = {
        {"unsent message before its horizon", false, 0, 5 * kMs, 44 * kMs, false},
        {"unsent message at its horizon", false, 0, 5 * kMs, 45 * kMs, true},
        {"sent message without repair at its horizon", true, 0, 0, 50 * kMs, true},
        {"partly sent message with repair at its horizon", false, 2, 0, 50 * kMs, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveSendStore s;
        const uint64_t id = s.enqueue(kWord, payload_of(5000), 50 * kMs, 9, 0);
        if (c.send_first) {
            while (auto p = s.next_piece()) {
                if (p->needs_repair_decision) {
                    s.decide_repair(id, RepairGeometry::for_limit(p->message_size, 1151), c.r);
                    continue;
                }
                s.on_piece_sent(*p, std::min(p->length, 1151u));
            }
            // The loss gives a fully sent message bytes to send again. With r = 0 nothing can
            // stand in for them, so the horizon drops it.
            s.on_piece_lost(id, 0, 1151);
        } else if (c.r) {
            auto p = s.next_piece();
            s.decide_repair(id, RepairGeometry::for_limit(p->message_size, 1151), c.r);
            // The first call only asked for the decision; this one returns bytes. After 1000 are
            // sent, 4004 of the 5004 are still unsent, and the message is dropped despite its r of
            // 2.
            p = s.next_piece();
            s.on_piece_sent(*p, 1000);
        }
        s.tick(c.now, c.half_srtt, {});
        EXPECT_EQ(s.completions().size(), c.dropped ? 1u : 0u);
        EXPECT_EQ(s.live_messages(), c.dropped ? 0u : 1u);
        if (c.dropped) {
            EXPECT_FALSE(s.has_pending());
            EXPECT_FALSE(s.next_piece());
        }
    }
}

TEST_F(LiveSendStoreTest, RepairQueueAtItsHorizonIsAbandoned) {
    const uint64_t id = store.enqueue(kWord, payload_of(4000), 50 * kMs, 0, 0);
    // Pieces only; the repair symbols are still waiting when the horizon comes.
    auto p = store.next_piece();
    store.decide_repair(id, RepairGeometry::for_limit(p->message_size, 1151), 3);
    while ((p = store.next_piece()) && !p->is_repair) store.on_piece_sent(*p, std::min(p->length, 1151u));
    // The symbol that ended the loop was described but never reported as sent, so all three still
    // count as unsent. 4004 bytes make 4 symbols of 1001.
    EXPECT_EQ(store.unsent_repair_bytes(), 3u * 1001);
    ASSERT_TRUE(store.time_to_next_deadline(30 * kMs, 10 * kMs));
    // 50 ms deadline - 10 ms half_srtt - 30 ms now = 10 ms.
    EXPECT_EQ(*store.time_to_next_deadline(30 * kMs, 10 * kMs), 10 * kMs);
    store.tick(45 * kMs, 5 * kMs, {});
    EXPECT_EQ(store.unsent_repair_bytes(), 0u);
    EXPECT_FALSE(store.next_piece());
    // Every repair symbol now counts as lost, so more than r losses in the
    // block; nothing parked was waiting, so nothing is retransmitted.
    EXPECT_EQ(store.retransmit_bytes(), 0u);
    EXPECT_FALSE(store.time_to_next_deadline(45 * kMs, 0));
}

TEST_F(LiveSendStoreTest, HopelessMessagesAreDroppedAtThePacingRate) {
    // 1 MB/s: 10,000 bytes take 10 ms.
    const uint64_t first = store.enqueue(kWord, payload_of(9996), 30 * kMs, 1, 0);
    const uint64_t hopeless = store.enqueue(kWord, payload_of(9996), 15 * kMs, 2, 1);
    const uint64_t fine = store.enqueue(kWord, payload_of(9996), 25 * kMs, 3, 1);
    const uint64_t last = store.enqueue(kWord, payload_of(9996), 1 * kMs, 4, 3);
    // The rate is 1000 bytes per 1 ms, and with now at 0 no horizon has come, so a drop can only
    // be due to the rate. The dropped message must not use up link time: were it still counted,
    // the third would end at 30 ms and miss its 25 ms deadline.
    store.tick(0, 0, {1000, static_cast<int64_t>(1 * kMs)});
    // first: 10 ms of link, fine; hopeless: 20 ms > 15 ms, dropped; fine:
    // 20 ms <= 25 ms; the last is not judged.
    ASSERT_EQ(store.completions().size(), 1u);
    EXPECT_EQ(store.completions()[0].tag, 2u);
    EXPECT_TRUE(store.message_bytes(first, 0).size());
    EXPECT_TRUE(store.message_bytes(hopeless, 0).empty());
    EXPECT_TRUE(store.message_bytes(fine, 0).size());
    EXPECT_TRUE(store.message_bytes(last, 0).size());
    EXPECT_EQ(store.messages_dropped_unsent(), 1u);
}

TEST_F(LiveSendStoreTest, ProbeChecks) {
    const uint64_t id = store.enqueue(kWord, payload_of(3000), 50 * kMs, 0, 0);
    auto p = store.next_piece();
    store.decide_repair(id, RepairGeometry::for_limit(p->message_size, 1151), 1);
    send_all(1);
    store.on_piece_acked(id, 0, 1000);
    EXPECT_FALSE(store.probe_piece(id, 0, 1000, 10 * kMs)) << "acknowledged";
    EXPECT_FALSE(store.probe_piece(id, 1000, 500, 50 * kMs)) << "deadline reached";
    // Bytes [500, 1000) are acknowledged but [1000, 1500) are not, and one missing part is enough
    // to make the probe worthwhile.
    auto probe = store.probe_piece(id, 500, 1000, 10 * kMs);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->is_retransmission);
    EXPECT_EQ(probe->symbol_size, 1002u);
    EXPECT_TRUE(store.probe_repair(id, 0, 10 * kMs));
    EXPECT_FALSE(store.probe_repair(id, 1, 10 * kMs)) << "never sent";
    store.on_repair_acked(id, 0);
    EXPECT_FALSE(store.probe_repair(id, 0, 10 * kMs)) << "acknowledged";
    EXPECT_FALSE(store.probe_piece(id + 1, 0, 10, 0)) << "no such message";
}

TEST_F(LiveSendStoreTest, TrimFreesWhatAnIdleStoreHeldAndKeepsWhatIsLive) {
    // The classes rotate so that all four queues hold entries. A 304-byte message fits one piece,
    // so a single ack finishes it.
    for (int i = 0; i < 200; ++i) store.enqueue(kWord, payload_of(300), 50 * kMs, 0, static_cast<uint8_t>(i % 4));
    const std::vector<Sent> sent = send_all();
    ASSERT_FALSE(sent.empty());
    const size_t busy = store.held_capacity();
    ASSERT_GT(busy, 0u);
    store.trim();
    EXPECT_EQ(store.held_capacity(), busy) << "messages in flight keep their room";
    for (const Sent& s : sent) store.on_piece_acked(s.piece.id, s.piece.offset, s.length);
    ASSERT_EQ(store.live_messages(), 0u);
    store.trim();
    EXPECT_EQ(store.held_capacity(), 0u);
    // Ids go on from where they were.
    const uint64_t next = store.enqueue(kWord, payload_of(10), 50 * kMs, 0, 0);
    // The last id, 199, is in class 3, the class served last, and came out last among equal
    // deadlines; that is why the last sent id is also the highest.
    EXPECT_EQ(next, sent.back().piece.id + 1);
    EXPECT_EQ(store.next_piece()->id, next);
}

TEST_F(LiveSendStoreTest, ClearForgetsEverythingWithoutNotices) {
    store.enqueue(kWord, payload_of(3000), 50 * kMs, 1, 0);
    const uint64_t id = store.enqueue(kWord, payload_of(3000), 50 * kMs, 2, 0);
    // Stopping after two sends leaves unsent pieces and a waiting repair symbol for clear to
    // remove.
    send_all(1, 1151, 2);
    store.on_piece_lost(id, 0, 100);
    store.clear();
    EXPECT_FALSE(store.has_pending());
    EXPECT_EQ(store.live_messages(), 0u);
    EXPECT_TRUE(store.completions().empty());
    EXPECT_FALSE(store.next_piece());
    store.on_piece_acked(id, 0, 100);
    // A late ack for an id from before clear must not hit a new message, so numbering continues.
    EXPECT_GT(store.enqueue(kWord, payload_of(1), 50 * kMs, 0, 0), id) << "ids are never reused";
}

}  // namespace
}  // namespace libkvel::udp
