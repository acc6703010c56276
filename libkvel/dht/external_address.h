#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "libkvel/dht/node_id.h"
#include "libkvel/dht/routing_table.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// Orders addresses by family, then bytes, for the vote tables.
struct IpAddressLess {
    bool operator()(const IpAddress& a, const IpAddress& b) const {
        if (a.family != b.family) return a.family < b.family;
        return a.bytes < b.bytes;
    }
};

// How the DHT node learns its outside address: replies to our own calls
// carry the address they saw ("ip", BEP 42), each source network (a /24, an
// IPv6 /64) votes once between adoptions, and five agreeing voters make the
// node adopt it. Adopting an address that the
// node id does not fit draws a new BEP 42 id and re-keys the routing table.
// Part of the DHT node: it borrows the node's id and table, and runs on its
// loop thread only.
class ExternalAddress {
public:
    static constexpr int32_t kVotesToAdopt = 5;
    // Replies may come from any number of forged sources. Past this many
    // voters the count starts afresh, which bounds the tables and still lets
    // five honest voters in a row win.
    static constexpr size_t kMaxVoters = 256;

    // `own_id` and `table` must outlive this; both change on adoption.
    ExternalAddress(NodeId& own_id, RoutingTable& table, bool is_v6)
        : own_id_(own_id), table_(table), is_v6_(is_v6) {}

    // `voted` is what a reply from `voter` says our address is. Only for a
    // reply matched to a call of ours: anyone can send a response, and its
    // source address is the sender's choice.
    void vote(const IpAddress& voted, const Address& voter);
    // Also for an address learnt elsewhere (STUN). Ignores a non-public
    // address or one of the other family.
    void adopt(const IpAddress& ip);

    // Unset until the first adoption.
    const IpAddress& external_ip() const { return external_ip_; }
    size_t voter_count() const { return voters_.size(); }
    size_t candidate_count() const { return votes_.size(); }

private:
    bool fits_family(const IpAddress& ip) const { return is_v6_ ? ip.is_v6() : ip.is_v4(); }

    NodeId& own_id_;
    RoutingTable& table_;
    bool is_v6_;
    IpAddress external_ip_;
    std::map<IpAddress, int32_t, IpAddressLess> votes_;
    // The voters' networks, not their addresses: one host with a block of
    // addresses is still one voter.
    std::set<IpAddress, IpAddressLess> voters_;
};

}  // namespace libkvel::dht
