#pragma once

// The face of one UDP connection toward its reactor's Connection. Made by the
// multiplexer, owned by the Connection, used on the reactor thread only; its
// destruction detaches the connection, which the multiplexer then lets drain.
//
// This face tells the connection's lifecycle (handshake started,
// established, closed and why); carrying frames over the established
// connection (send, flush, buffered bytes, path statistics, the peer rate)
// is the established traffic's and refuses until that exists.

#include "libkvel/net/transport.h"

#include <cstdint>

namespace libkvel {

class UdpConnection;
class UdpMultiplexer;

class UdpTransport final : public Transport {
public:
    UdpTransport(UdpMultiplexer& mux, UdpConnection& connection, bool relayed);
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    TransportKind kind() const override { return relayed_ ? TransportKind::relay : TransportKind::udp; }
    SOCKET socket() const override { return INVALID_SOCKET; }
    std::optional<Address> remote_address() const override;
    bool encrypted() const override;
    void bind(uint64_t connection_id, TransportSink* sink) override;
    bool start() override;
    bool on_readable() override { return deliver(); }
    bool on_writable() override { return deliver(); }
    bool on_error() override { return deliver(); }
    CloseReason close_reason() const override;
    uint64_t max_payload() const override { return kMaxRecordLength; }
    bool send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority) override;
    bool flush() override { return deliver(); }
    uint64_t buffered_bytes() const override { return 0; }
    PathStats path_stats() override { return {}; }
    void set_peer_rate(uint64_t) override {}
    void sweep() override {}
    void close(CloseReason reason) override;

    // The connection, while the multiplexer still holds it for this face.
    UdpConnection* connection() const;
    bool relayed() const { return relayed_; }

private:
    // Reports what changed to the sink; false once the connection is closed.
    bool deliver();

    UdpMultiplexer& mux_;
    UdpConnection* connection_;
    uint64_t id_;
    bool relayed_;
    TransportSink* sink_ = nullptr;
    bool told_started_ = false;
    bool told_established_ = false;
};

}  // namespace libkvel
