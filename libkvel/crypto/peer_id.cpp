#include "libkvel/crypto/peer_id.h"

#include <cstring>

#include "libkvel/crypto/sha256.h"

namespace libkvel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PeerId PeerId::from_public_key(ByteView public_key) {
    PeerId id;
    sha256(id.bytes.data(), public_key.data(), public_key.size());
    return id;
}

std::optional<PeerId> PeerId::from_bytes(ByteView bytes) {
    if (bytes.size() != 32) return std::nullopt;
    PeerId id;
    std::memcpy(id.bytes.data(), bytes.data(), 32);
    return id;
}

std::optional<PeerId> PeerId::from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    PeerId id;
    for (size_t i = 0; i < 32; ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return id;
}

std::string PeerId::to_hex() const {
    std::string text(64, '0');
    for (size_t i = 0; i < 32; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string PeerId::short_hex() const { return to_hex().substr(0, 8); }

bool PeerId::is_zero() const {
    uint8_t any = 0;
    for (uint8_t b : bytes) any |= b;
    return any == 0;
}

}  // namespace libkvel
