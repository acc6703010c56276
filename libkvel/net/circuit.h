#pragma once

// The relay-circuit types that the reactor, the UDP multiplexer and the node
// hold without knowing the relay service: where a circuit's bytes and signals
// go, the handle of a circuit that carries datagrams, and the byte count of a
// spliced circuit.

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace libkvel {

// Implemented by the relay service. Called on the reactor thread that serves
// the connection to the circuit's relay peer; write, window_update and close
// only queue frames, forget takes the relay service's lock.
class CircuitCarrier {
public:
    virtual ~CircuitCarrier() = default;
    // Sends the pieces as one data frame of circuit `id`; false when the relay
    // peer's send queue is over its limit (the frame is queued all the same).
    virtual bool write(uint32_t id, const ByteView* pieces, size_t count) = 0;
    // Lets the other endpoint send `amount` more bytes.
    virtual void window_update(uint32_t id, uint32_t amount) = 0;
    virtual void close(uint32_t id, CloseReason reason) = 0;
    // Drops the relay service's entry of the circuit.
    virtual void forget(uint32_t id) = 0;
};

// The node's handle of one circuit in datagram mode: it lives as long as the
// UDP connection carried over the circuit. Destroying a handle that still
// holds its carrier closes the circuit (LocalClose) and then forgets it; a
// moved-from handle does nothing.
class ForwardedCircuit {
public:
    ForwardedCircuit() = default;
    ForwardedCircuit(std::shared_ptr<CircuitCarrier> carrier, uint32_t id) : carrier_(std::move(carrier)), id_(id) {}
    ForwardedCircuit(ForwardedCircuit&& other) noexcept : carrier_(std::move(other.carrier_)), id_(other.id_) {}
    ForwardedCircuit& operator=(ForwardedCircuit&& other) noexcept {
        if (this != &other) {
            release();
            carrier_ = std::move(other.carrier_);
            id_ = other.id_;
        }
        return *this;
    }
    ForwardedCircuit(const ForwardedCircuit&) = delete;
    ForwardedCircuit& operator=(const ForwardedCircuit&) = delete;
    ~ForwardedCircuit() { release(); }

    uint32_t id() const { return id_; }
    bool holds_carrier() const { return carrier_ != nullptr; }

private:
    void release() {
        if (!carrier_) return;
        std::shared_ptr<CircuitCarrier> carrier = std::move(carrier_);
        carrier_.reset();
        carrier->close(id_, CloseReason::LocalClose);
        carrier->forget(id_);
    }

    std::shared_ptr<CircuitCarrier> carrier_;
    uint32_t id_ = 0;
};

// The bytes forwarded through one spliced circuit: all that the node and the
// multiplexer see of a relay's meter. Any thread.
struct ByteMeter {
    std::atomic<uint64_t> bytes{0};
    void add(uint64_t n) { bytes.fetch_add(n, std::memory_order_relaxed); }
    uint64_t total() const { return bytes.load(std::memory_order_relaxed); }
};

// What a splice needs of one of the multiplexer's connections: where its peer
// is and the id the reactor knows it by.
struct CircuitLeg {
    Address address;
    uint64_t connection_id = 0;
};

}  // namespace libkvel
