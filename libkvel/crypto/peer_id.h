#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libkvel/core/bytes.h"

namespace libkvel {

// A node's name: SHA-256 of its long-term X25519 public key, 32 bytes and
// nothing else. All zero bytes stand for "no peer" where a field may be
// unset. On the wire as the raw bytes, in texts as 64 hex digits, in log
// lines as short_hex.
struct PeerId {
    std::array<uint8_t, 32> bytes{};

    static PeerId from_public_key(ByteView public_key);
    // Present only for a view of exactly 32 bytes.
    static std::optional<PeerId> from_bytes(ByteView bytes);
    // Present only for exactly 64 hex digits (either case).
    static std::optional<PeerId> from_hex(std::string_view text);

    std::string to_hex() const;     // 64 lower-case digits
    std::string short_hex() const;  // the first 8 digits, for log lines
    bool is_zero() const;

    bool operator==(const PeerId&) const = default;
};

}  // namespace libkvel

// The first 8 bytes, little-endian: ids are digests, so they need no mixing.
template <>
struct std::hash<libkvel::PeerId> {
    size_t operator()(const libkvel::PeerId& id) const noexcept {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | id.bytes[static_cast<size_t>(i)];
        return static_cast<size_t>(value);
    }
};
