#pragma once

// The face of one UDP connection toward its reactor's Connection. Made by the
// multiplexer, owned by the Connection, used on the reactor thread only; its
// destruction detaches the connection, which the multiplexer then lets drain.
//
// It reports the handshake's start and end once each, hands delivered
// messages and send reports to the sink, and turns the Connection's sends
// into reliable (no deadline) or live messages of its connection.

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
    bool on_readable() override;
    bool on_writable() override;
    // Reported only once the connection closed.
    bool on_error() override { return false; }
    // PeerReset until the connection is Closed.
    CloseReason close_reason() const override;
    // The 64 MiB message limit less the frame header.
    uint64_t max_payload() const override { return kMaxRecordLength - kFrameHeaderSize; }
    // A deadline makes a live message; a large queue is flushed at once.
    bool send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority) override;
    bool flush() override;
    uint64_t buffered_bytes() const override;
    PathStats path_stats() override;
    // Caps the connection's pacing at the rate (0 removes the cap).
    void set_peer_rate(uint64_t bits_per_second) override;
    void sweep() override;
    void close(CloseReason reason) override;

    // The connection, while the multiplexer still holds it for this face.
    UdpConnection* connection() const;
    bool relayed() const { return relayed_; }

private:
    // Tells the sink of the handshake's start and end, once each; false
    // once the connection is closed.
    bool report_progress(UdpConnection& c);
    void deliver_send_reports(UdpConnection& c);

    UdpMultiplexer& mux_;
    UdpConnection* connection_;
    uint64_t id_;
    bool relayed_;
    TransportSink* sink_ = nullptr;
    bool told_started_ = false;
    bool told_established_ = false;
};

}  // namespace libkvel
