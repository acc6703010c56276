/*
 * Dials a host and port over TCP and UDP, at first with one transport and, after a delay or a
 * failure, with the next, and keeps the first attempt that connects. Each dial is a Target, and
 * each running attempt is listed in pending_ under its reactor index and connection id. The owner
 * must report every attempt's end through on_attempt_connected or on_attempt_closed with that same
 * key, since these settle the target. mutex_ guards the shared state and is released before the
 * failure callback runs. A second table remembers, for a limited time, which transports to try
 * first for an address.
 */
#include "libkvel/net/dialer.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/reactor.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr const char* kCategory = "dialer";

// One bit per transport, so a mask can name both (1 + 2 = 3). Other kinds give 0 and match no
// mask.
uint8_t kind_bit(TransportKind kind) {
    switch (kind) {
        case TransportKind::tcp: return 1;
        case TransportKind::udp: return 2;
        default: return 0;
    }
}

}  // namespace

std::string host_port_key(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(unsigned{port});
}

uint8_t ReactorDialPort::index() const { return reactor_.index(); }

uint64_t ReactorDialPort::start_dial(const std::string& host, uint16_t port, TransportKind kind,
                                     const UdpDialOptions& options) {
    return reactor_.start_dial(host, port, kind, options);
}

void ReactorDialPort::dispatch(std::function<void()> task) { reactor_.dispatch(std::move(task)); }

void ReactorDialPort::add_timer(uint64_t delay_ms, std::function<void()> task) {
    reactor_.add_timer(delay_ms, std::move(task));
}

void ReactorDialPort::close_unless_established(uint64_t id, CloseReason reason) {
    reactor_.close_unless_established(id, reason);
}

// UDP dials stay on the first reactor, while TCP dials take turns: with 3 reactors, turn 4 goes to
// index 1. Relaxed order is enough for a plain counter. The set must not be empty.
DialReactor* DialReactorSet::choose(TransportKind kind) {
    if (kind == TransportKind::udp) return reactors_.front();
    return reactors_[turn_.fetch_add(1, std::memory_order_relaxed) % reactors_.size()];
}

Dialer::Dialer(DialReactorSet* reactors, const DialerConfig& config, FailureCallback on_failure, Clock clock)
    : reactors_(reactors),
      preferred_(config.preferred),
      tcp_enabled_(config.tcp_enabled),
      udp_enabled_(config.udp_enabled),
      fallback_delay_ms_(config.fallback_delay_ms),
      on_failure_(std::move(on_failure)),
      clock_(clock ? std::move(clock) : Clock(steady_now_ns)) {
    lifeline_->dialer = this;
}

// Waits for a fallback timer that is already inside the dialer, then clears the pointer so that
// later timers do nothing.
Dialer::~Dialer() {
    std::unique_lock lock(lifeline_->mutex);
    lifeline_->dialer = nullptr;
}

void Dialer::start() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    pending_.clear();
}

// Dropping the entries also frees the targets, so later timers and attempt reports find nothing.
// Running attempts are not closed here, and no failure is reported for them.
void Dialer::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
}

// The mask only reorders and never enables a transport. With UDP preferred, both enabled and a
// delay of 300, mask 1 gives TCP then UDP; with delay 0 only UDP is listed, whatever the mask.
std::vector<TransportKind> Dialer::transport_order(uint8_t mask) const {
    const TransportKind other = preferred_ == TransportKind::udp ? TransportKind::tcp : TransportKind::udp;
    auto enabled = [this](TransportKind kind) { return kind == TransportKind::tcp ? tcp_enabled_ : udp_enabled_; };
    std::vector<TransportKind> order;
    if (enabled(preferred_)) order.push_back(preferred_);
    if (enabled(other) && fallback_delay_ms_ > 0) order.push_back(other);
    // A delay of 0 turns off the fallback, but not the only transport that is enabled.
    if (order.empty() && enabled(other)) order.push_back(other);
    if (mask != 0 && order.size() > 1) {
        std::stable_partition(order.begin(), order.end(),
                              [mask](TransportKind kind) { return (mask & kind_bit(kind)) != 0; });
    }
    return order;
}

void Dialer::dial(const std::string& host, uint16_t port) {
    auto target = std::make_shared<Target>();
    target->host = host;
    target->port = port;
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    target->remaining = transport_order(remembered_locked(host_port_key(host, port), clock_()));
    if (target->remaining.empty()) {
        lock.unlock();
        KVEL_WARN(kCategory, "No transport enabled; cannot dial " << escaped(host) << ":" << port);
        on_failure_(host, port);
        return;
    }
    // Still under the mutex, so a report for the new attempt from a reactor thread waits until its
    // entry is in pending_.
    const bool started = start_attempt(target);
    lock.unlock();
    if (!started) on_failure_(host, port);
}

