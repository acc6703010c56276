#pragma once

#include <cstdint>

// When an established UDP connection gives up on a silent peer, and when it
// sends keep-alive packets: on an idle connection often enough that NAT
// bindings and the peer's idle timer stay fresh, and, while the peer sends
// data steadily, soon after the data stops so that the peer learns about
// losses at the tail quickly. Reactor thread only; steady-clock nanoseconds.
namespace libkvel::udp {

class KeepAliveSchedule {
public:
    static constexpr int64_t kInitialGap = 10'000'000'000;
    static constexpr int64_t kMinDataInterval = 250'000'000;
    static constexpr int64_t kMaxIdleInterval = 10'000'000'000;
    // Without data for this long, the data keep-alive backs off.
    static constexpr int64_t kDataQuiet = 2'000'000'000;

    explicit KeepAliveSchedule(uint64_t idle_timeout_ms);

    int64_t idle_timeout() const { return idle_timeout_; }
    // min(idle time-out / 4 in whole milliseconds, 10 s).
    int64_t idle_interval() const { return idle_interval_; }
    bool idle_expired(int64_t now, int64_t last_receive) const { return now - last_receive >= idle_timeout_; }

    // Stream or live data arrived at now, the previous arrival being at previous.
    void on_data_arrival(int64_t now, int64_t previous);

    // The data keep-alive's deadline; 0 when it is off.
    int64_t data_deadline() const { return data_deadline_; }
    // Runs the data keep-alive when due: true when a keep-alive packet
    // should go (nothing was sent for a whole interval).
    bool on_data_timer(int64_t now, int64_t last_send, int64_t last_data);
    // Nothing was sent for the idle interval.
    bool idle_due(int64_t now, int64_t last_send) const { return now - last_send >= idle_interval_; }

    int64_t gap_average() const { return gap_average_; }
    int64_t data_interval() const { return data_interval_; }

private:
    int64_t idle_timeout_;
    int64_t idle_interval_;
    int64_t gap_average_ = kInitialGap;
    int64_t data_interval_ = 0;
    int64_t data_deadline_ = 0;
};

}  // namespace libkvel::udp
