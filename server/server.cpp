#include "server/server.h"

#include "libkvel/core/logger.h"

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
    config.security = 0;  // Noise XX
    config.protocol = options.protocol;
    config.data_dir = options.data_dir;
    config.watch_network = true;
    return config;
}

namespace {

std::unique_ptr<Server> assemble_server(const ServerOptions& options) {
    auto server = std::make_unique<Server>();
    server->node = std::make_unique<libkvel::Node>(server_node_config(options));
    if (options.announce) {
        KVEL_WARN("dht-discovery", "--announce was given, but this server has no DHT discovery yet: it is not announced");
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
    server.node.reset();
}

ServerStats server_stats(const Server& server) {
    ServerStats stats;
    stats.peers = server.node->peer_count();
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
