#pragma once

#include <cstddef>
#include <cstdint>

// QUIC variable-length integers: the two top bits of the first byte give the
// length (1, 2, 4 or 8 bytes), the rest hold the value, most significant first.
namespace libkvel::udp {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

// 1, 2, 4 or 8. value must not exceed kVarintMax.
size_t varint_size(uint64_t value);

// Writes the shortest form at out and returns the position after it. The
// caller has made room (varint_size) and keeps value within kVarintMax.
uint8_t* write_varint(uint8_t* out, uint64_t value);

// Reads one integer of any of the four lengths (no check that the shortest
// form was used). Returns the bytes it took, or 0 when the input ends inside
// the number.
size_t read_varint(const uint8_t* data, size_t length, uint64_t& value);

}  // namespace libkvel::udp
