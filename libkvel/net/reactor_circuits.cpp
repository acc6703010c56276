// Relay circuits carried as datagrams, and the other calls that the reactor
// passes on to its UDP multiplexer.

#include "libkvel/net/reactor.h"

namespace libkvel {

namespace {

// A carrier usable for a circuit: a UDP connection that knows its peer's address.
std::optional<Address> carrier_address(const Connection* connection) {
    if (connection == nullptr || connection->transport().kind() != TransportKind::udp) return std::nullopt;
    return connection->transport().remote_address();
}

}  // namespace

void Reactor::attach_forwarded_circuit(uint64_t id, uint64_t carrier_id, uint64_t circuit_id,
                                       ForwardedCircuit circuit) {
    dispatch([this, id, carrier_id, circuit_id, circuit = std::move(circuit)]() mutable {
        const std::optional<Address> carrier = udp_mux_ ? carrier_address(lookup_connection(carrier_id)) : std::nullopt;
        if (!carrier) {
            claim_id(id);
            return;
        }
        std::unique_ptr<Transport> transport = udp_mux_->dial_over_circuit(*carrier, circuit_id, std::move(circuit));
        if (!transport) {
            claim_id(id);
            return;
        }
        add_connection(std::move(transport), true, id);
    });
}

void Reactor::accept_forwarded_circuit(uint64_t id, uint64_t carrier_id, uint64_t circuit_id,
                                       ForwardedCircuit circuit) {
    dispatch([this, id, carrier_id, circuit_id, circuit = std::move(circuit)]() mutable {
        const std::optional<Address> carrier = udp_mux_ ? carrier_address(lookup_connection(carrier_id)) : std::nullopt;
        if (!carrier) {
            claim_id(id);
            return;
        }
        // On success the connection arrives later, through adopt_transport with this id.
        if (!udp_mux_->accept_over_circuit(circuit_id, *carrier, id, std::move(circuit))) claim_id(id);
    });
}

void Reactor::splice_circuit(uint64_t first_id, uint64_t second_id, uint64_t circuit_id,
                             std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) {
    dispatch([this, first_id, second_id, circuit_id, meter = std::move(meter), rate, burst]() mutable {
        if (!udp_mux_) return;
        if (!carrier_address(lookup_connection(first_id)) || !carrier_address(lookup_connection(second_id))) return;
        const std::optional<CircuitLeg> first = udp_mux_->find_circuit_connection(first_id);
        const std::optional<CircuitLeg> second = udp_mux_->find_circuit_connection(second_id);
        if (!first || !second) return;
        udp_mux_->splice(circuit_id, *first, *second, std::move(meter), rate, burst);
    });
}

void Reactor::forget_circuit(uint64_t circuit_id) {
    dispatch([this, circuit_id] {
        if (udp_mux_) udp_mux_->forget_circuit(circuit_id);
    });
}

void Reactor::send_datagram(const Address& to, Bytes bytes) {
    dispatch([this, to, bytes = std::move(bytes)]() mutable {
        if (udp_mux_) udp_mux_->send_raw(to, std::move(bytes));
    });
}

void Reactor::on_network_change() {
    dispatch([this] {
        if (udp_mux_) udp_mux_->on_network_change();
    });
}

void Reactor::set_datagram_handler(UdpMux::DatagramHandler handler) {
    if (udp_mux_) udp_mux_->set_datagram_handler(std::move(handler));
}

}  // namespace libkvel
