#pragma once

// Peer exchange: connected peers tell each other which other peers they
// hold, so that the members of a room who met through one node dial each
// other directly. A node asks each peer that connects for a list, answers
// such requests with its own peers (one address each) and introduces the
// asker to the rest; it dials what it is told, and asks hole punching when
// such a dial fails.
//
// Lists come from peers: what one answer can start is capped, an address is
// dialed at most once per cool-down, and both tables have a size limit.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/node/subsystem.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace libkvel {

class HolePunchService;
class PeerNetwork;
class ServiceRegistry;
struct PeerInfo;

struct PeerExchangeConfig {
    uint64_t max_entries = 32;  // peers in one answer; dials started by one received answer
    uint64_t request_count = 32;  // asked for in a request (sent as at most 65535)
    bool request_on_connect = true;
    bool public_only = false;  // list peers only under a public address
    int64_t dial_cooldown_ms = 300000;
    uint64_t max_recent_dials = 4096;
    uint64_t max_peers = 0;  // answers are ignored while this many peers are connected; 0 no limit
    bool punch_fallback = true;
    int64_t punch_window_ms = 30000;
    uint64_t max_pending_punches = 512;
    bool introduce = true;
};

class PeerExchange final : public Subsystem {
public:
    explicit PeerExchange(PeerExchangeConfig config = {});
    // Stops first.
    ~PeerExchange() override;
    PeerExchange(const PeerExchange&) = delete;
    PeerExchange& operator=(const PeerExchange&) = delete;

    void attach(NodeContext& context) override;
    // Finds hole punching (when punch_fallback is on) and starts answering.
    void start() override;
    void stop() override;

private:
    struct PendingDial {
        PeerId peer;
        int64_t started = 0;
    };

    void send_request(const PeerId& peer);
    void on_frame(const PeerId& from, ByteView payload);
    void answer(const PeerId& asker, uint16_t wanted);
    void dial_discovered(ByteView payload);
    void on_dial_failed(const Address& address);
    std::optional<Address> pick_address(const PeerInfo& info) const;
    bool should_dial(const Address& address);
    void remember_dial(const Address& address, const PeerId& peer);

    const PeerExchangeConfig config_;
    PeerNetwork* network_ = nullptr;
    ServiceRegistry* registry_ = nullptr;
    std::atomic<HolePunchService*> punch_{nullptr};
    std::atomic<bool> running_{false};

    std::mutex mutex_;
    std::unordered_map<Address, int64_t> recent_;  // steady ns an address was admitted
    std::unordered_map<Address, PendingDial> pending_;
    std::unordered_set<PeerId> introduced_;
};

}  // namespace libkvel
