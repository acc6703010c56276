#include "libkvel/peers/peer_exchange.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/peers/peer_exchange_message.h"

#include <algorithm>
#include <vector>

namespace libkvel {
namespace {

constexpr const char* kCategory = "pex";
constexpr uint8_t kFrameType = frame_type_byte(NodeFrameType::PeerExchange);

int64_t ms_to_ns(int64_t ms) { return ms * 1'000'000; }

// An honest answer lists at most its sender's own cap of peers, some of
// them already connected; entries past a few times what one answer may
// start are not read.
constexpr uint64_t kReadFactor = 4;

}  // namespace

PeerExchange::PeerExchange(PeerExchangeConfig config) : config_(config) {}

PeerExchange::~PeerExchange() { stop(); }

void PeerExchange::attach(NodeContext& context) {
    network_ = &context.network;
    registry_ = &context.services;
    network_->add_frame_handler(kFrameType, [this](const Peer& from, ByteView payload) { on_frame(from.id, payload); });
    network_->add_connected_handler([this](const Peer& peer) { send_request(peer.id); });
    network_->add_link_replaced_handler([this](const Peer& peer) { send_request(peer.id); });
    network_->add_closed_handler([this](const PeerId& peer, CloseReason) {
        std::lock_guard lock(mutex_);
        introduced_.erase(peer);
    });
    network_->add_dial_failed_handler([this](const Address& address) { on_dial_failed(address); });
}

void PeerExchange::start() {
    if (config_.punch_fallback && registry_ != nullptr) {
        punch_.store(registry_->find<HolePunchService>(), std::memory_order_release);
    }
    running_.store(true, std::memory_order_release);
}

void PeerExchange::stop() {
    running_.store(false, std::memory_order_release);
    punch_.store(nullptr, std::memory_order_release);
    std::lock_guard lock(mutex_);
    pending_.clear();
    pending_order_.clear();
    introduced_.clear();
}

void PeerExchange::send_request(const PeerId& peer) {
    if (!running_.load(std::memory_order_acquire) || !config_.request_on_connect) return;
    const Bytes request = encode_pex_request(static_cast<uint16_t>(std::min<uint64_t>(config_.request_count, 65535)));
    network_->send(peer, kFrameType, ByteView(request), {});
}

void PeerExchange::on_frame(const PeerId& from, ByteView payload) {
    if (!running_.load(std::memory_order_acquire)) return;
    if (payload.size() < 2 || payload[0] != kPexVersion) return;
    if (payload[1] == static_cast<uint8_t>(PexKind::Request)) {
        if (payload.size() < 4) return;
        answer(from, static_cast<uint16_t>(payload[2] << 8 | payload[3]));
    } else if (payload[1] == static_cast<uint8_t>(PexKind::Answer)) {
        dial_discovered(payload);
    }
}

std::optional<Address> PeerExchange::pick_address(const PeerInfo& info) const {
    for (const Address& address : info.addresses) {
        // Listed only where the receiver may dial it.
        if (!is_dial_target(address, config_.allow_loopback)) continue;
        if (config_.public_only && !address.ip.is_public()) continue;
        return address;
    }
    return std::nullopt;
}

void PeerExchange::answer(const PeerId& asker, uint16_t wanted) {
    const uint64_t n = std::min<uint64_t>(config_.max_entries, wanted);
    if (n == 0) return;
    const PeerId self = network_->local_id();
    const std::vector<PeerInfo> peers = network_->peers();
    std::vector<PexEntry> selected;
    std::optional<Address> asker_address;
    for (const PeerInfo& info : peers) {
        if (info.id == asker) asker_address = pick_address(info);
        if (selected.size() >= n || info.id == asker || info.id == self) continue;
        if (std::optional<Address> address = pick_address(info)) selected.push_back({*address, info.id});
    }
    if (config_.introduce && asker_address) {
        bool first_time = false;
        {
            std::lock_guard lock(mutex_);
            first_time = introduced_.insert(asker).second;
        }
        if (first_time) {
            const Bytes introduction = encode_pex_answer({{*asker_address, asker}});
            for (const PeerInfo& info : peers) {
                if (info.id == asker || info.id == self) continue;
                const bool listed = std::any_of(selected.begin(), selected.end(),
                                                [&](const PexEntry& e) { return e.peer == info.id; });
                if (!listed) network_->send(info.id, kFrameType, ByteView(introduction), {});
            }
        }
    }
    if (selected.empty()) return;
    const Bytes reply = encode_pex_answer(selected);
    network_->send(asker, kFrameType, ByteView(reply), {});
}

void PeerExchange::dial_discovered(ByteView payload) {
    {
        std::lock_guard lock(mutex_);
        expire_recent(steady_now_ns());
        if (recent_.size() >= config_.max_recent_dials) return;
    }
    const uint64_t read_limit =
        config_.max_entries > kPexMaxCount / kReadFactor ? kPexMaxCount : config_.max_entries * kReadFactor;
    const std::optional<PexMessage> message = decode_pex_message(payload, static_cast<size_t>(read_limit));
    if (!message || message->kind != PexKind::Answer) return;
    entries_read_.fetch_add(message->entries.size(), std::memory_order_relaxed);
    const PeerId self = network_->local_id();
    const std::vector<PeerId> ids = network_->peer_ids();
    if (config_.max_peers != 0 && ids.size() >= config_.max_peers) return;
    const std::unordered_set<PeerId> connected(ids.begin(), ids.end());
    uint64_t dials = 0;
    for (const PexEntry& entry : message->entries) {
        if (dials >= config_.max_entries) break;
        if (entry.peer == self || connected.contains(entry.peer)) continue;
        if (!is_dial_target(entry.address, config_.allow_loopback)) continue;
        const Admission admission = should_dial(entry.address);
        if (admission == Admission::Full) break;
        if (admission == Admission::Known) continue;
        KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                         "Discovered peer " << entry.peer.short_hex() << " at " << entry.address.to_string()
                                            << "; dialing");
        remember_dial(entry.address, entry.peer);
        network_->dial(entry.address);
        ++dials;
    }
}

