#pragma once

// The server's assembly: one node built from the options, its start, the
// counters of the statistics line, and the texts the entry function prints.
//
// Services join the assembly in a fixed order (media service, rendezvous,
// hole punching, relay, DHT discovery with --announce); each is added in
// assemble_server and read in server_stats. A service the assembly does not
// hold leaves its counters out of ServerStats, so the statistics line never
// shows a count nobody measured.

#include "engine/src/core/result.h"
#include "engine/src/media/media_service.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/node/node.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "server/server_options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvenbridge {

// Owned by the caller of make_server, who frees it after close_server.
struct Server {
    std::unique_ptr<libkvel::Node> node;  // owns every service added to it
    // Not owning; valid as long as the node.
    MediaService* media = nullptr;
    libkvel::Rendezvous* rendezvous = nullptr;
    libkvel::HolePunch* punch = nullptr;
    libkvel::Relay* relay = nullptr;
    libkvel::DhtDiscovery* dht_discovery = nullptr;  // only with --announce
};

struct RendezvousCounts {
    uint64_t servers = 0;     // servers known to this one
    uint64_t registered = 0;  // registrations held, one per peer and key
};

struct RelayCounts {
    uint64_t relaying = 0;       // circuits carried now
    uint64_t relayed_bytes = 0;  // carried so far
};

struct ForwardCounts {
    uint64_t forwarding = 0;  // streams passed on
    uint64_t receivers = 0;   // their receivers
    uint64_t forwarded_bytes = 0;
};

// One reading of the counters; each service is read under its own lock, so
// the whole is no snapshot across services.
struct ServerStats {
    uint64_t peers = 0;  // connected now
    std::optional<RendezvousCounts> rendezvous;
    std::optional<RelayCounts> relay;
    std::optional<uint64_t> punches;  // punch requests passed on between peers
    std::optional<ForwardCounts> forwarding;
};

// The settings of the node and of its services for these options.
libkvel::NodeConfig server_node_config(const ServerOptions& options);
libkvel::RendezvousConfig server_rendezvous_config();
libkvel::RelayConfig server_relay_config(const ServerOptions& options);
// Without the topic hook, which needs the assembled rendezvous service.
libkvel::DhtDiscoveryConfig server_dht_config(const ServerOptions& options);

// A started server, or unavailable when the node cannot start or listens on
// another port than a non-zero `port` asks for; then nothing is left
// running. The owner's thread alone calls these three.
Result<std::unique_ptr<Server>> make_server(const ServerOptions& options);
// Stops and destroys the node, and with it every service.
void close_server(Server& server);
ServerStats server_stats(const Server& server);

libkvel::PeerId server_node_id(const Server& server);
uint16_t server_port(const Server& server);

// "tolvenbridge-server ID on port N[, announced][, protocol P]" and a line feed.
std::string start_line(const libkvel::PeerId& id, uint16_t port, bool announced, const std::string& protocol);
// The statistics line and a line feed; the clause of a service missing from
// the stats is left out.
std::string stats_line(const ServerStats& stats);

// When the statistics lines are due: the first at the first wake-up, then
// one each period counted from the previous deadline, so a stalled loop
// catches up one line per wake-up.
class StatsSchedule {
public:
    // A period of 0 is never due.
    StatsSchedule(uint64_t period_s, int64_t start_ns)
        : period_ns_(static_cast<int64_t>(period_s) * 1'000'000'000), deadline_ns_(start_ns) {}
    // True (and the deadline moves one period on) when a line is due at `now_ns`.
    bool due(int64_t now_ns) {
        if (period_ns_ == 0 || now_ns < deadline_ns_) return false;
        deadline_ns_ += period_ns_;
        return true;
    }

private:
    int64_t period_ns_;
    int64_t deadline_ns_;
};

}  // namespace tolvenbridge
