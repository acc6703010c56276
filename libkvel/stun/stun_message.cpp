/*
 * Turns STUN messages into bytes and back, and reads addresses and error codes out of their
 * attributes. Decoding checks the header, then walks the attributes within the stated length and
 * copies each value, so a decoded message does not depend on the datagram it came from. The
 * readers then look up an attribute by type and interpret its value, checking its length first
 * because decoding accepts any length that fits. For IPv6, undoing the XOR also needs the
 * message's own transaction id.
 */
#include "libkvel/stun/stun_message.h"

#include "libkvel/crypto/random.h"
#include "libkvel/net/address.h"

#include <algorithm>

namespace libkvel {

namespace {

// kStunMagicCookie in wire order, kept as bytes so that it can be compared and XORed without
// regard to the host's byte order.
constexpr uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

// Big-endian; the caller must have checked that two bytes are there.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(Bytes& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// Rounds up to a multiple of 4: 7 gives 8, 8 stays 8.
size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

}  // namespace

std::string MappedAddress::to_string() const {
    const std::string port_text = std::to_string(port);
    return family == 2 ? "[" + ip + "]:" + port_text : ip + ":" + port_text;
}

Bytes StunMessage::encode() const {
    size_t body = 0;
    for (const StunAttribute& a : attributes) body += 4 + padded(a.value.size());
    Bytes out(kStunHeaderSize + body, 0);
    write16(out, 0, type);
    // The length leaves out the 20-byte header but counts padding: one 7-byte value gives 4 + 8 =
    // 12.
    write16(out, 2, static_cast<uint16_t>(body));
    std::copy(std::begin(kCookieBytes), std::end(kCookieBytes), out.begin() + 4);
    std::copy(transaction_id.begin(), transaction_id.end(), out.begin() + 8);
    size_t at = kStunHeaderSize;
    for (const StunAttribute& a : attributes) {
        write16(out, at, a.type);
        write16(out, at + 2, static_cast<uint16_t>(a.value.size()));
        std::copy(a.value.begin(), a.value.end(), out.begin() + static_cast<ptrdiff_t>(at + 4));
        // Skipping the padding is enough, as the buffer was filled with zeros.
        at += 4 + padded(a.value.size());
    }
    return out;
}

std::optional<StunMessage> StunMessage::decode(ByteView bytes) {
    if (bytes.size() < kStunHeaderSize) return std::nullopt;
    if ((bytes[0] & 0xC0) != 0) return std::nullopt;
    if (!std::equal(std::begin(kCookieBytes), std::end(kCookieBytes), bytes.begin() + 4)) return std::nullopt;
    const size_t end = kStunHeaderSize + read16(bytes.data() + 2);
    if (end > bytes.size()) return std::nullopt;

    StunMessage message;
    message.type = read16(bytes.data());
    std::copy_n(bytes.begin() + 8, message.transaction_id.size(), message.transaction_id.begin());
    size_t at = kStunHeaderSize;
    // `at` never passes `end`, so this unsigned subtraction cannot wrap around.
    while (end - at >= 4) {
        const uint16_t type = read16(bytes.data() + at);
        const size_t length = read16(bytes.data() + at + 2);
        // Comparing with what is left after the attribute header keeps the value inside the
        // message.
        if (length > end - at - 4) break;
        const auto value = bytes.begin() + static_cast<ptrdiff_t>(at + 4);
        message.attributes.push_back({type, Bytes(value, value + static_cast<ptrdiff_t>(length))});
        // The padding may run past the end; then the loop ends here.
        at += std::min(end - at, 4 + padded(length));
    }
    return message;
}

StunClass StunMessage::message_class() const {
    // The class is split over bits 8 and 4 of the type. For 0x0111 the first shift yields 2 and
    // the second 1, together 3, an ErrorResponse.
    return static_cast<StunClass>(((type >> 7) & 0x2) | ((type >> 4) & 0x1));
}

// The pointer leads into `attributes`, so it is valid only while the message lives and that vector
// is unchanged.
const StunAttribute* StunMessage::find(uint16_t attribute_type) const {
    for (const StunAttribute& a : attributes) {
        if (a.type == attribute_type) return &a;
    }
    return nullptr;
}

std::optional<MappedAddress> StunMessage::xor_mapped_address() const {
    const StunAttribute* a = find(kStunXorMappedAddress);
    if (a == nullptr || a->value.size() < 8) return std::nullopt;
    const Bytes& v = a->value;
    MappedAddress out;
    out.family = v[1];
    // The port is XORed with the upper half of the cookie: 0xa147 ^ 0x2112 = 0x8055, which is
    // 32853.
    out.port = static_cast<uint16_t>(read16(v.data() + 2) ^ (kStunMagicCookie >> 16));
    if (out.family == 1) {
        uint8_t raw[4];
        for (size_t i = 0; i < 4; ++i) raw[i] = v[4 + i] ^ kCookieBytes[i];
        out.ip = IpAddress::from_bytes(raw)->to_string();
    } else if (out.family == 2) {
        // Four bytes of family and port plus 16 of address; the check for 8 above covers IPv4
        // only.
        if (v.size() < 20) return std::nullopt;
        uint8_t raw[16];
        for (size_t i = 0; i < 16; ++i) {
            // The cookie covers the first 4 address bytes and the 12-byte transaction id the other
            // 12.
            const uint8_t key = i < 4 ? kCookieBytes[i] : transaction_id[i - 4];
            raw[i] = v[4 + i] ^ key;
        }
        out.ip = IpAddress::from_bytes(raw)->to_string();
    }
    return out;
}

std::optional<MappedAddress> StunMessage::mapped_address() const {
    const StunAttribute* a = find(kStunMappedAddress);
    if (a == nullptr || a->value.size() < 8) return std::nullopt;
    MappedAddress out;
    out.family = a->value[1];
    out.port = read16(a->value.data() + 2);
    if (out.family == 1) out.ip = IpAddress::from_bytes(ByteView(a->value).subspan(4, 4))->to_string();
    return out;
}

std::optional<StunError> StunMessage::error_code() const {
    const StunAttribute* a = find(kStunErrorCode);
    if (a == nullptr || a->value.size() < 4) return std::nullopt;
    StunError out;
    // Bytes 4 and 1 give 401; even 255 and 255 give 25755, which fits 16 bits.
    out.code = static_cast<uint16_t>(a->value[2] * 100 + a->value[3]);
    out.reason.assign(a->value.begin() + 4, a->value.end());
    return out;
}

StunTransactionId new_transaction_id() {
    StunTransactionId id;
    random_bytes(id.data(), id.size());
    return id;
}

StunMessage make_binding_request(const StunTransactionId& id, const std::string& software) {
    StunMessage request;
    request.type = kStunBindingRequest;
    request.transaction_id = id;
    if (!software.empty()) request.attributes.push_back({kStunSoftware, Bytes(software.begin(), software.end())});
    return request;
}

}  // namespace libkvel
