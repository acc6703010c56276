#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "libkvel/dht/krpc.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/routing_table.h"
#include "libkvel/dht/rpc_manager.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// One iterative lookup: asks the nodes nearest a target for nodes nearer
// still, `branch` requests at a time, until nothing near the top of its
// candidate list is outstanding. Driven only by its start and by the replies
// and timeouts that the remote-call manager reports; no timer of its own.
// The DHT node owns its traversals and runs all of this on its loop thread;
// the table and the manager must outlive the traversal.
//
// What remote nodes feed it is bounded: at most kMaxCandidates candidates,
// one per public /24 (IPv4) or /64 (IPv6) network, each asked once.
class Traversal {
public:
    static constexpr size_t kMaxCandidates = 100;
    static constexpr int32_t kMinBranch = 3;
    static constexpr int32_t kAliveQuota = 8;
    static constexpr size_t kStartContacts = 8;

    Traversal(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& target);
    virtual ~Traversal();
    Traversal(const Traversal&) = delete;
    Traversal& operator=(const Traversal&) = delete;

    virtual bool is_announce() const { return false; }
    // Sends the query to one candidate; false when it could not be sent.
    virtual bool invoke(const std::shared_ptr<Observer>& candidate, int64_t now) = 0;
    virtual std::shared_ptr<Observer> new_observer(const NodeId& id, const Address& address) = 0;
    // Called once, when the traversal converges.
    virtual void done() {}
    virtual std::string_view name() const { return "traversal"; }

    // Before start, for a table too thin to start from: an address whose id
    // is learnt from its answer.
    void add_seed(const Address& address);
    // Takes the table's nearest contacts and sends the first round; may
    // converge at once.
    void start(int64_t now);
    void add_candidate(const NodeId& id, const Address& address, uint8_t flags);
    // Sends what the free slots allow; true when the traversal has converged.
    bool round(int64_t now);
    // A reply to one of our candidates (TraversalObserver).
    void on_reply(Observer& candidate, const krpc::Message& reply, uint16_t rtt_ms, int64_t now);
    // A short (2 s) or final timeout of one of our candidates.
    void on_failure(Observer& candidate, bool short_timeout, int64_t now);
    // Moves a candidate whose id changed to its place in the sorted part.
    void reposition(const Observer& candidate);
    void converged();

    const NodeId& target() const { return target_; }
    const NodeId& own_id() const { return own_id_; }
    uint32_t sequence() const { return sequence_; }
    bool finished() const { return finished_; }
    int32_t rounds() const { return rounds_; }
    int32_t branch() const { return branch_; }
    int32_t in_flight() const { return in_flight_; }
    size_t sorted_count() const { return static_cast<size_t>(sorted_count_); }
    const std::vector<std::shared_ptr<Observer>>& candidates() const { return candidates_; }

protected:
    // What a reply gives this kind of traversal beyond its nodes.
    virtual void collect(const krpc::Message& reply) { (void)reply; }

    RoutingTable& table_;
    RpcManager& rpc_;

private:
    static bool in_flight(const Observer& candidate);
    size_t lower_bound(const NodeId& id) const;
    bool admit_network(const Address& address);
    void cut_to_limit();

    NodeId own_id_;
    std::vector<std::shared_ptr<Observer>> candidates_;
    NodeId target_;
    uint32_t sequence_;
    int32_t rounds_ = 0;
    int32_t sorted_count_ = 0;
    int32_t branch_ = kMinBranch;
    int32_t in_flight_ = 0;
    bool finished_ = false;
    std::set<uint32_t> prefixes4_;
    std::set<uint64_t> prefixes6_;
};

// The observer of every traversal's candidates: hands replies and timeouts
// to the traversal, which outlives every call it makes (its destructor
// cancels the calls still pending).
class TraversalObserver : public Observer {
public:
    TraversalObserver(Traversal& traversal, const NodeId& id, const Address& address)
        : Observer(id, address), traversal_(traversal) {}

    void on_reply(const krpc::Message& reply, uint16_t rtt_ms, int64_t now) override;
    void on_timeout(int64_t now) override;
    void on_short_timeout(int64_t now) override;

protected:
    Traversal& traversal_;
};

using PeersCallback = std::function<void(const std::vector<Address>&)>;

// A traversal with get_peers: collects the peers announced under the target
// and the tokens that the answering nodes hand out.
class FindPeers : public Traversal {
public:
    // A lookup keeps at most this many distinct peers: answering nodes choose
    // the "values" they send, and a lookup may hear from a hundred of them.
    static constexpr size_t kMaxPeers = 2048;

    // Either callback may be empty. on_peers gets each batch of peers new to
    // this lookup, on_done all of them once it converged; both run on the
    // loop thread, inside the reply or timeout being handled.
    FindPeers(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& target,
              PeersCallback on_peers, PeersCallback on_done);

    bool invoke(const std::shared_ptr<Observer>& candidate, int64_t now) override;
    std::shared_ptr<Observer> new_observer(const NodeId& id, const Address& address) override;
    void done() override;
    std::string_view name() const override { return "find_peers"; }

    void add_peers(const std::vector<Address>& addresses);
    // Copied into every get_peers query ("n4" or "n6"); set before start.
    void set_want(std::vector<std::string> want) { want_ = std::move(want); }

    const std::vector<std::string>& want() const { return want_; }
    const std::vector<Address>& peers() const { return peers_; }
    const std::map<NodeId, std::string>& tokens() const { return tokens_; }

protected:
    void collect(const krpc::Message& reply) override;

    std::map<NodeId, std::string> tokens_;

private:
    PeersCallback on_peers_;
    PeersCallback on_done_;
    std::vector<Address> peers_;
    std::unordered_set<Address> seen_;
    std::vector<std::string> want_;
};

// A FindPeers that, once converged, announces our port to the nearest
// answering nodes that gave it a token; nobody waits for their answers.
class Announce : public FindPeers {
public:
    static constexpr size_t kMaxAnnounces = 8;

    Announce(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& info_hash, uint16_t port,
             bool implied_port, PeersCallback on_peers, PeersCallback on_done);

    bool is_announce() const override { return true; }
    void done() override;
    std::string_view name() const override { return "announce"; }

    uint16_t port() const { return port_; }
    bool implied_port() const { return implied_port_; }

private:
    uint16_t port_;
    bool implied_port_;
};

}  // namespace libkvel::dht
