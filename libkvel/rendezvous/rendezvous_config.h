#pragma once

// What a builder tells the rendezvous service. The member defaults are a
// client's values; the server program and the builders still set every field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libkvel {

struct ServerSpec {
    std::string host;  // an IP literal or a host name, without brackets
    uint16_t port = 0;

    // "host:port" or "[v6]:port", as split_host_port reads it.
    static std::optional<ServerSpec> parse(std::string_view text);

    friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

struct RendezvousConfig {
    // Client role: servers dialed and registered with throughout.
    std::vector<ServerSpec> servers;
    // Client role: servers from which `choose` are picked per key; 0 turns
    // the choice off.
    std::vector<ServerSpec> candidates;
    uint64_t choose = 2;
    // Key texts registered and watched (client role).
    std::vector<std::string> keys;
    std::vector<std::string> watch;
    uint64_t reregister_ms = 30000;
    // How long a told-of (or moved) peer may take to come up before the
    // relay or hole punching is asked to reach it.
    uint64_t told_wait_ms = 3000;
    uint64_t moved_wait_ms = 1000;
    // Told-of and moved peers go to the relay or hole punching at once,
    // without a dial.
    bool relay_at_once = false;
    uint64_t retry_initial_ms = 5000;
    uint64_t retry_max_ms = 60000;
    bool server = false;
    // Server role: what one peer, one key and the whole server may hold.
    uint64_t max_keys_per_peer = 16;
    uint64_t max_holders_per_key = 64;
    uint64_t max_keys = 4096;
    uint64_t max_watch_per_peer = 512;
    uint64_t max_watchers_per_key = 256;
    uint64_t max_watches = 65536;
    // Server role: what the peers of one source (an IPv4 address, an IPv6
    // /64) may hold together, so that one host with many identities cannot
    // fill the tables for everyone; 0 is no limit.
    uint64_t max_keys_per_address = 0;
    uint64_t max_watches_per_address = 0;
    // Server role: register, take-back and moved events, and watch frames,
    // accepted from one peer per rate window.
    uint64_t register_rate = 32;
    uint64_t watch_rate = 4;
    uint64_t rate_window_ms = 1000;
};

}  // namespace libkvel
