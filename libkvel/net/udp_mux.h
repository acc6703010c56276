#pragma once

// The UDP multiplexer as its reactor holds it: the calls the reactor's loop
// makes on every pass, and the interface through which the multiplexer hands
// the reactor its connections and their readiness. The multiplexer itself
// belongs to the UDP transport, which implements this class.

#include "libkvel/net/circuit.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"
#include "libkvel/net/transport.h"
#include "libkvel/net/udp_dial_options.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace libkvel {

// All calls come on the owning reactor's loop thread; the reactor owns the
// multiplexer and destroys it when its loop ends.
class UdpMux {
public:
    virtual ~UdpMux() = default;

    // The bound, non-blocking UDP socket that the reactor registers for reading.
    virtual SOCKET socket() const = 0;
    // `cap_ms`, or less when a connection timer or paced send is due sooner
    // (a fraction of a millisecond counts as a whole one); 0 when one is due.
    virtual int64_t next_timeout(int64_t cap_ms) = 0;
    // Reads and routes the socket's datagrams; true when it stopped at its
    // per-call limit with datagrams possibly left.
    virtual bool on_readable() = 0;
    // The work of one loop pass: due timers, pending sends, readiness events.
    virtual void service() = 0;
    // Sends the datagrams batched for the socket.
    virtual void flush_batch() = 0;
    // Once, at the reactor's shutdown: closes every connection at once.
    virtual void close_all() = 0;

    // What the loop thread runs once as its loop ends, after the multiplexer
    // is gone (so it must not refer to it): frees the per-thread scratch
    // state of the transport behind it, which this library cannot name. The
    // reactor takes it with the multiplexer; none by default.
    using LoopEndHook = std::function<void()>;
    virtual LoopEndHook loop_end_hook() const { return {}; }

    // Handles datagrams that are none of the multiplexer's packets (STUN
    // answers, hole-punch probes): the bytes and the sender.
    using DatagramHandler = std::function<void(ByteView, const Address&)>;

    // What the reactor's dials, relayed circuits and the node ask of it. A
    // multiplexer that does not override one of these refuses it: it makes
    // no connection, registers and splices nothing, and drops what it is handed.

    // Which addresses a dial may reach.
    virtual SocketFamily family() const { return SocketFamily::DualStack; }
    // A dialing connection that has sent its first handshake packet; none
    // when no connection id could be had.
    virtual std::unique_ptr<Transport> dial(const Address&, const UdpDialOptions&) { return nullptr; }
    // A dialing connection whose packets travel over the circuit; none (the
    // handle released) for an odd circuit id or one in use.
    virtual std::unique_ptr<Transport> dial_over_circuit(const Address& /*carrier*/, uint64_t /*circuit_id*/,
                                                         ForwardedCircuit) {
        return nullptr;
    }
    // Registers the circuit so that its first handshake packet creates an
    // accepted connection, handed to UdpMuxDelegate::adopt_transport under
    // `connection_id`; false (the handle released) when refused.
    virtual bool accept_over_circuit(uint64_t /*circuit_id*/, const Address& /*carrier*/,
                                     uint64_t /*connection_id*/, ForwardedCircuit) {
        return false;
    }
    // The splice record of the connection the reactor knows by that id.
    virtual std::optional<CircuitLeg> find_circuit_connection(uint64_t /*connection_id*/) { return std::nullopt; }
    // Forwards the circuit's datagrams between the two legs, both directions
    // counted in `meter`; false for an odd circuit id or one in use.
    virtual bool splice(uint64_t /*circuit_id*/, const CircuitLeg& /*first*/, const CircuitLeg& /*second*/,
                        std::shared_ptr<ByteMeter> /*meter*/, uint64_t /*rate*/, uint64_t /*burst*/) {
        return false;
    }
    // Removes the circuit id and its pair (lowest bit flipped).
    virtual void forget_circuit(uint64_t /*circuit_id*/) {}
    // One datagram outside any connection, 1 to 1220 bytes.
    virtual void send_raw(const Address&, Bytes) {}
    virtual void set_datagram_handler(DatagramHandler) {}
    // Every established connection probes its path again.
    virtual void on_network_change() {}
};

// How a multiplexer reports to its reactor (which implements it), on the loop thread.
class UdpMuxDelegate {
public:
    virtual ~UdpMuxDelegate() = default;

    virtual bool admits_inbound() = 0;
    // Takes an accepted inbound connection's transport; returns its new
    // connection id, 0 when refused (the transport is then destroyed).
    virtual uint64_t accept_transport(std::unique_ptr<Transport> transport) = 0;
    // An inbound connection that arrived over a relay circuit, under the id
    // chosen when the circuit was registered; false when it was not added.
    virtual bool adopt_transport(uint64_t connection_id, std::unique_ptr<Transport> transport) = 0;
    // Readiness of one connection: 1 readable, 2 writable, 4 error, 8 hang-up.
    virtual void on_io_event(uint64_t connection_id, uint32_t flags) = 0;
};

}  // namespace libkvel
