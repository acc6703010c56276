#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-width big-endian fields of the UDP wire format, any width up to 8.
namespace libkvel::udp {

inline void store_be(uint8_t* out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

inline uint64_t load_be(const uint8_t* in, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace libkvel::udp
