#include "engine/src/call/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvenbridge {

namespace {

// 1920 x 1080 x 60: the base bitrate is the rate of that picture rate.
constexpr double kBasePixelRate = 124'416'000.0;
constexpr double kMinRate = 1'000'000.0;
constexpr double kMaxRate = 4'294'967'295.0;
// A source whose pictures keep changing size would otherwise grow the list.
constexpr size_t kMaxOverloads = 16;

}  // namespace

uint32_t target_bitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t base) {
    const double pixels = static_cast<double>(width) * height * fps;
    const double rate = static_cast<double>(base) * std::pow(pixels / kBasePixelRate, 0.75);
    return static_cast<uint32_t>(std::clamp(rate, kMinRate, kMaxRate));
}

void RateController::start(uint32_t max_lines, uint32_t fps, uint32_t base_bitrate, int64_t now) {
    *this = RateController();
    max_lines_ = max_lines;
    fps_ = fps == 0 ? 1 : fps;
    base_bitrate_ = base_bitrate;
    current_ = max_lines;
    changed_at_ = now;
    measured_at_ = now;
}

uint32_t RateController::need(uint32_t lines, double aspect) const {
    const double longer = static_cast<double>(lines) * aspect;
    const uint32_t width = longer >= kMaxRate ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(longer);
    return target_bitrate(width, lines, fps_, base_bitrate_);
}

void RateController::new_window(int64_t now, const RateCounters& counters) {
    measured_at_ = now;
    counters_at_ = counters;
}

void RateController::lower(uint32_t lines, int64_t now, const RateCounters& counters) {
    if (raised_at_ && now - *raised_at_ < kRaiseFailed) raise_wait_ = std::min(2 * raise_wait_, kLongestRaiseWait);
    raised_at_.reset();
    current_ = lines;
    changed_at_ = now;
    low_since_.reset();
    high_since_.reset();
    new_window(now, counters);
}

bool RateController::raise_barred(uint32_t candidate, uint32_t allowed, double aspect, int64_t now) const {
    if (static_cast<double>(allowed) < 0.6 * need(candidate == 0 ? current_ : candidate, aspect)) return true;
    for (const RateOverload& o : overloads_) {
        if (candidate != 0 && o.lines > candidate) continue;
        if (!measured_rate_ || *measured_rate_ < 0.25 * fps_) return true;
        const bool busy = static_cast<double>(o.encode_per_picture) / 1e6 * *measured_rate_ > 0.7;
        if (now - o.at < o.penalty && busy) return true;
    }
    return false;
}

uint32_t RateController::decide(int64_t now, uint32_t width, uint32_t height, uint32_t allowed,
                                const RateCounters& counters) {
    const uint32_t n = std::min(width, height);
    if (n == 0) return current_;
    const double aspect = static_cast<double>(std::max(width, height)) / n;
    if (now - changed_at_ < kHold) {
        new_window(now, counters);
        return current_;
    }
    if (raised_at_ && now - *raised_at_ >= kRaiseKept) {
        raised_at_.reset();
        raise_wait_ = kFirstRaiseWait;
    }

    const auto first_below = [&]() -> std::optional<uint32_t> {
        for (uint32_t h : kHeights) {
            if (static_cast<double>(h) <= 0.9 * n) return h;
        }
        return std::nullopt;
    };

    // Whether the encoder keeps up.
    if (encoder_opened_at_ && now - *encoder_opened_at_ < kHold) {
        new_window(now, counters);
    } else if (now - measured_at_ >= kWindow) {
        const int64_t elapsed = now - measured_at_;
        const uint64_t captured = counters.captured - counters_at_.captured;
        const uint64_t skipped = counters.skipped - counters_at_.skipped;
        const uint64_t encoded = counters.encoded - counters_at_.encoded;
        const uint64_t encode_time = counters.encode_time - counters_at_.encode_time;
        measured_rate_ = static_cast<double>(captured) / (static_cast<double>(elapsed) / 1e6);
        new_window(now, counters);
        const bool overloaded = *measured_rate_ >= 0.25 * fps_ && skipped * 5 > captured;
        if (overloaded) {
            if (const std::optional<uint32_t> h = first_below()) {
                const int64_t per = encoded == 0 ? elapsed : static_cast<int64_t>(encode_time / encoded);
                auto o = std::find_if(overloads_.begin(), overloads_.end(),
                                      [n](const RateOverload& x) { return x.lines == n; });
                if (o == overloads_.end()) {
                    if (overloads_.size() == kMaxOverloads) overloads_.erase(overloads_.begin());
                    overloads_.push_back({n, per, now, kFirstPenalty});
                } else {
                    if (now - o->at >= o->penalty) {
                        o->penalty = raised_at_ ? std::min(2 * o->penalty, kLongestPenalty) : kFirstPenalty;
                    }
                    o->encode_per_picture = per;
                    o->at = now;
                }
                lower(*h, now, counters);
                return *h;
            }
        }
    }

    // Whether the allowed bitrate carries this size.
    if (0.35 * need(n, aspect) > static_cast<double>(allowed)) {
        if (!low_since_) low_since_ = now;
        if (now - *low_since_ >= kLowFor && first_below()) {
            uint32_t target = kHeights.back();
            for (uint32_t h : kHeights) {
                if (static_cast<double>(h) > 0.9 * n) continue;
                if (0.35 * need(h, aspect) <= static_cast<double>(allowed)) {
                    target = h;
                    break;
                }
            }
            lower(target, now, counters);
            return target;
        }
    } else {
        low_since_.reset();
    }

    // Whether a bigger size would be carried.
    std::optional<uint32_t> candidate;
    if (current_ != 0 && n >= current_) {
        for (auto h = kHeights.rbegin(); h != kHeights.rend(); ++h) {
            if (*h > current_ && (max_lines_ == 0 || *h <= max_lines_)) {
                candidate = *h;
                break;
            }
        }
        if (!candidate) {
            if (max_lines_ > current_) {
                candidate = max_lines_;
            } else if (max_lines_ == 0) {
                candidate = 0;
            }
        }
    }
    if (!candidate || raise_barred(*candidate, allowed, aspect, now)) {
        high_since_.reset();
        return current_;
    }
    if (!high_since_) high_since_ = now;
    if (now - *high_since_ >= raise_wait_) {
        current_ = *candidate;
        changed_at_ = now;
        low_since_.reset();
        high_since_.reset();
        new_window(now, counters);
        raised_at_ = now;
    }
    return current_;
}

}  // namespace tolvenbridge
