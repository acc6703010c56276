#pragma once

// How the outside world sees this node: each connected peer's vote for the
// address and port at which it saw the node, the node's own STUN answers,
// and what they say about the NAT.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace libkvel {

enum class NatMapping : uint8_t {
    Undetermined = 0,         // no translated observer, or a single one
    Untranslated = 1,         // no translated observer, at least one that saw a local address
    EndpointIndependent = 2,  // two or more translated observers, more than half of them on the leading endpoint
    PerDestination = 3,       // two or more translated observers that no such majority agrees on (symmetric NAT)
};

// Where one peer saw this node.
struct NatVote {
    Address address;
    IpAddress voter;   // the host the vote came from: an IPv4 address, an IPv6 /64
    bool own = false;  // one of the node's own local addresses; false: a translated vote
    uint64_t seq = 0;  // when the peer first named this address: an older vote has a smaller one
};

// What hole punching asks of the node's view of itself. Any thread.
class ExternalAddressService {
public:
    virtual ~ExternalAddressService() = default;
    // Every observed address once, the best supported first.
    virtual std::vector<Address> external_addresses() = 0;
    virtual NatMapping mapping() = 0;
};

// Peers choose what they report, and one host may hold many identities: a
// host counts as one observer whatever number of identities it votes with,
// and what leads is what most hosts agree on, never the latest word. A STUN
// answer to the node's own socket is no peer's word, so it leads its family.
//
// At most kMaxVotes votes, kMaxVotesPerVoter of them from one host, so a
// crowd buys no more entries and one host cannot crowd the others out.
// Every member is thread-safe and holds the one mutex only for a copy or a
// walk.
class NatStatus final : public ExternalAddressService {
public:
    static constexpr size_t kMaxVotes = 32;
    static constexpr size_t kMaxVotesPerVoter = 4;

    // The peer, on a link from `voter`, saw this node at `observed`; `own`
    // when that is one of the node's own local addresses (the same address,
    // family and port). A peer's new vote replaces its old one (a vote naming
    // the same address keeps its age). Ignored: an empty address or port 0, a
    // voter without a family, a new peer's vote while kMaxVotes are held, and
    // one from a host that holds kMaxVotesPerVoter already.
    void add_vote(const PeerId& peer, const IpAddress& voter, const Address& observed, bool own);
    // A STUN server saw the node's own datagram socket at `reflexive`; `own`
    // as for a vote. It replaces the earlier answer of its family, leads that
    // family's endpoints and counts as one observer. An empty address or port
    // 0 is ignored.
    void confirm(const Address& reflexive, bool own);
    // When the peer disconnects.
    void forget_peer(const PeerId& peer);
    // When the node's local addresses change: every vote and STUN answer goes.
    void reset();

    // Each distinct address once: per family the STUN answer first, then by
    // the number of distinct hosts that voted for it, the oldest first among
    // equals.
    std::vector<Address> external_addresses() override;
    NatMapping mapping() override;

private:
    // One address with the hosts behind it.
    struct Tally {
        Address address;
        bool own = false;
        bool confirmed = false;
        size_t observers = 0;
        uint64_t oldest = 0;
    };
    // The distinct addresses in the order external_addresses gives them.
    std::vector<Tally> tallies();

    std::mutex mutex_;
    std::unordered_map<PeerId, NatVote> votes_;
    std::optional<NatVote> confirmed_[2];  // IPv4, IPv6
    uint64_t next_seq_ = 1;
};

}  // namespace libkvel
