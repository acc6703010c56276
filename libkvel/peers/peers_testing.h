#pragma once

// Test support for the peers folder: peer exchange on a stand-in network,
// which records what the service would dial and send, so that nothing
// leaves the process. For tests and benchmarks only.

#include "libkvel/node/service_registry.h"
#include "libkvel/node/service_test_doubles.h"
#include "libkvel/peers/peer_exchange.h"
#include "libkvel/peers/peer_exchange_message.h"

#include <vector>

namespace libkvel::testing {

struct StubbedPeerExchange {
    StubPeerNetwork network;
    EventBus events;
    ServiceRegistry services;
    PeerExchange exchange;

    // Attached and started, as the node `self`.
    StubbedPeerExchange(PeerExchangeConfig config, const PeerId& self) : exchange(config) {
        network.set_local_id(self);
        NodeContext context{network, events, services};
        exchange.attach(context);
        exchange.start();
    }
    // A peer-exchange frame from `from`, who need not be connected.
    void receive(const PeerId& from, ByteView payload) {
        network.deliver(from, frame_type_byte(NodeFrameType::PeerExchange), payload);
    }
};

}  // namespace libkvel::testing
