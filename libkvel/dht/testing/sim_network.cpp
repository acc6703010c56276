#include "libkvel/dht/testing/sim_network.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace libkvel::dht::testing {
namespace {

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

Network::Network(const NetworkConfig& config) : config_(config), rng_(mix(config.seed)) {}

void Network::attach(const Address& address, Receiver receiver) { hosts_[address] = std::move(receiver); }

void Network::detach(const Address& address) { hosts_.erase(address); }

uint64_t Network::draw() {
    rng_ = mix(rng_);
    return rng_;
}

int64_t Network::delay(const Address& a, const Address& b) const {
    const uint64_t ha = a.hash();
    const uint64_t hb = b.hash();
    const uint64_t pair = mix(config_.seed ^ mix(std::min(ha, hb)) ^ (mix(std::max(ha, hb)) << 1));
    const int64_t span = std::max<int64_t>(0, config_.max_delay - config_.min_delay);
    return config_.min_delay + static_cast<int64_t>(pair % static_cast<uint64_t>(span + 1));
}

void Network::send(const Address& from, const Address& to, ByteView bytes) {
    ++stats_.sent;
    if (tap_) tap_(Event::sent, from, to, bytes);
    if (draw() % 1'000'000 < config_.loss_ppm) {
        ++stats_.lost;
        if (tap_) tap_(Event::lost, from, to, bytes);
        return;
    }
    auto datagram = std::make_shared<Bytes>(bytes.begin(), bytes.end());
    schedule(now_ + delay(from, to), [this, from, to, datagram] { deliver(from, to, *datagram); });
}

void Network::deliver(const Address& from, const Address& to, const Bytes& bytes) {
    auto host = hosts_.find(to);
    if (host == hosts_.end()) {
        ++stats_.unreachable;
        return;
    }
    ++stats_.delivered;
    if (tap_) tap_(Event::delivered, from, to, bytes);
    // A copy: the receiver may detach itself, or attach another host.
    const Receiver receiver = host->second;
    receiver(bytes, from, now_);
}

void Network::schedule(int64_t time, std::function<void()> fn) {
    events_.push(Scheduled{std::max(time, now_), order_++, std::move(fn)});
}

void Network::at(int64_t time, std::function<void()> fn) { schedule(time, std::move(fn)); }

void Network::every(int64_t first, int64_t interval, std::function<void(int64_t now)> fn) {
    repeat(first, interval, std::make_shared<std::function<void(int64_t)>>(std::move(fn)));
}

void Network::repeat(int64_t time, int64_t interval, std::shared_ptr<std::function<void(int64_t)>> fn) {
    schedule(time, [this, time, interval, fn] {
        (*fn)(now_);
        repeat(time + interval, interval, fn);
    });
}

bool Network::step(int64_t end) {
    if (events_.empty() || events_.top().time > end) return false;
    // The top is moved out before the pop, which only drops what is left of it.
    Scheduled event = std::move(const_cast<Scheduled&>(events_.top()));
    events_.pop();
    now_ = std::max(now_, event.time);
    event.fn();
    return true;
}

void Network::run_until(int64_t end) {
    while (step(end)) {
    }
    now_ = std::max(now_, end);
}

bool Network::run_until(const std::function<bool()>& done, int64_t end) {
    if (done()) return true;
    while (step(end))
        if (done()) return true;
    now_ = std::max(now_, end);
    return false;
}

}  // namespace libkvel::dht::testing
