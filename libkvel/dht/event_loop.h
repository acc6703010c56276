#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "libkvel/net/wake_signal.h"

namespace libkvel::dht {

class DhtNode;
class UdpTransport;

// The one thread of a DHT client: it receives the client's datagrams, runs
// the tasks other threads post, ticks the node once a second and runs a
// periodic callback. The node, its table and its lookups have no lock and
// are touched only here.
class EventLoop {
public:
    using Task = std::function<void()>;

    static constexpr int32_t kReceiveTimeoutMs = 100;
    static constexpr int64_t kTickNs = 1'000'000'000;

    // Both must outlive the loop.
    EventLoop(DhtNode& node, UdpTransport& transport);
    // Stops the thread; tasks still queued are dropped unrun.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Any thread. False, with the task dropped, when the loop is not running;
    // else the task runs on the loop thread after those posted before it, and
    // the loop wakes at once instead of waiting out its receive.
    bool post(Task task);
    // Before start: `callback` runs on the loop thread every `interval_ms`
    // (0 or less: never).
    void set_periodic(int64_t interval_ms, Task callback);
    // Starts the thread, which runs `on_start` first; nothing when running.
    void start(Task on_start);
    // Stops and joins the thread. Never from the loop thread itself: the
    // join would wait for itself (it throws the standard deadlock error).
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    void run();
    void run_tasks();

    DhtNode& node_;
    UdpTransport& transport_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::vector<Task> tasks_;
    WakeSignal wake_;
    int64_t periodic_ms_ = 0;
    Task periodic_;
};

}  // namespace libkvel::dht
