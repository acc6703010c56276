#include "libkvel/nat/hole_punch.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/nat/punch_message.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/relay_service.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/stun/nat_status.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace libkvel {
namespace {

constexpr const char* kCategory = "punch";
constexpr uint8_t kFrameType = frame_type_byte(NodeFrameType::HolePunch);
constexpr size_t kMaxBudgetSenders = 4096;

constexpr int64_t ms_to_ns(int64_t ms) { return ms * 1'000'000; }
constexpr int64_t kOpeningWindow = ms_to_ns(60'000);

// How long a dial with these options may keep sending: the UDP transport
// keeps each wait between sends within 100 ms and 6 s, doubling it when the
// options ask.
int64_t dial_life_ns(const UdpDialOptions& options) {
    constexpr int64_t kShortest = ms_to_ns(100);
    constexpr int64_t kLongest = ms_to_ns(6000);
    const uint64_t sends = std::max<uint32_t>(options.attempts, 1);
    int64_t wait = std::clamp(ms_to_ns(options.interval_ms), kShortest, kLongest);
    int64_t life = 0;
    for (uint64_t i = 0; i < sends; ++i) {
        if (!options.backoff || wait == kLongest) {
            return life + static_cast<int64_t>(std::min<uint64_t>(sends - i, 1'000'000)) * wait;
        }
        life += wait;
        wait = std::min(2 * wait, kLongest);
    }
    return life;
}

}  // namespace

HolePunch::HolePunch(HolePunchConfig config) : config_(config) {}

HolePunch::~HolePunch() { stop(); }

void HolePunch::attach(NodeContext& context) {
    network_ = &context.network;
    registry_ = &context.services;
    dialer_ = context.services.find<DialService>();
    external_ = context.services.find<ExternalAddressService>();
    context.services.add<HolePunchService>(this);
    network_->add_frame_handler(kFrameType, [this](const Peer& from, ByteView body) { on_frame(from, body); });
    network_->add_connected_handler([this](const Peer& peer) { on_connected(peer.id); });
}

void HolePunch::start() {
    if (config_.use_relay_service && registry_ != nullptr) {
        relay_.store(registry_->find<RelayService>(), std::memory_order_release);
    }
    if (running_.exchange(true, std::memory_order_acq_rel)) return;
    worker_ = std::thread([this] { run(); });
}

void HolePunch::stop() {
    relay_.store(nullptr, std::memory_order_release);
    {
        // Under the mutex, so the worker cannot miss the wake between its
        // check of the flag and its wait.
        std::lock_guard lock(mutex_);
        if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mutex_);
    attempts_.clear();
    backoff_.clear();
    route_backoff_.clear();
    in_flight_.clear();
}

std::vector<Address> HolePunch::own_endpoints() const {
    if (external_ == nullptr) return {};
    std::vector<Address> all = external_->external_addresses();
    if (all.size() > config_.max_endpoints) all.resize(config_.max_endpoints);
    return all;
}

std::vector<PeerId> HolePunch::direct_peers() const {
    std::vector<PeerId> out;
    for (const PeerInfo& info : network_->peers()) {
        if (info.transport != static_cast<uint32_t>(TransportKind::relay)) out.push_back(info.id);
    }
    return out;
}

std::vector<PeerId> HolePunch::introducers_for(const PeerId& target) const {
    std::vector<PeerId> candidates = network_->peer_ids();
    if (RelayService* relay = relay_.load(std::memory_order_acquire)) {
        std::stable_partition(candidates.begin(), candidates.end(),
                              [relay](const PeerId& id) { return relay->is_relay(id); });
    }
    std::vector<PeerId> out;
    for (const PeerId& id : candidates) {
        if (out.size() >= config_.max_introducers) break;
        if (id != target) out.push_back(id);
    }
    return out;
}

size_t HolePunch::send_through(const std::vector<PeerId>& introducers, const PeerId& target, ByteView message) {
    const Bytes frame = encode_punch_frame(PunchFrameKind::ToIntroducer, target, message);
    if (frame.empty()) return 0;
    for (const PeerId& introducer : introducers) network_->send(introducer, kFrameType, ByteView(frame), {});
    return introducers.size();
}

size_t HolePunch::attempts_through(const PeerId& introducer) const {
    return static_cast<size_t>(std::count_if(attempts_.begin(), attempts_.end(), [&](const auto& entry) {
        return entry.second.introducer_known && entry.second.introducer == introducer;
    }));
}

bool HolePunch::punch(const PeerId& peer) {
    if (!running_.load(std::memory_order_acquire) || network_ == nullptr || dialer_ == nullptr) return false;
    if (peer == network_->local_id()) return false;
    const std::vector<PeerId> direct = direct_peers();
    if (std::find(direct.begin(), direct.end(), peer) != direct.end()) return false;

    if (config_.refuse_symmetric && external_ != nullptr && external_->mapping() == NatMapping::PerDestination) {
        KVEL_DEBUG(kCategory, "Not punching to " << peer.short_hex()
                                                 << ": our own mapping is per-destination (symmetric NAT)");
        relay_fallback(peer);
        return false;
    }
    const std::vector<Address> endpoints = own_endpoints();
    if (endpoints.empty()) {
        KVEL_DEBUG(kCategory, "Not punching to " << peer.short_hex()
                                                 << ": no external datagram endpoint to advertise yet");
        relay_fallback(peer);
        return false;
    }
    // Chosen before the attempt exists, so that an answer racing the sends
    // already finds whom the offer went to.
    const std::vector<PeerId> introducers = introducers_for(peer);
    {
        std::lock_guard lock(mutex_);
        if (attempts_.contains(peer)) return false;
        if (auto it = backoff_.find(peer); it != backoff_.end() && it->second > steady_now_ns()) return false;
        if (attempts_.size() >= config_.max_attempts) return false;
        Attempt attempt;
        attempt.initiator = true;
        attempt.deadline = steady_now_ns() + ms_to_ns(config_.try_ms);
        attempt.offered_to = introducers;
        attempts_.emplace(peer, std::move(attempt));
    }
    const Bytes offer = encode_endpoint_list(PunchRole::Offer, own_endpoints());
    if (send_through(introducers, peer, ByteView(offer)) > 0) {
        KVEL_DEBUG(kCategory, "Punch rendezvous started with " << peer.short_hex());
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        attempts_.erase(peer);
    }
    relay_fallback(peer);
    return false;
}

void HolePunch::on_frame(const Peer& from, ByteView body) {
    if (!running_.load(std::memory_order_acquire)) return;
    const std::optional<PunchFrame> frame = decode_punch_frame(body);
    if (!frame) return;
    const PeerId self = network_->local_id();
    if (frame->kind == PunchFrameKind::ToIntroducer) {
        pass_on(from.id, frame->peer, frame->message);
        return;
    }
    if (frame->peer == self) return;
    const auto kind = static_cast<PunchMessageKind>(frame->message[0]);
    if (kind == PunchMessageKind::Endpoints) {
        std::optional<EndpointList> list = decode_endpoint_list(frame->message);
        if (list) on_endpoints(frame->peer, from.id, std::move(list->endpoints), list->role == PunchRole::Offer);
    } else if (kind == PunchMessageKind::Go) {
        on_go(frame->peer, from.id);
    }
}

void HolePunch::pass_on(const PeerId& sender, const PeerId& target, ByteView message) {
    if (!config_.relay_for_others || target == sender || target == network_->local_id()) return;
    const std::vector<PeerId> connected = network_->peer_ids();
    if (std::find(connected.begin(), connected.end(), target) == connected.end()) return;
    bool within_budget = false;
    {
        std::lock_guard lock(budget_mutex_);
        if (budgets_.size() > kMaxBudgetSenders) budgets_.clear();
        within_budget = budgets_[sender].take(steady_now_ns(), ms_to_ns(config_.relay_window_ms), config_.relay_budget);
    }
    if (!within_budget) {
        KVEL_LOG_LIMITED(LogLevel::Debug, kCategory, "Dropping relay from " << sender.short_hex() << ": over budget");
        return;
    }
    const Bytes frame = encode_punch_frame(PunchFrameKind::FromIntroducer, sender, message);
    network_->send(target, kFrameType, ByteView(frame), {});
    relayed_.fetch_add(1, std::memory_order_relaxed);
}

void HolePunch::on_endpoints(const PeerId& from, const PeerId& introducer, std::vector<Address> endpoints,
                             bool offer) {
    // The peer names these endpoints itself: none may aim our handshake
    // packets at this host, a group or a broadcast address.
    std::erase_if(endpoints, [&](const Address& e) { return !is_dial_target(e, config_.allow_loopback); });
    if (endpoints.empty()) return;
    if (endpoints.size() > config_.max_endpoints) endpoints.resize(config_.max_endpoints);
    const PeerId self = network_->local_id();
    bool initiator = false;
    {
        std::lock_guard lock(mutex_);
        const int64_t now = steady_now_ns();
        auto it = attempts_.find(from);
        if (offer && it != attempts_.end() && !it->second.initiator) {
            // A repeated offer never re-arms a responder within a try: each
            // would otherwise buy a fresh round of dials. The initiator's next
            // try, a try's length later through the same introducer, does, up
            // to its number of tries; the offer's copies through the other
            // introducers it was sent to are not heard.
            Attempt& a = it->second;
            if (a.introducer != introducer || a.tries + 1 >= config_.tries) return;
            if (now - a.armed_at < ms_to_ns(config_.try_ms) * 3 / 4) return;
            ++a.tries;
        } else if (offer && it != attempts_.end()) {
            // Our own offer went out too. Once an answer named its introducer
            // the attempt is ours to finish.
            if (it->second.introducer_known) return;
            // Both sides started at once: the smaller id keeps the initiator role.
            if (self.bytes < from.bytes) return;
            if (attempts_through(introducer) >= config_.max_attempts_per_introducer) return;
            it->second.initiator = false;
        } else if (!offer) {
            if (it == attempts_.end() || !it->second.initiator || it->second.stage != 0) return;
            const std::vector<PeerId>& asked = it->second.offered_to;
            if (std::find(asked.begin(), asked.end(), introducer) == asked.end()) return;
        } else {
            if (attempts_.size() >= config_.max_attempts) return;
            if (auto b = backoff_.find(from); b != backoff_.end() && b->second > now) return;
            if (auto b = route_backoff_.find({from, introducer}); b != route_backoff_.end() && b->second > now) return;
            if (attempts_through(introducer) >= config_.max_attempts_per_introducer) return;
            if (!openings_[introducer].take(now, kOpeningWindow, config_.responder_attempts_per_minute)) return;
            Attempt attempt;
            attempt.initiator = false;
            it = attempts_.emplace(from, std::move(attempt)).first;
        }
        Attempt& attempt = it->second;
        attempt.endpoints = endpoints;
        attempt.deadline = now + ms_to_ns(config_.try_ms);
        attempt.introducer = introducer;
        attempt.introducer_known = true;
        initiator = attempt.initiator;
        attempt.stage = initiator ? 2 : 1;
        if (!initiator) attempt.armed_at = now;
    }
    if (initiator) {
        const Bytes go = encode_go();
        send_through({introducer}, from, ByteView(go));
        dial_endpoints(from, endpoints);
        return;
    }
    const std::vector<Address> own = own_endpoints();
    if (own.empty()) {
        std::lock_guard lock(mutex_);
        attempts_.erase(from);
        return;
    }
    const Bytes answer = encode_endpoint_list(PunchRole::Answer, own);
    send_through({introducer}, from, ByteView(answer));
}

void HolePunch::on_go(const PeerId& from, const PeerId& introducer) {
    std::vector<Address> endpoints;
    {
        std::lock_guard lock(mutex_);
        auto it = attempts_.find(from);
        if (it == attempts_.end()) return;
        Attempt& attempt = it->second;
        // Only the introducer the offer came through may start the dials.
        if (attempt.stage != 1 || attempt.endpoints.empty() || !attempt.introducer_known ||
            attempt.introducer != introducer) {
            return;
        }
        attempt.stage = 2;
        attempt.deadline = steady_now_ns() + ms_to_ns(config_.try_ms);
        endpoints = attempt.endpoints;
    }
    dial_endpoints(from, endpoints);
}

void HolePunch::dial_endpoints(const PeerId& peer, const std::vector<Address>& endpoints) {
    if (dialer_ == nullptr) return;
    // An endpoint is dialed again only once its last dial has stopped
    // sending, whichever attempt asks: many attempts naming one address
    // must not multiply what it receives.
    std::vector<Address> due;
    {
        std::lock_guard lock(mutex_);
        const int64_t now = steady_now_ns();
        const int64_t until = now + dial_life_ns(config_.dial);
        for (const Address& endpoint : endpoints) {
            int64_t& busy = in_flight_[endpoint];
            if (busy > now) continue;
            busy = until;
            due.push_back(endpoint);
        }
    }
    if (due.empty()) return;
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                     "Punching to " << peer.short_hex() << " at " << due.size() << " endpoint(s)");
    for (const Address& endpoint : due) dialer_->dial(endpoint, TransportKind::udp, config_.dial);
}

