#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"
#include "libkvel/udp/datagram_batch.h"

namespace libkvel::dht {

// One datagram as it came off the DHT client's socket; the bytes stay valid
// until the next receive.
struct ReceivedDatagram {
    ByteView bytes;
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
    // Takes up to kBatch waiting datagrams in one system call, into buffers
    // reused from call to call; only when none waits does it wait, up to
    // `timeout_ms`, returning early with nothing when `wake` becomes
    // readable. Returns how many datagrams the batch holds: 0 when nothing
    // came, or only what is dropped unread (overlong or empty datagrams);
    // datagram(i) reads them until the next receive.
    size_t receive(int32_t timeout_ms, SOCKET wake);
    ReceivedDatagram datagram(size_t i) const;
    // System calls and datagrams of the receives so far.
    const udp::BatchCounters& receive_counters() const { return batch_.counters(); }

    static constexpr size_t kBatch = udp::ReceiveBatch::kSlots;

private:
    int take();

    SOCKET socket_ = INVALID_SOCKET;
    SocketFamily family_;
    uint16_t local_port_ = 0;
    udp::ReceiveBatch batch_{false, kMaxDatagram};
    // Slots of the last batch that hold a whole datagram, in arrival order.
    std::array<uint8_t, kBatch> whole_{};
    size_t count_ = 0;
};

}  // namespace libkvel::dht
