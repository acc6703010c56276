#pragma once

// Whether an Opus packet carries low-bit-rate redundancy (in-band forward
// error correction) for the sound before it. libopus 1.3 has no call that
// answers this: libopus splits the packet into frames, and the first SILK
// header bits are read here. Reads only the packet's bytes, whatever they
// hold.

#include "engine/src/core/result.h"

#include <cstdint>
#include <span>

namespace tolvenbridge {

// For the packet's first frame, the one a decoder's redundancy comes from:
// true when the SILK layer of a SILK-only or hybrid frame sets the flag for
// any channel; false for CELT-only packets and for an empty first frame.
// Malformed when the framing is broken (empty packet, lengths that pass the
// end, a frame count out of range).
Result<bool> opus_packet_has_lbrr(std::span<const uint8_t> packet);

}  // namespace tolvenbridge
