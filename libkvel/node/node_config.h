#pragma once

#include <cstdint>
#include <string>

namespace libkvel {

// A node's settings, passed by value to its constructor. The builders (the
// call, the people service, the server) fill what they need; the rest keeps
// these defaults.
struct NodeConfig {
    uint16_t listen_port = 0;  // shared by the TCP and UDP listeners; 0 lets the system choose
    bool enable_listen = true;
    bool enable_tcp = true;             // listen (with enable_listen) and dial
    bool enable_udp = true;             // listen (with enable_listen) and dial
    uint32_t preferred_transport = 1;   // tried first by the dialer: 0 tcp, 1 udp
    uint32_t fallback_delay_ms = 1200;  // then the other transport is raced; 0 never
    uint8_t congestion_control = 0;     // 0 BBR, 1 Reno
    uint64_t udp_receive_window = 0;    // per UDP connection; 0 means 16 MiB
    uint64_t udp_receive_budget = 0;    // shared by all UDP connections; 0 means the transport's default
    uint64_t udp_idle_timeout_ms = 0;   // 0 means 45000
    bool udp_offload = true;            // segmentation offload and receive coalescing
    uint64_t send_queue_limit = 0;      // per connection; 0 keeps the connection's 8 MiB
    uint32_t tick_ms = 0;               // 0: 100 ms when path-stats handlers exist at start, else none
    std::string bind_address;           // a literal; empty: every interface
    uint64_t reactor_count = 1;         // 0 counts as 1
    uint64_t max_peers = 0;             // peers that inbound links may reach; 0 unlimited
    // Of those, how many peers of one source (an IPv4 address, an IPv6 /64)
    // an inbound link may join, counting the ones this node dialed, so one
    // host cannot take every place; 0 unlimited.
    uint64_t max_peers_per_address = 0;
    uint32_t security = 0;              // 0 Noise XX; anything else plaintext
    std::string protocol = "libkvel/1.0";  // bound into every handshake
    std::string data_dir;               // holds "identity.key"; empty: identity in memory only
    bool watch_network = true;          // run the network monitor and the network-change worker
};

}  // namespace libkvel
