#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/external_address.h"
#include "libkvel/dht/krpc.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/peer_store.h"
#include "libkvel/dht/rate_limiter.h"
#include "libkvel/dht/routing_table.h"
#include "libkvel/dht/rpc_manager.h"
#include "libkvel/dht/token_store.h"
#include "libkvel/dht/transport.h"
#include "libkvel/dht/traversal.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// A host name or IP literal with a UDP port: a bootstrap router to resolve.
struct Seed {
    std::string host;
    uint16_t port = 0;

    friend bool operator==(const Seed&, const Seed&) = default;
};

// The engine of one mainline-DHT client, one per address family: it answers
// the four queries of other nodes, hands replies to its remote calls, keeps
// its routing table fresh, stores what others announce and runs the lookups.
// dht_node.cpp holds the datagram path and the tick, dht_node_lookups.cpp
// the lookups.
//
// No lock: its owner calls everything on one loop thread, handing in the
// steady-clock time (ns) instead of letting the node read a clock, and reads
// the table there too. Everything in a datagram is the sender's choice; the
// rate limiter comes before decoding, and a datagram costs at most one table
// update and one answer.
class DhtNode {
public:
    static constexpr int64_t kRefreshPingNs = 6'000'000'000;
    static constexpr int64_t kSelfLookupNs = 360'000'000'000;
    static constexpr int64_t kActivityLogNs = 30'000'000'000;
    static constexpr size_t kAnswerNodes = 8;
    // Queriers waiting for room are pinged at most this many a round, a
    // round at most once a second: a storm of forged queries buys one ping a
    // second in all, never one each. Faster admission measured worse: in a
    // swarm that forms at once, queriers confirmed within a second crowd the
    // answers with the newest nodes, and tables stay small.
    static constexpr size_t kQuerierPingsPerRound = 1;
    static constexpr int64_t kQuerierPingRoundNs = 1'000'000'000;
    // Below this many live contacts a lookup also asks the seeds.
    static constexpr size_t kSeedBelow = 3;

    // `transport` must outlive the node.
    DhtNode(Transport& transport, const NodeId& own_id, bool is_v6);
    // Destroys the lookups, which cancel their pending calls.
    ~DhtNode();
    DhtNode(const DhtNode&) = delete;
    DhtNode& operator=(const DhtNode&) = delete;

    // One received datagram, whole.
    void dispatch(ByteView datagram, const Address& sender, int64_t now);
    // Timeouts, finished lookups, stored peers' expiry, the refresh ping, the
    // queriers' pings, the self-lookup and the activity log; at least once a
    // second.
    void tick(int64_t now);
    // The outcome updates the table: a reply confirms whatever id answered,
    // a failure counts against the pinged id.
    void ping(const NodeId& id, const Address& address, int64_t now);
    // A response without "ip" gets the destination as its "ip" (BEP 42).
    void send_message(const krpc::Message& message, const Address& destination);

    // What a reply from `voter` to a call of ours says our address is: five
    // voters from five networks (/24, /64) that agree make the node adopt it.
    void vote_external_ip(const IpAddress& voted, const Address& voter);
    // Also for an address learnt elsewhere; an id that does not fit it is
    // replaced by a BEP 42 one, and the table re-keyed.
    void adopt_external_ip(const IpAddress& ip);

    // --- Lookups (dht_node_lookups.cpp) ---

    // Replaces the addresses that lookups fall back on when the table is thin.
    void set_seeds(std::vector<Address> seeds) { seeds_ = std::move(seeds); }
    // A self-lookup that always asks every given seed.
    void start_bootstrap(const std::vector<Address>& seeds, int64_t now);
    // Either callback may be empty; both run on the loop thread (see FindPeers).
    void start_find_peers(const NodeId& info_hash, PeersCallback on_peers, PeersCallback on_done, int64_t now);
    void start_announce(const NodeId& info_hash, uint16_t port, bool implied_port, PeersCallback on_peers,
                        PeersCallback on_done, int64_t now);
    // The common start: the want list, the seeds when the table is thin, then
    // the first round. Takes ownership.
    void add_lookup(std::unique_ptr<Traversal> lookup, int64_t now);
    // A lookup of that kind and target that has not finished.
    bool has_active_lookup(const NodeId& target, bool is_announce) const;
    // "n4" or "n6" (BEP 32).
    std::vector<std::string> want_list() const;
    // The public routers a client bootstraps from unless told otherwise.
    static std::vector<Seed> default_routers();

    const NodeId& own_id() const { return own_id_; }
    bool is_v6() const { return is_v6_; }
    RoutingTable& table() { return table_; }
    const RoutingTable& table() const { return table_; }
    RpcManager& rpc() { return rpc_; }
    const PeerStore& peers() const { return peers_; }
    const std::vector<std::unique_ptr<Traversal>>& lookups() const { return lookups_; }
    const std::vector<Address>& seeds() const { return seeds_; }
    const IpAddress& external_ip() const { return external_.external_ip(); }
    int64_t now() const { return now_; }

private:
    struct QuerierPing {
        NodeId id;
        int64_t sent = 0;
    };

    // Pings a few queriers waiting in buckets with room; an answer moves the
    // querier into a live slot, a timeout drops it.
    void ping_queriers(int64_t now);
    void handle_query(const krpc::Message& query, const Address& sender);
    std::vector<krpc::NodeInfo> closest_nodes(const NodeId& target) const;
    bool usable_node(const krpc::NodeInfo& node) const;
    // Logs and forwards the batches and the result of a find_peers or announce.
    PeersCallback progress(std::string_view kind, const NodeId& info_hash, PeersCallback on_peers);
    int64_t elapsed_ms(int64_t start) const;

    Transport& transport_;
    NodeId own_id_;
    bool is_v6_;
    RoutingTable table_;
    RpcManager rpc_;
    PeerStore peers_;
    TokenStore tokens_;
    RateLimiter limiter_;
    std::vector<std::unique_ptr<Traversal>> lookups_;
    std::vector<Address> seeds_;
    ExternalAddress external_;
    int64_t last_refresh_ping_ = 0;
    int64_t last_self_lookup_ = 0;
    int64_t last_activity_log_ = 0;
    int64_t last_querier_pings_ = 0;
    // Our pings to queriers still unanswered, oldest first; at most a round's
    // worth a second for the 15 s a ping may wait.
    std::deque<QuerierPing> querier_pings_;
    int64_t now_ = 0;
};

// The first `n` addresses joined by ", ", then " (+k more)" for the rest.
std::string format_addresses(const std::vector<Address>& addresses, size_t n);

}  // namespace libkvel::dht
