#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"

namespace libkvel::dht {

// One datagram as it came off the DHT client's socket.
struct ReceivedDatagram {
    Bytes bytes;
    Address sender;
};

// The DHT client's own UDP socket, apart from the node's peer-to-peer one:
// KRPC traffic from strangers never meets the connection multiplexer. Used
// by the client's loop thread only (and by start and stop around it).
class UdpTransport final : public Transport {
public:
    // The largest datagram read; KRPC messages stay well under it, and a
    // longer one is dropped unread.
    static constexpr size_t kMaxDatagram = 4096;

    // An IPv4 socket, or an IPv6-only one with `is_v6`, on `port` at `bind`
    // (empty: every address). A port that cannot be had falls back once to
    // an ephemeral one; valid() says whether any socket was opened.
    UdpTransport(uint16_t port, const std::string& bind, bool is_v6);
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    bool valid() const { return is_valid_socket(socket_); }
    uint16_t local_port() const { return local_port_; }

    // Non-blocking: a datagram the socket cannot take now is lost, as UDP may
    // lose it anyway. False for an invalid socket or a failed send.
    bool send(const Address& destination, ByteView bytes) override;
    // Waits up to `timeout_ms` for one datagram, returning early with nothing
    // when `wake` becomes readable.
    std::optional<ReceivedDatagram> receive(int32_t timeout_ms, SOCKET wake);

private:
    SOCKET socket_ = INVALID_SOCKET;
    SocketFamily family_;
    uint16_t local_port_ = 0;
};

}  // namespace libkvel::dht
