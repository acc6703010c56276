#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"

// An in-memory datagram network on a virtual clock, for the DHT's tests and
// benchmarks: hosts attach by address, datagrams arrive after a one-way
// delay fixed per pair of hosts and drawn from a range, and each may be lost.
// Nothing sleeps and nothing is sent on a socket; a simulated hour of a
// thousand nodes runs in seconds. Deterministic for a given seed.
// Single-threaded.
namespace libkvel::dht::testing {

inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kSecond = 1'000 * kMs;
inline constexpr int64_t kMinute = 60 * kSecond;
// Virtual time starts here, past any real steady-clock reading: the routing
// table stamps the contacts it confirms with the real steady clock, and those
// stamps must read as older than every virtual "now" the nodes are handed.
inline constexpr int64_t kEpoch = int64_t{1} << 60;

struct NetworkConfig {
    int64_t min_delay = 20 * kMs;  // one way, per pair of hosts
    int64_t max_delay = 200 * kMs;
    uint32_t loss_ppm = 0;  // each datagram on its own, parts per million
    uint64_t seed = 1;
};

class Network {
public:
    using Receiver = std::function<void(ByteView bytes, const Address& from, int64_t now)>;
    enum class Event { sent, lost, delivered };
    // Sees every datagram: once when sent, then once lost or delivered.
    using Tap = std::function<void(Event event, const Address& from, const Address& to, ByteView bytes)>;

    struct Stats {
        uint64_t sent = 0;
        uint64_t lost = 0;
        uint64_t delivered = 0;
        uint64_t unreachable = 0;  // no host at the destination when it arrived
    };

    explicit Network(const NetworkConfig& config);

    // The host at `address`; replaces an earlier one there.
    void attach(const Address& address, Receiver receiver);
    void detach(const Address& address);
    // Queues one datagram. Never delivers before returning, so a sender is
    // never re-entered from its own send.
    void send(const Address& from, const Address& to, ByteView bytes);
    // The one-way delay between two hosts, the same both ways.
    int64_t delay(const Address& a, const Address& b) const;

    void at(int64_t time, std::function<void()> fn);
    // fn(now) at `first`, then every `interval` after.
    void every(int64_t first, int64_t interval, std::function<void(int64_t now)> fn);
    // Runs events up to `end`; the clock then reads `end`.
    void run_until(int64_t end);
    // Runs events until `done` holds (checked after each event) or the clock
    // would pass `end`; true when `done` held.
    bool run_until(const std::function<bool()>& done, int64_t end);

    int64_t now() const { return now_; }
    NetworkConfig& config() { return config_; }
    const Stats& stats() const { return stats_; }
    void set_tap(Tap tap) { tap_ = std::move(tap); }

private:
    struct Scheduled {
        int64_t time;
        uint64_t order;
        std::function<void()> fn;
        bool operator>(const Scheduled& o) const { return time != o.time ? time > o.time : order > o.order; }
    };

    void schedule(int64_t time, std::function<void()> fn);
    void repeat(int64_t time, int64_t interval, std::shared_ptr<std::function<void(int64_t)>> fn);
    bool step(int64_t end);
    void deliver(const Address& from, const Address& to, const Bytes& bytes);
    uint64_t draw();

    NetworkConfig config_;
    int64_t now_ = kEpoch;
    uint64_t order_ = 0;
    uint64_t rng_;
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<Scheduled>> events_;
    std::unordered_map<Address, Receiver> hosts_;
    Stats stats_;
    Tap tap_;
};

}  // namespace libkvel::dht::testing
