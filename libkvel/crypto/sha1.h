#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// SHA-1 (FIPS 180-4) for the DHT's info-hashes and announce tokens only.
// Nothing else may use it.
namespace libkvel {

// 40 lower-case hex digits of SHA-1 of the bytes.
std::string sha1_hex(std::string_view text);
std::string sha1_hex(const std::vector<uint8_t>& bytes);

}  // namespace libkvel
