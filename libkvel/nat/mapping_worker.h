#pragma once

// The thread that a port-mapping client (UPnP, NAT-PMP) does all its network
// work on, with the two ways to reach it: a condition variable for its timed
// wait between mapping passes, and a wake signal for the socket waits inside
// a pass. Stop raises both, and the wake signal stays raised, so every later
// socket wait of the client returns at once.

#include "libkvel/net/wake_signal.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace libkvel {

class MappingWorker {
public:
    using Clock = std::function<int64_t()>;  // steady-clock ns

    MappingWorker() = default;
    ~MappingWorker() { stop(); }
    MappingWorker(const MappingWorker&) = delete;
    MappingWorker& operator=(const MappingWorker&) = delete;

    // Runs `body` on the thread unless it runs already (false then). Once.
    bool start(std::function<void()> body);
    // Sets the stop flag, wakes both waits and joins. Only the first call
    // acts; never from the thread itself.
    void stop();
    // Ends the current or next timed wait early (a new registration).
    void wake();

    bool running() const { return running_.load(); }
    // For a body that gives up on its own before any stop.
    void clear_running() { running_ = false; }
    bool stop_requested() const { return stop_.load(); }
    // The handle to watch beside a socket, for the thread's socket waits.
    const WakeSignal& signal() const { return signal_; }

    // On the thread: waits until `clock` reaches `wake_at`, a wake or a stop.
    void wait_until(const Clock& clock, int64_t wake_at);
    // How many waits began with nothing pending: each one ends a pass.
    uint64_t idle_waits() const { return idle_waits_.load(); }

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> idle_waits_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    WakeSignal signal_;
    std::thread thread_;
};

// Appends a wanted mapping to a client's registry unless it holds one for
// the same protocol and internal port; external port 0 stands for the
// internal port. The new entry, or null when there was one already.
template <typename Entry>
Entry* add_registry_entry(std::vector<Entry>& registry, uint8_t protocol, uint16_t internal_port,
                          uint16_t external_port) {
    for (const Entry& e : registry) {
        if (e.protocol == protocol && e.internal_port == internal_port) return nullptr;
    }
    Entry& entry = registry.emplace_back();
    entry.protocol = protocol;
    entry.internal_port = internal_port;
    entry.external_port = external_port != 0 ? external_port : internal_port;
    return &entry;
}

// One mapping pass over a client's registry (entries with `mapped` and
// `renew_at`): each entry that is unmapped or due at the clock's now is copied
// out, handed to `map` without the lock, and written back by index when that
// succeeded. A failed renewal stays mapped (its old lifetime may still run)
// and is put off by `retry_ns`, so a gateway that refuses at once cannot spin
// the worker. Stops early once a stop is asked for.
template <typename Entry, typename Map>
void map_due_entries(std::mutex& mutex, std::vector<Entry>& registry, const MappingWorker& worker,
                     const MappingWorker::Clock& clock, int64_t retry_ns, Map map) {
    const int64_t now = clock();
    std::vector<size_t> due;
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < registry.size(); ++i) {
            if (!registry[i].mapped || registry[i].renew_at <= now) due.push_back(i);
        }
    }
    for (size_t index : due) {
        if (worker.stop_requested()) return;
        Entry copy;
        {
            std::lock_guard lock(mutex);
            if (index >= registry.size()) continue;
            copy = registry[index];
        }
        const bool ok = map(copy);
        std::lock_guard lock(mutex);
        if (index >= registry.size()) continue;
        if (ok) {
            registry[index] = copy;
        } else if (registry[index].mapped) {
            registry[index].renew_at = clock() + retry_ns;
        }
    }
}

// The time of the next pass: `idle_ns` from now, or the earliest renewal of
// a mapped entry when that comes sooner.
template <typename Entry>
int64_t next_pass_at(std::mutex& mutex, const std::vector<Entry>& registry, const MappingWorker::Clock& clock,
                     int64_t idle_ns) {
    int64_t at = clock() + idle_ns;
    std::lock_guard lock(mutex);
    for (const Entry& e : registry) {
        if (e.mapped && e.renew_at < at) at = e.renew_at;
    }
    return at;
}

}  // namespace libkvel
