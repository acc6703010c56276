#include "libkvel/rendezvous/rendezvous_frames.h"

#include "libkvel/crypto/sha256.h"

#include <algorithm>

namespace libkvel::rendezvous {
namespace {

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Bytes header(Kind kind, size_t payload) {
    Bytes out;
    out.reserve(kHeaderSize + payload);
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(kind));
    return out;
}

bool all_zero(const IpAddress& ip) {
    return std::all_of(ip.bytes.begin(), ip.bytes.end(), [](uint8_t b) { return b == 0; });
}

bool tellable(const Address& a) {
    return a.port != 0 && (a.ip.is_v4() || a.ip.is_v6()) && !all_zero(a.ip);
}

// Reads n fixed-size items after a u16 count that must describe the payload
// exactly, so a sender cannot name more items than it pays bytes for.
template <typename Item, typename ReadOne>
std::optional<std::vector<Item>> read_counted(ByteView payload, size_t item_size, ReadOne read_one) {
    if (payload.size() < 2) return std::nullopt;
    const size_t n = get16(payload.data());
    if (n > kMaxWatchKeys || payload.size() != 2 + n * item_size) return std::nullopt;
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i) read_one(payload.data() + 2 + i * item_size, items[i]);
    return items;
}

}  // namespace

KeyHash key_hash(std::string_view key_text) {
    KeyHash out;
    sha256(out.data(), reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size());
    return out;
}

void write_address(Bytes& out, const Address& address) {
    const size_t length = address.ip.is_v4() ? 4 : address.ip.is_v6() ? 16 : 0;
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), address.ip.bytes.begin(), address.ip.bytes.begin() + static_cast<ptrdiff_t>(length));
    put16(out, address.port);
}

Bytes write_hello() { return header(Kind::Hello, 0); }

Bytes write_key_frame(Kind kind, const KeyHash& key) {
    Bytes out = header(kind, kKeyHashSize);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

std::vector<Address> addresses_to_tell(const PeerInfo& peer) {
    std::vector<Address> out;
    auto take = [&](const Address& a) {
        if (out.size() >= kMaxEntryAddresses || !tellable(a)) return;
        if (std::find(out.begin(), out.end(), a) != out.end()) return;
        out.push_back(a);
    };
    if (peer.transport == 1 && peer.address) take(*peer.address);
    for (const Address& a : peer.addresses) take(a);
    return out;
}

Bytes write_peer_list(Kind kind, const std::vector<PeerId>& ids, const PeerSnapshot& snapshot) {
    Bytes out = header(kind, 1);
    out.push_back(0);
    uint8_t count = 0;
    for (const PeerId& id : ids) {
        if (count == kMaxListEntries) break;
        const auto it = snapshot.find(id);
        if (it == snapshot.end()) continue;
        const std::vector<Address> addresses = addresses_to_tell(it->second);
        if (addresses.empty()) continue;
        out.insert(out.end(), id.bytes.begin(), id.bytes.end());
        out.push_back(static_cast<uint8_t>(addresses.size()));
        for (const Address& a : addresses) write_address(out, a);
        ++count;
    }
    out[kHeaderSize] = count;
    return out;
}

std::optional<Bytes> write_server_list(const std::vector<PeerId>& servers, const PeerSnapshot& snapshot) {
    Bytes out = header(Kind::ServerList, 1);
    out.push_back(0);
    uint8_t count = 0;
    for (const PeerId& id : servers) {
        if (count == kMaxListEntries) break;
        const auto it = snapshot.find(id);
        if (it == snapshot.end()) continue;
        const std::vector<Address> addresses = addresses_to_tell(it->second);
        if (addresses.empty()) continue;
        write_address(out, addresses.front());
        ++count;
    }
    if (count == 0) return std::nullopt;
    out[kHeaderSize] = count;
    return out;
}

Bytes write_watch(const std::vector<KeyHash>& keys) {
    const size_t n = std::min(keys.size(), kMaxWatchKeys);
    Bytes out = header(Kind::Watch, 2 + n * kKeyHashSize);
    put16(out, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), keys[i].begin(), keys[i].end());
    return out;
}

