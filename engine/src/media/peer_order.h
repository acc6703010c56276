#pragma once

#include <set>

#include "libkvel/crypto/peer_id.h"

// Members and devices are walked ordered bytewise by id (PeerId itself has
// no order), in the call and in the people service alike.
namespace tolvenbridge {

struct PeerIdLess {
    bool operator()(const libkvel::PeerId& a, const libkvel::PeerId& b) const { return a.bytes < b.bytes; }
};
using PeerSet = std::set<libkvel::PeerId, PeerIdLess>;

}  // namespace tolvenbridge
