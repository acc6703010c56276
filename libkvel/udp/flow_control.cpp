#include "libkvel/udp/flow_control.h"

#include <algorithm>
#include <limits>

namespace libkvel::udp {

bool ReceiveWindow::on_received(uint64_t growth) {
    received_ += growth;
    return received_ <= advertised_;
}

bool ReceiveWindow::grow(const SharedReceiveLimit* shared) {
    if (window_ >= largest_) {
        return false;
    }
    const uint64_t next = std::min(window_ * 2, largest_);
    // The window is a promise of memory: make it only while the shared
    // receive budget could still hold what the growth adds.
    if (shared != nullptr && shared->limit < shared->usage + (next - window_)) {
        return false;
    }
    grown_ = true;
    limit_at_growth_ = advertised_;
    window_ = next;
    advertised_ = std::max(advertised_, contiguous_ + window_);
    return true;
}

bool ReceiveWindow::refresh(int64_t now, bool has_srtt, int64_t srtt, const SharedReceiveLimit* shared) {
    const uint64_t w = window_;
    if (advertised_ - contiguous_ > w - w / 8) {
        return false;
    }
    if (contiguous_ - refresh_contiguous_ >= w) {
        // A whole window consumed within two round trips: the window is what
        // holds the peer back.
        if (refreshed_ && has_srtt && now - refresh_time_ < 2 * srtt) {
            grow(shared);
        }
        refresh_contiguous_ = contiguous_;
        refresh_time_ = now;
        refreshed_ = true;
    }
    advertised_ = std::max(advertised_, contiguous_ + window_);
    return true;
}

void ReceiveWindow::on_blocked(uint64_t value, bool receiving, const SharedReceiveLimit* shared) {
    if (receiving && !(grown_ && value <= limit_at_growth_)) {
        grow(shared);
    }
}

void ReceiveWindow::decay(int64_t now, int64_t last_data) {
    if (window_ > kBaseWindow && now - last_data >= kWindowDecayTime) {
        window_ = kBaseWindow;
    }
}

bool SendCredit::check_blocked(bool new_data_waiting) {
    if (available() == 0 && new_data_waiting && peer_limit_ != reported_) {
        reported_ = peer_limit_;
        return true;
    }
    return false;
}

uint64_t unfinished_allowance(uint64_t own, uint64_t sum, uint64_t largest_other, uint64_t limit) {
    if (own >= largest_other) {
        return std::numeric_limits<uint64_t>::max();
    }
    const uint64_t held = sum - largest_other;
    return held >= limit ? 0 : limit - held;
}

}  // namespace libkvel::udp
