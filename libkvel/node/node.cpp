#include "libkvel/node/node.h"

#include "libkvel/core/logger.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/node/node_identity.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/plaintext_security.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";
// Reactor indices are one byte.
constexpr uint64_t kMaxReactors = 256;
constexpr uint32_t kDefaultTickMs = 100;

std::string transport_list(uint8_t bits) {
    std::string text;
    if (bits & 1) text = "tcp";
    if (bits & 2) text += text.empty() ? "udp" : "+udp";
    return text;
}

// Peers are told only where this node can be reached: a listener bound to
// one address answers there alone, so telling them the other interfaces
// sends their dials (and their packets) to places nothing listens. Only a
// wildcard bind is reached on every interface. A bind text that is no
// literal names no address to tell.
std::vector<std::string> reachable_hosts(const std::string& bind_address, std::vector<std::string> interfaces) {
    if (bind_address.empty()) return interfaces;
    const std::optional<IpAddress> bound = IpAddress::parse(bind_address);
    if (!bound) return {};
    if (bound->is_unspecified()) return interfaces;
    return {bound->to_string()};
}

}  // namespace

Node::Node(NodeConfig config)
    : config_(std::move(config)),
      max_peers_(config_.max_peers),
      reflexive_probe_([this](const Address& to, ByteView datagram) { return send_raw_datagram(to, datagram); },
                       [this](const Address& reflexive) {
                           nat_status_.confirm(reflexive, is_local_address(reflexive));
                       }) {
    LoadedIdentity loaded = load_identity(config_.data_dir);
    identity_ = loaded.identity;
    loaded.identity.key_pair.wipe();
    identity_usable_ = loaded.usable;
    identity_path_ = std::move(loaded.path);

    // The provider takes its copy over and zeroes the one it was handed.
    NodeIdentity copy = identity_;
    if (config_.security == 0) {
        security_ = std::make_unique<NoiseSecurity>(std::move(copy), config_.protocol);
    } else {
        security_ = std::make_unique<PlaintextSecurity>(std::move(copy), config_.protocol);
    }

    const uint64_t count = std::clamp<uint64_t>(config_.reactor_count, 1, kMaxReactors);
    std::vector<DialReactor*> ports;
    for (uint64_t i = 0; i < count; ++i) {
        reactors_.push_back(std::make_unique<Reactor>(static_cast<uint8_t>(i), this, security_.get()));
        dial_ports_.push_back(std::make_unique<ReactorDialPort>(*reactors_.back()));
        ports.push_back(dial_ports_.back().get());
    }
    reactor_set_ = std::make_unique<DialReactorSet>(std::move(ports));
    identifies_.resize(reactors_.size());

    DialerConfig dial_config;
    dial_config.preferred = config_.preferred_transport == 0 ? TransportKind::tcp : TransportKind::udp;
    dial_config.tcp_enabled = config_.enable_tcp;
    dial_config.udp_enabled = config_.enable_udp;
    dial_config.fallback_delay_ms = config_.fallback_delay_ms;
    dialer_ = std::make_unique<Dialer>(reactor_set_.get(), dial_config,
                                       [this](const std::string& host, uint16_t port) { on_dial_failed(host, port); });

    registry_.add<DialService>(this);
    registry_.add<CircuitService>(this);
    registry_.add<ExternalAddressService>(&nat_status_);
    registry_.add<ReflexiveAddressService>(&reflexive_probe_);
}

Node::~Node() {
    stop();
    // Services may hold on to anything of the node, so they go while all of
    // it is still there, in the order they were added.
    for (std::unique_ptr<Subsystem>& service : subsystems_) service.reset();
    subsystems_.clear();
    identity_.key_pair.wipe();
}

void Node::add_subsystem(std::unique_ptr<Subsystem> service) {
    if (service) subsystems_.push_back(std::move(service));
}

