#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libkvel/crypto/peer_id.h"
#include "libkvel/dht/dht_client.h"
#include "libkvel/dht/dht_node.h"
#include "libkvel/dht/dht_service.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/wake_signal.h"
#include "libkvel/node/subsystem.h"

// DHT discovery as a node service: topics announced and searched on the
// mainline DHT through one DhtClient per address family, the addresses
// found dialled and re-dialled, and the outside address learnt by STUN.
// dht_discovery.cpp holds the topics, the lifecycle and the discovery
// thread; dht_discovery_peers.cpp what faces the network outside the DHT
// (the addresses found, STUN).
namespace libkvel {

class DialService;
class PeerNetwork;
class ReflexiveAddressService;
struct NetworkChanged;
struct PortMapped;

// A connected peer whose address a lookup of `topic` turned up; the server's
// assembly counts the peers of its servers' topic as servers.
using TopicPeerHandler = std::function<void(const PeerId& peer, const std::string& topic)>;

// Times in milliseconds.
struct DhtDiscoveryConfig {
    uint16_t port = 0;  // both clients' UDP port; 0 ephemeral
    // An IPv6 literal binds the IPv6 client, any other text the IPv4 one.
    std::string bind;
    std::string data_folder;  // routing-table files; made at start when set
    std::string seed_folder;  // routing-table files that only add contacts
    bool ipv4 = true;
    bool ipv6 = true;
    std::string topic;                // used when `topics` is empty
    std::vector<std::string> topics;  // each announced and searched
    std::vector<dht::Seed> seeds;     // empty: the public routers
    int64_t search_interval = 30'000;
    int64_t reannounce_interval = 600'000;
    bool stun = true;
    std::vector<dht::Seed> stun_servers;  // empty: the built-in public ones
    int64_t stun_timeout = 3'000;
    int64_t stun_interval = 20'000;
    int64_t retry_interval = 5'000;
    int64_t retry_window = 120'000;
    int64_t late_retry_interval = 25'000;
    // Addresses a lookup returns are chosen by whoever answered it: only
    // public ones are dialled unless this is set (tests on loopback and in
    // namespaces).
    bool allow_private_addresses = false;
    // Runs on a reactor thread, once per discovered address that connects.
    TopicPeerHandler on_topic_peer;
};

class DhtDiscovery final : public Subsystem, public DhtService {
public:
    // Addresses held for re-dialling at most; later ones are not dialled
    // until the table has room again.
    static constexpr size_t kMaxDiscovered = 1024;
    static constexpr int64_t kForgetNs = 600'000'000'000;
    // A client whose table is empty is bootstrapped again after this, the
    // wait doubling up to the maximum, so that a node started offline or
    // before its seeds still joins.
    static constexpr int64_t kBootstrapRetryMs = 2'000;
    static constexpr int64_t kBootstrapRetryMaxMs = 300'000;

    enum Mode : uint8_t { kAnnounce = 1, kSearch = 2, kBoth = 3 };

    struct Topic {
        dht::NodeId hash;
        uint8_t mode = kBoth;
        std::string text;
        int64_t last_announce[2] = {0, 0};  // IPv4, IPv6
        bool announced[2] = {false, false};
        bool searched = false;
    };

    struct TopicEntry {
        std::string text;
        uint8_t mode = kBoth;
    };

    struct Discovered {
        int64_t first_seen = 0;
        int64_t last_attempt = 0;
        int64_t last_seen = 0;
        dht::NodeId topic;  // the hash it was last found under
    };

    explicit DhtDiscovery(DhtDiscoveryConfig config);
    ~DhtDiscovery() override;
    DhtDiscovery(const DhtDiscovery&) = delete;
    DhtDiscovery& operator=(const DhtDiscovery&) = delete;

    // Subsystem.
    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    // DhtService.
    dht::DhtClient* client() override;
    dht::DhtClient* client(bool is_v6) { return is_v6 ? v6_.get() : v4_.get(); }

