#include "libkvel/peers/reconnection_service.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"
#include "libkvel/node/peer_network.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace libkvel {
namespace {

constexpr const char* kCategory = "reconnect";

int64_t ms_to_ns(int64_t ms) { return ms * 1'000'000; }

uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

ReconnectionService::ReconnectionService(ReconnectionConfig config) : config_(std::move(config)) {
    if (config_.records_path.empty()) return;
    records_ = std::make_unique<PeerRecords>(config_.records_path);
    records_->load();
    records_->prune(unix_now(), config_.max_record_age_s, config_.max_records);
    records_->save();
}

ReconnectionService::~ReconnectionService() { stop(); }

void ReconnectionService::attach(NodeContext& context) {
    network_ = &context.network;
    network_->add_connected_handler([this](const Peer& peer) { on_connected(peer); });
    network_->add_closed_handler([this](const PeerId& peer, CloseReason reason) { on_closed(peer, reason); });
    network_->add_dial_failed_handler([this](const Address& address) { on_dial_failed(address); });
    if (config_.lost_grace_ms > 0) {
        context.events.subscribe<NetworkChanged>([this](const NetworkChanged&) { on_network_changed(); });
    }
}

void ReconnectionService::on_given_up(GivenUpHandler handler) {
    std::lock_guard lock(mutex_);
    given_up_ = std::move(handler);
}

void ReconnectionService::start() {
    if (running_.exchange(true, std::memory_order_acq_rel)) return;
    if (records_) {
        const std::vector<Address> restored =
            records_->select(config_.restore_limit, unix_now(), config_.max_record_age_s);
        const int64_t now = steady_now_ns();
        std::lock_guard lock(mutex_);
        for (const Address& address : restored) {
            if (targets_.size() >= config_.max_targets) break;
            if (targets_.contains(address) || !dialable(address)) continue;
            Target target;
            target.address = address;
            target.next_attempt = now;
            targets_.emplace(address, target);
        }
    }
    thread_ = std::thread([this] { run(); });
}

void ReconnectionService::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (records_) records_->save();
}

std::vector<Address> ReconnectionService::addresses_of(const PeerInfo& info) {
    std::vector<Address> out = info.addresses;
    if (info.address && std::find(out.begin(), out.end(), *info.address) == out.end()) out.push_back(*info.address);
    return out;
}

void ReconnectionService::forget_lost(const PeerId& peer) {
    lost_.erase(peer);
    std::erase_if(targets_, [&](const auto& entry) { return entry.second.lost && entry.second.peer == peer; });
}

void ReconnectionService::on_connected(const Peer& peer) {
    std::optional<PeerInfo> info;
    if (peer.node != nullptr) {
        info = peer.node->find_peer(peer.id);
    } else {
        for (const PeerInfo& p : network_->peers()) {
            if (p.id == peer.id) info = p;
        }
    }
    if (!info) return;
    const uint64_t unix_seconds = unix_now();
    const int64_t now = steady_now_ns();
    bool noted = false;
    {
        std::lock_guard lock(mutex_);
        if (config_.lost_grace_ms > 0) {
            known_[info->id] = addresses_of(*info);
            forget_lost(info->id);
        }
        for (const Address& address : info->addresses) {
            auto it = targets_.find(address);
            if (it == targets_.end()) {
                if (!config_.track_connected || targets_.size() >= config_.max_targets || !dialable(address)) continue;
                Target target;
                target.address = address;
                it = targets_.emplace(address, target).first;
            }
            it->second.in_flight = false;
            it->second.attempts = 0;
            it->second.next_attempt = now;
            if (records_) {
                records_->note_connected(address, info->id, unix_seconds);
                noted = true;
            }
        }
    }
    if (noted) records_->save();
}

