#include "libkvel/rendezvous/rendezvous_frames.h"

#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel::rendezvous {
namespace {

using test_support::from_hex;
using test_support::to_hex;

Address addr(const char* host, uint16_t port) { return Address::from_host_port(host, port); }

PeerId id_of(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

KeyHash key_of(uint8_t fill) {
    KeyHash key;
    key.fill(fill);
    return key;
}

std::string repeat(const std::string& hex, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex;
    return out;
}

PeerInfo info(uint8_t fill, std::vector<Address> addresses, uint32_t transport = 0,
              std::optional<Address> seen = std::nullopt) {
    PeerInfo p;
    p.id = id_of(fill);
    p.addresses = std::move(addresses);
    p.transport = transport;
    p.address = seen;
    return p;
}

// A told-of entry as hex: the id filled with one byte, then the addresses.
std::string entry_hex(uint8_t fill, const std::string& addresses_hex, size_t n) {
    return to_hex(id_of(fill).bytes.data(), 32) + to_hex(std::vector<uint8_t>{static_cast<uint8_t>(n)}) +
           addresses_hex;
}

const std::string kV4 = "04c00002071e14";                            // 192.0.2.7:7700
const std::string kV6 = "1020010db80000000000000000000000011e14";  // [2001:db8::1]:7700

TEST(RendezvousFramesTest, WritersLayOutTheBytes) {
    const std::string key1 = repeat("11", 32), key2 = repeat("22", 32);
    struct Row {
        const char* name;
        Bytes written;
        std::string hex;
    } rows[] = {
        {"hello", write_hello(), "0100"},
        {"register", write_key_frame(Kind::Register, key_of(0x11)), "0101" + key1},
        {"take_back", write_key_frame(Kind::TakeBack, key_of(0x22)), "0107" + key2},
        {"watch_empty", write_watch({}), "01050000"},
        {"watch_two", write_watch({key_of(0x11), key_of(0x22)}), "01050002" + key1 + key2},
        {"answer_empty", write_watch_answer({}), "01060000"},
        {"answer_capped", write_watch_answer({{key_of(0x11), 3}, {key_of(0x22), 70000}}),
         "01060002" + key1 + "0003" + key2 + "ffff"},
    };
    for (const Row& row : rows) EXPECT_EQ(to_hex(row.written), row.hex) << row.name;
}

TEST(RendezvousFramesTest, CompactAddressForms) {
    struct Row {
        const char* name;
        Address address;
        std::string hex;
    } rows[] = {
        {"ipv4", addr("192.0.2.7", 7700), kV4},
        {"ipv6", addr("2001:db8::1", 7700), kV6},
        {"no_family", Address{}, "000000"},
    };
    for (const Row& row : rows) {
        Bytes out{0xaa};  // appends, never overwrites
        write_address(out, row.address);
        EXPECT_EQ(to_hex(out), "aa" + row.hex) << row.name;
    }
}

TEST(RendezvousFramesTest, WatchWriterCutsAtTheLimit) {
    const std::vector<KeyHash> keys(kMaxWatchKeys + 1, key_of(1));
    const Bytes frame = write_watch(keys);
    EXPECT_EQ(frame.size(), 4 + 32 * kMaxWatchKeys);
    const std::vector<WatchCount> counts(kMaxWatchKeys + 1, WatchCount{key_of(1), 1});
    const Bytes answer = write_watch_answer(counts);
    ASSERT_EQ(answer.size(), 4 + 34 * kMaxWatchKeys);
    EXPECT_EQ(to_hex(ByteView(answer).first(4)), "01060200");
}

TEST(RendezvousFramesTest, AddressesToTell) {
    const Address a = addr("192.0.2.1", 1000), b = addr("192.0.2.2", 1000), c = addr("2001:db8::3", 1000),
                  d = addr("192.0.2.4", 1000), e = addr("192.0.2.5", 1000), seen = addr("198.51.100.9", 4000);
    struct Row {
        const char* name;
        PeerInfo peer;
        std::vector<Address> told;
    } rows[] = {
        {"udp_seen_address_first", info(1, {a, b}, 1, seen), {seen, a, b}},
        {"tcp_own_list_only", info(1, {a, b}, 0, seen), {a, b}},
        {"udp_without_seen_address", info(1, {a}, 1), {a}},
        {"seen_address_not_repeated", info(1, {seen, a}, 1, seen), {seen, a}},
        {"at_most_four", info(1, {a, b, c, d, e}, 1, seen), {seen, a, b, c}},
        {"unusable_skipped",
         info(1, {addr("192.0.2.1", 0), Address{IpAddress{}, 1000}, addr("0.0.0.0", 1000), addr("::", 1000), a, a}),
         {a}},
        {"nothing_to_tell", info(1, {addr("0.0.0.0", 0)}), {}},
    };
    for (const Row& row : rows) EXPECT_EQ(addresses_to_tell(row.peer), row.told) << row.name;
}

TEST(RendezvousFramesTest, PeerListWritesListedPeersWithSomethingToTell) {
    const Address a = addr("192.0.2.7", 7700), b = addr("2001:db8::1", 7700);
    PeerSnapshot snapshot;
    snapshot[id_of(1)] = info(1, {a});
    snapshot[id_of(2)] = info(2, {addr("0.0.0.0", 9)});  // connected but nothing to tell
    snapshot[id_of(3)] = info(3, {a, b});
    const Bytes frame = write_peer_list(Kind::ToldOf, {id_of(1), id_of(2), id_of(9), id_of(3)}, snapshot);
    EXPECT_EQ(to_hex(frame), "010202" + entry_hex(1, kV4, 1) + entry_hex(3, kV4 + kV6, 2));

    const Bytes empty = write_peer_list(Kind::Moved, {id_of(9)}, snapshot);
    EXPECT_EQ(to_hex(empty), "010300");

    const std::optional<Frame> read = read_frame(frame);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, Kind::ToldOf);
    const auto peers = read_peer_list(read->payload);
    ASSERT_TRUE(peers);
    EXPECT_EQ(*peers, (std::vector<ToldPeer>{{id_of(1), {a}}, {id_of(3), {a, b}}}));
}

TEST(RendezvousFramesTest, PeerListWriterStopsAtTheEntryLimit) {
    PeerSnapshot snapshot;
    std::vector<PeerId> ids;
    for (uint8_t i = 1; i <= 70; ++i) {
        ids.push_back(id_of(i));
        snapshot[id_of(i)] = info(i, {addr("192.0.2.7", 7700)});
    }
    const Bytes frame = write_peer_list(Kind::ToldOf, ids, snapshot);
    EXPECT_EQ(frame[2], kMaxListEntries);
    EXPECT_EQ(frame.size(), 3 + kMaxListEntries * (33 + 7));
}

TEST(RendezvousFramesTest, ServerListTakesEachServersFirstAddress) {
    PeerSnapshot snapshot;
    snapshot[id_of(1)] = info(1, {addr("192.0.2.7", 7700), addr("192.0.2.8", 7700)});
    snapshot[id_of(2)] = info(2, {});
    snapshot[id_of(3)] = info(3, {addr("2001:db8::1", 7700)});
    const std::optional<Bytes> frame = write_server_list({id_of(1), id_of(2), id_of(9), id_of(3)}, snapshot);
    ASSERT_TRUE(frame);
    EXPECT_EQ(to_hex(*frame), "010402" + kV4 + kV6);
    EXPECT_FALSE(write_server_list({id_of(2), id_of(9)}, snapshot)) << "an empty server list is not sent";
}

TEST(RendezvousFramesTest, FrameChecks) {
    struct Row {
        const char* name;
        Bytes frame;
        bool accepted;
    } rows[] = {
        {"empty", {}, false},
        {"one_byte", {1}, false},
        {"bare_hello", {1, 0}, true},
        {"hello_with_trailing_bytes", {1, 0, 9, 9}, true},
        {"version_0", {0, 0}, false},
        {"version_2", {2, 1}, false},
        {"last_kind", {1, 7}, true},
        {"kind_8", {1, 8}, false},
        {"kind_255", {1, 255}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(read_frame(row.frame).has_value(), row.accepted) << row.name;

    Bytes largest(kHeaderSize + kMaxPayload, 0);
    largest[0] = 1;
    largest[1] = static_cast<uint8_t>(Kind::WatchAnswer);
    const std::optional<Frame> read = read_frame(largest);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->payload.size(), kMaxPayload);
    EXPECT_EQ(read->payload.data(), largest.data() + 2);
    largest.push_back(0);
    EXPECT_FALSE(read_frame(largest)) << "a payload one byte over the largest";
}

TEST(RendezvousFramesTest, ReadAddress) {
    struct Row {
        const char* name;
        std::string hex;
        bool whole;
        std::optional<Address> address;
        size_t left;  // bytes after the entry
    } rows[] = {
        {"ipv4", kV4 + "ff", true, addr("192.0.2.7", 7700), 1},
        {"ipv6", kV6, true, addr("2001:db8::1", 7700), 0},
        {"zero_ipv4", "04000000001e14", true, std::nullopt, 0},
        {"zero_ipv6", "10" + repeat("00", 16) + "1e14", true, std::nullopt, 0},
        {"port_0", "04c00002070000", true, std::nullopt, 0},
        {"nothing", "", false, std::nullopt, 0},
        {"length_0", "000000", false, std::nullopt, 3},
        {"length_5", "05c0000207011e14", false, std::nullopt, 8},
        {"address_cut", "04c00002", false, std::nullopt, 4},
        {"port_missing", "04c0000207", false, std::nullopt, 5},
        {"port_half", "04c00002071e", false, std::nullopt, 6},
        {"ipv6_cut", "1020010db8", false, std::nullopt, 5},
    };
    for (const Row& row : rows) {
        const Bytes bytes = from_hex(row.hex);
        ByteView cursor(bytes);
        std::optional<Address> out = addr("203.0.113.1", 1);
        EXPECT_EQ(read_address(cursor, out), row.whole) << row.name;
        EXPECT_EQ(out, row.address) << row.name;
        EXPECT_EQ(cursor.size(), row.left) << row.name;
    }
}

TEST(RendezvousFramesTest, KeyPayloadIsExactlyOneHash) {
    for (size_t size : {0u, 31u, 33u}) EXPECT_FALSE(read_key_payload(Bytes(size, 5))) << size;
    EXPECT_EQ(read_key_payload(Bytes(32, 5)), key_of(5));
}

TEST(RendezvousFramesTest, ReadPeerList) {
    const std::string zero_v4 = "04000000001e14", port0 = "04c00002070000";
    std::string seventy = "46";
    for (uint8_t i = 1; i <= 70; ++i) seventy += entry_hex(i, kV4, 1);
    struct Row {
        const char* name;
        std::string hex;
        std::optional<size_t> entries;
    } rows[] = {
        {"empty_payload", "", std::nullopt},
        {"count_0", "00", 0},
        {"two_entries", "02" + entry_hex(1, kV4, 1) + entry_hex(2, kV6 + kV4, 2), 2},
        {"entry_without_addresses", "01" + entry_hex(1, "", 0), 1},
        {"trailing_bytes_ignored", "01" + entry_hex(1, kV4, 1) + "abcd", 1},
        {"count_70_read_as_64", seventy, 64},
        {"fifth_address_refuses_all", "02" + entry_hex(1, kV4, 1) + entry_hex(2, repeat(kV4, 5), 5), std::nullopt},
        {"fewer_entries_than_count", "03" + entry_hex(1, kV4, 1) + entry_hex(2, kV4, 1), std::nullopt},
        {"id_cut", "01" + repeat("01", 31), std::nullopt},
        {"address_count_missing", "01" + repeat("01", 32), std::nullopt},
        {"fewer_addresses_than_n", "01" + entry_hex(1, kV4, 2), std::nullopt},
        {"bad_address_length", "01" + entry_hex(1, "05c0000207011e14", 1), std::nullopt},
        {"unusable_addresses_kept_as_empty_entry", "02" + entry_hex(1, zero_v4 + port0, 2) + entry_hex(2, kV4, 1), 2},
    };
    for (const Row& row : rows) {
        const auto peers = read_peer_list(from_hex(row.hex));
        ASSERT_EQ(peers.has_value(), row.entries.has_value()) << row.name;
        if (peers) {
            EXPECT_EQ(peers->size(), *row.entries) << row.name;
        }
    }

    const auto kept = read_peer_list(from_hex("02" + entry_hex(1, zero_v4 + port0, 2) + entry_hex(2, kV4, 1)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<ToldPeer>{{id_of(1), {}}, {id_of(2), {addr("192.0.2.7", 7700)}}}));
    const auto first64 = read_peer_list(from_hex(seventy));
    ASSERT_TRUE(first64);
    EXPECT_EQ(first64->back().id, id_of(64));
}

TEST(RendezvousFramesTest, EveryCutOfAPeerListIsRefused) {
    const Bytes whole = from_hex("02" + entry_hex(1, kV4 + kV6, 2) + entry_hex(2, kV6, 1));
    ASSERT_TRUE(read_peer_list(whole));
    for (size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));  // exact size for the sanitizers
        EXPECT_FALSE(read_peer_list(cut)) << n << " bytes";
    }
}

