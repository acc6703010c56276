#include "libkvel/udp/live_receive_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "libkvel/security/test_support.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kNow = 1000 * kMs;
constexpr uint64_t kProbe = 30 * kMs;

using test_support::seeded_bytes;

MessageFields piece(uint64_t id, const Bytes& m, uint64_t offset, uint64_t length, uint64_t lifetime_ms = 100) {
    return {id, lifetime_ms, m.size(), offset, ByteView(m).subspan(offset, length)};
}

class LiveReceiveStoreTest : public ::testing::Test {
protected:
    LiveAnswer give(const MessageFields& f, uint64_t now = kNow) {
        return store.on_piece(f, now, kProbe, budget, 5 * kMs);
    }
    LiveAnswer give(const RepairFields& f, uint64_t now = kNow) {
        return store.on_repair(f, now, kProbe, budget, 5 * kMs);
    }

    SharedReceiveLimit shared{1 << 30, 0};
    ReceiveBudget budget{&shared};
    LiveReceiveStore store;
};

TEST_F(LiveReceiveStoreTest, SinglePieceMessageGoesInlineOnce) {
    const Bytes m = seeded_bytes(300, 1);
    EXPECT_EQ(give(piece(0, m, 0, 300)), LiveAnswer::Accepted);
    EXPECT_EQ(store.partial_count(), 0u);
    EXPECT_EQ(budget.buffered(), 0u);
    ByteView in = store.inline_messages().view();
    uint64_t size = 0;
    const size_t prefix = read_varint(in.data(), in.size(), size);
    ASSERT_EQ(size, 300u);
    uint64_t deadline = 0;
    std::memcpy(&deadline, in.data() + prefix, 8);
    EXPECT_EQ(deadline, kNow + 100 * kMs - 5 * kMs);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), in.begin() + prefix + 8));
    EXPECT_EQ(in.size(), prefix + 8 + 300);
    EXPECT_EQ(give(piece(0, m, 0, 300)), LiveAnswer::Accepted);
    EXPECT_EQ(store.inline_messages().size(), prefix + 8 + 300) << "a second copy is ignored";
}

TEST_F(LiveReceiveStoreTest, PiecesReassembleInAnyOrderAndReturnTheirCharge) {
    const Bytes m = seeded_bytes(3000, 2);
    EXPECT_EQ(give(piece(4, m, 2000, 1000)), LiveAnswer::Accepted);
    EXPECT_EQ(budget.buffered(), 3000u + 96);
    EXPECT_EQ(give(piece(4, m, 0, 1500)), LiveAnswer::Accepted);
    EXPECT_EQ(give(piece(4, m, 1000, 1000)), LiveAnswer::Accepted);  // overlaps both
    ASSERT_EQ(store.completed().size(), 1u);
    EXPECT_EQ(store.completed().front().bytes, m);
    EXPECT_EQ(store.completed().front().local_deadline, kNow + 95 * kMs);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(shared.usage, 0u);
    EXPECT_EQ(store.buffered(), 0u);
    EXPECT_EQ(give(piece(4, m, 0, 10)), LiveAnswer::Accepted);
    EXPECT_EQ(store.partial_count(), 0u) << "finished ids are ignored";
}

