/*
 * Writes and reads the identify payload: a version byte, the listen port, a counted list of
 * addresses, an optional observed address and a transports byte. Each address is a length byte,
 * the raw IP and a port, and ports are big-endian. Encoding skips entries it cannot express, while
 * decoding rejects the whole payload on a bad length, an excessive count or a short read. Decoding
 * goes through a bounded cursor whose failure flag is checked before values are used.
 */
#include "libkvel/node/identify.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr uint8_t kVersion = 1;

// A cursor over a payload that never reads past it: a short read clears `ok`
// and yields nothing (or what one byte of a u16 gave).
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    // Cannot wrap below zero, because each read checks the remaining length before it advances
    // position_.
    size_t remaining() const { return bytes_.size() - position_; }

    uint8_t read_u8() {
        if (remaining() < 1) {
            ok_ = false;
            return 0;
        }
        return bytes_[position_++];
    }
    uint16_t read_u16() {
        if (remaining() == 0) {
            ok_ = false;
            return 0;
        }
        if (remaining() == 1) {
            ok_ = false;
            return static_cast<uint16_t>(bytes_[position_++] << 8);
        }
        // High byte first: 0x1e 0x14 reads as 0x1e14, which is 7700.
        const uint16_t value = static_cast<uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
        position_ += 2;
        return value;
    }
    ByteView read_bytes(size_t n) {
        // Compares against what is left instead of adding n to the position, and a failed read
        // leaves the position where it was.
        if (remaining() < n) {
            ok_ = false;
            return {};
        }
        const ByteView taken = bytes_.subspan(position_, n);
        position_ += n;
        return taken;
    }

private:
    ByteView bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

// Whatever is not IPv4 counts as 16 bytes, an unset family included, so callers rule that family
// out first.
size_t ip_length(const IpAddress& ip) { return ip.is_v4() ? 4 : 16; }

void write_address(Bytes& out, const Address& address) {
    const size_t length = ip_length(address.ip);
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), address.ip.bytes.begin(), address.ip.bytes.begin() + static_cast<ptrdiff_t>(length));
    out.push_back(static_cast<uint8_t>(address.port >> 8));
    out.push_back(static_cast<uint8_t>(address.port));
}

// The address bytes and port after a length byte already read; none when the
// length is neither 4 nor 16 or the bytes run out.
std::optional<Address> read_address(ByteReader& reader, uint8_t length) {
    if (length != 4 && length != 16) return std::nullopt;
    const ByteView raw = reader.read_bytes(length);
    if (!reader.ok()) return std::nullopt;
    const uint16_t port = reader.read_u16();
    if (!reader.ok()) return std::nullopt;
    std::optional<IpAddress> ip = IpAddress::from_bytes(raw);
    if (!ip) return std::nullopt;
    return Address{*ip, port};
}

}  // namespace

bool usable_identify_ip(const IpAddress& ip) {
    if (!ip.is_v4() && !ip.is_v6()) return false;
    const size_t length = ip_length(ip);
    return std::any_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<ptrdiff_t>(length),
                       [](uint8_t b) { return b != 0; });
}

Bytes IdentifyMessage::encode(const IdentifyMessage& message) {
    Bytes out;
    // An upper bound per entry: 4 header bytes, 19 for an IPv6 address (1 + 16 + 2), and 20 for
    // the observed address plus the transports byte. Two addresses reserve 62.
    out.reserve(4 + message.addresses.size() * 19 + 20);
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(message.listen_port >> 8));
    out.push_back(static_cast<uint8_t>(message.listen_port));
    // Holds the place of the count, which is known only after the loop has skipped unusable
    // entries.
    out.push_back(0);
    uint8_t written = 0;
    for (const Address& address : message.addresses) {
        // Counts entries written, not entries seen, so skipped ones do not use up the limit.
        if (written == kMaxIdentifyAddresses) break;
        if (address.ip.family == IpFamily::Unset || address.port == 0) continue;
        write_address(out, address);
        ++written;
    }
    out[3] = written;
    if (message.observed && message.observed->ip.family != IpFamily::Unset) {
        write_address(out, *message.observed);
    } else {
        // A zero length stands for no observed address and keeps the transports byte readable
        // after it.
        out.push_back(0);
    }
    out.push_back(message.transports);
    return out;
}

std::optional<IdentifyMessage> IdentifyMessage::decode(ByteView payload) {
    if (payload.size() < 4 || payload[0] != kVersion) return std::nullopt;
    ByteReader reader(payload.subspan(1));
    IdentifyMessage message;
    message.listen_port = reader.read_u16();
    const uint8_t count = reader.read_u8();
    // Checked before reserve and the loop, so the count byte cannot ask for more entries than the
    // limit.
    if (!reader.ok() || count > kMaxIdentifyAddresses) return std::nullopt;
    message.addresses.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t length = reader.read_u8();
        if (!reader.ok()) return std::nullopt;
        std::optional<Address> address = read_address(reader, length);
        if (!address) return std::nullopt;
        message.addresses.push_back(*address);
    }
    const uint8_t observed_length = reader.read_u8();
    if (!reader.ok()) return std::nullopt;
    if (observed_length != 0) {
        message.observed = read_address(reader, observed_length);
        if (!message.observed) return std::nullopt;
    }
    // The transports byte may be absent, in which case the field keeps its default; bytes after it
    // are ignored.
    if (reader.remaining() > 0) message.transports = reader.read_u8();
    return message;
}

}  // namespace libkvel
