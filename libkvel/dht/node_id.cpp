/*
 * Converts 20-byte ids to and from raw bytes and hex, and compares them by XOR. Both comparisons
 * walk from byte 0 and stop at the first byte that differs, since a higher byte outweighs all
 * those after it.
 */
#include "libkvel/dht/node_id.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace libkvel::dht {

NodeId NodeId::from_string(std::string_view raw) {
    NodeId id;
    std::memcpy(id.bytes.data(), raw.data(), std::min(raw.size(), kSize));
    return id;
}

std::string NodeId::to_string() const { return std::string(reinterpret_cast<const char*>(bytes.data()), kSize); }

std::string NodeId::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * kSize, '0');
    for (size_t i = 0; i < kSize; ++i) {
        // High half first, so the byte 0xa7 reads "a7".
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string NodeId::short_hex() const { return to_hex().substr(0, 8); }

bool NodeId::is_zero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

int common_prefix_bits(const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < NodeId::kSize; ++i) {
        const uint8_t diff = a.bytes[i] ^ b.bytes[i];
        // `diff` must stay a uint8_t: in a wider type the count would include extra leading zeros.
        // If byte 2 is the first to differ, by 0x10, the result is 16 + 3 = 19.
        if (diff != 0) return static_cast<int>(8 * i) + std::countl_zero(diff);
    }
    return 8 * static_cast<int>(NodeId::kSize);
}

bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < NodeId::kSize; ++i) {
        const uint8_t da = a.bytes[i] ^ target.bytes[i];
        const uint8_t db = b.bytes[i] ^ target.bytes[i];
        if (da != db) return da < db;
    }
    // Equal distances give false both ways, as a sort order requires.
    return false;
}

}  // namespace libkvel::dht
