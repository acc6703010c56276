#include "libkvel/dht/event_loop.h"

#include <utility>

#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/dht_node.h"
#include "libkvel/dht/udp_transport.h"

namespace libkvel::dht {

EventLoop::EventLoop(DhtNode& node, UdpTransport& transport) : node_(node), transport_(transport) {}

EventLoop::~EventLoop() {
    stop();
    periodic_ = nullptr;
    tasks_.clear();
}

bool EventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!running_.load(std::memory_order_acquire)) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.wake();
    return true;
}

void EventLoop::set_periodic(int64_t interval_ms, Task callback) {
    periodic_ms_ = interval_ms;
    periodic_ = std::move(callback);
}

void EventLoop::start(Task on_start) {
    {
        std::lock_guard lock(mutex_);
        if (running_.exchange(true, std::memory_order_acq_rel)) return;
    }
    thread_ = std::thread([this, on_start = std::move(on_start)] {
        if (on_start) on_start();
        run();
    });
}

void EventLoop::stop() {
    bool was_running = false;
    {
        std::lock_guard lock(mutex_);
        was_running = running_.exchange(false, std::memory_order_acq_rel);
    }
    if (!was_running) return;
    wake_.wake();
    if (thread_.joinable()) thread_.join();
}

void EventLoop::run_tasks() {
    std::vector<Task> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
    }
    for (Task& task : batch) task();
}

void EventLoop::run() {
    int64_t last_tick = steady_now_ns();
    int64_t last_periodic = last_tick;
    while (running_.load(std::memory_order_acquire)) {
        const size_t received = transport_.receive(kReceiveTimeoutMs, wake_.handle());
        const int64_t now = steady_now_ns();
        // Cleared before the tasks are taken: a post after this point wakes
        // the next receive, so none waits out the time-out.
        wake_.clear();
        for (size_t i = 0; i < received; ++i) {
            const ReceivedDatagram datagram = transport_.datagram(i);
            node_.dispatch(datagram.bytes, datagram.sender, now);
        }
        run_tasks();
        if (now - last_tick >= kTickNs) {
            node_.tick(now);
            last_tick = now;
        }
        if (periodic_ && periodic_ms_ > 0 && now - last_periodic >= periodic_ms_ * 1'000'000) {
            periodic_();
            last_periodic = now;
        }
    }
}

}  // namespace libkvel::dht
