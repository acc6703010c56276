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

std::optional<Address> Reactor::usable_carrier(uint64_t carrier_id) const {
    return udp_mux_ ? carrier_address(lookup_connection(carrier_id)) : std::nullopt;
}

// The handle goes at once, not with the task that carried it: its owner
// closes the circuit as soon as it is known to be unusable.
void Reactor::refuse_circuit(uint64_t id, ForwardedCircuit& circuit) {
    claim_id(id);
    circuit = ForwardedCircuit();
}

void Reactor::attach_forwarded_circuit(uint64_t id, uint64_t carrier_id, uint64_t circuit_id,
                                       ForwardedCircuit circuit) {
    dispatch([this, id, carrier_id, circuit_id, circuit = std::move(circuit)]() mutable {
        const std::optional<Address> carrier = usable_carrier(carrier_id);
        if (!carrier) {
            refuse_circuit(id, circuit);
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
        const std::optional<Address> carrier = usable_carrier(carrier_id);
        if (!carrier) {
            refuse_circuit(id, circuit);
            return;
        }
        // On success the connection arrives later, through adopt_transport with this id.
        if (!udp_mux_->accept_over_circuit(circuit_id, *carrier, id, std::move(circuit))) claim_id(id);
    });
}

void Reactor::splice_circuit(uint64_t first_id, uint64_t second_id, uint64_t circuit_id,
                             std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) {
    dispatch([this, first_id, second_id, circuit_id, meter = std::move(meter), rate, burst]() mutable {
        std::optional<CircuitLeg> first;
        std::optional<CircuitLeg> second;
        if (usable_carrier(first_id) && usable_carrier(second_id)) {
            first = udp_mux_->find_circuit_connection(first_id);
            second = udp_mux_->find_circuit_connection(second_id);
        }
        if (first && second) {
            udp_mux_->splice(circuit_id, *first, *second, std::move(meter), rate, burst);
        } else {
            meter.reset();
        }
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
