#pragma once

#include <cstdint>
#include <limits>
#include <memory>

// What passes between a connection's loss recovery and its congestion
// controller: the event records the recovery hands over, the pacing rate it
// asks for, and the controller's operations. Sizes are bytes, times
// steady-clock nanoseconds, rates bytes per second.
namespace libkvel::udp {

class LossRecovery;

// A delivery-rate sample taken from the newest-sent packet of an ack.
struct RateSample {
    bool valid = false;
    bool rate_valid = false;     // the interval was long enough to trust the rate
    uint64_t delivery_rate = 0;  // bytes per second
    uint64_t delivered = 0;      // bytes delivered over the interval
    uint64_t prior_delivered = 0;  // the recovery's delivered counter when the packet left
    int64_t interval = 0;
    bool app_limited = false;
    uint32_t tx_in_flight = 0;
    uint64_t lost = 0;  // bytes lost over the interval
};

// One lost packet.
struct LossEvent {
    int64_t now = 0;
    uint32_t size = 0;
    uint32_t tx_in_flight = 0;
    uint64_t lost = 0;  // bytes lost since the packet left, itself included
    bool app_limited = false;
};

// One processed acknowledgement that gave a rate sample or found new losses.
struct AckEvent {
    int64_t now = 0;
    uint64_t largest_acked = 0;
    uint64_t next_packet_number = 0;
    uint64_t newly_acked = 0;
    uint64_t newly_acked_for_growth = 0;
    uint64_t newly_lost = 0;
    uint64_t bytes_in_flight = 0;
    bool window_limited = false;
    bool otherwise_limited = false;
    int64_t ack_delay_excess = 0;  // sum of max(0, now - sent - ack delay)
    uint32_t ack_eliciting_acked = 0;
    RateSample sample;
};

// bytes per nanoseconds; no rate when either is not positive.
struct PacingRate {
    uint64_t bytes = 0;
    int64_t nanoseconds = 0;

    bool has_rate() const { return bytes != 0 && nanoseconds > 0; }
};

}  // namespace libkvel::udp

namespace libkvel::cc {

inline constexpr uint32_t kPacketUnit = 1220;
inline constexpr uint32_t kMaxWindow = 79952700;  // 65535 packets
inline constexpr int64_t kNsPerSecond = 1000000000;
inline constexpr int64_t kNsPerMs = 1000000;
inline constexpr uint64_t kInfinite = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();

// a * b / c in a 128-bit intermediate, saturating at the largest u64; 0 when
// c is 0.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
    __extension__ using Wide = unsigned __int128;
    if (c == 0) {
        return 0;
    }
    const Wide q = static_cast<Wide>(a) * b / c;
    return q > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(q);
}

// rate (bytes per second) over a span of nanoseconds; 0 for negative spans.
inline uint64_t bytes_over(uint64_t rate, int64_t ns) {
    return ns <= 0 ? 0 : mul_div(rate, static_cast<uint64_t>(ns), kNsPerSecond);
}

// The controller a loss recovery owns. Called only on its connection's
// reactor thread; the recovery decides the moments of every call.
class CongestionController {
public:
    virtual ~CongestionController() = default;

    virtual uint32_t congestion_window() const = 0;
    // (0, 0) for no pacing.
    virtual udp::PacingRate pacing_rate() const = 0;
    virtual void on_packet_sent(int64_t now, uint32_t size, uint64_t bytes_in_flight) = 0;
    // Returns rtt minus the ack delay.
    virtual int64_t on_rtt_sample(int64_t rtt, int64_t ack_delay) = 0;
    virtual void on_packet_lost(const udp::LossEvent& event) = 0;
    // A recovery episode starts.
    virtual void on_congestion_event(int64_t now, uint64_t bytes_in_flight, uint64_t newly_acked) = 0;
    virtual void on_recovery_exit(int64_t now) = 0;
    // A retransmission time-out.
    virtual void on_timeout(int64_t now, uint64_t bytes_in_flight) = 0;
    virtual void on_ack(const udp::AckEvent& event) = 0;
    // A send round starts; true tells the recovery to empty its pacing credit.
    virtual bool on_restart(int64_t now, uint64_t bytes_in_flight, bool has_data, bool app_limited) = 0;
    // New rate samples are to be marked app-limited.
    virtual bool samples_app_limited() const = 0;
    // Padding bytes wanted in flight for a bandwidth probe; 0 for none.
    virtual uint64_t probe_budget() const = 0;
    // Sending in recovery may use the recovery's send budget.
    virtual bool uses_recovery_budget() const = 0;
    // Bytes per second, 0 when unknown.
    virtual uint64_t bandwidth_estimate() const = 0;
    // What the connection's live traffic currently needs, bytes per second.
    virtual void set_demand_rate(uint64_t rate) = 0;
};

inline constexpr int kChoiceReno = 1;

// choice 1 makes Reno, anything else BBR. The controller keeps references to
// the recovery (its round-trip estimate) and to the recovery's delivered-bytes
// counter, both of which must outlive it; seed is the connection's id.
std::unique_ptr<CongestionController> make_congestion_controller(int choice, const udp::LossRecovery& recovery,
                                                                 const uint64_t& delivered, int64_t now,
                                                                 uint64_t seed);

}  // namespace libkvel::cc
