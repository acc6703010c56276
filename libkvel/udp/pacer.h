#pragma once

#include <cstdint>

#include "libkvel/udp/congestion_controller.h"

// The pacing credit of a connection: a byte bucket refilled at the pacing
// rate, whose burst grows with how late the sender has been so that a
// sender woken late catches up instead of losing its share. The loss
// recovery owns one and asks it before every packet. Reactor thread only.
namespace libkvel::udp {

class Pacer {
public:
    static constexpr uint64_t kInitialCredit = 2440;  // two datagrams
    static constexpr uint64_t kCreditCap = 65536;

    explicit Pacer(int64_t now) : last_refill_(now) {}

    // The controller's rate, or the configured maximum when the controller
    // has none or a faster one.
    PacingRate effective_rate(PacingRate controller) const;
    // The condition under which effective_rate answers the maximum.
    bool capped(PacingRate controller) const;

    void refill(int64_t now, PacingRate rate);
    // nothing_in_flight: a packet that would start from an empty pipe goes at
    // once unless the configured maximum holds it back.
    bool allows(uint32_t size, PacingRate controller, bool nothing_in_flight) const;
    // The wait until the credit covers size (0 = none); sets the pacing time.
    int64_t schedule(int64_t now, uint32_t size, PacingRate rate);

    // An ack-eliciting packet left.
    void on_sent(uint32_t size) { credit_ -= size < credit_ ? size : credit_; }
    // The controller restarted from idle: no saved-up burst.
    void restart(int64_t now) {
        credit_ = 0;
        last_refill_ = now;
    }
    // A new path: the first two datagrams may go at once.
    void reset(int64_t now) {
        credit_ = kInitialCredit;
        last_refill_ = now;
        pacing_time_ = 0;
    }
    // The connection closed.
    void clear() {
        credit_ = 0;
        pacing_time_ = 0;
    }

    // Bytes per second; 0 for none.
    void set_max_rate(uint64_t rate) { max_rate_ = rate; }
    uint64_t max_rate() const { return max_rate_; }
    uint64_t credit() const { return credit_; }
    // 0 when no packet waits for credit.
    int64_t pacing_time() const { return pacing_time_; }
    int64_t smoothed_lateness() const { return smoothed_lateness_; }

private:
    uint64_t credit_ = kInitialCredit;
    int64_t last_refill_;
    int64_t pacing_time_ = 0;
    uint64_t max_rate_ = 0;
    int64_t smoothed_lateness_ = 0;
};

}  // namespace libkvel::udp
