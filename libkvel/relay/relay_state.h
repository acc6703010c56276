#pragma once

// The relay service's bookkeeping, shared by the service, every handler it
// installs on the node and every circuit carrier. Internal to libkvel/relay.
//
// One mutex guards the maps, the counts and the generator. It is never held
// while calling a Circuit, the node's CircuitService or hole punching, nor
// while sending: handing a circuit to the node, signalling or closing one
// may run at once on this thread and come back through Carrier::forget.
// Records are erased before what they held is released.

#include "libkvel/net/address.h"
#include "libkvel/net/circuit.h"
#include "libkvel/node/circuit_service.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/relay/relay.h"
#include "libkvel/relay/relay_circuit.h"
#include "libkvel/relay/relay_frames.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace libkvel {

struct Relay::State : std::enable_shared_from_this<Relay::State> {
    // The byte count of one carried pair; the node's datagram forwarding adds
    // to it while `datagram_id` is set.
    struct Meter : ByteMeter {
        std::atomic<uint64_t> datagram_id{0};
        int64_t started = 0;
    };

    // The CircuitCarrier of one circuit end through `relay`.
    class Carrier final : public CircuitCarrier {
    public:
        Carrier(std::shared_ptr<State> state, const PeerId& relay) : state_(std::move(state)), relay_(relay) {}
        bool write(uint32_t id, const ByteView* pieces, size_t count) override;
        void window_update(uint32_t id, uint32_t amount) override;
        void close(uint32_t id, CloseReason reason) override;
        void forget(uint32_t id) override;

    private:
        const std::shared_ptr<State> state_;
        const PeerId relay_;
    };

    // A circuit this node ends, under its relay peer's record.
    struct Endpoint {
        std::shared_ptr<Circuit> circuit;  // none in datagram mode
        LinkHandle handle;                 // connection 0 until the node took the circuit
        bool handing = false;              // being handed to the node (a second accept is ignored)
        PeerId peer;                       // the other endpoint
        bool opener = false;               // this node is the requester
        int64_t created = 0;
    };

    // One end of a pair this node carries.
    struct Forwarded {
        PeerId peer;  // the other end
        uint32_t peer_circuit_id = 0;
        std::shared_ptr<Meter> meter;
        bool requester_side = false;
        // The allowance of what this end sends, in bytes.
        double rate = 0;
        double burst = 1;
        double tokens = 1;
        int64_t refilled = 0;
        uint32_t withheld = 0;  // window credit held back from this end
        // What this end may still send as the other end granted it: the
        // relay passes no more, so a sender that ignores flow control cannot
        // fill the relay's queue toward the other end.
        uint32_t credit = 0;
        bool accepted = false;  // requester side: the target's accept has passed
        IpAddress source;       // requester side: the requester's host block
    };

    // What the requesters of one host block hold: every carried pair, and
    // those whose target has not accepted yet.
    struct HostLoad {
        uint64_t carried = 0;
        uint64_t unaccepted = 0;
    };

    struct PeerRecord {
        uint32_t next_circuit_id = 0;
        std::unordered_map<uint32_t, Endpoint> endpoints;
        std::unordered_map<uint32_t, Forwarded> forwarded;
        uint64_t carried_for = 0;
        uint64_t unaccepted_to = 0;  // carried pairs toward this peer that it has not accepted
        int64_t window_start = 0;
        uint64_t window_requests = 0;
    };

    struct Search {
        int64_t deadline = 0;
        std::vector<PeerId> asked;       // the peers the way query went to
        std::vector<PeerId> candidates;  // relays that answered, oldest first
        bool waiting = false;
        PeerId relay;
        uint32_t circuit_id = 0;
    };

    explicit State(const RelayConfig& c) : config(c) {}

    // relay.cpp: routing and shared helpers.
    void on_frame(const Peer& peer, ByteView bytes);
    void on_connected(const PeerId& peer);
    void on_identified(const PeerId& peer);
    void on_closed(const PeerId& peer);
    void on_writable(const PeerId& peer);
    void tick(int64_t now);
    void stop();

    // Under the lock. None when 64 candidates in a row are in use.
    std::optional<uint32_t> allocate_id(PeerRecord& record, const PeerId& peer);
    // The walk itself, from `base` (2 or 3) in steps of two below 0xFFFFFF00.
    static std::optional<uint32_t> next_free_id(PeerRecord& record, uint32_t base);
    // Under the lock: counts the request when it is admitted.
    bool admit_request(PeerRecord& record, int64_t now);
    // Whether a direct path to the peer answers (or, without statistics, the peer is connected).
    bool live(const PeerId& peer) const;
    std::optional<PeerInfo> peer_info(const PeerId& peer) const;
    std::optional<TransportKind> link_kind(const PeerId& peer) const;
    bool directly_connected(const PeerId& peer) const;
    void send(const PeerId& peer, const Bytes& frame) const;
    void signal(LinkHandle handle, uint32_t events) const;
    std::shared_ptr<Carrier> carrier_for(const PeerId& relay);

