#include "server/server.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace tolvenbridge {

libkvel::NodeConfig server_node_config(const ServerOptions& options) {
    libkvel::NodeConfig config;
    config.listen_port = options.port;
    config.enable_listen = true;
    config.enable_tcp = true;
    config.enable_udp = true;
    config.preferred_transport = 1;
    config.fallback_delay_ms = 1200;
    config.congestion_control = 0;
    config.udp_receive_window = 0;
    config.udp_receive_budget = 0;
    config.udp_idle_timeout_ms = 0;
    config.udp_offload = true;
    config.send_queue_limit = 0;
    config.tick_ms = 0;
    config.bind_address = options.bind;
    config.reactor_count = 1;
    config.max_peers = options.max_peers;
    // A quarter, so that a large NAT of honest users still fits beside others.
    config.max_peers_per_address = options.max_peers == 0 ? 0 : std::max<uint64_t>(1, options.max_peers / 4);
    config.security = 0;  // Noise XX
    config.protocol = options.protocol;
    config.data_dir = options.data_dir;
    config.watch_network = true;
    return config;
}

libkvel::RendezvousConfig server_rendezvous_config() {
    // The serving role alone: no servers, candidates, keys or watches of its own.
    libkvel::RendezvousConfig config;
    config.choose = 2;
    config.reregister_ms = 30000;
    config.told_wait_ms = 3000;
    config.moved_wait_ms = 1000;
    config.relay_at_once = false;
    config.retry_initial_ms = 5000;
    config.retry_max_ms = 60000;
    config.server = true;
    // A person registers a topic per group, friend request and pairing
    // besides its online and ring topics: a dozen groups outgrow 16.
    config.max_keys_per_peer = 64;
    config.max_holders_per_key = 64;
    config.max_keys = 4096;
    config.max_watch_per_peer = 512;
    config.max_watchers_per_key = 256;
    config.max_watches = 65536;
    config.register_rate = 32;
    config.watch_rate = 4;
    config.rate_window_ms = 1000;
    // One source may hold a sixteenth of each table, so that one host's
    // identities (64 of them at 64 keys each would do) never fill it.
    config.max_keys_per_address = config.max_keys / 16;
    config.max_watches_per_address = config.max_watches / 16;
    return config;
}

libkvel::RelayConfig server_relay_config(const ServerOptions& options) {
    libkvel::RelayConfig config;
    config.seek_relays = false;
    config.ask_peers = 3;
    config.max_opened = 8;
    config.search_timeout_ms = 8000;
    config.retry_after_ms = 60000;
    config.accept_relayed = false;
    config.max_accepted = 16;
    config.offer_relaying = true;
    config.max_carried = options.max_relayed;
    config.max_carried_per_requester = options.max_relayed_per_peer;
    config.max_carried_per_address = (options.max_relayed + 7) / 8;  // an eighth, at least one
    config.rate_bits_per_second = options.relay_rate;
    config.burst_ms = 2000;
    config.max_lifetime_s = 0;
    config.requests_per_window = 8;
    config.request_window_ms = 1000;
    config.circuit_window = 262144;
    config.upgrade_direct = true;
    config.tick_ms = 250;
    return config;
}

libkvel::DhtDiscoveryConfig server_dht_config(const ServerOptions& options) {
    libkvel::DhtDiscoveryConfig config;
    config.port = 0;
    config.bind = options.bind;
    config.data_folder = options.data_dir;
    config.ipv4 = true;
    config.ipv6 = true;
    // Servers of one protocol meet under one topic, and only they.
    config.topic = options.protocol + "/servers";
    for (const libkvel::ServerSpec& seed : options.dht_seeds) config.seeds.push_back({seed.host, seed.port});
    config.search_interval = static_cast<int64_t>(options.dht_pass_interval);
    config.reannounce_interval = 600000;
    config.stun = options.dht_stun;
    config.stun_timeout = 3000;
    config.stun_interval = 20000;
    config.retry_interval = 5000;
    config.retry_window = 120000;
    config.late_retry_interval = 25000;
    config.allow_private_addresses = options.dht_private_addresses;
    return config;
}

