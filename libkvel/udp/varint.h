#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/core/byte_order.h"

// QUIC variable-length integers: the two top bits of the first byte give the
// length (1, 2, 4 or 8 bytes), the rest hold the value, most significant first.
// Inline: every frame header of every packet writes and reads a few, and each
// width is then a fixed-size store or load.
namespace libkvel::udp {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

// 1, 2, 4 or 8. value must not exceed kVarintMax.
inline size_t varint_size(uint64_t value) {
    if (value < 64) return 1;
    if (value < 16384) return 2;
    if (value < (uint64_t{1} << 30)) return 4;
    return 8;
}

// Writes the shortest form at out and returns the position after it. The
// caller has made room (varint_size) and keeps value within kVarintMax.
inline uint8_t* write_varint(uint8_t* out, uint64_t value) {
    if (value < 64) {
        out[0] = static_cast<uint8_t>(value);
        return out + 1;
    }
    if (value < 16384) {
        byte_order::store_be(out, value | 0x4000, 2);
        return out + 2;
    }
    if (value < (uint64_t{1} << 30)) {
        byte_order::store_be(out, value | 0x80000000u, 4);
        return out + 4;
    }
    byte_order::store_be(out, value | (uint64_t{3} << 62), 8);
    return out + 8;
}

// Reads one integer of any of the four lengths (no check that the shortest
// form was used). Returns the bytes it took, or 0 when the input ends inside
// the number.
inline size_t read_varint(const uint8_t* data, size_t length, uint64_t& value) {
    if (length == 0) return 0;
    switch (data[0] >> 6) {
        case 0:
            value = data[0];
            return 1;
        case 1:
            if (length < 2) return 0;
            value = byte_order::load_be(data, 2) & 0x3FFF;
            return 2;
        case 2:
            if (length < 4) return 0;
            value = byte_order::load_be(data, 4) & 0x3FFFFFFF;
            return 4;
        default:
            if (length < 8) return 0;
            value = byte_order::load_be(data, 8) & kVarintMax;
            return 8;
    }
}

}  // namespace libkvel::udp
