#include "libkvel/peers/peer_exchange_message.h"

#include "libkvel/net/address_entry.h"

#include <algorithm>

namespace libkvel {
namespace {

void put_u16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

Bytes encode_pex_request(uint16_t wanted) {
    Bytes out = {kPexVersion, static_cast<uint8_t>(PexKind::Request)};
    put_u16(out, wanted);
    return out;
}

Bytes encode_pex_answer(const std::vector<PexEntry>& entries) {
    Bytes out = {kPexVersion, static_cast<uint8_t>(PexKind::Answer), 0, 0};
    uint16_t count = 0;
    for (const PexEntry& e : entries) {
        if (count == kPexMaxCount || !write_address_entry(out, e.address)) continue;
        out.insert(out.end(), e.peer.bytes.begin(), e.peer.bytes.end());
        ++count;
    }
    out[2] = static_cast<uint8_t>(count >> 8);
    out[3] = static_cast<uint8_t>(count);
    return out;
}

std::optional<PexMessage> decode_pex_message(ByteView payload, size_t max_entries) {
    if (payload.size() < 4 || payload[0] != kPexVersion) return std::nullopt;
    PexMessage message;
    const uint16_t word = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
    if (payload[1] == static_cast<uint8_t>(PexKind::Request)) {
        message.kind = PexKind::Request;
        message.wanted = word;
        return message;
    }
    if (payload[1] != static_cast<uint8_t>(PexKind::Answer)) return std::nullopt;
    message.kind = PexKind::Answer;
    message.count = word;
    size_t pos = 4;
    const size_t limit = std::min<size_t>(message.count, max_entries);
    while (message.entries.size() < limit) {
        size_t after = pos;
        std::optional<Address> address = read_address_entry(payload, after);
        if (!address || payload.size() - after < 32) break;
        PexEntry entry{*address, {}};
        std::copy_n(payload.begin() + static_cast<ptrdiff_t>(after), 32, entry.peer.bytes.begin());
        message.entries.push_back(entry);
        pos = after + 32;
    }
    return message;
}

}  // namespace libkvel
