#pragma once

// One end of a relay circuit: the byte pipe a requester or a target holds
// through a relay, with its credit-based flow control and receive buffer,
// and RelayLink, the Link that the node runs a stream connection over when
// the circuit carries a byte stream. (Datagram-mode circuits are held by the
// node as a ForwardedCircuit instead, see libkvel/net/circuit.h.)

#include "libkvel/core/bytes.h"
#include "libkvel/net/circuit.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace libkvel {

// Bits of what a circuit operation tells the node's connection over it; the
// relay service hands a non-zero value to CircuitService::signal_circuit.
inline constexpr uint32_t kCircuitReadable = 1;
inline constexpr uint32_t kCircuitWritable = 2;
inline constexpr uint32_t kCircuitError = 4;

// No lock: every call runs on the reactor thread that serves the node's link
// to the circuit's relay peer (its frames, its peer events and the connection
// adopted over it all live there). Counts from the other endpoint are checked
// against the window before they are used.
class Circuit {
public:
    enum class State : uint8_t { opening = 0, open = 1, closed = 2 };

    static constexpr uint32_t kDefaultWindow = 262144;
    // One write moves at most this much (a data frame's payload) ...
    static constexpr size_t kMaxWrite = 16384;
    // ... gathered from at most this many pieces.
    static constexpr size_t kMaxPieces = 16;

    // A requester's circuit, waiting for the target's window; 0 takes the default window.
    static std::shared_ptr<Circuit> make_opening(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                                 uint32_t window);
    // A target's circuit, open with the requester's window as credit.
    static std::shared_ptr<Circuit> make_open(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, uint32_t credit,
                                              uint32_t window);

    // Opening only: open with `credit` (set, not added); the writable event.
    uint32_t accept(uint32_t credit);
    // More send credit, saturating; the writable event when a blocked writer may go on.
    uint32_t add_credit(uint32_t amount);
    // A data frame's bytes. More than the free window fails the circuit
    // (ProtocolError) and returns the error event.
    uint32_t deliver(ByteView bytes);
    LinkResult read(MutableByteView into);
    // At most kMaxWrite bytes from at most kMaxPieces pieces, within the credit.
    LinkResult write(const ByteView* pieces, size_t count);
    // The relay peer's queue has drained; the writable event when a writer waits.
    uint32_t take_writable();
    // Closed by the other end or by the relay service.
    uint32_t close(CloseReason reason, bool graceful);
    // Closed by the connection over it: one close goes out through the carrier.
    void close_local(CloseReason reason);
    // The first call has the carrier forget the circuit; sends no close.
    void release();
    void set_want_write(bool want) { want_write_ = want; }

    uint32_t id() const { return id_; }
    State state() const { return state_; }
    CloseReason close_reason() const { return close_reason_; }
    bool graceful() const { return graceful_; }
    uint32_t window() const { return window_; }
    uint32_t buffered() const { return buffered_; }
    uint32_t credit() const { return credit_; }
    bool blocked() const { return blocked_; }
    bool backlogged() const { return backlogged_; }

private:
    Circuit(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, State state, uint32_t credit, uint32_t window);
    uint32_t fail(CloseReason reason, bool graceful);
    void compact();

    const uint32_t id_;
    const std::shared_ptr<CircuitCarrier> carrier_;
    State state_;
    CloseReason close_reason_ = CloseReason::PeerReset;
    bool graceful_ = false;
    bool released_ = false;
    bool close_sent_ = false;
    Bytes buffer_;
    size_t read_offset_ = 0;
    const uint32_t window_;
    uint32_t buffered_ = 0;
    uint32_t consumed_ = 0;
    uint32_t credit_;
    bool want_write_ = false;
    bool blocked_ = false;
    bool backlogged_ = false;
};

// The Link of a stream-mode circuit, owned by the node once adopted.
// Destroying it has the relay service forget the circuit without a close;
// close() sends one.
class RelayLink final : public Link {
public:
    explicit RelayLink(std::shared_ptr<Circuit> circuit) : circuit_(std::move(circuit)) {}
    ~RelayLink() override;

    TransportKind kind() const override { return TransportKind::relay; }
    LinkResult read(MutableByteView into) override { return circuit_->read(into); }
    LinkResult write(const ByteView* pieces, size_t count) override { return circuit_->write(pieces, count); }
    bool is_open() const override { return circuit_->state() == Circuit::State::open; }
    void set_want_write(bool want) override { circuit_->set_want_write(want); }
    // Read only when its transport is called: nothing to withdraw.
    void set_want_read(bool) override {}
    // A relayed peer has no address of its own on this link.
    std::optional<Address> remote_address() const override { return std::nullopt; }
    SOCKET socket() const override { return INVALID_SOCKET; }
    void bind(uint64_t, TransportSink*) override {}
    CloseReason close_reason() const override { return circuit_->close_reason(); }
    PathStats path_stats() const override { return PathStats{}; }
    void close(CloseReason reason) override { circuit_->close_local(reason); }

private:
    std::shared_ptr<Circuit> circuit_;
};

}  // namespace libkvel
