#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// One known node of the DHT; a plain value.
struct Contact {
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
    static constexpr uint16_t kUnknownRtt = 0xFFFF;
    // Learnt from someone else and never heard from directly.
    static constexpr uint8_t kUnconfirmed = 255;
    static constexpr uint8_t kMaxFails = 254;

    NodeId id;
    Address address;
    int64_t last_seen = kNever;  // steady-clock ns
    uint16_t rtt = kUnknownRtt;  // smoothed, ms
    uint8_t fails = kUnconfirmed;
    bool bep42 = false;  // the id fits the address's IP

    bool confirmed() const { return fails == 0; }
    // A reply came: confirmed, seen at `now` (steady clock), the round trip
    // smoothed by a third of the sample (kUnknownRtt leaves it as it was).
    void touch(uint16_t rtt_sample, int64_t now);
};

// Fewer failures first, then a BEP 42 id, then the quicker round trip.
bool ranks_better(const Contact& a, const Contact& b);

struct Bucket {
    std::vector<Contact> live;
    std::vector<Contact> replacements;  // waiting for room, at most 8
};

// The Kademlia routing table of one mainline-DHT node: contacts in k-buckets
// by the number of leading bits their id shares with the own id. Beyond
// plain Kademlia: larger first buckets when extended (128, 64, 32, 16), up
// to 8 replacements a bucket, ranking by failures, BEP 42 and round trip, at
// most one contact per public IP in the table and one per /24 (IPv4) or /64
// (IPv6) in a bucket, and room made in a full bucket by preferring diversity
// of the id bits after the bucket's prefix. The address rules are what keep
// one host (or one network) from filling the table with ids of its choosing.
// Owned by the DHT node and used on its loop thread only; no lock. Nothing
// here reports an error: refusals are false results and silent drops.
class RoutingTable {
public:
    static constexpr size_t kMaxBuckets = 159;
    static constexpr size_t kMaxReplacements = 8;

    RoutingTable(const NodeId& own_id, bool extended);

    // True when the contact is live afterwards. Promoting a replacement
    // overwrites `contact` with the merged entry.
    bool insert(Contact& contact);
    // A reply came from this contact at `now`: it is confirmed. The node
    // hands in its loop's time, which is also what refresh_candidate gets.
    bool node_seen(const NodeId& id, const Address& address, uint16_t rtt_sample, bool bep42,
                   int64_t now = steady_now_ns());
    // Another node told of it: it enters unconfirmed and so never splits a
    // bucket or displaces a live contact.
    void heard_about(const NodeId& id, const Address& address, bool bep42);
    // It sent us a query, from a source address anyone may forge: it waits
    // in the replacement list until it answers a ping of ours (node_seen).
    // A contact already in the table stays as it is.
    void add_querier(const NodeId& id, const Address& address, bool bep42);
    // Replacements never heard from directly, in buckets whose live list has
    // room, bucket by bucket: the queriers worth a ping.
    std::vector<Contact> unconfirmed_waiting() const;
    // A query to it timed out; it goes at once when a replacement waits,
    // else at its fifth failure in a row.
    void node_failed(const NodeId& id, const Address& address);

    // At most `count` live contacts, nearest to `target` first; without
    // `include_failed` only confirmed ones. Replacements are never returned.
    std::vector<Contact> closest(const NodeId& target, size_t count, bool include_failed) const;
    // Every confirmed live contact, bucket by bucket: what is saved to disk.
    std::vector<Contact> good_contacts() const;
    void insert_all(const std::vector<Contact>& contacts);
    size_t size() const;  // live contacts
    // A copy of the live contact heard from longest ago, whose last_seen in
    // the table becomes `now`; nothing when the table is empty.
    std::optional<Contact> refresh_candidate(int64_t now);
    // Re-buckets every contact around the new id, keeping those the rules
    // still admit.
    void reset_id(const NodeId& own_id);
    // Several lines, for the activity log.
    std::string dump() const;

    const NodeId& own_id() const { return own_id_; }
    const std::vector<Bucket>& buckets() const { return buckets_; }
    size_t capacity(size_t bucket) const;

private:
    size_t bucket_index(const NodeId& id) const;
    bool allow_address(const Contact& contact, size_t bucket);
    void split(size_t bucket);
    void trim(size_t bucket);
    void fill_from_replacements(size_t bucket);
    void drop_empty_trailing_buckets();
    bool replace_in_full_bucket(size_t bucket, const Contact& contact);
    void add_replacement(size_t bucket, const Contact& contact);
    void overwrite(Contact& slot, const Contact& contact);
    void count_ip(const Address& address);
    void uncount_ip(const Address& address);
    bool insert_from(Contact& contact, bool admitted);
    void add_unconfirmed_replacement(const Contact& contact);

    NodeId own_id_;
    bool extended_;
    std::vector<Bucket> buckets_;
    // Contacts, live or waiting, per public IP; an entry goes at 0.
    std::unordered_map<IpAddress, int32_t> ip_counts_;
};

}  // namespace libkvel::dht