TEST_F(LiveReceiveStoreTest, ManyMessagesInterleavedInRandomOrder) {
    std::mt19937 rng(12);
    std::vector<Bytes> messages;
    std::vector<MessageFields> pieces;
    for (uint64_t id = 0; id < 300; ++id) {
        messages.push_back(seeded_bytes(701 + rng() % 5000, static_cast<uint32_t>(id)));  // never one piece
    }
    for (uint64_t id = 0; id < messages.size(); ++id) {
        const Bytes& m = messages[id];
        for (uint64_t at = 0; at < m.size(); at += 700) {
            const uint64_t n = std::min<uint64_t>(700, m.size() - at);
            pieces.push_back(piece(id, m, at, n));
            if (rng() % 4 == 0) pieces.push_back(piece(id, m, at, n));  // duplicates
        }
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    size_t most = 0;
    for (const auto& p : pieces) {
        ASSERT_EQ(give(p), LiveAnswer::Accepted);
        most = std::max(most, store.partial_count());
    }
    EXPECT_GT(most, 100u);
    std::vector<int> seen(messages.size(), 0);
    while (!store.completed().empty()) {
        const Bytes& got = store.completed().front().bytes;
        // Find which message this is: sizes and contents are distinct.
        bool found = false;
        for (size_t id = 0; id < messages.size() && !found; ++id) {
            if (messages[id] == got) {
                ++seen[id];
                found = true;
            }
        }
        EXPECT_TRUE(found);
        store.completed().pop_front();
    }
    const ByteView in = store.inline_messages().view();  // messages that came whole in one piece
    EXPECT_TRUE(in.empty());
    for (size_t id = 0; id < messages.size(); ++id) EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(store.partial_count(), 0u);
    EXPECT_EQ(budget.buffered(), 0u);
}

TEST_F(LiveReceiveStoreTest, DisagreementsAreViolations) {
    const Bytes m = seeded_bytes(3000, 3);
    const Bytes other = seeded_bytes(2000, 4);
    ASSERT_EQ(give(piece(1, m, 0, 1000)), LiveAnswer::Accepted);
    struct Case {
        const char* name;
        RepairFields symbol;
    };
    const Bytes sym(1000, 0);
    const Bytes short_sym(500, 0);
    const Case cases[] = {
        {"repair symbol of another size", {1, 100, 2000, 1000, 0, sym}},
        {"repair number of 48 blocks or more", {2, 100, 3000, 1000, 48, sym}},
    };
    for (const auto& c : cases) EXPECT_EQ(give(c.symbol), LiveAnswer::Disagrees) << c.name;
    EXPECT_EQ(give(piece(1, other, 0, 500)), LiveAnswer::Disagrees) << "piece of another size";
    ASSERT_EQ(give(RepairFields{1, 100, 3000, 1000, 0, sym}), LiveAnswer::Accepted);
    EXPECT_EQ(give(RepairFields{1, 100, 3000, 500, 1, short_sym}), LiveAnswer::Disagrees) << "another symbol length";
}

TEST_F(LiveReceiveStoreTest, RepairRebuildsTwoMissingPiecesAndIgnoresTheRest) {
    // One block of 10 source symbols of 1000 bytes, 3 repair symbols.
    const Bytes m = seeded_bytes(10000, 5);
    const auto g = RepairGeometry::for_symbol_size(10000, 1000);
    Bytes repair(3 * 1000);
    ReedSolomon::encode(g, m, 3, repair);
    for (int i = 0; i < 10; ++i) {
        if (i == 2 || i == 9) continue;
        ASSERT_EQ(give(piece(7, m, i * 1000, 1000)), LiveAnswer::Accepted);
    }
    auto symbol = [&](uint64_t k) {
        return RepairFields{7, 100, 10000, 1000, k, ByteView(repair).subspan(k * 1000, 1000)};
    };
    ASSERT_EQ(give(symbol(1)), LiveAnswer::Accepted);
    EXPECT_TRUE(store.completed().empty());
    EXPECT_EQ(budget.buffered(), 10000u + 96 + 1000 + 96);
    ASSERT_EQ(give(symbol(1)), LiveAnswer::Accepted);  // a duplicate costs nothing
    EXPECT_EQ(budget.buffered(), 10000u + 96 + 1000 + 96);
    ASSERT_EQ(give(symbol(0)), LiveAnswer::Accepted);
    ASSERT_EQ(store.completed().size(), 1u);
    EXPECT_EQ(store.completed().front().bytes, m);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(give(symbol(2)), LiveAnswer::Accepted);
    EXPECT_EQ(store.partial_count(), 0u);
    EXPECT_EQ(budget.buffered(), 0u);
}

TEST_F(LiveReceiveStoreTest, RepairHeldBeforeThePiecesDecodesOnceTheBlockIsSolvable) {
    // Two blocks (interleaved) of a 209-symbol message; block 1's repair arrives
    // first and is held until the block's pieces make it solvable.
    const uint32_t s = 256;
    const Bytes m = seeded_bytes(209 * s - 10, 6);
    const auto g = RepairGeometry::for_symbol_size(static_cast<uint32_t>(m.size()), s);
    ASSERT_EQ(g.blocks, 2u);
    Bytes repair(2 * 2 * s);
    ReedSolomon::encode(g, m, 2, repair);
    auto symbol = [&](uint64_t k) {
        return RepairFields{3, 100, m.size(), s, k, ByteView(repair).subspan(k * s, s)};
    };
    ASSERT_EQ(give(symbol(1)), LiveAnswer::Accepted);  // block 1, row 0
    for (uint32_t i = 0; i < g.symbol_count; ++i) {
        if (i == 1 || i == 4) continue;  // 1 is in block 1, 4 in block 0
        ASSERT_EQ(give(piece(3, m, uint64_t(i) * s, g.symbol_length(i))), LiveAnswer::Accepted);
    }
    EXPECT_TRUE(store.completed().empty());  // block 0 misses symbol 4
    EXPECT_EQ(budget.buffered(), m.size() + 96) << "block 1 was decoded and its symbol freed";
    ASSERT_EQ(give(symbol(0)), LiveAnswer::Accepted);  // block 0, row 0
    ASSERT_EQ(store.completed().size(), 1u);
    EXPECT_EQ(store.completed().front().bytes, m);
    EXPECT_EQ(budget.buffered(), 0u);
}

TEST_F(LiveReceiveStoreTest, AnIdFarAheadMovesTheWindow) {
    const Bytes m = seeded_bytes(2000, 7);
    ASSERT_EQ(give(piece(5, m, 0, 1000)), LiveAnswer::Accepted);
    ASSERT_EQ(give(piece(6, m, 0, 2000)), LiveAnswer::Accepted);  // done
    ASSERT_EQ(give(piece(1029, m, 0, 1000)), LiveAnswer::Accepted);  // base becomes 1029 - 1023
    EXPECT_EQ(store.window_base(), 6u);
    EXPECT_EQ(store.partial_count(), 1u) << "the partial message 5 fell below the window";
    EXPECT_EQ(budget.buffered(), 2000u + 96);
    EXPECT_EQ(give(piece(5, m, 1000, 1000)), LiveAnswer::Accepted);
    EXPECT_EQ(store.partial_count(), 1u) << "ids below the window are ignored";
    EXPECT_EQ(give(piece(6, m, 0, 2000)), LiveAnswer::Accepted);
    EXPECT_EQ(store.completed().size(), 0u) << "6 is still marked done";
    // A jump of more than the window clears every done bit.
    ASSERT_EQ(give(piece(5000, m, 0, 2000)), LiveAnswer::Accepted);
    EXPECT_EQ(store.window_base(), 5000u - 1023);
    EXPECT_EQ(store.partial_count(), 0u);
    EXPECT_EQ(budget.buffered(), 0u);
    const size_t before = store.inline_messages().size();
    ASSERT_EQ(give(piece(6 + 4 * 1024, m, 0, 2000)), LiveAnswer::Accepted);
    EXPECT_EQ(store.inline_messages().size(), before + 2 + 8 + 2000) << "an id sharing 6's bit is delivered";
}

TEST_F(LiveReceiveStoreTest, ExpiryDiscardsAndLatePiecesAreIgnored) {
    const Bytes m = seeded_bytes(2000, 8);
    ASSERT_EQ(give(piece(2, m, 0, 1000, 50)), LiveAnswer::Accepted);
    ASSERT_EQ(give(piece(3, m, 0, 1000, 60000)), LiveAnswer::Accepted);  // lifetime capped at 30 s
    ASSERT_TRUE(store.next_expiry());
    EXPECT_EQ(*store.next_expiry(), kNow + 50 * kMs + kProbe);
    store.expire(kNow + 50 * kMs + kProbe - 1, budget);
    EXPECT_EQ(store.partial_count(), 2u);
    store.expire(kNow + 50 * kMs + kProbe, budget);
    EXPECT_EQ(store.partial_count(), 1u);
    EXPECT_EQ(budget.buffered(), 2000u + 96);
    EXPECT_EQ(*store.next_expiry(), kNow + 30000 * kMs + kProbe);
    EXPECT_EQ(give(piece(2, m, 1000, 1000)), LiveAnswer::Accepted);
    EXPECT_EQ(store.partial_count(), 1u);
    EXPECT_TRUE(store.completed().empty());
    store.clear(budget);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(shared.usage, 0u);
    EXPECT_FALSE(store.next_expiry());
}

TEST_F(LiveReceiveStoreTest, MemoryLimits) {
    // 5 MiB of partial messages: a new 4 MiB message does not fit in 8 MiB + 8.
    const Bytes big(4 * 1024 * 1024 + 4, 1);
    const Bytes mid(1024 * 1024 + 4, 2);
    ASSERT_EQ(give(piece(0, big, 0, 1000)), LiveAnswer::Accepted);
    ASSERT_EQ(give(piece(1, mid, 0, 1000)), LiveAnswer::Accepted);
    EXPECT_EQ(give(piece(2, big, 0, 1000)), LiveAnswer::NoMemory);
    EXPECT_EQ(store.partial_count(), 2u);
    // A repair symbol is refused the same way once the store is full.
    const Bytes rest(3 * 1024 * 1024 - 300, 3);
    ASSERT_EQ(give(piece(3, rest, 0, 1000)), LiveAnswer::Accepted);
    const Bytes sym(1000, 0);
    EXPECT_EQ(give(RepairFields{3, 100, rest.size(), 1000, 0, sym}), LiveAnswer::NoMemory);
    EXPECT_LE(store.buffered(), LiveReceiveStore::kMaxBuffered);
    // And the connection's budget refuses beyond its allowance when the shared limit is reached.
    LiveReceiveStore other;
    SharedReceiveLimit tight{0, 0};
    ReceiveBudget small{&tight};
    const Bytes m = seeded_bytes(100000, 9);
    EXPECT_EQ(other.on_piece(piece(0, m, 0, 1000), kNow, kProbe, small, 0), LiveAnswer::Accepted);
    EXPECT_EQ(other.on_piece(piece(1, m, 0, 1000), kNow, kProbe, small, 0), LiveAnswer::NoMemory);
    other.clear(small);
    EXPECT_EQ(small.buffered(), 0u);
}

}  // namespace
}  // namespace libkvel::udp
