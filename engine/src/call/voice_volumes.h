#pragma once

#include <cstddef>
#include <map>

#include "engine/src/media/peer_order.h"
#include "libkvel/crypto/peer_id.h"

// The gains the owner set for members' voices. The call keeps one store under
// its players mutex; a voice player started later takes its gain from here.
namespace tolvenbridge {

// A gain as the mixer takes it: above 0 as given, anything else (negative,
// zero, NaN) 0.
float clamp_gain(float gain);

class VoiceVolumes {
public:
    // Stores the clamped gain and returns it, for the member's mixer input. A
    // gain of exactly 1.0 leaves no entry: the member plays as if never set.
    float set(const libkvel::PeerId& peer, float gain);
    // 1.0 for a member without an entry.
    float gain_of(const libkvel::PeerId& peer) const;
    bool holds(const libkvel::PeerId& peer) const { return gains_.contains(peer); }
    size_t size() const { return gains_.size(); }

private:
    std::map<libkvel::PeerId, float, PeerIdLess> gains_;
};

}  // namespace tolvenbridge
