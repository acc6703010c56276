#pragma once

// What a relay service does and how far it goes: the builder (the call, the
// people service, the server) fills it; the defaults are a client's.

#include <cstdint>

namespace libkvel {

struct RelayConfig {
    bool seek_relays = true;              // look for relays to peers this node cannot reach
    uint64_t ask_peers = 3;               // connected peers asked for a way to one target
    uint64_t max_opened = 8;              // circuits held at once as requester
    uint64_t search_timeout_ms = 8000;    // a search's life, and how long an open waits for its accept
    uint64_t retry_after_ms = 60000;      // no new search for a target this long after one found nothing
    bool accept_relayed = true;           // accept circuits that relays bring to this node
    uint64_t max_accepted = 16;           // circuits held at once as target
    bool offer_relaying = false;          // carry circuits for others and say so
    uint64_t max_carried = 32;            // circuits carried at once
    uint64_t max_carried_per_requester = 2;
    // Circuits carried at once for requesters of one address (an IPv4
    // address, an IPv6 /64), so one host's identities cannot take the whole
    // table; 0 sets no limit.
    uint64_t max_carried_per_address = 0;
    uint64_t rate_bits_per_second = 10000000;  // per carried circuit and direction; 0 holds nothing back
    uint64_t burst_ms = 2000;             // depth of each direction's allowance at the rate
    uint64_t max_lifetime_s = 3600;       // a carried circuit is cut after this; 0 never
    uint64_t requests_per_window = 8;     // opens and way queries admitted from one peer per window
    uint64_t request_window_ms = 1000;
    uint32_t circuit_window = 262144;     // receive window of every circuit this node ends
    bool upgrade_direct = true;           // ask hole punching for a direct path to a relayed peer
    uint64_t tick_ms = 250;               // period of the relay thread
};

}  // namespace libkvel
