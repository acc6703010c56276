#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {

class AddressChangeSubscription;

// The local address set as the monitor compares it: get_local_addresses
// sorted bytewise, equal neighbours removed.
std::vector<std::string> local_address_snapshot();

// Watches the host's local IP addresses and calls its handler, on its own
// thread, when the sorted set has really changed. Kernel address
// notifications start a pass after a settle time that absorbs bursts; without
// them it polls. Logs under "netmon".
//
// start, stop and the destructor belong to the owner's thread. The handler
// runs on the monitor's thread without the monitor's lock, so it may take its
// own locks, but it must not call stop or destroy the monitor.
class NetworkMonitor {
public:
    using Handler = std::function<void(const std::vector<std::string>&)>;

    NetworkMonitor();
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // True when event-driven, false when polling. While running it only
    // returns the current mode and drops `handler`. Throws std::system_error
    // when the thread cannot be started.
    bool start(Handler handler);
    // Joins the thread; nothing when not running.
    void stop();

    // Timings, to be set before start: the wait after a notification before
    // the set is looked at (2000 ms), the period of the safety pass in
    // event-driven mode (30 s) and of the polling mode (5 s).
    void set_settle_delay_ms(int64_t ms) { settle_delay_ms_ = ms; }
    void set_event_recheck_ms(int64_t ms) { event_recheck_ms_ = ms; }
    void set_poll_interval_ms(int64_t ms) { poll_interval_ms_ = ms; }
    // False makes start use the polling mode as if the kernel had refused the
    // subscription.
    void set_notifications_enabled(bool on) { notifications_enabled_ = on; }

    // The notification callback: marks an event and wakes the thread.
    // `context` is the monitor; null, or a monitor that is not running, is ignored.
    static void on_address_change(void* context);

private:
    bool register_notifications();
    void run();

    Handler handler_;
    std::atomic<bool> running_{false};
    bool event_pending_ = false;
    bool event_driven_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int64_t settle_delay_ms_ = 2000;
    std::vector<std::string> addresses_;
    std::unique_ptr<AddressChangeSubscription> subscription_;

    int64_t event_recheck_ms_ = 30000;
    int64_t poll_interval_ms_ = 5000;
    bool notifications_enabled_ = true;
};

}  // namespace libkvel
