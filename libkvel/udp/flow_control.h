#pragma once

#include <cstdint>

#include "libkvel/udp/receive_budget.h"

// Connection-level flow control of stream data, both directions: the window
// this side advertises (and grows while the peer keeps up, up to the
// configured largest window), the credit the peer gave us, and the rule that
// bounds how much of several streams may sit in unfinished messages. Reactor
// thread only. Sizes are stream bytes counted once (by highest offset).
namespace libkvel::udp {

inline constexpr uint64_t kBaseWindow = 1024 * 1024;
// A window above the base falls back to it after this long without data.
inline constexpr int64_t kWindowDecayTime = 10'000'000'000;

class ReceiveWindow {
public:
    // largest: the settings' receive window; less than the base counts as it.
    explicit ReceiveWindow(uint64_t largest = kBaseWindow)
        : largest_(largest < kBaseWindow ? kBaseWindow : largest) {}

    // A stream's highest offset grew by this much; false when the peer has
    // now sent past the limit it was given (a violation).
    bool on_received(uint64_t growth);
    void on_contiguous(uint64_t advance) { contiguous_ += advance; }

    // After each accepted packet while receiving: true when a Window frame
    // becomes owed. has_srtt and srtt are the round-trip estimate.
    bool refresh(int64_t now, bool has_srtt, int64_t srtt, const SharedReceiveLimit* shared);
    // The peer reports it is blocked at `value`: grows the window when
    // receiving, unless it grew before and value is not above the limit it
    // was blocked at then. A Window frame is owed in every case.
    void on_blocked(uint64_t value, bool receiving, const SharedReceiveLimit* shared);
    // The timer: a grown window returns to the base after 10 s without data.
    void decay(int64_t now, int64_t last_data);
    // When a grown window will next be looked at by decay; 0 when not grown.
    int64_t decay_deadline(int64_t last_data) const {
        return window_ > kBaseWindow ? last_data + kWindowDecayTime : 0;
    }

    uint64_t advertised() const { return advertised_; }
    uint64_t window() const { return window_; }
    uint64_t largest() const { return largest_; }
    uint64_t received() const { return received_; }
    uint64_t contiguous() const { return contiguous_; }

private:
    bool grow(const SharedReceiveLimit* shared);

    uint64_t advertised_ = kBaseWindow;
    uint64_t window_ = kBaseWindow;
    uint64_t largest_;
    uint64_t received_ = 0;
    uint64_t contiguous_ = 0;
    uint64_t limit_at_growth_ = 0;
    bool grown_ = false;
    uint64_t refresh_contiguous_ = 0;
    int64_t refresh_time_ = 0;
    bool refreshed_ = false;
};

class SendCredit {
public:
    // What may still be sent as new stream data.
    uint64_t available() const { return peer_limit_ > sent_ ? peer_limit_ - sent_ : 0; }
    void on_sent(uint64_t new_bytes) { sent_ += new_bytes; }
    // A Window frame from the peer; the limit never shrinks.
    void on_window(uint64_t value) {
        if (value > peer_limit_) {
            peer_limit_ = value;
        }
    }
    // True when a Blocked frame becomes owed: no credit while new data
    // waits, at a limit not reported yet.
    bool check_blocked(bool new_data_waiting);
    // A Blocked frame carrying `value` was lost: send it again only while
    // nothing changed.
    bool resend_blocked(uint64_t value) const { return value == peer_limit_ && value == reported_; }
    uint64_t reported() const { return reported_; }

    uint64_t peer_limit() const { return peer_limit_; }
    uint64_t sent() const { return sent_; }

private:
    uint64_t peer_limit_ = kBaseWindow;
    uint64_t sent_ = 0;
    uint64_t reported_ = 0;
};

// The unfinished-message rule both sides keep. u: bytes of each stream
// past its last finished message; sum: their total; the largest stream may
// always go on, so what counts is sum minus the largest.
//
// Sender: how many more bytes a stream with `own` unfinished bytes may add,
// given the sum over all streams and the largest among the others. Without
// a bound (the stream is the largest) the result is UINT64_MAX.
uint64_t unfinished_allowance(uint64_t own, uint64_t sum, uint64_t largest_other, uint64_t limit);
// Receiver: the peer broke the rule.
inline bool unfinished_exceeded(uint64_t sum, uint64_t largest, uint64_t limit) {
    return sum - largest > limit;
}

}  // namespace libkvel::udp
