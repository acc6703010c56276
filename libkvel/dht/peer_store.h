#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// The peers that other nodes announced to us (announce_peer), by info-hash,
// each list in the order first announced. Any node that fetched a token can
// announce under any hash it likes, so both the lists and the number of
// hashes are capped; when a new hash finds the store full, the hash announced
// to least recently goes. Owned by the DHT node, used on its loop thread
// only; no lock. Times are steady-clock ns handed in by the caller.
class PeerStore {
public:
    static constexpr size_t kMaxPeersPerHash = 128;
    static constexpr size_t kMaxHashes = 2000;
    static constexpr int64_t kExpiryNs = 1'800'000'000'000;  // 30 minutes

    // A peer already listed (same IP, family and port) is refreshed in place;
    // a new one is appended, pushing out the oldest past kMaxPeersPerHash.
    void add(const NodeId& info_hash, const Address& peer, int64_t now);
    // The first `max` peers, oldest first; empty for an unknown hash.
    std::vector<Address> get(const NodeId& info_hash, size_t max) const;
    // Drops every entry last announced more than kExpiryNs before `now`, and
    // the hashes left with none.
    void expire(int64_t now);

    size_t hash_count() const { return hashes_.size(); }
    size_t peer_count(const NodeId& info_hash) const;

private:
    struct Entry {
        Address address;
        int64_t time = 0;
    };
    struct Peers {
        std::vector<Entry> entries;
        int64_t last_announced = 0;
    };

    void touch(const NodeId& info_hash, Peers& peers, int64_t now);

    std::map<NodeId, Peers> hashes_;
    // (last_announced, hash) of every hash: the eviction order.
    std::set<std::pair<int64_t, NodeId>> by_age_;
};

}  // namespace libkvel::dht
