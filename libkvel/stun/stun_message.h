#pragma once

// STUN messages (RFC 5389) as far as the library speaks them: the Binding
// method over UDP, without authentication or FINGERPRINT. Plain values; the
// readers take bytes from anyone and never read past what they are given.

#include "libkvel/core/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libkvel {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<uint8_t, 12>;

// Message types (the whole 16-bit field) and attribute types the library uses.
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;

inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunErrorCode = 0x0009;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunSoftware = 0x8022;

// The class bits of a message type, in RFC 5389's order.
enum class StunClass : uint8_t {
    Request = 0,
    Indication = 1,
    SuccessResponse = 2,
    ErrorResponse = 3,
};

struct StunAttribute {
    uint16_t type = 0;
    Bytes value;  // without the padding to a multiple of 4

    friend bool operator==(const StunAttribute&, const StunAttribute&) = default;
};

// A mapped address as the message carries it: family 1 IPv4, 2 IPv6. `ip` is
// empty for a family the reader does not write out.
struct MappedAddress {
    uint8_t family = 0;
    std::string ip;
    uint16_t port = 0;

    // "192.0.2.1:32853", "[2001:db8::1]:32853".
    std::string to_string() const;

    friend bool operator==(const MappedAddress&, const MappedAddress&) = default;
};

struct StunError {
    uint16_t code = 0;
    std::string reason;  // the server's text, unchecked: escape it before logging

    friend bool operator==(const StunError&, const StunError&) = default;
};

struct StunMessage {
    uint16_t type = 0;
    StunTransactionId transaction_id{};
    std::vector<StunAttribute> attributes;  // in message order

    // The wire form: header, then each attribute padded with zero bytes. The
    // attributes with their headers and padding must fit the 16-bit length.
    Bytes encode() const;
    // None for fewer than 20 bytes, a type with either top bit set, another
    // magic cookie, or a stated length longer than the bytes given; bytes past
    // the stated length are ignored. An attribute whose value would run past
    // the stated length ends the list: the message keeps those before it.
    static std::optional<StunMessage> decode(ByteView bytes);

    StunClass message_class() const;
    // The first attribute of that type, or none.
    const StunAttribute* find(uint16_t attribute_type) const;
    // The first XOR-MAPPED-ADDRESS, un-XORed; none when absent or too short
    // for its family.
    std::optional<MappedAddress> xor_mapped_address() const;
    // The first MAPPED-ADDRESS; only IPv4 is written out (as RFC 3489 servers
    // send it), any other family gives an empty `ip`.
    std::optional<MappedAddress> mapped_address() const;
    // The first ERROR-CODE: class digit times 100 plus the number, and the
    // reason text; none when absent or shorter than 4 bytes.
    std::optional<StunError> error_code() const;
};

// 12 bytes from the kernel's generator: an off-path host must not be able to
// guess the id of a request and plant an answer.
StunTransactionId new_transaction_id();

// A Binding request with that id and, unless `software` is empty, one
// SOFTWARE attribute.
StunMessage make_binding_request(const StunTransactionId& id, const std::string& software);

}  // namespace libkvel
