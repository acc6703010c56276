#include "libkvel/dht/dht_client.h"

#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/bep42.h"
#include "libkvel/dht/routing_table_file.h"
#include "libkvel/net/name_resolution.h"

namespace libkvel::dht {
namespace {

constexpr const char* kCategory = "dht";

// The client whose loop thread is the current thread, if any.
thread_local const DhtClient* t_loop_client = nullptr;

const char* family_word(bool is_v6) { return is_v6 ? "IPv6" : "IPv4"; }

NodeId random_node_id() {
    std::random_device device;
    std::mt19937 generator(device());
    NodeId id;
    for (uint8_t& byte : id.bytes) byte = static_cast<uint8_t>(generator() >> 24);
    return id;
}

// Either callback of a lookup: the batch with its hash, an exception the
// callback throws stays on this side of the loop.
PeersCallback deliver(std::shared_ptr<ResultsCallback> callback, const NodeId& info_hash) {
    return [callback = std::move(callback), info_hash](const std::vector<Address>& peers) {
        if (!*callback) return;
        try {
            (*callback)(peers, info_hash);
        } catch (...) {
        }
    };
}

}  // namespace

DhtClient::DhtClient(uint16_t port, std::string bind, std::string data_folder, bool is_v6)
    : port_(port), bind_(std::move(bind)), data_folder_(std::move(data_folder)), is_v6_(is_v6),
      node_id_(random_node_id()) {
    KVEL_DEBUG(kCategory, "client created (" << family_word(is_v6_) << ", port " << port_ << ", data_dir '"
                                             << data_folder_ << "')");
}

DhtClient::~DhtClient() { stop(); }

bool DhtClient::on_own_loop() const { return t_loop_client == this; }

bool DhtClient::start() {
    std::unique_lock lock(lock_);
    if (running()) return true;
    const uint16_t asked = port_;
    transport_ = std::make_unique<UdpTransport>(asked, bind_, is_v6_);
    if (!transport_->valid()) {
        KVEL_ERROR(kCategory, "failed to open " << family_word(is_v6_) << " UDP socket on port " << asked);
        transport_.reset();
        return false;
    }
    port_ = transport_->local_port();
    if (asked > 0 && asked != port_) {
        KVEL_WARN(kCategory, "port " << asked << " unavailable, bound ephemeral port " << port_);
    }

    std::vector<Contact> contacts;
    if (!data_folder_.empty()) {
        NodeId id = node_id_;
        if (load_routing_table(routing_table_path(data_folder_, is_v6_), id, contacts)) {
            node_id_ = id;
            KVEL_INFO(kCategory, "restored identity " << node_id_.short_hex() << " and " << contacts.size()
                                                      << " contact(s) from disk");
        }
    }
    if (!seed_folder_.empty() && seed_folder_ != data_folder_) {
        NodeId scratch = node_id_;
        std::vector<Contact> seeded;
        if (load_routing_table(routing_table_path(seed_folder_, is_v6_), scratch, seeded)) {
            KVEL_INFO(kCategory, "seeded with " << seeded.size() << " contact(s) of " << seed_folder_);
            contacts.insert(contacts.end(), seeded.begin(), seeded.end());
        }
    }

    loop_.reset();
    node_ = std::make_unique<DhtNode>(*transport_, node_id_, is_v6_);
    if (!contacts.empty()) node_->table().insert_all(contacts);
    loop_ = std::make_unique<EventLoop>(*node_, *transport_);
    if (!data_folder_.empty() && data_folder_ != ".") {
        loop_->set_periodic(kAutosaveMs, [this] { save_table(true); });
    }
    loop_->start([this] { t_loop_client = this; });
    running_.store(true, std::memory_order_release);
    KVEL_INFO(kCategory, "started, node " << node_id_.short_hex() << ", " << family_word(is_v6_) << " on port "
                                          << port_);
    return true;
}

void DhtClient::save_table(bool autosave) {
    if (node_ == nullptr || data_folder_.empty()) return;
    const std::vector<Contact> contacts = node_->table().good_contacts();
    if (data_folder_ != ".") create_directories(data_folder_.c_str());
    save_routing_table(routing_table_path(data_folder_, is_v6_), node_->own_id(), contacts);
    if (autosave) {
        KVEL_DEBUG(kCategory, "autosaved " << contacts.size() << " contact(s)");
    } else {
        KVEL_INFO(kCategory, "saved " << contacts.size() << " contact(s) to disk");
    }
}

void DhtClient::stop() {
    std::unique_lock lock(lock_);
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    KVEL_INFO(kCategory, "stopping");
    loop_->stop();
    if (node_ != nullptr) node_id_ = node_->own_id();
    save_table(false);
    loop_.reset();
    queued_announces_.clear();
    node_.reset();
    transport_.reset();
    KVEL_INFO(kCategory, "stopped");
}

void DhtClient::set_external_ip(const std::string& ip_text) {
    const std::optional<IpAddress> ip = IpAddress::parse(ip_text);
    if (!ip) return;
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    if (running()) {
        loop_->post([this, address = *ip] { node_->adopt_external_ip(address); });
        return;
    }
    if (!is_public_ip(*ip) || ip->is_v6() != is_v6_ || bep42_id_valid(node_id_, *ip)) return;
    std::random_device device;
    std::mt19937 generator(device());
    if (const std::optional<NodeId> id = make_bep42_node_id(*ip, generator)) {
        node_id_ = *id;
        KVEL_INFO(kCategory, "external IP " << ip_text << " set before start, node id \u2192 " << node_id_.short_hex());
    }
}

std::vector<Address> DhtClient::resolve_seeds(const std::vector<Seed>& seeds, bool is_v6) {
    std::vector<Address> addresses;
    for (const Seed& seed : seeds) {
        if (seed.host.empty() || seed.port == 0) continue;
        std::optional<IpAddress> ip = IpAddress::parse(seed.host);
        if (ip) {
            if (ip->is_v6() != is_v6) continue;
        } else {
            const std::string text = is_v6 ? resolve_hostname_v6(seed.host) : resolve_hostname(seed.host);
            if (text.empty()) continue;
            ip = IpAddress::parse(text);
            if (!ip || ip->is_v6() != is_v6) continue;
        }
        addresses.push_back(Address{*ip, seed.port});
    }
    return addresses;
}

bool DhtClient::bootstrap(const std::vector<Seed>& seeds) {
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    if (!running()) {
        KVEL_WARN(kCategory, "bootstrap ignored \u2014 client not running");
        return false;
    }
    std::vector<Address> addresses = resolve_seeds(seeds, is_v6_);
    if (addresses.empty()) {
        KVEL_WARN(kCategory, "bootstrap failed \u2014 no usable " << family_word(is_v6_) << " node(s) among "
                                                                  << seeds.size() << " seed(s)");
        return false;
    }
    KVEL_INFO(kCategory, "bootstrapping via " << addresses.size() << " seed(s)");
    return loop_->post([this, addresses = std::move(addresses)] {
        node_->set_seeds(addresses);
        node_->start_bootstrap(addresses, steady_now_ns());
    });
}

bool DhtClient::announce(const NodeId& info_hash, uint16_t port, ResultsCallback callback) {
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    if (!running()) return false;
    const uint16_t local = transport_->local_port();
    const uint16_t p = port == 0 ? local : port;
    const bool implied = p == local;
    auto shared = std::make_shared<ResultsCallback>(std::move(callback));
    return loop_->post([this, info_hash, p, implied, shared] {
        if (node_->has_active_lookup(info_hash, true)) {
            KVEL_DEBUG(kCategory, "announce " << info_hash.short_hex() << " queued \u2014 announce already active");
            queued_announces_[info_hash] = [this, info_hash, p, implied, shared] {
                start_announce(info_hash, p, implied, shared);
            };
            return;
        }
        start_announce(info_hash, p, implied, shared);
    });
}

void DhtClient::start_announce(const NodeId& info_hash, uint16_t port, bool implied,
                               std::shared_ptr<ResultsCallback> callback) {
    PeersCallback results = deliver(callback, info_hash);
    PeersCallback on_done = [this, info_hash, results](const std::vector<Address>& peers) {
        results(peers);
        // Posted, so that the queued announce starts once this one has left
        // the lookup that is ending now.
        if (loop_ == nullptr) return;
        loop_->post([this, info_hash] {
            auto queued = queued_announces_.find(info_hash);
            if (queued == queued_announces_.end()) return;
            std::function<void()> next = std::move(queued->second);
            queued_announces_.erase(queued);
            next();
        });
    };
    node_->start_announce(info_hash, port, implied, results, std::move(on_done), steady_now_ns());
}

bool DhtClient::find_peers(const NodeId& info_hash, ResultsCallback callback) {
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    if (!running()) return false;
    auto shared = std::make_shared<ResultsCallback>(std::move(callback));
    return loop_->post([this, info_hash, shared] {
        if (node_->has_active_lookup(info_hash, false)) {
            KVEL_DEBUG(kCategory, "find_peers " << info_hash.short_hex() << " skipped \u2014 search already active");
            return;
        }
        node_->start_find_peers(info_hash, deliver(shared, info_hash), deliver(shared, info_hash), steady_now_ns());
    });
}

uint16_t DhtClient::local_port() const {
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    return transport_ != nullptr ? transport_->local_port() : 0;
}

bool DhtClient::run_and_wait(const std::function<void()>& job) const {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    if (!loop_->post([&job, &done] {
            job();
            done.set_value();
        })) {
        return false;
    }
    // The shared lock the caller holds keeps stop out, so the task runs.
    finished.wait();
    return true;
}

size_t DhtClient::node_count() const {
    if (on_own_loop()) return node_->table().size();
    std::shared_lock lock(lock_);
    if (!running()) return 0;
    size_t count = 0;
    run_and_wait([&] { count = node_->table().size(); });
    return count;
}

NodeId DhtClient::node_id() const {
    std::shared_lock<RwLock> lock;
    if (!on_own_loop()) lock = std::shared_lock(lock_);
    return node_id_;
}

bool DhtClient::with_node(const std::function<void(DhtNode&)>& inspect) const {
    if (on_own_loop()) {
        inspect(*node_);
        return true;
    }
    std::shared_lock lock(lock_);
    if (!running()) return false;
    return run_and_wait([&] { inspect(*node_); });
}

}  // namespace libkvel::dht
