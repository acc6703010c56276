#include "libkvel/stun/nat_status.h"

#include <algorithm>
#include <limits>

namespace libkvel {

namespace {

size_t family_slot(const Address& address) { return address.ip.is_v6() ? 1 : 0; }

}  // namespace

void NatStatus::add_vote(const PeerId& peer, const IpAddress& voter, const Address& observed, bool own) {
    if (observed.ip.family == IpFamily::Unset || observed.port == 0 || voter.family == IpFamily::Unset) return;
    const IpAddress host = voter.host_prefix();
    std::lock_guard lock(mutex_);
    auto it = votes_.find(peer);
    if (it == votes_.end() || it->second.voter != host) {
        if (it == votes_.end() && votes_.size() >= kMaxVotes) return;
        const size_t from_host = static_cast<size_t>(
            std::count_if(votes_.begin(), votes_.end(), [&](const auto& entry) { return entry.second.voter == host; }));
        if (from_host >= kMaxVotesPerVoter) {
            // A peer that moved onto a full host loses its place rather than
            // keep voting for a host it no longer comes from.
            if (it != votes_.end()) votes_.erase(it);
            return;
        }
    }
    if (it == votes_.end()) it = votes_.emplace(peer, NatVote{}).first;
    NatVote& vote = it->second;
    if (vote.seq == 0 || vote.address != observed) vote.seq = next_seq_++;
    vote.address = observed;
    vote.voter = host;
    vote.own = own;
}

void NatStatus::confirm(const Address& reflexive, bool own) {
    if (reflexive.ip.family == IpFamily::Unset || reflexive.port == 0) return;
    const Address address{reflexive.ip.unmapped(), reflexive.port};
    std::lock_guard lock(mutex_);
    confirmed_[family_slot(address)] = NatVote{address, IpAddress{}, own, 0};
}

void NatStatus::forget_peer(const PeerId& peer) {
    std::lock_guard lock(mutex_);
    votes_.erase(peer);
}

void NatStatus::reset() {
    std::lock_guard lock(mutex_);
    votes_.clear();
    confirmed_[0].reset();
    confirmed_[1].reset();
    next_seq_ = 1;
}

std::vector<NatStatus::Tally> NatStatus::tallies() {
    std::vector<NatVote> votes;
    std::optional<NatVote> confirmed[2];
    {
        std::lock_guard lock(mutex_);
        votes.reserve(votes_.size());
        for (const auto& [peer, vote] : votes_) votes.push_back(vote);
        confirmed[0] = confirmed_[0];
        confirmed[1] = confirmed_[1];
    }
    // A host speaks once, with its oldest vote: identities it adds later
    // cannot change what it said.
    std::sort(votes.begin(), votes.end(), [](const NatVote& a, const NatVote& b) { return a.seq < b.seq; });
    std::vector<IpAddress> heard;
    std::vector<Tally> out;
    auto tally_of = [&out](const Address& address) -> Tally& {
        auto it = std::find_if(out.begin(), out.end(), [&](const Tally& t) { return t.address == address; });
        if (it != out.end()) return *it;
        return out.emplace_back(Tally{address, false, false, 0, std::numeric_limits<uint64_t>::max()});
    };
    for (const NatVote& vote : votes) {
        if (std::find(heard.begin(), heard.end(), vote.voter) != heard.end()) continue;
        heard.push_back(vote.voter);
        Tally& tally = tally_of(vote.address);
        tally.own = tally.own || vote.own;
        ++tally.observers;
        tally.oldest = std::min(tally.oldest, vote.seq);
    }
    for (const std::optional<NatVote>& answer : confirmed) {
        if (!answer) continue;
        Tally& tally = tally_of(answer->address);
        tally.own = tally.own || answer->own;
        tally.confirmed = true;
        ++tally.observers;
        tally.oldest = 0;
    }
    std::sort(out.begin(), out.end(), [](const Tally& a, const Tally& b) {
        if (a.observers != b.observers) return a.observers > b.observers;
        return a.oldest < b.oldest;
    });
    // The STUN answer goes ahead of every vote of its own family, wherever
    // the count put it.
    for (size_t i = 0; i < out.size(); ++i) {
        if (!out[i].confirmed) continue;
        const auto first = std::find_if(out.begin(), out.end(), [&](const Tally& t) {
            return t.address.ip.family == out[i].address.ip.family;
        });
        std::rotate(first, out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return out;
}

std::vector<Address> NatStatus::external_addresses() {
    std::vector<Address> out;
    for (const Tally& tally : tallies()) out.push_back(tally.address);
    return out;
}

NatMapping NatStatus::mapping() {
    size_t own = 0;
    size_t translated = 0;
    size_t leading = 0;
    for (const Tally& tally : tallies()) {
        if (tally.own) {
            own += tally.observers;
            continue;
        }
        if (translated == 0) leading = tally.observers;
        translated += tally.observers;
    }
    if (translated == 0) return own > 0 ? NatMapping::Untranslated : NatMapping::Undetermined;
    if (translated == 1) return NatMapping::Undetermined;
    // Behind a per-destination NAT every observer sees another port; a lone
    // dissenter among agreeing hosts is what a lying one looks like.
    return 2 * leading > translated ? NatMapping::EndpointIndependent : NatMapping::PerDestination;
}

}  // namespace libkvel
