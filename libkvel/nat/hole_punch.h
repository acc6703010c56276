#pragma once

// Hole punching through a third node: this node trades its outside UDP
// endpoints with a peer it cannot dial, by way of an introducer connected to
// both, and then both dial each other at once so that each side's datagrams
// open its own NAT for the other's. The same object starts punches, answers
// those others start, and passes punch messages on between two of its peers
// as an introducer. Peers it cannot punch to go to the relay service.
//
// Everything here comes from peers, so every table has a bound: attempts
// (and those any one introducer may open, at once and per minute), back-offs
// that age out, and a budget per sender of relayed messages. What a peer's
// messages make this node send is bounded too: an offer never re-arms an
// attempt, so each endpoint is dialed once per try, and never while an
// earlier dial to it is still sending.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/udp_dial_options.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/subsystem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace libkvel {

class DialService;
class ExternalAddressService;
class PeerNetwork;
class RelayService;
class ServiceRegistry;
struct Peer;

struct HolePunchConfig {
    uint64_t max_introducers = 3;  // peers an offer goes to while no introducer is known
    uint64_t max_endpoints = 4;    // own endpoints advertised, and endpoints taken from a peer
    int32_t tries = 3;             // an initiator's tries before it gives up
    int64_t try_ms = 6000;
    int64_t backoff_ms = 60000;  // no new attempt with a peer given up on
    uint64_t max_attempts = 32;
    // Attempts that one introducer's messages may hold at once, so a single
    // peer cannot take the whole table nor aim many dials where it likes.
    uint64_t max_attempts_per_introducer = 4;
    // Attempts one introducer's offers may open within a minute: well above
    // a room's honest join churn, far below what a peer re-arming attempts
    // under made-up origins would use.
    uint64_t responder_attempts_per_minute = 120;
    bool relay_for_others = true;
    uint64_t relay_budget = 12;  // messages passed on per sender and window
    int64_t relay_window_ms = 1000;
    bool refuse_symmetric = true;  // no punch while our own mapping is per-destination
    UdpDialOptions dial{8, 200, false};
    int64_t tick_interval_ms = 250;
    bool use_relay_service = true;
    // Loopback endpoints are dialed only where nodes meet on one host (tests).
    bool allow_loopback = false;
};

class HolePunch final : public Subsystem, public HolePunchService {
public:
    HolePunch() : HolePunch(HolePunchConfig{}) {}
    explicit HolePunch(HolePunchConfig config);
    // Stops first.
    ~HolePunch() override;
    HolePunch(const HolePunch&) = delete;
    HolePunch& operator=(const HolePunch&) = delete;

    // Keeps the network, the dial and external-address services (either may
    // be absent), registers as HolePunchService and installs the handlers.
    void attach(NodeContext& context) override;
    // Looks the relay service up and starts the worker; a second start does nothing.
    void start() override;
    // Joins the worker and forgets every attempt and back-off.
    void stop() override;

    // Any thread. True when an offer went out to at least one introducer.
    bool punch(const PeerId& peer) override;
    // Punch messages passed on as introducer.
    uint64_t relayed() const { return relayed_.load(std::memory_order_relaxed); }

private:
    struct Attempt {
        bool initiator = true;
        uint8_t stage = 0;  // 0 offered, 1 answered (waiting for go), 2 punching
        int32_t tries = 0;  // an initiator's tries made; a responder's offers taken after the first
        int64_t armed_at = 0;  // when a responder last took an offer
        std::vector<Address> endpoints;
        int64_t deadline = 0;
        PeerId introducer;
        bool introducer_known = false;
        // Where the current offer went: only these may bring the answer.
        std::vector<PeerId> offered_to;
    };
    // A count that starts again each window.
    struct Budget {
        int64_t window_start = 0;
        uint64_t count = 0;
        // Counts one more and answers true while fewer than `limit` were
        // counted in the window of `window_ns` that holds `now`.
        bool take(int64_t now, int64_t window_ns, uint64_t limit) {
            if (now - window_start >= window_ns) {
                window_start = now;
                count = 0;
            }
            if (count >= limit) return false;
            ++count;
            return true;
        }
    };
    struct Offer {
        PeerId peer;
        std::vector<PeerId> introducers;
    };
    // An origin as one introducer brings it: a responder attempt that failed
    // backs off this pair, never the introducer alone, which is often the
    // server that introduces everyone.
    struct Route {
        PeerId origin;
        PeerId introducer;
        bool operator==(const Route&) const = default;
    };
    struct RouteHash {
        size_t operator()(const Route& r) const noexcept {
            return std::hash<PeerId>{}(r.origin) * 31 + std::hash<PeerId>{}(r.introducer);
        }
    };

    void on_frame(const Peer& from, ByteView body);
    void pass_on(const PeerId& sender, const PeerId& target, ByteView message);
    void on_endpoints(const PeerId& from, const PeerId& introducer, std::vector<Address> endpoints, bool offer);
    void on_go(const PeerId& from, const PeerId& introducer);
    void on_connected(const PeerId& peer);
    void run();
    void tick();

    std::vector<Address> own_endpoints() const;
    std::vector<PeerId> direct_peers() const;
    // The peers an offer to `target` goes to when no introducer is known:
    // relays first, at most max_introducers, never the target.
    std::vector<PeerId> introducers_for(const PeerId& target) const;
    // The message framed for `target` to each introducer; how many took it.
    size_t send_through(const std::vector<PeerId>& introducers, const PeerId& target, ByteView message);
    void dial_endpoints(const PeerId& peer, const std::vector<Address>& endpoints);
    void relay_fallback(const PeerId& peer);
    // Under mutex_.
    size_t attempts_through(const PeerId& introducer) const;

    const HolePunchConfig config_;
    PeerNetwork* network_ = nullptr;
    DialService* dialer_ = nullptr;
    ExternalAddressService* external_ = nullptr;
    ServiceRegistry* registry_ = nullptr;
    std::atomic<RelayService*> relay_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> relayed_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<PeerId, Attempt> attempts_;
    std::unordered_map<PeerId, int64_t> backoff_;  // steady ns until which no attempt starts
    // Steady ns until which an offer by this route opens nothing. Entries come
    // only from attempts that were opened, so the openings below bound it.
    std::unordered_map<Route, int64_t, RouteHash> route_backoff_;
    // Responder attempts opened per introducer in its current minute.
    std::unordered_map<PeerId, Budget> openings_;
    // Steady ns until which a dial to the endpoint may still be sending.
    std::unordered_map<Address, int64_t> in_flight_;

    std::mutex budget_mutex_;
    std::unordered_map<PeerId, Budget> budgets_;

    std::thread worker_;
};

}  // namespace libkvel
