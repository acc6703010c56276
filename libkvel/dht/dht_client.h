#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libkvel/core/rw_lock.h"
#include "libkvel/dht/dht_node.h"
#include "libkvel/dht/event_loop.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/udp_transport.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// Addresses a lookup found, with the info-hash it ran for.
using ResultsCallback = std::function<void(const std::vector<Address>& peers, const NodeId& info_hash)>;

// One node of the mainline DHT for one address family, as the rest of the
// system sees it: its own UDP socket, the DhtNode with its routing table,
// and the loop thread that alone touches them. The routing-table file in
// the data folder carries the node id and contacts from one run to the next.
//
// Any thread may call every operation; start and stop take the client's
// lock exclusively, the rest shared. Operations called on the client's own
// loop thread (from a results callback) skip the lock, except start, stop
// and the destructor, which must never be called there.
class DhtClient {
public:
    static constexpr int64_t kAutosaveMs = 300'000;

    // `is_v6` picks the family. Not running; no socket is opened yet.
    DhtClient(uint16_t port, std::string bind, std::string data_folder, bool is_v6);
    // Stops first.
    ~DhtClient();
    DhtClient(const DhtClient&) = delete;
    DhtClient& operator=(const DhtClient&) = delete;

    // Before start: a folder whose routing-table file only adds contacts.
    void set_seed_dir(std::string folder) { seed_folder_ = std::move(folder); }
    // An outside address learnt elsewhere (STUN). Running: handed to the
    // node, which keeps only a public one of its family. Stopped: a public
    // one of the family gives the next start a BEP 42 id that fits it.
    void set_external_ip(const std::string& ip_text);

    // Opens the socket (falling back to an ephemeral port when the asked
    // one is busy), restores the file, starts the loop. True when running,
    // also when it already was; false only when no socket opened.
    bool start();
    // Joins the loop and writes the routing-table file. Nothing when stopped.
    void stop();

    // Resolves the seeds on the calling thread and posts a bootstrap lookup
    // over those of the client's family. False when not running or when no
    // seed gave a usable address.
    bool bootstrap(const std::vector<Seed>& seeds);
    static std::vector<Seed> default_seeds() { return DhtNode::default_routers(); }
    // Posts a lookup; false when not running (the callback is dropped). The
    // callback runs on the loop thread, once per batch of new peers and once
    // with all of them at the end. A find_peers of a hash whose search has
    // not finished does nothing. An announce of a hash whose announce still
    // runs waits for it and then runs (the newest such request only, the
    // others dropped uncalled): the caller asks again when something changed,
    // such as the network, and the running one may carry the old state.
    bool announce(const NodeId& info_hash, uint16_t port, ResultsCallback callback);
    bool find_peers(const NodeId& info_hash, ResultsCallback callback);

    // 0 when not running.
    uint16_t local_port() const;
    // Live contacts of the table; 0 when not running.
    size_t node_count() const;
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool is_v6() const { return is_v6_; }
    // The id the next start gives the node (the running node may have moved
    // to a BEP 42 one; the file carries that to the next start).
    NodeId node_id() const;
    // Runs `inspect` on the loop thread and waits for it; false when not
    // running. For tests and diagnostics.
    bool with_node(const std::function<void(DhtNode&)>& inspect) const;

    // The seeds' addresses of this family, in order: IP literals of the
    // family as they are, names resolved on the calling thread.
    static std::vector<Address> resolve_seeds(const std::vector<Seed>& seeds, bool is_v6);

private:
    bool on_own_loop() const;
    void save_table(bool autosave);
    bool run_and_wait(const std::function<void()>& job) const;
    // Loop thread: starts an announce whose end starts the one queued behind it.
    void start_announce(const NodeId& info_hash, uint16_t port, bool implied, std::shared_ptr<ResultsCallback> callback);

    uint16_t port_;
    std::string bind_;
    std::string data_folder_;
    std::string seed_folder_;
    bool is_v6_;
    NodeId node_id_;
    std::atomic<bool> running_{false};
    // Declared in teardown order: the loop goes before the node it drives,
    // the node before the transport it sends on.
    std::unique_ptr<UdpTransport> transport_;
    std::unique_ptr<DhtNode> node_;
    std::unique_ptr<EventLoop> loop_;
    // Loop thread only: per hash, the announce that waits for the running one.
    std::unordered_map<NodeId, std::function<void()>> queued_announces_;
    mutable RwLock lock_;
};

}  // namespace libkvel::dht