    // relay_client.cpp.
    bool reach(const PeerId& target);
    void on_way_answer(const PeerId& from, ByteView payload);
    void on_incoming(const PeerId& relay, uint32_t id, ByteView payload);
    void on_endpoint_accept(const PeerId& relay, uint32_t id, ByteView payload);
    void on_endpoint_refuse(const PeerId& relay, uint32_t id, ByteView payload);
    void on_endpoint_window(const PeerId& relay, uint32_t id, ByteView payload);
    void on_endpoint_close(const PeerId& relay, uint32_t id, ByteView payload);
    void open_next(const PeerId& target);
    void abandon(const PeerId& relay, uint32_t id);
    // Under the lock: removes the entry with its counts and frees the search
    // that waited on it.
    std::optional<Endpoint> take_endpoint(const PeerId& relay, uint32_t id);
    void release_endpoint_counts(const PeerId& relay, uint32_t id, const Endpoint& entry);
    // After the lock: what a removed entry leaves to do (close its circuit or
    // connection, move its search on).
    void finish_endpoint(Endpoint entry, CloseReason reason, bool graceful);
    void upgrade_check(const PeerId& peer);

    // relay_carrier.cpp.
    void announce(const PeerId& peer);
    void on_way_query(const PeerId& from, ByteView payload);
    void on_open(const PeerId& from, uint32_t id, ByteView payload);
    void on_relay_accept(const PeerId& from, uint32_t id, ByteView payload);
    void on_relay_refuse(const PeerId& from, uint32_t id, ByteView payload);
    // Either side's data frame (relay_carrier.cpp).
    void on_data(const PeerId& from, uint32_t id, ByteView payload);
    void on_relay_window(const PeerId& from, uint32_t id, ByteView payload);
    void on_relay_close(const PeerId& from, uint32_t id, ByteView payload);
    // Removes both entries of the pair; each close byte, when given, goes to that end.
    void tear_down(const PeerId& end, uint32_t id, std::optional<uint8_t> close_other,
                   std::optional<uint8_t> close_end);
    void stop_datagrams(Meter& meter);
    static uint32_t add_credit(uint32_t credit, uint32_t amount);
    // The most credit one direction of a pair may hold at the relay.
    uint32_t credit_cap() const;
    // Under the lock: moves window credit for `entry`'s sender from
    // `withheld` to `credit` as far as the cap allows; returns what moved.
    uint32_t release_withheld(Forwarded& entry) const;
    enum class CarryLimit { None, Table, Requester, Host, HostWaiting, TargetWaiting };
    // Under the lock: which limit keeps an open of `requester` (at host block
    // `source`) toward `target` from being carried now.
    CarryLimit carry_limit(const PeerRecord& requester, const IpAddress& source, const PeerId& target) const;
    // Under the lock: the counts of a pair as it starts, is accepted, ends.
    // `target` is the target's record when it still exists.
    void count_pair(const IpAddress& source, PeerRecord& target);
    void count_accept(Forwarded& requester_entry, PeerRecord& target);
    void uncount_pair(const Forwarded& requester_entry, PeerRecord* target);
    void refill(Forwarded& entry, int64_t now) const;
    // Under the lock: `entry`, one end's entry, is already out of `record`
    // (none when the record went with its peer); removes the other end's
    // entry and takes the pair off the counts it holds. True when the other
    // entry was still there.
    bool forget_pair(const Forwarded& entry, PeerRecord* record);
    // A disconnected end's pairs: the other ends are reset.
    void drop_carried(PeerRecord& record);

    const RelayConfig config;
    PeerNetwork* network = nullptr;
    CircuitService* circuits = nullptr;
    std::atomic<HolePunchService*> hole_punch{nullptr};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> bytes_relayed{0};

    std::mutex mutex;
    std::unordered_map<PeerId, PeerRecord> peers;
    std::unordered_map<PeerId, Search> searches;
    std::unordered_map<PeerId, int64_t> retry_after;
    std::unordered_set<PeerId> relay_offerers;
    uint64_t opened = 0;
    uint64_t accepted = 0;
    uint64_t carried = 0;
    std::unordered_map<IpAddress, HostLoad> host_loads;  // host blocks with carried pairs
    std::mt19937_64 random;
};

}  // namespace libkvel
