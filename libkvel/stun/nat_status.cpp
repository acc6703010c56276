#include "libkvel/stun/nat_status.h"

#include <algorithm>
#include <unordered_set>

namespace libkvel {

void NatStatus::add_vote(const PeerId& peer, const Address& observed, bool own) {
    if (observed.ip.family == IpFamily::Unset || observed.port == 0) return;
    std::lock_guard lock(mutex_);
    auto it = votes_.find(peer);
    if (it == votes_.end()) {
        if (votes_.size() >= kMaxVotes) return;
        it = votes_.emplace(peer, NatVote{}).first;
    }
    it->second = NatVote{observed, own, next_seq_++};
}

void NatStatus::forget_peer(const PeerId& peer) {
    std::lock_guard lock(mutex_);
    votes_.erase(peer);
}

void NatStatus::reset() {
    std::lock_guard lock(mutex_);
    votes_.clear();
    next_seq_ = 1;
}

std::vector<Address> NatStatus::external_addresses() {
    std::vector<NatVote> copies;
    {
        std::lock_guard lock(mutex_);
        copies.reserve(votes_.size());
        for (const auto& [peer, vote] : votes_) copies.push_back(vote);
    }
    std::sort(copies.begin(), copies.end(), [](const NatVote& a, const NatVote& b) { return a.seq > b.seq; });
    std::vector<Address> out;
    std::unordered_set<Address> seen;
    for (const NatVote& vote : copies) {
        if (seen.insert(vote.address).second) out.push_back(vote.address);
    }
    return out;
}

NatMapping NatStatus::mapping() {
    std::lock_guard lock(mutex_);
    size_t own = 0;
    size_t translated = 0;
    bool all_equal = true;
    const Address* first = nullptr;
    for (const auto& [peer, vote] : votes_) {
        if (vote.own) {
            ++own;
            continue;
        }
        ++translated;
        if (first == nullptr) {
            first = &vote.address;
        } else if (vote.address != *first) {
            all_equal = false;
        }
    }
    if (translated == 0) return own > 0 ? NatMapping::Untranslated : NatMapping::Undetermined;
    if (translated == 1) return NatMapping::Undetermined;
    return all_equal ? NatMapping::EndpointIndependent : NatMapping::PerDestination;
}

}  // namespace libkvel
