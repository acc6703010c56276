/*
 * Turns a call's configuration into settings for its node and a plan of services, without starting
 * or connecting anything. The node settings come first, because plan_call() needs the id of the
 * node made from them. The plan lists the services to add and fills in their settings; the caller
 * adds callbacks and builds them. Most choices follow from whether the call looks for someone or
 * can be found, whether it is a room, and whether it is held to relays.
 */
#include "engine/src/call/call_assembly.h"

#include <algorithm>
#include <variant>

namespace tolvenbridge {

namespace {

std::vector<libkvel::ServerSpec> specs_of(const std::vector<ServerAddress>& addresses) {
    std::vector<libkvel::ServerSpec> out;
    out.reserve(addresses.size());
    for (const ServerAddress& a : addresses) out.push_back({a.host, a.port});
    return out;
}

// A target given as an address does not count: it is dialed, not searched for.
bool looks_for_someone(const CallConfig& c) {
    return c.target && (std::holds_alternative<libkvel::PeerId>(*c.target) || std::holds_alternative<RoomId>(*c.target));
}

}  // namespace

const char* call_service_name(CallService service) {
    switch (service) {
        case CallService::Media: return "media";
        case CallService::FileTransfer: return "file transfer";
        case CallService::PortMapping: return "port mapping";
        case CallService::Dht: return "dht";
        case CallService::Rendezvous: return "rendezvous";
        case CallService::HolePunch: return "hole punch";
        case CallService::Relay: return "relay";
        case CallService::PeerExchange: return "peer exchange";
        case CallService::Reconnection: return "reconnection";
    }
    // Reached just by a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new service has no name here.
    return "?";
}

bool CallPlan::has(CallService service) const {
    return std::find(services.begin(), services.end(), service) != services.end();
}

// Searching for someone or being a room turns listening on even when the configuration does not
// ask for it. The timeout is divided by 1000 to give milliseconds: 30'000'000 becomes 30'000,
// while anything below 1000, negatives included, becomes 0.
libkvel::NodeConfig call_node_config(const CallConfig& c) {
    libkvel::NodeConfig n;
    n.listen_port = c.port;
    n.enable_listen = c.listen || looks_for_someone(c) || c.room;
    // Both transports, UDP first and TCP raced after 1200 ms, one reactor,
    // Noise XX: the record's own defaults.
    n.udp_idle_timeout_ms = static_cast<uint64_t>(c.node_timeout > 0 ? c.node_timeout / 1000 : 0);
    n.bind_address = c.bind_address;
    n.protocol = c.protocol;
    n.data_dir = c.data_folder;
    n.watch_network = c.watch_network;
    return n;
}

CallPlan plan_call(const CallConfig& c, const libkvel::PeerId& own, const std::vector<ServerAddress>& known) {
    CallPlan plan;
    plan.looking = looks_for_someone(c) || c.findable;
    // Relay-only needs configured servers; without them the wish is dropped and the call is
    // planned as an ordinary one.
    plan.relay_only = c.relay_only && !c.servers.empty();

    plan.services.push_back(CallService::Media);
    plan.media.key_request_interval = 250'000;
    plan.media.key_frame_interval = 200'000;
    plan.media.receive_capacity = 128;
    plan.media.clock = c.media_clock;
    plan.media.forwarding = c.pass_on;
    plan.media.server = false;
    plan.media.sframe = true;
    plan.media.chat_history = 100;

    // Without a files folder there is no file transfer service, and the call builds no file
    // exchange.
    if (!c.files_folder.empty()) {
        plan.services.push_back(CallService::FileTransfer);
        // 64 KiB chunks, a 4 MiB window, four sender and writer threads,
        // verified: the record's own defaults.
        plan.files.temp_dir = c.files_folder + "/.partial";
    }

    plan.rendezvous.servers = specs_of(c.servers);
    plan.rendezvous.relay_at_once = plan.relay_only;
    bool runs_dht = false;
    if (plan.looking) {
        // Both sides must arrive at the same name to meet. A findable call with id A uses the
        // stream name ending in A, and a call whose target is A builds the same string from the
        // target. Members of a room share the name made from the room's id.
        if (c.target && std::holds_alternative<RoomId>(*c.target)) {
            plan.stream_name = room_topic(std::get<RoomId>(*c.target));
        } else if (c.target && std::holds_alternative<libkvel::PeerId>(*c.target)) {
            plan.stream_name = "tolvenbridge/stream/" + std::get<libkvel::PeerId>(*c.target).to_hex();
        } else {
            plan.stream_name = "tolvenbridge/stream/" + own.to_hex();
        }
        if (c.dht && !plan.relay_only) {
            // A DHT of the test's own seeds stays on this machine: no
            // gateway is asked for a port, no public STUN server for the
            // outside address.
            const bool own_seeds = !c.dht_seeds.empty();
            if (!own_seeds) {
                plan.services.push_back(CallService::PortMapping);
                plan.port_mapping = libkvel::PortMappingConfig{true, true, true, 3600};
            }
            plan.services.push_back(CallService::Dht);
            plan.dht.port = 0;
            plan.dht.data_folder = c.data_folder;
            plan.dht.seed_folder = c.dht_folder;
            plan.dht.topic = plan.stream_name;
            for (const ServerAddress& seed : c.dht_seeds) plan.dht.seeds.push_back({seed.host, seed.port});
            plan.dht.search_interval = 10'000;
            plan.dht.stun = !own_seeds;
            plan.dht.allow_private_addresses = c.allow_private_addresses;
            runs_dht = true;
        }
        // The same name as the DHT topic, so a peer can be found by either route.
        plan.rendezvous.keys = {plan.stream_name};
        if (c.known_server_count != 0 && !plan.relay_only) {
            // Filled before the choice below, which takes their number when the count is negative:
            // with five known servers, -1 chooses 5 and 3 chooses 3.
            plan.rendezvous.candidates = specs_of(known);
            // Below 0: every known server.
            plan.rendezvous.choose = c.known_server_count < 0 ? plan.rendezvous.candidates.size()
                                                              : static_cast<uint64_t>(c.known_server_count);
        }
    }
    // Naming needs at least one source: a configured server, a known one or the DHT. A call that
    // merely dials an address has can_name false, so its membership does not wait for a naming
    // that would not come.
    plan.can_name =
        plan.looking && (!plan.rendezvous.servers.empty() || !plan.rendezvous.candidates.empty() || runs_dht);

    // A room gets these services even when it looks for nobody; the rendezvous then has no keys.
    if (plan.looking || c.room) {
        plan.services.push_back(CallService::Rendezvous);
        // Relay-only leaves out hole punching and, below, the upgrade of relayed links to direct
        // ones.
        if (!plan.relay_only) plan.services.push_back(CallService::HolePunch);
        plan.services.push_back(CallService::Relay);
        plan.relay.upgrade_direct = !plan.relay_only;
    }
    if (c.room) {
        plan.services.push_back(CallService::PeerExchange);
        plan.peer_exchange.allow_loopback = c.allow_private_addresses;
    }
    // A window of zero or less plans no reconnection, and the call then reports a broken link as
    // left at once. The division gives milliseconds: 60'000'000 becomes 60'000.
    if (c.reconnect_window > 0) {
        plan.services.push_back(CallService::Reconnection);
        plan.reconnection.max_attempts = 0;
        plan.reconnection.lost_grace_ms = c.reconnect_window / 1000;
        plan.reconnection.allow_loopback = c.allow_private_addresses;
    }
    return plan;
}

}  // namespace tolvenbridge
