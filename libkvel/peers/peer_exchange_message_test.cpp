#include "libkvel/peers/peer_exchange_message.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

PeerId id_of(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

Bytes entry_bytes(std::initializer_list<uint8_t> address_entry, uint8_t id_fill) {
    Bytes out(address_entry);
    out.insert(out.end(), 32, id_fill);
    return out;
}

Bytes answer_head(uint16_t count) {
    return {1, 1, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PexMessageTest, RequestWireAndReading) {
    EXPECT_EQ(encode_pex_request(32), (Bytes{1, 0, 0, 32}));
    EXPECT_EQ(encode_pex_request(65535), (Bytes{1, 0, 0xFF, 0xFF}));
    struct Row {
        const char* name;
        Bytes payload;
        std::optional<uint16_t> wanted;
    } rows[] = {
        {"plain", {1, 0, 0x01, 0x02}, 0x0102},
        {"trailing_bytes_ignored", {1, 0, 0, 7, 9, 9, 9}, 7},
        {"wanted_zero", {1, 0, 0, 0}, 0},
        {"short", {1, 0, 7}, std::nullopt},
        {"kind_only", {1, 0}, std::nullopt},
        {"version_2", {2, 0, 0, 7}, std::nullopt},
        {"version_0", {0, 0, 0, 7}, std::nullopt},
        {"kind_2", {1, 2, 0, 7}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<PexMessage> m = decode_pex_message(row.payload);
        ASSERT_EQ(m.has_value(), row.wanted.has_value());
        if (!m) continue;
        EXPECT_EQ(m->kind, PexKind::Request);
        EXPECT_EQ(m->wanted, *row.wanted);
    }
}

TEST(PexMessageTest, AnswerRoundTripsAndSkipsUnsetAddresses) {
    const std::vector<PexEntry> entries = {
        {Address::from_host_port("192.0.2.7", 7700), id_of(0xA1)},
        {Address{}, id_of(0xA2)},
        {Address::from_host_port("2001:db8::1", 7701), id_of(0xA3)},
    };
    const Bytes wire = encode_pex_answer(entries);
    EXPECT_EQ(wire.size(), 4u + 39 + 51);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), answer_head(2));
    const std::optional<PexMessage> m = decode_pex_message(wire);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, PexKind::Answer);
    EXPECT_EQ(m->count, 2);
    EXPECT_EQ(m->entries, (std::vector<PexEntry>{entries[0], entries[2]}));
}

TEST(PexMessageTest, AnswerKeepsEntriesBeforeTheFirstBadOne) {
    const Bytes good1 = entry_bytes({4, 192, 0, 2, 1, 0, 1}, 1);
    const Bytes good2 = entry_bytes({4, 192, 0, 2, 2, 0, 2}, 2);
    const Bytes length6 = entry_bytes({6, 1, 2, 3, 4, 5, 6, 0, 3}, 3);
    const Bytes zero = entry_bytes({4, 0, 0, 0, 0, 0, 0}, 4);
    const Bytes three = cat(cat(cat(answer_head(3), good1), good2), good1);
    struct Row {
        const char* name;
        Bytes payload;
        size_t entries;
        size_t limit = kPexMaxCount;
    } rows[] = {
        {"length_6_after_two_good", cat(cat(cat(answer_head(3), good1), good2), length6), 2},
        // The reader's limit stops it before the count does.
        {"limit_below_the_count", three, 2, 2},
        {"limit_zero", three, 0, 0},
        {"limit_above_the_count", three, 3, 4},
        {"count_below_the_entries", cat(cat(answer_head(1), good1), good2), 1},
        {"count_above_the_entries", cat(cat(answer_head(500), good1), good2), 2},
        {"id_cut_short", cat(answer_head(2), cat(good1, Bytes(good2.begin(), good2.end() - 1))), 1},
        {"count_zero", cat(answer_head(0), good1), 0},
        // A zero address is read as written: skipping it is the dialer's rule.
        {"zero_address_read", cat(answer_head(1), zero), 1},
        {"head_only", answer_head(65535), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<PexMessage> m = decode_pex_message(row.payload, row.limit);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, PexKind::Answer);
        EXPECT_EQ(m->entries.size(), row.entries);
    }
    EXPECT_FALSE(decode_pex_message(Bytes{1, 1, 0}));
}

}  // namespace
}  // namespace libkvel
