#include "libkvel/dht/external_address.h"

#include <algorithm>
#include <optional>
#include <random>

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/random.h"
#include "libkvel/dht/bep42.h"

namespace libkvel::dht {
namespace {

constexpr const char* kCategory = "dht";

// The /24 of an IPv4 address, the /64 of an IPv6 one.
IpAddress network_of(const IpAddress& ip) {
    IpAddress network = ip;
    const size_t kept = ip.is_v6() ? 8 : 3;
    std::fill(network.bytes.begin() + static_cast<ptrdiff_t>(kept), network.bytes.end(), uint8_t{0});
    return network;
}

}  // namespace

void ExternalAddress::vote(const IpAddress& voted, const Address& voter) {
    if (!voted.is_public() || !fits_family(voted) || voted == external_ip_) return;
    const IpAddress network = network_of(voter.ip);
    if (!voters_.contains(network) && voters_.size() >= kMaxVoters) {
        votes_.clear();
        voters_.clear();
    }
    if (!voters_.insert(network).second) return;
    const int32_t count = ++votes_[voted];
    KVEL_DEBUG(kCategory, "external IP vote: " << voted.to_string() << " (" << count << "/" << kVotesToAdopt
                                               << ", from " << voter.ip.to_string() << ")");
    if (count < kVotesToAdopt) return;
    votes_.clear();
    voters_.clear();
    adopt(voted);
}

void ExternalAddress::adopt(const IpAddress& ip) {
    if (!ip.is_public() || !fits_family(ip)) return;
    const bool same = ip == external_ip_;
    external_ip_ = ip;
    // Voters choose the address, so these lines are rate-limited: a crowd of
    // forged replies flipping it back and forth must not fill the log.
    if (bep42_id_valid(own_id_, ip)) {
        if (!same)
            KVEL_INFO_LIMITED(kCategory, "external address is " << ip.to_string()
                                                                << " (node id already BEP 42-compliant)");
        return;
    }
    uint32_t seed = 0;
    random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    std::mt19937 generator(seed);
    const std::optional<NodeId> id = make_bep42_node_id(ip, generator);
    if (!id) return;
    own_id_ = *id;
    table_.reset_id(own_id_);
    KVEL_INFO_LIMITED(kCategory, "external address is " << ip.to_string() << ", regenerated node id "
                                                        << own_id_.short_hex() << " (BEP 42)");
}

}  // namespace libkvel::dht
