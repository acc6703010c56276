#pragma once

// What the relay service asks of the node to run circuits as links; found in
// the node's service registry.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/circuit.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/transport.h"
#include "libkvel/node/peer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace libkvel {

// Any thread. A circuit's handle is the LinkHandle of the connection it
// became; none means the node refused it, and whatever it was handed (the
// link, the circuit's carrier) is released.
class CircuitService {
public:
    virtual ~CircuitService() = default;

    // A stream circuit through the peer `via` as a connection on that peer's
    // reactor; direction 1 outbound, 0 inbound; `start` begins its handshake.
    virtual std::optional<LinkHandle> adopt_link(const PeerId& via, std::unique_ptr<Link> link, uint32_t direction,
                                                 bool start) = 0;
    // Readiness of a circuit: 1 readable, 2 writable, 4 or 8 error.
    virtual void signal_circuit(LinkHandle circuit, uint32_t flags) = 0;
    virtual void close_circuit(LinkHandle circuit, CloseReason reason) = 0;
    // The dialing and the accepting side of a UDP connection carried inside
    // the relay's own UDP link.
    virtual std::optional<LinkHandle> attach_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                               ForwardedCircuit circuit) = 0;
    virtual std::optional<LinkHandle> accept_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                               ForwardedCircuit circuit) = 0;
    // On a relaying node: forwards datagram circuit `datagram_id` between the
    // direct UDP links of the requester and the target, counting into
    // `meter`, within `rate` bytes per second (0 none) and `burst` bytes.
    // True when it was posted; false, posting nothing, unless both peers are
    // reached over UDP on the reactor that owns the datagram socket.
    virtual bool forward_datagrams(const PeerId& requester, const PeerId& target, uint64_t datagram_id,
                                   std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) = 0;
    // Drops the circuit id and its pair (id XOR 1) from the multiplexer.
    virtual void forget_circuit(uint64_t circuit_id) = 0;
};

}  // namespace libkvel
