#include "engine/src/devices/opus_lbrr.h"

#include <opus.h>

#include <cstdint>

namespace tolvenbridge {
namespace {

// The range decoder, as far as binary symbols of probability 1/2^logp need
// it. Past the frame's end it reads zero bits, as the decoder does.
class RangeReader {
public:
    explicit RangeReader(std::span<const uint8_t> frame) : frame_(frame) {
        const uint32_t b0 = next_byte();
        rng_ = 128;
        val_ = 127 - (b0 >> 1);
        rem_ = b0;
        normalize();
    }

    bool bit(unsigned logp) {
        const uint32_t s = rng_ >> logp;
        const bool one = val_ < s;
        if (one) {
            rng_ = s;
        } else {
            val_ -= s;
            rng_ -= s;
        }
        normalize();
        return one;
    }

private:
    uint32_t next_byte() { return at_ < frame_.size() ? frame_[at_++] : 0; }

    void normalize() {
        while (rng_ <= (uint32_t{1} << 23)) {
            rng_ <<= 8;
            const uint32_t b1 = next_byte();
            // The high bit left over from the byte before, then seven of this one.
            const uint32_t sym = ((rem_ << 8) | b1) >> 1 & 0xff;
            val_ = ((val_ << 8) + (255 - sym)) & 0x7fffffff;
            rem_ = b1;
        }
    }

    std::span<const uint8_t> frame_;
    uint64_t at_ = 0;
    uint32_t rng_ = 0;
    uint32_t val_ = 0;
    uint32_t rem_ = 0;
};

}  // namespace

Result<bool> opus_packet_has_lbrr(std::span<const uint8_t> packet) {
    // libopus's own framing rules find the first frame (and refuse what its
    // decoder would refuse); only the SILK header bits are read here.
    if (packet.empty() || packet.size() > INT32_MAX) return ErrorCode::Malformed;
    unsigned char toc = 0;
    const unsigned char* frames[48] = {};
    opus_int16 sizes[48] = {};
    if (opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), &toc, frames, sizes, nullptr) < 1) {
        return ErrorCode::Malformed;
    }
    const uint8_t config = packet[0] >> 3;
    // CELT-only frames carry no SILK layer.
    if (config >= 16) return false;
    if (sizes[0] == 0) return false;
    // 40 and 60 ms SILK frames hold two and three 20 ms SILK frames, each with
    // its own voice-activity flag before the one redundancy flag.
    const unsigned silk_frames = config < 12 && (config & 3) >= 2 ? (config & 3) : 1;
    const unsigned channels = (packet[0] & 0x04) ? 2 : 1;
    RangeReader reader(packet.subspan(static_cast<size_t>(frames[0] - packet.data()), static_cast<size_t>(sizes[0])));
    bool lbrr = false;
    for (unsigned c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < silk_frames; ++i) reader.bit(1);
        lbrr = reader.bit(1) || lbrr;
    }
    return lbrr;
}

}  // namespace tolvenbridge
