#pragma once

// How the node names one of its links and one of its peers to the services
// that plug into it.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace libkvel {

class Node;

// One connection of the node: the reactor that owns it and the id it has
// there. Also the handle of a relay circuit adopted as a link.
struct LinkHandle {
    uint8_t reactor = 0;
    uint64_t connection = 0;

    friend bool operator==(const LinkHandle&, const LinkHandle&) = default;
};

// What the node hands its peer callbacks and frame handlers, by constant
// reference and built on the stack for that one call: keep the id, never the
// reference. `node` is the node that delivers the event.
struct Peer {
    PeerId id;
    LinkHandle link;
    Node* node = nullptr;
};

// A peer advertises at most this many addresses; more are dropped.
inline constexpr size_t kMaxPeerAddresses = 32;

// What the node tells about a connected peer: a copy, safe to keep.
struct PeerInfo {
    PeerId id;
    // At most kMaxPeerAddresses, without duplicates, in the order learned:
    // the address this node dialed (when it dialed an IP literal), then those
    // the peer advertised.
    std::vector<Address> addresses;
    // The peer as seen on the current link; none for a relayed link.
    std::optional<Address> address;
    uint32_t direction = 0;  // 1 this node dialed the link, 0 the peer did
    uint32_t transport = 0;  // 0 tcp, 1 udp, 2 relay
    // The listening transports the peer announced on the current link
    // (1 tcp, 2 udp); 0 until it has.
    uint32_t link_hint = 0;
};

}  // namespace libkvel
