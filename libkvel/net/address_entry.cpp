#include "libkvel/net/address_entry.h"

namespace libkvel {

bool write_address_entry(Bytes& out, const Address& address) {
    if (address.ip.family == IpFamily::Unset) return false;
    const size_t length = address.ip.is_v4() ? 4 : 16;
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), address.ip.bytes.begin(), address.ip.bytes.begin() + static_cast<ptrdiff_t>(length));
    out.push_back(static_cast<uint8_t>(address.port >> 8));
    out.push_back(static_cast<uint8_t>(address.port));
    return true;
}

std::optional<Address> read_address_entry(ByteView in, size_t& pos) {
    if (pos >= in.size()) return std::nullopt;
    const size_t length = in[pos];
    if (length != 4 && length != 16) return std::nullopt;
    if (in.size() - pos - 1 < length + 2) return std::nullopt;
    std::optional<IpAddress> ip = IpAddress::from_bytes(in.subspan(pos + 1, length));
    if (!ip) return std::nullopt;
    const size_t port_at = pos + 1 + length;
    Address out{*ip, static_cast<uint16_t>(in[port_at] << 8 | in[port_at + 1])};
    pos = port_at + 2;
    return out;
}

}  // namespace libkvel
