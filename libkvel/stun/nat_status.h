#pragma once

// How connected peers see this node: each peer's vote for the address and
// port at which it saw the node, and what the votes say about the NAT.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace libkvel {

enum class NatMapping : uint8_t {
    Undetermined = 0,         // no vote, or a single translated one
    Untranslated = 1,         // no translated vote, at least one at a local address
    EndpointIndependent = 2,  // two or more translated votes, all the same
    PerDestination = 3,       // two or more translated votes that differ (symmetric NAT)
};

// Where one peer saw this node.
struct NatVote {
    Address address;
    bool own = false;  // one of the node's own local addresses; false: a translated vote
    uint64_t seq = 0;  // arrival number: a later vote has a larger one
};

// What hole punching asks of the node's view of itself. Any thread.
class ExternalAddressService {
public:
    virtual ~ExternalAddressService() = default;
    // Every voted address once, the newest vote's first.
    virtual std::vector<Address> external_addresses() = 0;
    virtual NatMapping mapping() = 0;
};

// One vote per peer, at most kMaxVotes: peers choose what they report, so a
// crowd of them buys no more than that many entries. Every member is
// thread-safe and holds the one mutex only for a copy or a walk.
class NatStatus final : public ExternalAddressService {
public:
    static constexpr size_t kMaxVotes = 32;

    // The peer saw this node at `observed`; `own` when that is one of the
    // node's own local addresses (the same address, family and port). A
    // peer's new vote replaces its old one; an empty address or port 0 is
    // ignored, and so is a new peer's vote while kMaxVotes are held.
    void add_vote(const PeerId& peer, const Address& observed, bool own);
    // When the peer disconnects.
    void forget_peer(const PeerId& peer);
    // When the node's local addresses change: every vote goes.
    void reset();

    std::vector<Address> external_addresses() override;
    NatMapping mapping() override;

private:
    std::mutex mutex_;
    std::unordered_map<PeerId, NatVote> votes_;
    uint64_t next_seq_ = 1;
};

}  // namespace libkvel