bool Node::start() {
    if (running_.exchange(true, std::memory_order_acq_rel)) return false;
    if (!identity_usable_) {
        KVEL_ERROR(kCategory, "Cannot start: the identity key at " << identity_path_ << " could not be read");
        running_.store(false, std::memory_order_release);
        return false;
    }
    init_socket_library();
    dialer_->start();
    if (!open_listeners()) {
        running_.store(false, std::memory_order_release);
        return false;
    }
    if (holds_udp_socket()) {
        // STUN answers to the reflexive probe come back on the transport's
        // own socket; the multiplexer hands over what is none of its packets.
        reactors_.front()->set_datagram_handler(
            [this](ByteView datagram, const Address& sender) { reflexive_probe_.on_datagram(datagram, sender); });
    }
    set_local_addresses(reachable_hosts(config_.bind_address, get_local_addresses()));

    for (; attached_ < subsystems_.size(); ++attached_) {
        NodeContext context{*this, events_, registry_};
        subsystems_[attached_]->attach(context);
    }

    // Fixed here: handlers registered after this start do not turn the tick on.
    uint32_t tick = config_.tick_ms;
    if (tick == 0 && !path_stats_handlers_.empty()) tick = kDefaultTickMs;
    for (auto& reactor : reactors_) reactor->set_tick_interval(tick);
    for (auto& reactor : reactors_) reactor->start();
    for (size_t i = 0; i < attached_; ++i) subsystems_[i]->start();

    if (config_.watch_network) {
        {
            std::lock_guard lock(worker_mutex_);
            worker_stop_ = false;
        }
        worker_ = std::thread([this] { run_network_worker(); });
        monitor_ = std::make_unique<NetworkMonitor>();
        monitor_->start([this](const std::vector<std::string>& addresses) {
            {
                std::lock_guard lock(worker_mutex_);
                worker_pending_ = addresses;
                worker_changed_ = true;
            }
            worker_wake_.notify_all();
        });
    }

    KVEL_INFO(kCategory, "Node " << identity_.peer_id.short_hex() << " started on port " << listen_port() << " ("
                                 << transport_list(transports()) << ", " << reactors_.size() << " reactor(s), "
                                 << subsystems_.size() << " subsystem(s))");
    return true;
}

void Node::stop() {
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    dialer_->stop();
    stop_network_watch();
    // Only the services this node attached were started.
    for (size_t i = attached_; i-- > 0;) subsystems_[i]->stop();
    for (auto& reactor : reactors_) reactor->stop();
    clear_standbys();
    for (auto& seen : identifies_) seen.clear();
    // The reactor forgets the listener when its loop ends; the multiplexer
    // closed its own UDP socket when the loop destroyed it.
    reactors_.front()->set_listen_socket(INVALID_SOCKET);
    close_socket(tcp_listener_);
    tcp_listener_ = INVALID_SOCKET;
    transports_.store(0, std::memory_order_release);
    udp_held_.store(false, std::memory_order_release);
    KVEL_INFO(kCategory, "Node " << identity_.peer_id.short_hex() << " stopped");
}

void Node::stop_network_watch() {
    monitor_.reset();
    {
        std::lock_guard lock(worker_mutex_);
        worker_stop_ = true;
    }
    worker_wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void Node::run_network_worker() {
    std::unique_lock lock(worker_mutex_);
    for (;;) {
        worker_wake_.wait(lock, [this] { return worker_changed_ || worker_stop_; });
        if (worker_stop_) return;
        worker_changed_ = false;
        std::vector<std::string> addresses = std::move(worker_pending_);
        worker_pending_.clear();
        lock.unlock();

        KVEL_INFO(kCategory, "Network change: " << addresses.size() << " local address(es); notifying subsystems");
        set_local_addresses(reachable_hosts(config_.bind_address, addresses));
        nat_status_.reset();
        if (holds_udp_socket()) reactors_.front()->on_network_change();
        events_.publish(NetworkChanged{std::move(addresses)});

        lock.lock();
    }
}

void Node::set_local_addresses(const std::vector<std::string>& texts) {
    std::vector<Address> addresses;
    const uint16_t port = listen_port();
    if (port != 0) {
        for (const std::string& text : texts) {
            if (addresses.size() >= kMaxPeerAddresses) break;
            if (text.empty() || text == "0.0.0.0" || text == "::") continue;
            addresses.push_back(Address::from_host_port(text, port));
        }
    }
    std::lock_guard lock(local_addresses_mutex_);
    local_addresses_ = std::move(addresses);
}

std::vector<Address> Node::local_addresses() const {
    std::lock_guard lock(local_addresses_mutex_);
    return local_addresses_;
}

bool Node::send_raw_datagram(const Address& to, ByteView datagram) {
    if (!running() || !holds_udp_socket()) return false;
    reactors_.front()->send_datagram(to, Bytes(datagram.begin(), datagram.end()));
    return true;
}

void Node::on_dial_failed(const std::string& host, uint16_t port) {
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    if (!ip) return;
    const Address address{*ip, port};
    for (const DialFailedHandler& handler : dial_failed_handlers_) handler(address);
}

}  // namespace libkvel
