#pragma once

// Peer exchange: connected peers tell each other which other peers they
// hold, so that the members of a room who met through one node dial each
// other directly. A node asks each peer that connects for a list, answers
// such requests with its own peers (one address each) and introduces the
// asker to the rest; it dials what it is told, and asks hole punching when
// such a dial fails.
//
// Lists come from peers: what one answer can start is capped, an address is
// dialed at most once per cool-down, and both tables have a size limit. An
// answer is read no further than a few times what it may start, and not at
// all while the recent-dial table is full, so a peer sending long answers
// costs the reactor no more than one naming nobody new.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/node/subsystem.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
    // Peers named at loopback addresses are dialed only where nodes meet on
    // one host (tests); see is_dial_target.
    bool allow_loopback = false;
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

    // What peers' answers have cost, for watching them: the entries read
    // from received answers so far, and the addresses now held in the
    // recent-dial table. Any thread.
    uint64_t entries_read() const { return entries_read_.load(std::memory_order_relaxed); }
    size_t recent_dials() const;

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
    enum class Admission { Admitted, Known, Full };

    std::optional<Address> pick_address(const PeerInfo& info) const;
    // Under mutex_: drop the recent dials older than the cool-down and the
    // pending dials older than the punch window.
    void expire_recent(int64_t now);
    void expire_pending(int64_t now);
    Admission should_dial(const Address& address);
    void remember_dial(const Address& address, const PeerId& peer);

    const PeerExchangeConfig config_;
    PeerNetwork* network_ = nullptr;
    ServiceRegistry* registry_ = nullptr;
    std::atomic<HolePunchService*> punch_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> entries_read_{0};

    mutable std::mutex mutex_;
    // Recent dials in the order they were admitted (steady ns), so that the
    // expired ones are always at the front, and the same addresses for lookup.
    std::deque<std::pair<Address, int64_t>> recent_order_;
    std::unordered_set<Address> recent_;
    // Pending dials likewise by start time; a record replaced or taken by a
    // failed dial leaves its old place behind, which expires in turn. Every
    // place is an admitted dial, so the recent-dial limit bounds them too.
    std::deque<std::pair<Address, int64_t>> pending_order_;
    std::unordered_map<Address, PendingDial> pending_;
    std::unordered_set<PeerId> introduced_;
};

}  // namespace libkvel
