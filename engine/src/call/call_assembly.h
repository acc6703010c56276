#pragma once

// What a call's configuration makes of its node: the node's settings, the
// services in the order they are added, and what each is handed. Worked
// out apart from the node, so that every row of the rule can be read
// without starting anything.

#include "engine/src/call/call_config.h"
#include "engine/src/media/media_session.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/node/node_config.h"
#include "libkvel/peers/peer_exchange.h"
#include "libkvel/peers/reconnection_service.h"
#include "libkvel/relay/relay_config.h"
#include "libkvel/rendezvous/rendezvous_config.h"
#include "libkvel/transfer/file_transfer.h"

#include <string>
#include <vector>

namespace tolvenbridge {

enum class CallService { Media, FileTransfer, PortMapping, Dht, Rendezvous, HolePunch, Relay, PeerExchange, Reconnection };

const char* call_service_name(CallService service);

struct CallPlan {
    // The call looks for a peer or a room, or can be found under its own name.
    bool looking = false;
    bool relay_only = false;  // asked for, and there are servers to relay through
    // It can name its members: a server holds its key, or the DHT finds them.
    bool can_name = false;
    std::string stream_name;  // empty unless looking
    std::vector<CallService> services;
    MediaServiceConfig media;  // without the member test, which needs the call
    libkvel::FileTransferConfig files;
    libkvel::PortMappingConfig port_mapping;
    libkvel::DhtDiscoveryConfig dht;  // without the topic-peer hook
    libkvel::RendezvousConfig rendezvous;
    libkvel::RelayConfig relay;
    libkvel::PeerExchangeConfig peer_exchange;
    libkvel::ReconnectionConfig reconnection;

    bool has(CallService service) const;
};

libkvel::NodeConfig call_node_config(const CallConfig& config);
// own: the node's id, the stream name of a call findable under its own
// name; known: the known-servers store's list.
CallPlan plan_call(const CallConfig& config, const libkvel::PeerId& own, const std::vector<ServerAddress>& known);

}  // namespace tolvenbridge