TEST(RendezvousFramesTest, ReadAddressList) {
    const Address v4 = addr("192.0.2.7", 7700), v6 = addr("2001:db8::1", 7700);
    struct Row {
        const char* name;
        std::string hex;
        std::optional<std::vector<Address>> addresses;
    } rows[] = {
        {"empty_payload", "", std::nullopt},
        {"two", "02" + kV4 + kV6, std::vector<Address>{v4, v6}},
        {"count_64", "40" + repeat(kV4, 64), std::vector<Address>{v4}},
        {"count_65", "41" + repeat(kV4, 65), std::nullopt},
        {"duplicates_give_one", "03" + kV4 + kV4 + kV4, std::vector<Address>{v4}},
        {"unusable_skipped", "02" "04000000001e14" + kV6, std::vector<Address>{v6}},
        {"nothing_usable", "01" "04c00002070000", std::nullopt},
        {"count_0", "00", std::nullopt},
        {"fewer_than_count", "02" + kV4, std::nullopt},
        {"address_cut", "01" "04c000", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(read_address_list(from_hex(row.hex)), row.addresses) << row.name;
}

TEST(RendezvousFramesTest, CountedListsMustMatchTheirLength) {
    auto watch_payload = [](size_t n, size_t size) {
        Bytes p(size, 7);
        if (size >= 2) {
            p[0] = static_cast<uint8_t>(n >> 8);
            p[1] = static_cast<uint8_t>(n);
        }
        return p;
    };
    struct Row {
        const char* name;
        size_t item;  // 32 for a watch, 34 for a watch answer
        Bytes payload;
        std::optional<size_t> n;
    } rows[] = {
        {"watch_empty_payload", 32, {}, std::nullopt},
        {"watch_one_byte", 32, {0}, std::nullopt},
        {"watch_n0", 32, watch_payload(0, 2), 0},
        {"watch_n1", 32, watch_payload(1, 34), 1},
        {"watch_n1_short", 32, watch_payload(1, 33), std::nullopt},
        {"watch_n1_long", 32, watch_payload(1, 35), std::nullopt},
        {"watch_n512", 32, watch_payload(512, 2 + 32 * 512), 512},
        {"watch_n513_length_matches", 32, watch_payload(513, 2 + 32 * 513), std::nullopt},
        {"watch_n65535_claims_more", 32, watch_payload(65535, 34), std::nullopt},
        {"answer_n0", 34, watch_payload(0, 2), 0},
        {"answer_n512", 34, watch_payload(512, 2 + 34 * 512), 512},
        {"answer_n512_one_over", 34, watch_payload(512, 3 + 34 * 512), std::nullopt},
        {"answer_n512_one_under", 34, watch_payload(512, 1 + 34 * 512), std::nullopt},
        {"answer_n513_length_matches", 34, watch_payload(513, 2 + 34 * 513), std::nullopt},
        {"answer_one_byte", 34, {0}, std::nullopt},
    };
    for (const Row& row : rows) {
        std::optional<size_t> n;
        if (row.item == 32) {
            const auto keys = read_watch(row.payload);
            if (keys) n = keys->size();
        } else {
            const auto counts = read_watch_answer(row.payload);
            if (counts) n = counts->size();
        }
        EXPECT_EQ(n, row.n) << row.name;
    }
}

TEST(RendezvousFramesTest, WatchesRoundTrip) {
    const std::vector<KeyHash> keys{key_of(1), key_of(2), key_of(3)};
    const Bytes watch = write_watch(keys);
    const auto frame = read_frame(watch);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::Watch);
    EXPECT_EQ(read_watch(frame->payload), keys);

    const std::vector<WatchCount> counts{{key_of(1), 0}, {key_of(2), 65535}, {key_of(3), 1u << 20}};
    const Bytes answer_bytes = write_watch_answer(counts);
    const auto answer = read_frame(answer_bytes);
    ASSERT_TRUE(answer);
    const auto read = read_watch_answer(answer->payload);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<WatchCount>{{key_of(1), 0}, {key_of(2), 65535}, {key_of(3), 65535}}));
}

}  // namespace
}  // namespace libkvel::rendezvous