void HolePunch::on_connected(const PeerId& peer) {
    for (const PeerInfo& info : network_->peers()) {
        // A relayed link keeps the attempt, so that a punched link can still
        // replace it and the tick see the peer turn direct.
        if (info.id == peer && info.transport == static_cast<uint32_t>(TransportKind::relay)) return;
    }
    std::lock_guard lock(mutex_);
    attempts_.erase(peer);
}

void HolePunch::relay_fallback(const PeerId& peer) {
    RelayService* relay = relay_.load(std::memory_order_acquire);
    if (relay == nullptr || !relay->reach(peer)) return;
    KVEL_DEBUG(kCategory, "Punching to " << peer.short_hex() << " is not going to work; looking for a relay instead");
    std::lock_guard lock(mutex_);
    backoff_.erase(peer);
}

void HolePunch::run() {
    std::unique_lock lock(mutex_);
    while (running_.load(std::memory_order_acquire)) {
        wake_.wait_for(lock, std::chrono::milliseconds(config_.tick_interval_ms),
                       [this] { return !running_.load(std::memory_order_acquire); });
        if (!running_.load(std::memory_order_acquire)) break;
        lock.unlock();
        tick();
        lock.lock();
    }
}

void HolePunch::tick() {
    const std::vector<PeerId> direct_list = direct_peers();
    const std::unordered_set<PeerId> direct(direct_list.begin(), direct_list.end());
    const int64_t now = steady_now_ns();
    std::vector<PeerId> resend;  // initiators whose next try starts now
    std::vector<PeerId> fallback;
    std::vector<std::pair<PeerId, PeerId>> known;  // resend through the introducer that answered
    {
        std::lock_guard lock(mutex_);
        std::erase_if(backoff_, [now](const auto& entry) { return entry.second <= now; });
        std::erase_if(route_backoff_, [now](const auto& entry) { return entry.second <= now; });
        std::erase_if(in_flight_, [now](const auto& entry) { return entry.second <= now; });
        std::erase_if(openings_, [now](const auto& entry) { return now - entry.second.window_start >= kOpeningWindow; });
        for (auto it = attempts_.begin(); it != attempts_.end();) {
            const PeerId peer = it->first;
            Attempt& attempt = it->second;
            if (direct.contains(peer)) {
                KVEL_INFO(kCategory, "Punch to " << peer.short_hex() << " succeeded");
                it = attempts_.erase(it);
                continue;
            }
            if (attempt.deadline > now) {
                ++it;
                continue;
            }
            if (attempt.initiator && ++attempt.tries < config_.tries) {
                attempt.stage = 0;
                attempt.endpoints.clear();
                attempt.deadline = now + ms_to_ns(config_.try_ms);
                if (attempt.introducer_known) {
                    known.emplace_back(peer, attempt.introducer);
                } else {
                    resend.push_back(peer);
                }
                ++it;
                continue;
            }
            if (!attempt.initiator && attempt.stage != 0 && attempt.tries + 1 < config_.tries) {
                // The initiator may try again: wait a try's length for its
                // next offer before giving the pair up.
                attempt.stage = 0;
                attempt.endpoints.clear();
                attempt.deadline = now + ms_to_ns(config_.try_ms);
                ++it;
                continue;
            }
            if (attempt.initiator) {
                KVEL_INFO(kCategory, "Giving up on " << peer.short_hex() << " for now");
                backoff_[peer] = now + ms_to_ns(config_.backoff_ms);
                fallback.push_back(peer);
            } else {
                // A responder's attempt is a peer's doing: its line is limited.
                KVEL_LOG_LIMITED(LogLevel::Info, kCategory, "Giving up on " << peer.short_hex() << " for now");
                route_backoff_[{peer, attempt.introducer}] = now + ms_to_ns(config_.backoff_ms);
            }
            it = attempts_.erase(it);
        }
    }

    std::vector<Offer> offers;
    for (const auto& [peer, introducer] : known) offers.push_back({peer, {introducer}});
    for (const PeerId& peer : resend) offers.push_back({peer, introducers_for(peer)});
    const std::vector<Address> own = own_endpoints();
    for (Offer& offer : offers) {
        {
            std::lock_guard lock(mutex_);
            auto it = attempts_.find(offer.peer);
            if (it == attempts_.end()) continue;
            it->second.offered_to = offer.introducers;
        }
        const Bytes message = encode_endpoint_list(PunchRole::Offer, own);
        if (own.empty() || send_through(offer.introducers, offer.peer, ByteView(message)) == 0) {
            {
                std::lock_guard lock(mutex_);
                attempts_.erase(offer.peer);
            }
            fallback.push_back(offer.peer);
        }
    }
    for (const PeerId& peer : fallback) relay_fallback(peer);
}

}  // namespace libkvel
