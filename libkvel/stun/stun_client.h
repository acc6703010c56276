#pragma once

// The blocking STUN client: one Binding exchange from a UDP socket of its
// own, retransmitted on RFC 5389's schedule. For a node that runs UDP the
// reflexive probe (reflexive_probe.h) asks the same question from the node's
// own socket instead, which shows the mapping that peers will meet.

#include "libkvel/stun/stun_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace libkvel {

class WakeSignal;

struct StunResult {
    bool success = false;  // a success response with a mapped address arrived
    std::optional<MappedAddress> mapped;
    std::optional<StunError> error;  // why there is no address, when known
    int32_t rtt_ms = 0;              // from the first send to the end of the exchange
};

struct StunClientSettings {
    uint32_t initial_rto_ms = 500;
    int32_t max_retransmissions = 7;  // sends after the first one
    int32_t timeout_ms = 39500;       // the limit of an exchange asked with 0
    // Padded to 8 bytes: classic RFC 3489 servers drop a request holding an
    // attribute whose length is not a multiple of 4. Empty: no SOFTWARE attribute.
    std::string software = "libkvel ";
};

// The result that the answer of an exchange brings, with its round trip: the
// mapped address of a success response (XOR-MAPPED-ADDRESS first), the code
// and reason of an error response, neither for a request or indication.
// Logs under "stun".
StunResult result_of_response(const StunMessage& response, int32_t rtt_ms);

// Keeps nothing between exchanges but its settings, so any number of threads
// may run exchanges on one client at once.
class StunClient {
public:
    explicit StunClient(StunClientSettings settings = {}) : settings_(std::move(settings)) {}

    // Asks the server at `host` (a name or an address literal) and `port` at
    // which address it sees this socket, blocking the caller for the whole
    // exchange: until an answer, `limit_ms` (0: the settings' time-out), the
    // last retransmission's wait, or `wake` being woken. Only a datagram from
    // the address the request went to that carries the request's transaction
    // id is taken as the answer. Every failure comes back in the result with
    // code 500; nothing throws.
    StunResult binding_request(const std::string& host, uint16_t port, int32_t limit_ms = 0,
                               const WakeSignal* wake = nullptr) const;

private:
    StunClientSettings settings_;
};

}  // namespace libkvel