    // Any thread. Every text announced and searched.
    void set_topics(const std::vector<std::string>& texts);
    void update_topics(const std::vector<TopicEntry>& entries);
    static dht::NodeId topic_hash(std::string_view text);
    std::vector<Topic> topics() const;

    // Event-bus handlers, installed by attach.
    void on_network_changed(const NetworkChanged& event);
    void on_port_mapped(const PortMapped& event);
    // Cuts the discovery thread's wait short.
    void wake();
    // IPv4: the mapped port, else the STUN port, else the listen port;
    // IPv6: the listen port.
    uint16_t announce_port(bool is_v6 = false) const;

    // --- dht_discovery_peers.cpp ---

    // A results callback: runs on a client's loop thread.
    void on_peers_found(const std::vector<Address>& addresses, const dht::NodeId& info_hash);
    void on_peers_found(const std::vector<Address>& addresses, const dht::NodeId& info_hash, int64_t now);
    // Re-dials the addresses due inside their retry window.
    void retry_discovered(int64_t now);
    std::vector<Address> connected_addresses() const;
    bool is_self(const Address& address) const;
    void refresh_local_addresses();
    // True when an outside address was learnt. Blocks for the STUN exchanges.
    bool probe_external();
    // Forgets entries not seen for kForgetNs; the earliest retry still
    // inside its window. Once per pass of the discovery thread.
    std::optional<int64_t> upkeep(int64_t now);
    size_t discovered_count() const;
    std::optional<Discovered> discovered(const Address& address) const;

private:
    void run();
    std::unique_ptr<dht::DhtClient> start_client(bool is_v6);
    std::string bind_for_family(bool is_v6) const;
    int64_t probe_deadline(int64_t now);
    // Bootstraps a client again while its table stays empty; the moment of
    // the next try.
    void retry_bootstraps(int64_t now, const bool ready[2]);
    void punch_dial(const Address& address);
    // A peer that connected or told its addresses: the discovered entries it
    // answers for leave the table, and the topic hook hears of it.
    void on_peer_up(const PeerId& peer);
    // The connected peers by address.
    std::vector<std::pair<Address, PeerId>> connected_peers() const;
    // Tells the topic hook of a connected peer found on a topic, once per
    // topic while the peer stays connected.
    void report_topic_peer(const PeerId& peer, const dht::NodeId& hash);
    bool skip_address(const Address& address) const;

    DhtDiscoveryConfig config_;
    mutable std::mutex topics_mutex_;
    std::vector<Topic> topics_;
    bool topics_set_ = false;

    PeerNetwork* network_ = nullptr;
    DialService* dial_ = nullptr;
    ReflexiveAddressService* reflexive_service_ = nullptr;
    std::unique_ptr<dht::DhtClient> v4_;
    std::unique_ptr<dht::DhtClient> v6_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> network_changed_{false};
    std::atomic<bool> reannounce_{false};
    std::atomic<bool> topics_changed_{false};
    std::atomic<bool> kick_{false};
    std::atomic<uint16_t> mapped_port_{0};
    std::atomic<uint16_t> stun_port_{0};

    // dht_discovery_peers.cpp's members.
    bool nat_check_done_ = false;
    std::optional<Address> reflexive_;
    mutable std::mutex address_mutex_;
    std::vector<IpAddress> local_addresses_;
    std::optional<IpAddress> stun_ip_;
    std::optional<IpAddress> mapped_ip_;
    // Lets stop cut a standalone STUN exchange short.
    WakeSignal stun_wake_;

    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;

    // Bootstrap retries, per family; the discovery thread's only.
    int64_t next_bootstrap_[2] = {0, 0};
    int64_t bootstrap_wait_ms_[2] = {kBootstrapRetryMs, kBootstrapRetryMs};

    mutable std::mutex table_mutex_;
    std::unordered_map<Address, Discovered> discovered_;
    // What the topic hook was told, per connected peer; a peer's entry goes
    // when its last link does, so this holds no more than the node's peers.
    std::unordered_map<PeerId, std::vector<dht::NodeId>> reported_;
};

}  // namespace libkvel
