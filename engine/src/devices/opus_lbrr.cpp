#include "engine/src/devices/opus_lbrr.h"

namespace tolvenbridge {
namespace {

// A frame is at most 1275 bytes; a packet holds at most 120 ms of them.
constexpr uint64_t kMaxFrameBytes = 1275;
constexpr unsigned kMaxPacketTenthsMs = 1200;

struct Span {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A frame length in one byte below 252, else in two: the first plus four
// times the second.
bool read_length(std::span<const uint8_t> packet, uint64_t& at, uint64_t& length) {
    if (at >= packet.size()) return false;
    const uint8_t first = packet[at++];
    if (first < 252) {
        length = first;
        return true;
    }
    if (at >= packet.size()) return false;
    length = uint64_t{first} + 4 * uint64_t{packet[at++]};
    return true;
}

// Tenths of a millisecond per frame of the TOC byte's configuration.
unsigned frame_tenths_ms(uint8_t config) {
    if (config < 12) {
        static constexpr unsigned silk[4] = {100, 200, 400, 600};
        return silk[config & 3];
    }
    if (config < 16) return (config & 1) ? 200 : 100;
    static constexpr unsigned celt[4] = {25, 50, 100, 200};
    return celt[config & 3];
}

// Where the first frame lies; the rest of the framing is checked only as far
// as finding it needs, and that its lengths fit in the packet.
Result<Span> first_frame(std::span<const uint8_t> packet) {
    if (packet.empty()) return ErrorCode::Malformed;
    const uint8_t toc = packet[0];
    const uint64_t n = packet.size();
    switch (toc & 3) {
    case 0:
        if (n - 1 > kMaxFrameBytes) return ErrorCode::Malformed;
        return Span{1, n - 1};
    case 1:
        if ((n - 1) % 2 != 0 || (n - 1) / 2 > kMaxFrameBytes) return ErrorCode::Malformed;
        return Span{1, (n - 1) / 2};
    case 2: {
        uint64_t at = 1, length = 0;
        if (!read_length(packet, at, length) || length > n - at) return ErrorCode::Malformed;
        if (length > kMaxFrameBytes || n - at - length > kMaxFrameBytes) return ErrorCode::Malformed;
        return Span{at, length};
    }
    default: {
        if (n < 2) return ErrorCode::Malformed;
        const uint8_t count_byte = packet[1];
        const bool vbr = (count_byte & 0x80) != 0;
        const bool padded = (count_byte & 0x40) != 0;
        const uint64_t count = count_byte & 0x3f;
        if (count == 0 || count * frame_tenths_ms(toc >> 3) > kMaxPacketTenthsMs) return ErrorCode::Malformed;
        uint64_t at = 2;
        uint64_t padding = 0;
        if (padded) {
            // Each 255 stands for 254 bytes and another length byte.
            for (;;) {
                if (at >= n) return ErrorCode::Malformed;
                const uint8_t p = packet[at++];
                padding += p == 255 ? 254 : p;
                if (p != 255) break;
            }
        }
        if (at + padding > n) return ErrorCode::Malformed;
        const uint64_t end = n - padding;
        if (vbr) {
            uint64_t first = 0, used = 0;
            for (uint64_t i = 0; i + 1 < count; ++i) {
                uint64_t length = 0;
                if (!read_length(packet.first(end), at, length) || length > kMaxFrameBytes) {
                    return ErrorCode::Malformed;
                }
                if (i == 0) first = length;
                used += length;
            }
            if (at + used > end || end - at - used > kMaxFrameBytes) return ErrorCode::Malformed;
            if (count == 1) first = end - at;
            return Span{at, first};
        }
        const uint64_t rest = end - at;
        if (rest % count != 0 || rest / count > kMaxFrameBytes) return ErrorCode::Malformed;
        return Span{at, rest / count};
    }
    }
}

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
    const Result<Span> frame = first_frame(packet);
    if (!frame) return frame.error();
    const uint8_t config = packet[0] >> 3;
    // CELT-only frames carry no SILK layer.
    if (config >= 16) return false;
    if (frame.value().size == 0) return false;
    // 40 and 60 ms SILK frames hold two and three 20 ms SILK frames, each with
    // its own voice-activity flag before the one redundancy flag.
    const unsigned silk_frames = config < 12 && (config & 3) >= 2 ? (config & 3) : 1;
    const unsigned channels = (packet[0] & 0x04) ? 2 : 1;
    RangeReader reader(packet.subspan(frame.value().offset, frame.value().size));
    bool lbrr = false;
    for (unsigned c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < silk_frames; ++i) reader.bit(1);
        lbrr = reader.bit(1) || lbrr;
    }
    return lbrr;
}

}  // namespace tolvenbridge
