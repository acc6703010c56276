/*
 * Keeps the peers announced for each info-hash within fixed limits. `hashes_` holds the peers and
 * `by_age_` orders the same hashes by last announce, so finding the one to evict needs no scan.
 * Each hash must have exactly one `by_age_` entry, keyed by its current `last_announced`, so the
 * two change together.
 */
#include "libkvel/dht/peer_store.h"

#include <algorithm>

namespace libkvel::dht {

void PeerStore::touch(const NodeId& info_hash, Peers& peers, int64_t now) {
    // Must come before the time changes, as the old time is part of the key to erase.
    by_age_.erase({peers.last_announced, info_hash});
    // An earlier `now` never moves a hash back in age.
    peers.last_announced = std::max(peers.last_announced, now);
    by_age_.insert({peers.last_announced, info_hash});
}

void PeerStore::add(const NodeId& info_hash, const Address& peer, int64_t now) {
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) {
        if (hashes_.size() >= kMaxHashes && !by_age_.empty()) {
            // Goes first because the next line removes the entry that names the hash.
            hashes_.erase(by_age_.begin()->second);
            by_age_.erase(by_age_.begin());
        }
        it = hashes_.emplace(info_hash, Peers{{}, now}).first;
        by_age_.insert({now, info_hash});
    } else {
        touch(info_hash, it->second, now);
    }
    std::vector<Entry>& entries = it->second.entries;
    auto same = std::find_if(entries.begin(), entries.end(), [&peer](const Entry& e) { return e.address == peer; });
    if (same != entries.end()) {
        // A repeated announce renews the time but keeps the peer's place in the list.
        same->time = now;
        return;
    }
    entries.push_back({peer, now});
    if (entries.size() > kMaxPeersPerHash) entries.erase(entries.begin());
}

std::vector<Address> PeerStore::get(const NodeId& info_hash, size_t max) const {
    std::vector<Address> peers;
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) return peers;
    const std::vector<Entry>& entries = it->second.entries;
    const size_t n = std::min(max, entries.size());
    peers.reserve(n);
    for (size_t i = 0; i < n; ++i) peers.push_back(entries[i].address);
    return peers;
}

void PeerStore::expire(int64_t now) {
    for (auto it = hashes_.begin(); it != hashes_.end();) {
        std::vector<Entry>& entries = it->second.entries;
        std::erase_if(entries, [now](const Entry& e) { return now - e.time > kExpiryNs; });
        if (!entries.empty()) {
            ++it;
            continue;
        }
        // Uses the key and time held in `it`, so it must precede the erase that invalidates them.
        by_age_.erase({it->second.last_announced, it->first});
        it = hashes_.erase(it);
    }
}

size_t PeerStore::peer_count(const NodeId& info_hash) const {
    auto it = hashes_.find(info_hash);
    return it == hashes_.end() ? 0 : it->second.entries.size();
}

}  // namespace libkvel::dht
