#pragma once

// The identify message: what one node tells the other when a link becomes
// the peer's link, and again when the link's path changes. The port it
// listens on, its own addresses, the address it sees the other side at, and
// the transports it listens on.

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace libkvel {

// A message names at most this many own addresses; a reader refuses more.
inline constexpr size_t kMaxIdentifyAddresses = 32;

struct IdentifyMessage {
    uint16_t listen_port = 0;  // 0: the sender does not listen
    std::vector<Address> addresses;
    // The link's remote end as the sender sees it (this side from outside);
    // port 0 when the sender's transport has no port to tell (TCP).
    std::optional<Address> observed;
    uint8_t transports = 0;  // listening: 1 tcp, 2 udp

    // Version 1, the port, up to 32 entries (those with a family and a port),
    // the observed address and the transports.
    static Bytes encode(const IdentifyMessage& message);
    // None for a malformed payload. Entries with port 0 or an all-zero
    // address are kept: the receiver decides what it learns. A payload that
    // ends after the observed address has transports 0; bytes after the
    // transports byte are ignored.
    static std::optional<IdentifyMessage> decode(ByteView payload);

    friend bool operator==(const IdentifyMessage&, const IdentifyMessage&) = default;
};

// An address a peer may be told of or credited with: IPv4 or IPv6 and not all
// zero bytes.
bool usable_identify_ip(const IpAddress& ip);

}  // namespace libkvel
