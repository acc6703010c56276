/*
 * Runs a caller's body on one thread whose timed wait others can cut short; pending_ keeps a wake
 * that comes before the wait begins.
 */
#include "libkvel/nat/mapping_worker.h"

#include <chrono>

namespace libkvel {

bool MappingWorker::start(std::function<void()> body) {
    if (running_.exchange(true)) return false;
    stop_ = false;
    thread_ = std::thread(std::move(body));
    return true;
}

void MappingWorker::stop() {
    if (stop_.exchange(true)) return;
    // Its lock keeps the notify from falling between the waiter's check of stop_ and its sleep.
    wake();
    signal_.wake();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void MappingWorker::wake() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    cv_.notify_all();
}

void MappingWorker::wait_until(const Clock& clock, int64_t wake_at) {
    std::unique_lock lock(mutex_);
    if (!stop_ && !pending_) ++idle_waits_;
    while (!stop_ && !pending_) {
        const int64_t left = wake_at - clock();
        if (left <= 0) break;
        cv_.wait_for(lock, std::chrono::nanoseconds(left));
    }
    pending_ = false;
}

}  // namespace libkvel