// Call with mutex_ held. Each transport is taken off the list before it is tried, so a target uses
// it once at most; id 0 means the dial did not begin and the next one follows at once.
bool Dialer::start_attempt(const std::shared_ptr<Target>& target) {
    while (!target->remaining.empty()) {
        const TransportKind kind = target->remaining.front();
        target->remaining.erase(target->remaining.begin());
        DialReactor* reactor = reactors_->choose(kind);
        const uint64_t id = reactor->start_dial(target->host, target->port, kind, UdpDialOptions{});
        if (id == 0) continue;
        const AttemptKey key{reactor->index(), id};
        target->attempts.push_back(key);
        pending_[key] = target;
        KVEL_DEBUG(kCategory, "Dialing " << escaped(target->host) << ":" << target->port << " over "
                                         << transport_kind_name(kind));
        if (!target->remaining.empty()) arm_fallback_timer(reactor, target);
        return true;
    }
    return false;
}

// The timer is added from a task on the reactor's own loop. It holds the target weakly, so a
// settled dial is not kept alive, and reaches the dialer only through the lifeline.
void Dialer::arm_fallback_timer(DialReactor* reactor, const std::shared_ptr<Target>& target) {
    std::weak_ptr<Target> weak = target;
    const uint64_t delay = fallback_delay_ms_;
    std::shared_ptr<Lifeline> lifeline = lifeline_;
    reactor->dispatch([reactor, lifeline, weak, delay] {
        reactor->add_timer(delay, [lifeline, weak] {
            // Held during the whole call, which keeps the destructor from finishing while the
            // dialer is in use.
            std::shared_lock alive(lifeline->mutex);
            if (lifeline->dialer != nullptr) lifeline->dialer->race_fallback(weak);
        });
    });
}

void Dialer::race_fallback(const std::weak_ptr<Target>& weak) {
    std::shared_ptr<Target> target = weak.lock();
    if (!target) return;
    std::unique_lock lock(mutex_);
    if (stopped_ || target->done || target->remaining.empty()) return;
    KVEL_DEBUG(kCategory, "Racing the fallback transport for " << escaped(target->host) << ":" << target->port);
    const bool started = start_attempt(target);
    // While an earlier attempt is still running the dial has not failed; the close of the last
    // attempt decides.
    const bool failed = !started && target->attempts.empty();
    lock.unlock();
    if (failed) on_failure_(target->host, target->port);
}

// The first attempt to connect wins. Removing all of the target's entries makes any later report
// about a loser find nothing, so a superseded attempt cannot start another dial or report a
// failure.
void Dialer::on_attempt_connected(AttemptKey key) {
    std::vector<AttemptKey> losers;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(key);
        if (it == pending_.end()) return;
        // This copy keeps the target alive while its entries, which own it, are erased.
        std::shared_ptr<Target> target = it->second;
        target->done = true;
        target->remaining.clear();
        for (const AttemptKey& attempt : target->attempts) {
            pending_.erase(attempt);
            if (attempt != key) losers.push_back(attempt);
        }
        target->attempts.clear();
    }
    for (const AttemptKey& loser : losers) {
        if (DialReactor* reactor = reactors_->at(loser.reactor)) {
            reactor->close_unless_established(loser.id, CloseReason::DialSuperseded);
        }
    }
}

void Dialer::on_attempt_closed(AttemptKey key) {
    std::unique_lock lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    std::shared_ptr<Target> target = it->second;
    pending_.erase(it);
    std::erase(target->attempts, key);
    if (stopped_ || target->done) return;
    // A closed attempt moves on to the next transport without waiting for the fallback timer,
    // which later finds nothing remaining and returns.
    const bool started = start_attempt(target);
    const bool failed = !started && target->attempts.empty();
    lock.unlock();
    if (failed) on_failure_(target->host, target->port);
}

// Call with mutex_ held. An entry exactly kRememberNs old still counts; 0 means no preference.
uint8_t Dialer::remembered_locked(const std::string& key, int64_t now) const {
    auto it = remembered_.find(key);
    if (it == remembered_.end() || now - it->second.recorded > kRememberNs) return 0;
    return it->second.mask;
}

uint8_t Dialer::remembered_transport(const std::string& host, uint16_t port) const {
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    return remembered_locked(host_port_key(host, port), now);
}

void Dialer::remember_transport(const std::string& host, uint16_t port, uint8_t mask) {
    if (mask == 0 || port == 0 || host.empty()) return;
    const int64_t now = clock_();
    std::string key = host_port_key(host, port);
    std::lock_guard lock(mutex_);
    auto it = remembered_.find(key);
    if (it != remembered_.end()) {
        // A new mask replaces the old one, bits are not merged, and its age starts again.
        it->second = Remembered{mask, now};
        return;
    }
    // One walk drops expired entries and finds the oldest of the rest, which is evicted only if
    // the table is still full.
    if (remembered_.size() >= kRememberLimit) {
        auto oldest = remembered_.end();
        for (auto entry = remembered_.begin(); entry != remembered_.end();) {
            if (now - entry->second.recorded > kRememberNs) {
                entry = remembered_.erase(entry);
                continue;
            }
            if (oldest == remembered_.end() || entry->second.recorded < oldest->second.recorded) oldest = entry;
            ++entry;
        }
        if (remembered_.size() >= kRememberLimit && oldest != remembered_.end()) remembered_.erase(oldest);
    }
    remembered_.emplace(std::move(key), Remembered{mask, now});
}

// Counts attempts, not dials: a target racing two transports counts as 2.
size_t Dialer::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t Dialer::remembered_count() const {
    std::lock_guard lock(mutex_);
    return remembered_.size();
}

}  // namespace libkvel
