#include "libkvel/dht/peer_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'000 * kSecond;

NodeId hash(uint32_t n) { return id_sharing(NodeId{}, 0, n); }
Address peer(uint32_t n) { return public_address(n, static_cast<uint16_t>(1000 + n % 60000)); }

TEST(PeerStore, ListsPeersOldestFirstAndRefreshesInPlace) {
    PeerStore store;
    store.add(hash(1), peer(1), kStart);
    store.add(hash(1), peer(2), kStart + kSecond);
    store.add(hash(1), peer(1), kStart + 2 * kSecond);
    EXPECT_EQ(store.get(hash(1), 128), (std::vector<Address>{peer(1), peer(2)}));
    EXPECT_EQ(store.get(hash(1), 1), (std::vector<Address>{peer(1)}));
    EXPECT_TRUE(store.get(hash(2), 128).empty());
    // Same IP, another port: another peer.
    Address other_port = peer(1);
    other_port.port = 9;
    store.add(hash(1), other_port, kStart + 3 * kSecond);
    EXPECT_EQ(store.peer_count(hash(1)), 3u);
}

TEST(PeerStore, The129thPeerPushesOutTheOldest) {
    PeerStore store;
    for (uint32_t i = 0; i < 129; ++i) store.add(hash(1), peer(i), kStart + i);
    const std::vector<Address> peers = store.get(hash(1), 1000);
    ASSERT_EQ(peers.size(), PeerStore::kMaxPeersPerHash);
    EXPECT_EQ(peers.front(), peer(1));
    EXPECT_EQ(peers.back(), peer(128));
}

// Announced at 0; 30 minutes later it is still there, one second more and it
// is gone, its hash with it. A refresh restarts the clock.
TEST(PeerStore, EntriesExpireAfterThirtyMinutes) {
    PeerStore store;
    store.add(hash(1), peer(1), kStart);
    store.add(hash(1), peer(2), kStart);
    store.add(hash(2), peer(3), kStart);
    store.add(hash(1), peer(2), kStart + 10 * kSecond);
    store.expire(kStart + PeerStore::kExpiryNs);
    EXPECT_EQ(store.peer_count(hash(1)), 2u);
    EXPECT_EQ(store.hash_count(), 2u);
    store.expire(kStart + PeerStore::kExpiryNs + kSecond);
    EXPECT_EQ(store.get(hash(1), 128), (std::vector<Address>{peer(2)}));
    EXPECT_EQ(store.hash_count(), 1u);
    EXPECT_TRUE(store.get(hash(2), 128).empty());
}

// Any node with a token announces under any hash it likes: the number of
// hashes is capped, and a new one evicts the hash announced to least recently.
TEST(PeerStore, TheNumberOfHashesIsCappedEvictingTheLeastRecentlyAnnounced) {
    PeerStore store;
    for (uint32_t i = 0; i < PeerStore::kMaxHashes; ++i) store.add(hash(i), peer(i), kStart + i);
    // Hash 0 is the oldest, but announced to again.
    store.add(hash(0), peer(7), kStart + 100'000);
    store.add(hash(100'000), peer(1), kStart + 100'001);
    EXPECT_EQ(store.hash_count(), PeerStore::kMaxHashes);
    EXPECT_EQ(store.peer_count(hash(0)), 2u);
    EXPECT_EQ(store.peer_count(hash(1)), 0u) << "the least recently announced hash went";
    EXPECT_EQ(store.peer_count(hash(100'000)), 1u);
    for (uint32_t i = 0; i < 5 * PeerStore::kMaxHashes; ++i)
        store.add(hash(200'000 + i), peer(i), kStart + 200'000 + i);
    EXPECT_EQ(store.hash_count(), PeerStore::kMaxHashes);
    // Expiry and eviction agree on what is left.
    store.expire(kStart + 200'000 + PeerStore::kExpiryNs + 5 * PeerStore::kMaxHashes);
    EXPECT_EQ(store.hash_count(), 0u);
    store.add(hash(1), peer(1), kStart + 3 * PeerStore::kExpiryNs);
    EXPECT_EQ(store.hash_count(), 1u);
}

}  // namespace
}  // namespace libkvel::dht
