#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace libkvel::dht {

// A 20-byte mainline-DHT id: node ids, lookup targets and info-hashes alike.
// A plain value; ordered bytewise.
struct NodeId {
    static constexpr size_t kSize = 20;
    std::array<uint8_t, kSize> bytes{};

    // The first 20 bytes of `raw`; a shorter string leaves the rest zero, so
    // a peer's odd-sized id never fails a message.
    static NodeId from_string(std::string_view raw);
    std::string to_string() const;  // the 20 raw bytes

    std::string to_hex() const;     // 40 lower-case digits
    std::string short_hex() const;  // the first 8, for log lines
    bool is_zero() const;

    friend bool operator==(const NodeId&, const NodeId&) = default;
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// How many leading bits two ids share, 0 to 160, most significant bit of
// byte 0 first.
int common_prefix_bits(const NodeId& a, const NodeId& b);

// True when `a` lies strictly nearer `target` than `b` by XOR distance read
// as a 160-bit big-endian number.
bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b);

}  // namespace libkvel::dht

// The first 8 bytes: ids are hashes or random draws, so they need no mixing.
template <>
struct std::hash<libkvel::dht::NodeId> {
    size_t operator()(const libkvel::dht::NodeId& id) const noexcept {
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i) value = (value << 8) | id.bytes[i];
        return static_cast<size_t>(value);
    }
};
