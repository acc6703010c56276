/*
 * Reads bytes, varints, optionals and byte runs from a view, moving one shared position forward. A
 * failure goes to fail() and the read returns zero or empty; later reads test ok() first and
 * consume nothing. Callers can chain reads but must check ok() before using the values.
 */
#include "engine/src/media/media_wire.h"

namespace tolvenbridge {

uint8_t WireReader::byte() {
    if (!ok()) return 0;
    if (at_end()) {
        fail(ErrorCode::Truncated);
        return 0;
    }
    return bytes_[position_++];
}

uint64_t WireReader::varint() {
    if (!ok()) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < kMaxVarintSize; ++i) {
        if (at_end()) {
            fail(ErrorCode::Truncated);
            return 0;
        }
        const uint8_t b = bytes_[position_++];
        // The tenth byte holds bit 63 alone; anything else would overflow or
        // continue past ten bytes.
        if (i == kMaxVarintSize - 1 && b != 1) {
            fail(ErrorCode::Malformed);
            return 0;
        }
        // Low groups come first: AC 02 gives 0x2c, then 2 << 7, so 44 + 256 = 300.
        value |= uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) {
            // A final zero byte adds nothing, so 80 00 is refused as a longer spelling of 0.
            if (b == 0 && i > 0) {
                fail(ErrorCode::Malformed);
                return 0;
            }
            return value;
        }
    }
    return value;  // not reached: the tenth byte ends the loop above
}

uint64_t WireReader::varint_at_most(uint64_t limit) {
    const uint64_t value = varint();
    if (value > limit) {
        fail(ErrorCode::Malformed);
        return 0;
    }
    return value;
}

std::optional<uint64_t> WireReader::optional(uint64_t limit) {
    const uint8_t present = byte();
    if (!ok()) return std::nullopt;
    if (present > 1) {
        fail(ErrorCode::Malformed);
        return std::nullopt;
    }
    if (present == 0) return std::nullopt;
    const uint64_t value = varint_at_most(limit);
    // A failed read also gives 0, which only ok() tells apart from a real 0.
    if (!ok()) return std::nullopt;
    return value;
}

libkvel::ByteView WireReader::raw(size_t n) {
    if (!ok()) return {};
    // Comparing with what remains avoids position_ + n, which could wrap for a huge n.
    if (remaining() < n) {
        fail(ErrorCode::Truncated);
        return {};
    }
    const libkvel::ByteView out = bytes_.subspan(position_, n);
    position_ += n;
    return out;
}

// On failure, out is left unwritten.
void WireReader::raw_into(uint8_t* out, size_t n) {
    const libkvel::ByteView view = raw(n);
    if (!view.empty()) std::memcpy(out, view.data(), n);
}

// The result points into the reader's input, so it must not outlive those bytes.
libkvel::ByteView WireReader::bytes(uint64_t limit) {
    const uint64_t length = varint_at_most(limit);
    return raw(static_cast<size_t>(length));
}

}  // namespace tolvenbridge
