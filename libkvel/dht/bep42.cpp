#include "libkvel/dht/bep42.h"

#include "libkvel/dht/crc32c.h"

namespace libkvel::dht {

std::optional<Bep42Prefix> bep42_prefix(const IpAddress& ip, uint8_t r) {
    static constexpr uint8_t kMaskV4[] = {0x03, 0x0F, 0x3F, 0xFF};
    static constexpr uint8_t kMaskV6[] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
    const uint8_t* mask = nullptr;
    size_t length = 0;
    if (ip.is_v4()) {
        mask = kMaskV4;
        length = sizeof kMaskV4;
    } else if (ip.is_v6()) {
        mask = kMaskV6;
        length = sizeof kMaskV6;
    } else {
        return std::nullopt;
    }
    uint8_t masked[8] = {};
    for (size_t i = 0; i < length; ++i) masked[i] = ip.bytes[i] & mask[i];
    masked[0] |= static_cast<uint8_t>((r & 7) << 5);
    const uint32_t crc = crc32c(masked, length);
    return Bep42Prefix{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>((crc >> 16) & 0xff),
                       static_cast<uint8_t>((crc >> 8) & 0xf8)};
}

std::optional<NodeId> make_bep42_node_id(const IpAddress& ip, std::mt19937& generator) {
    const auto top_byte = [&generator] { return static_cast<uint8_t>(generator() >> 24); };
    const uint8_t rand = top_byte();
    const std::optional<Bep42Prefix> prefix = bep42_prefix(ip, rand & 7);
    if (!prefix) return std::nullopt;
    NodeId id;
    id.bytes[0] = (*prefix)[0];
    id.bytes[1] = (*prefix)[1];
    id.bytes[2] = static_cast<uint8_t>((*prefix)[2] | (top_byte() & 7));
    for (size_t i = 3; i < 19; ++i) id.bytes[i] = top_byte();
    id.bytes[19] = rand;
    return id;
}

bool bep42_id_valid(const NodeId& id, const IpAddress& ip) {
    if (!ip.is_public()) return true;
    const std::optional<Bep42Prefix> prefix = bep42_prefix(ip, id.bytes[19] & 7);
    if (!prefix) return true;
    return id.bytes[0] == (*prefix)[0] && id.bytes[1] == (*prefix)[1] && (id.bytes[2] & 0xf8) == (*prefix)[2];
}

}  // namespace libkvel::dht
