#include "libkvel/net/network_monitor.h"

#include "libkvel/core/logger.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/net/netlink_monitor.h"

#include <algorithm>
#include <chrono>

namespace libkvel {

namespace {

constexpr const char* kCat = "netmon";

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(int64_t ms) {
    const auto now = Clock::now();
    if (ms <= 0) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    if (ms >= room) return Clock::time_point::max();
    return now + std::chrono::milliseconds(ms);
}

}  // namespace

std::vector<std::string> local_address_snapshot() {
    std::vector<std::string> list = get_local_addresses();
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

NetworkMonitor::NetworkMonitor() = default;

NetworkMonitor::~NetworkMonitor() { stop(); }

bool NetworkMonitor::start(Handler handler) {
    if (running_.exchange(true)) return event_driven_;
    handler_ = std::move(handler);
    subscription_.reset();
    addresses_ = local_address_snapshot();
    event_driven_ = register_notifications();
    KVEL_INFO(kCat, "Network monitor started (" << (event_driven_ ? "event-driven" : "polling") << ", "
                                                << addresses_.size() << " local address(es))");
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        subscription_.reset();
        event_driven_ = false;
        running_ = false;
        throw;
    }
    return event_driven_;
}

bool NetworkMonitor::register_notifications() {
    int error = 0;
    if (notifications_enabled_) {
        subscription_ = AddressChangeSubscription::open(&NetworkMonitor::on_address_change, this, error);
        if (subscription_) return true;
    } else {
        error = EPERM;
    }
    KVEL_WARN(kCat, "NotifyUnicastIpAddressChange failed (" << error << "); falling back to polling");
    subscription_.reset();
    return false;
}

void NetworkMonitor::on_address_change(void* context) {
    auto* self = static_cast<NetworkMonitor*>(context);
    if (self == nullptr || !self->running_.load()) return;
    {
        std::lock_guard lock(self->mutex_);
        self->event_pending_ = true;
    }
    self->wake_.notify_all();
}

void NetworkMonitor::run() {
    const bool event_driven = event_driven_;
    while (running_.load()) {
        std::unique_lock lock(mutex_);
        const auto deadline = deadline_after(event_driven ? event_recheck_ms_ : poll_interval_ms_);
        wake_.wait_until(lock, deadline, [this] { return !running_.load() || event_pending_; });
        if (!running_.load()) return;
        const bool had_event = event_pending_;
        event_pending_ = false;
        if (had_event) {
            // Let a burst of notifications settle; those that arrive meanwhile
            // belong to this pass.
            if (settle_delay_ms_ > 0) {
                const auto settle_end = deadline_after(settle_delay_ms_);
                wake_.wait_until(lock, settle_end, [this] { return !running_.load(); });
            }
            if (!running_.load()) return;
            event_pending_ = false;
        }
        lock.unlock();

        std::vector<std::string> snapshot = local_address_snapshot();
        if (snapshot != addresses_) {
            KVEL_INFO(kCat, "Local address set changed (" << addresses_.size() << " -> " << snapshot.size() << ")");
            addresses_ = std::move(snapshot);
            if (handler_) handler_(addresses_);
        } else if (had_event) {
            KVEL_DEBUG(kCat, "Network event with no effective address change; ignored");
        }
    }
}

void NetworkMonitor::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
    subscription_.reset();
    if (thread_.joinable()) thread_.join();
    event_driven_ = false;
    KVEL_INFO(kCat, "Network monitor stopped");
}

}  // namespace libkvel
