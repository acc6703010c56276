#include "libkvel/udp/pacer.h"

#include <algorithm>

namespace libkvel::udp {

namespace {

uint64_t bytes_at(PacingRate rate, int64_t ns) {
    return ns <= 0 ? 0 : cc::mul_div(rate.bytes, static_cast<uint64_t>(ns), static_cast<uint64_t>(rate.nanoseconds));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > cc::kInfinite - b ? cc::kInfinite : a + b;
}

// Whether the controller's rate is faster than max (bytes per second),
// compared without dividing.
bool faster_than(PacingRate rate, uint64_t max) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<Wide>(rate.bytes) * cc::kNsPerSecond >
           static_cast<Wide>(max) * static_cast<uint64_t>(rate.nanoseconds);
}

}  // namespace

bool Pacer::capped(PacingRate controller) const {
    return max_rate_ != 0 && (!controller.has_rate() || faster_than(controller, max_rate_));
}

PacingRate Pacer::effective_rate(PacingRate controller) const {
    if (capped(controller)) {
        return PacingRate{max_rate_, cc::kNsPerSecond};
    }
    return controller;
}

void Pacer::refill(int64_t now, PacingRate rate) {
    const int64_t elapsed = std::clamp<int64_t>(now - last_refill_, 0, cc::kNsPerSecond);
    last_refill_ = now;
    const int64_t lateness = pacing_time_ != 0 && pacing_time_ < now ? now - pacing_time_ : 0;
    // A pacing time is one wait: once a refill has passed it, it is spent.
    // Kept, it would count every later refill as late by ever more (bursts
    // of whole round trips) and stay a deadline in the past (a busy loop).
    if (pacing_time_ != 0 && pacing_time_ <= now) {
        pacing_time_ = 0;
    }
    if (!rate.has_rate()) {
        credit_ = kInitialCredit;
        return;
    }
    credit_ = saturating_add(credit_, bytes_at(rate, elapsed));
    const uint64_t burst =
        saturating_add(std::max(bytes_at(rate, cc::kNsPerMs), kInitialCredit), bytes_at(rate, lateness));
    uint64_t cap = kCreditCap;
    if (smoothed_lateness_ > cc::kNsPerMs) {
        cap = std::max(kCreditCap, bytes_at(rate, 2 * smoothed_lateness_ - 2 * cc::kNsPerMs));
    }
    if (lateness > 0) {
        smoothed_lateness_ += (lateness - smoothed_lateness_) / 8;
    }
    credit_ = std::min(credit_, burst <= cap ? burst : std::max(cap, kInitialCredit));
}

bool Pacer::allows(uint32_t size, PacingRate controller, bool nothing_in_flight) const {
    if (!effective_rate(controller).has_rate()) {
        return true;
    }
    if (nothing_in_flight &&
        (max_rate_ == 0 || (controller.has_rate() && !faster_than(controller, max_rate_)))) {
        return true;
    }
    return credit_ >= size;
}

int64_t Pacer::schedule(int64_t now, uint32_t size, PacingRate rate) {
    if (!rate.has_rate() || credit_ >= size) {
        pacing_time_ = 0;
        return 0;
    }
    // Rounded up: a wake that comes a fraction early would refill a byte
    // short and wait again, and again.
    const uint64_t need = size - credit_;
    uint64_t wait = cc::mul_div(need, static_cast<uint64_t>(rate.nanoseconds), rate.bytes);
    if (cc::mul_div(wait, rate.bytes, static_cast<uint64_t>(rate.nanoseconds)) < need) {
        ++wait;
    }
    const int64_t ns = static_cast<int64_t>(std::min<uint64_t>(wait, static_cast<uint64_t>(cc::kNoTime / 2)));
    pacing_time_ = ns == 0 ? 0 : now + ns;
    return ns;
}

}  // namespace libkvel::udp