void ReconnectionService::on_closed(const PeerId& peer, CloseReason reason) {
    if (config_.lost_grace_ms > 0) {
        const int64_t now = steady_now_ns();
        std::lock_guard lock(mutex_);
        auto known = known_.find(peer);
        const bool broke = reason == CloseReason::PeerReset || reason == CloseReason::IdleTimeout;
        // Only a peer this service saw connect is tracked, and no more than the limit.
        if (broke && known != known_.end() && (lost_.size() < config_.max_lost_peers || lost_.contains(peer))) {
            lost_[peer] = now + ms_to_ns(config_.lost_grace_ms);
            for (const Address& address : known->second) {
                if (targets_.size() >= config_.max_targets) break;
                if (targets_.contains(address) || !dialable(address)) continue;
                Target target;
                target.address = address;
                target.peer = peer;
                target.lost = true;
                target.next_attempt = now;
                targets_.emplace(address, target);
            }
        }
        known_.erase(peer);
    }
    wake_.notify_all();
}

void ReconnectionService::on_dial_failed(const Address& address) {
    std::lock_guard lock(mutex_);
    if (auto it = targets_.find(address); it != targets_.end()) it->second.in_flight = false;
}

void ReconnectionService::on_network_changed() {
    const int64_t now = steady_now_ns();
    {
        std::lock_guard lock(mutex_);
        for (auto& [address, target] : targets_) {
            if (!target.lost) continue;
            target.in_flight = false;
            target.attempts = 0;
            target.next_attempt = now;
        }
    }
    wake_.notify_all();
}

int64_t ReconnectionService::delay_after(int32_t attempts) const {
    int64_t delay = config_.backoff_initial_ms;
    for (int32_t i = 1; i < attempts && delay < config_.backoff_max_ms; ++i) delay *= 2;
    return ms_to_ns(std::min(delay, config_.backoff_max_ms));
}

void ReconnectionService::run() {
    while (running_.load(std::memory_order_acquire)) {
        pass();
        std::unique_lock lock(wait_mutex_);
        wake_.wait_until(lock,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.pass_interval_ms),
                         [this] { return !running_.load(std::memory_order_acquire); });
    }
}

void ReconnectionService::pass() {
    const int64_t now = steady_now_ns();
    const std::vector<PeerInfo> connected = network_->peers();
    std::unordered_set<Address> connected_addresses;
    for (const PeerInfo& info : connected) connected_addresses.insert(info.addresses.begin(), info.addresses.end());

    std::vector<Address> to_dial;
    std::vector<Address> given_up_addresses;
    std::vector<PeerId> given_up_peers;
    GivenUpHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (config_.lost_grace_ms > 0) {
            for (const PeerInfo& info : connected) {
                if (auto it = known_.find(info.id); it != known_.end()) it->second = addresses_of(info);
            }
            for (auto it = lost_.begin(); it != lost_.end();) {
                if (it->second > now) {
                    ++it;
                    continue;
                }
                const PeerId peer = it->first;
                given_up_peers.push_back(peer);
                ++it;
                forget_lost(peer);
            }
        }
        for (auto it = targets_.begin(); it != targets_.end();) {
            Target& target = it->second;
            if (connected_addresses.contains(target.address)) {
                target.in_flight = false;
                target.attempts = 0;
                target.next_attempt = now;
                ++it;
                continue;
            }
            if ((target.in_flight && now < target.dial_deadline) || now < target.next_attempt) {
                ++it;
                continue;
            }
            if (target.lost || config_.max_attempts == 0 ||
                static_cast<uint64_t>(target.attempts) < config_.max_attempts) {
                to_dial.push_back(target.address);
                ++target.attempts;
                target.in_flight = true;
                target.dial_deadline = now + ms_to_ns(config_.dial_timeout_ms);
                target.next_attempt = now + delay_after(target.attempts);
                ++it;
                continue;
            }
            given_up_addresses.push_back(target.address);
            it = targets_.erase(it);
        }
        handler = given_up_;
    }

    if (records_ && !given_up_addresses.empty()) {
        for (const Address& address : given_up_addresses) records_->note_failure(address);
        records_->save();
    }
    for (const Address& address : given_up_addresses) {
        KVEL_DEBUG(kCategory, "Giving up on " << address.to_string() << " after " << config_.max_attempts << " attempts");
    }
    for (const PeerId& peer : given_up_peers) {
        KVEL_INFO(kCategory, "Peer " << peer.short_hex() << " lost and not back: given up on");
        if (handler) handler(peer);
    }
    for (const Address& address : to_dial) {
        KVEL_DEBUG(kCategory, "Dialing " << address.to_string());
        network_->dial(address);
    }
}

}  // namespace libkvel
