#include "engine/src/call/voice_volumes.h"

namespace tolvenbridge {

float clamp_gain(float gain) { return gain > 0.0f ? gain : 0.0f; }

float VoiceVolumes::set(const libkvel::PeerId& peer, float gain) {
    const float g = clamp_gain(gain);
    if (g == 1.0f) {
        gains_.erase(peer);
    } else {
        gains_[peer] = g;
    }
    return g;
}

float VoiceVolumes::gain_of(const libkvel::PeerId& peer) const {
    auto it = gains_.find(peer);
    return it == gains_.end() ? 1.0f : it->second;
}

}  // namespace tolvenbridge
