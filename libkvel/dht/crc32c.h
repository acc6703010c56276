#pragma once

#include <cstddef>
#include <cstdint>

namespace libkvel::dht {

// CRC-32C, the Castagnoli CRC (bit-reflected polynomial 0x82F63B78, initial
// value all ones, result complemented), which BEP 42 ties node ids to
// addresses with. Only a handful of bytes go through it per id, so a table
// of 256 entries is all the speed it needs.
uint32_t crc32c(const uint8_t* data, size_t length);

}  // namespace libkvel::dht
