#pragma once

#include <set>

#include "libkvel/crypto/peer_id.h"

// The call walks its members ordered bytewise by id (PeerId itself has no order).
namespace tolvenbridge {

struct PeerIdLess {
    bool operator()(const libkvel::PeerId& a, const libkvel::PeerId& b) const { return a.bytes < b.bytes; }
};
using PeerSet = std::set<libkvel::PeerId, PeerIdLess>;

}  // namespace tolvenbridge