namespace {

// Adds `service` to the node, which owns it from then on.
template <typename Service>
Service* add_service(libkvel::Node& node, std::unique_ptr<Service> service) {
    Service* kept = service.get();
    node.add_subsystem(std::move(service));
    return kept;
}

std::unique_ptr<Server> assemble_server(const ServerOptions& options) {
    auto server = std::make_unique<Server>();
    server->node = std::make_unique<libkvel::Node>(server_node_config(options));
    libkvel::Node& node = *server->node;
    // The order of these is the order the node starts them in, and the
    // reverse of the one it stops them in.
    MediaServiceConfig media;
    media.server = true;
    media.forwarding = true;
    server->media = add_service(node, std::make_unique<MediaService>(SessionHandlers{}, media));
    server->rendezvous = add_service(node, std::make_unique<libkvel::Rendezvous>(server_rendezvous_config()));
    // A publisher may have streams forwarded only to peers of its own room:
    // those that registered a key with this server that it registered too.
    libkvel::Rendezvous* rendezvous = server->rendezvous;
    server->media->set_forward_check([rendezvous](const libkvel::PeerId& publisher, const libkvel::PeerId& target) {
        return rendezvous->shares_key(publisher, target);
    });
    // Whether two peers share a room changes when either lets go of a key,
    // so a stream forwarded on the strength of one is checked again then.
    MediaService* media_service = server->media;
    rendezvous->add_keys_dropped_handler(
        [media_service](const libkvel::PeerId& peer) { media_service->session().recheck_forwards(peer); });
    server->punch = add_service(node, std::make_unique<libkvel::HolePunch>());
    server->relay = add_service(node, std::make_unique<libkvel::Relay>(server_relay_config(options)));
    if (options.announce) {
        libkvel::DhtDiscoveryConfig dht = server_dht_config(options);
        // Its only topic is the servers' one: whoever a lookup of it found
        // and reached is a server, whose hello and lists count here.
        dht.on_topic_peer = [rendezvous](const libkvel::PeerId& peer, const std::string&) {
            rendezvous->mark_server(peer);
        };
        server->dht_discovery = add_service(node, std::make_unique<libkvel::DhtDiscovery>(std::move(dht)));
    }
    return server;
}

}  // namespace

Result<std::unique_ptr<Server>> make_server(const ServerOptions& options) {
    std::unique_ptr<Server> server = assemble_server(options);
    libkvel::Node& node = *server->node;
    // The node moves to the next free port when the asked one is taken; a
    // server that calls cannot find where they were told is no server.
    if (!node.start() || (options.port != 0 && node.listen_port() != options.port)) {
        close_server(*server);
        return ErrorCode::Unavailable;
    }
    return server;
}

void close_server(Server& server) {
    if (!server.node) return;
    server.node->stop();
    server.media = nullptr;
    server.rendezvous = nullptr;
    server.punch = nullptr;
    server.relay = nullptr;
    server.dht_discovery = nullptr;
    server.node.reset();
}

ServerStats server_stats(const Server& server) {
    ServerStats stats;
    stats.peers = server.node->peer_count();
    if (server.rendezvous != nullptr) {
        stats.rendezvous = RendezvousCounts{server.rendezvous->servers().size(), server.rendezvous->registrations()};
    }
    if (server.relay != nullptr) {
        stats.relay = RelayCounts{server.relay->circuits_relayed(), server.relay->bytes_relayed()};
    }
    if (server.punch != nullptr) stats.punches = server.punch->relayed();
    if (server.media != nullptr) {
        // A stream offered here that nobody asked this server to pass on is
        // not subscribed, and counts neither as forwarded nor by receivers.
        ForwardCounts counts;
        MediaSession& session = server.media->session();
        for (const IncomingStreamInfo& stream : session.incoming_streams()) {
            const std::optional<IncomingStreamStats> figures =
                session.incoming_stream_stats(stream.publisher, stream.description.id);
            if (!figures || !figures->subscribed) continue;
            counts.forwarding += 1;
            counts.receivers += figures->forward_count;
            counts.forwarded_bytes += figures->forward_bytes;
        }
        stats.forwarding = counts;
    }
    return stats;
}

libkvel::PeerId server_node_id(const Server& server) { return server.node->local_id(); }

uint16_t server_port(const Server& server) { return server.node->listen_port(); }

std::string start_line(const libkvel::PeerId& id, uint16_t port, bool announced, const std::string& protocol) {
    std::string line = "tolvenbridge-server " + id.to_hex() + " on port " + std::to_string(port);
    if (announced) line += ", announced";
    if (protocol != kDefaultProtocol) line += ", protocol " + protocol;
    line += '\n';
    return line;
}

namespace {

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

template <typename... Args>
void append_format(std::string& out, const char* format, Args... args) {
    char text[160];
    const int n = std::snprintf(text, sizeof text, format, args...);
    if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

}  // namespace

std::string stats_line(const ServerStats& stats) {
    std::string line;
    append_format(line, "peers %" PRIu64, stats.peers);
    if (stats.rendezvous) {
        append_format(line, " (servers %" PRIu64 "), registered %" PRIu64, stats.rendezvous->servers,
                      stats.rendezvous->registered);
    }
    if (stats.relay) {
        append_format(line, ", relaying %" PRIu64 " (%.1f MB so far)", stats.relay->relaying,
                      megabytes(stats.relay->relayed_bytes));
    }
    if (stats.punches) append_format(line, ", punches %" PRIu64, *stats.punches);
    if (stats.forwarding) {
        append_format(line, ", forwarding %" PRIu64 " to %" PRIu64 " (%.1f MB)", stats.forwarding->forwarding,
                      stats.forwarding->receivers, megabytes(stats.forwarding->forwarded_bytes));
    }
    line += '\n';
    return line;
}

}  // namespace tolvenbridge