Bytes write_watch_answer(const std::vector<WatchCount>& counts) {
    const size_t n = std::min(counts.size(), kMaxWatchKeys);
    Bytes out = header(Kind::WatchAnswer, 2 + n * (kKeyHashSize + 2));
    put16(out, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        out.insert(out.end(), counts[i].key.begin(), counts[i].key.end());
        put16(out, static_cast<uint16_t>(std::min<uint64_t>(counts[i].holders, 65535)));
    }
    return out;
}

std::optional<Frame> read_frame(ByteView frame) {
    if (frame.size() < kHeaderSize || frame.size() - kHeaderSize > kMaxPayload) return std::nullopt;
    if (frame[0] != kVersion || frame[1] > static_cast<uint8_t>(Kind::TakeBack)) return std::nullopt;
    return Frame{static_cast<Kind>(frame[1]), frame.subspan(kHeaderSize)};
}

bool read_address(ByteView& cursor, std::optional<Address>& out) {
    out.reset();
    if (cursor.empty()) return false;
    const size_t length = cursor[0];
    if (length != 4 && length != 16) return false;
    if (cursor.size() < 1 + length + 2) return false;
    const std::optional<IpAddress> ip = IpAddress::from_bytes(cursor.subspan(1, length));
    const uint16_t port = get16(cursor.data() + 1 + length);
    cursor = cursor.subspan(1 + length + 2);
    if (ip && port != 0 && !all_zero(*ip)) out = Address{*ip, port};
    return true;
}

std::optional<KeyHash> read_key_payload(ByteView payload) {
    if (payload.size() != kKeyHashSize) return std::nullopt;
    KeyHash key;
    std::copy(payload.begin(), payload.end(), key.begin());
    return key;
}

std::optional<std::vector<ToldPeer>> read_peer_list(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    const size_t count = std::min<size_t>(payload[0], kMaxListEntries);
    ByteView cursor = payload.subspan(1);
    std::vector<ToldPeer> peers;
    peers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (cursor.size() < 33) return std::nullopt;
        ToldPeer peer;
        std::copy_n(cursor.begin(), 32, peer.id.bytes.begin());
        const size_t n = cursor[32];
        if (n > kMaxEntryAddresses) return std::nullopt;
        cursor = cursor.subspan(33);
        for (size_t j = 0; j < n; ++j) {
            std::optional<Address> address;
            if (!read_address(cursor, address)) return std::nullopt;
            if (address) peer.addresses.push_back(*address);
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::optional<std::vector<Address>> read_address_list(ByteView payload) {
    if (payload.empty() || payload[0] > kMaxListEntries) return std::nullopt;
    const size_t count = payload[0];
    ByteView cursor = payload.subspan(1);
    std::vector<Address> taken;
    for (size_t i = 0; i < count; ++i) {
        std::optional<Address> address;
        if (!read_address(cursor, address)) return std::nullopt;
        if (address && std::find(taken.begin(), taken.end(), *address) == taken.end()) taken.push_back(*address);
    }
    if (taken.empty()) return std::nullopt;
    return taken;
}

std::optional<std::vector<KeyHash>> read_watch(ByteView payload) {
    return read_counted<KeyHash>(payload, kKeyHashSize,
                                 [](const uint8_t* p, KeyHash& key) { std::copy_n(p, kKeyHashSize, key.begin()); });
}

std::optional<std::vector<WatchCount>> read_watch_answer(ByteView payload) {
    return read_counted<WatchCount>(payload, kKeyHashSize + 2, [](const uint8_t* p, WatchCount& entry) {
        std::copy_n(p, kKeyHashSize, entry.key.begin());
        entry.holders = get16(p + kKeyHashSize);
    });
}

}  // namespace libkvel::rendezvous