void PeerExchange::expire_recent(int64_t now) {
    const int64_t cooldown = ms_to_ns(config_.dial_cooldown_ms);
    while (!recent_order_.empty() && now - recent_order_.front().second > cooldown) {
        recent_.erase(recent_order_.front().first);
        recent_order_.pop_front();
    }
}

PeerExchange::Admission PeerExchange::should_dial(const Address& address) {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that the admission times stay in order.
    const int64_t now = steady_now_ns();
    expire_recent(now);
    if (recent_.size() >= config_.max_recent_dials) return Admission::Full;
    if (!recent_.insert(address).second) return Admission::Known;
    recent_order_.emplace_back(address, now);
    return Admission::Admitted;
}

size_t PeerExchange::recent_dials() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

void PeerExchange::expire_pending(int64_t now) {
    const int64_t window = ms_to_ns(config_.punch_window_ms);
    while (!pending_order_.empty() && now - pending_order_.front().second > window) {
        auto it = pending_.find(pending_order_.front().first);
        if (it != pending_.end() && it->second.started == pending_order_.front().second) pending_.erase(it);
        pending_order_.pop_front();
    }
}

void PeerExchange::remember_dial(const Address& address, const PeerId& peer) {
    if (!config_.punch_fallback) return;
    std::lock_guard lock(mutex_);
    const int64_t now = steady_now_ns();
    expire_pending(now);
    if (pending_.size() >= config_.max_pending_punches) return;
    pending_[address] = PendingDial{peer, now};
    pending_order_.emplace_back(address, now);
}

void PeerExchange::on_dial_failed(const Address& address) {
    HolePunchService* punch = punch_.load(std::memory_order_acquire);
    if (!running_.load(std::memory_order_acquire) || punch == nullptr) return;
    PendingDial pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(address);
        if (it == pending_.end()) return;
        pending = it->second;
        pending_.erase(it);
    }
    if (steady_now_ns() - pending.started > ms_to_ns(config_.punch_window_ms)) return;
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                     "Peer " << pending.peer.short_hex() << " would not dial at " << address.to_string()
                             << "; asking for a hole punch");
    punch->punch(pending.peer);
}

}  // namespace libkvel
