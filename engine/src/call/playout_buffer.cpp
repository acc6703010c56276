#include "engine/src/call/playout_buffer.h"

#include "engine/src/call/saturating.h"

#include <algorithm>
#include <cmath>

namespace tolvenbridge {

namespace {

uint64_t number_of(const EncodedFrame& f) { return static_cast<uint64_t>(f.frame_number); }

constexpr int64_t kTimerSpan = 1'000'000;
// After a timer acts, it restarts this far back, so it may act again 100 ms later.
constexpr int64_t kTimerRearm = 900'000;

}  // namespace

PlayoutBufferConfig PlayoutBufferConfig::for_latency(int64_t latency) {
    PlayoutBufferConfig c;
    c.min_delay = std::min<int64_t>(latency, 10'000);
    c.max_delay = latency;
    c.capacity = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(latency, 0)) / 10'000 + 8, 64);
    return c;
}

PlayoutBuffer::PlayoutBuffer(PlayoutBufferConfig config)
    : config_(config),
      transit_floor_(config.forget_time / 4),
      target_(config.max_delay),
      histogram_target_(config.max_delay) {
    frames_.reserve(config_.capacity + 1);
}

int64_t PlayoutBuffer::clamp_delay(int64_t v) const {
    return std::clamp(v, config_.min_delay, std::max(config_.min_delay, config_.max_delay));
}

void PlayoutBuffer::insert(EncodedFrame frame, int64_t now) {
    ++counters_.received;
    observe(frame, now);
    if (!first_arrival_) first_arrival_ = now;
    const uint64_t n = number_of(frame);
    if (started_ && (n < static_cast<uint64_t>(expected_) || sat_add(frame.timestamp, kDueSlack) < position_)) {
        ++counters_.late;
        return;
    }
    auto at = std::lower_bound(frames_.begin(), frames_.end(), n,
                               [](const EncodedFrame& f, uint64_t v) { return number_of(f) < v; });
    if (at != frames_.end() && number_of(*at) == n) {
        ++counters_.late;
        return;
    }
    frames_.insert(at, std::move(frame));
    if (frames_.size() > config_.capacity) {
        frames_.erase(frames_.begin());
        ++counters_.dropped;
    }
}

void PlayoutBuffer::observe(const EncodedFrame& f, int64_t now) {
    const int64_t t = f.timestamp;
    if (last_header_ && number_of(f) == static_cast<uint64_t>(last_header_->first) + 1 && t > last_header_->second) {
        const int64_t d = sat_sub(t, last_header_->second);
        duration_ = std::clamp(duration_known_ ? std::min(duration_, d) : d, kShortestFrame, kLongestFrame);
        duration_known_ = true;
    }
    last_header_ = {f.frame_number, t};

    const int64_t transit = sat_sub(now, t);
    transit_floor_.update(transit, now);

    if (decayed_) {
        const double factor =
            std::exp(-static_cast<double>(sat_sub(now, last_decay_)) / static_cast<double>(config_.forget_time));
        for (double& b : bins_) b *= factor;
    }
    decayed_ = true;
    last_decay_ = now;

    const int64_t sample = std::max<int64_t>(sat_sub(transit, transit_floor_.minimum().value_or(transit)), 0);
    bins_[static_cast<size_t>(std::min<int64_t>(sample / kBinWidth, kBins - 1))] += 1.0;
    sampled_ = true;
    recompute_target();
}

void PlayoutBuffer::recompute_target() {
    double total = 0;
    for (double b : bins_) total += b;
    const double wanted = total * config_.quantile;
    int i = 0;
    double running = 0;
    for (; i < kBins - 1; ++i) {
        running += bins_[static_cast<size_t>(i)];
        if (running >= wanted) break;
    }
    histogram_target_ = clamp_delay((i + 1) * kBinWidth + duration_);
    target_ = clamp_delay(std::max(histogram_target_, floor_));
}

void PlayoutBuffer::set_floor(int64_t v) {
    v = std::min(v, config_.max_delay);
    if (v == floor_) return;
    floor_ = v;
    if (sampled_) {
        recompute_target();
    } else {
        target_ = clamp_delay(v);
    }
}

void PlayoutBuffer::reset() {
    const int64_t floor = floor_;
    std::vector<EncodedFrame> frames = std::move(frames_);
    *this = PlayoutBuffer(config_);
    // The reserved block is kept for the next run.
    frames.clear();
    frames_ = std::move(frames);
    set_floor(floor);
}

int64_t PlayoutBuffer::compute_delay(int64_t now) const {
    return sat_sub(sat_sub(now, position_), transit_floor_.minimum().value_or(0));
}

PlayoutStep PlayoutBuffer::fill(int64_t d, bool advance, std::optional<EncodedFrame> frame) {
    PlayoutStep step;
    step.kind = PlayoutStep::kFill;
    step.time = position_;
    step.duration = d;
    step.frame = std::move(frame);
    if (advance) position_ = sat_add(position_, d);
    return step;
}

PlayoutStep PlayoutBuffer::wait_fill() {
    const int64_t w = sat_sub(target_, delay_);
    const int64_t d = w > duration_ ? duration_ : std::max<int64_t>(w, kShortestFrame);
    counters_.waited_us += static_cast<uint64_t>(d);
    return fill(d, false);
}

PlayoutStep PlayoutBuffer::next(int64_t now) {
    if (!started_) {
        if (frames_.empty() || !first_arrival_ || sat_sub(now, *first_arrival_) < target_) return {};
        started_ = true;
        // A sound device that first asks late finds a backlog. Played from
        // its oldest frame, the sound would stay that far behind until the
        // catch-up below had thrown it away frame by frame, seconds later;
        // starting at the frame that meets the target costs only the stale
        // frames nobody would want to hear. A device that asks within the
        // catch-up's own slack gets the buffer as it is.
        size_t stale = 0;
        if (sat_sub(sat_sub(now, *first_arrival_), target_) > 5 * duration_ / 4) {
            const int64_t transit = transit_floor_.minimum().value_or(0);
            while (stale + 1 < frames_.size() &&
                   sat_sub(sat_sub(now, frames_[stale + 1].timestamp), transit) >= target_) {
                ++stale;
            }
        }
        if (stale != 0) {
            frames_.erase(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(stale));
            counters_.dropped += stale;
        }
        position_ = frames_.front().timestamp;
        expected_ = frames_.front().frame_number;
    }
    const int64_t D = duration_;
    for (;;) {
        delay_ = compute_delay(now);
        size_t behind = 0;
        while (behind < frames_.size() && sat_add(frames_[behind].timestamp, kDueSlack) < position_) ++behind;
        if (behind != 0) {
            frames_.erase(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(behind));
            counters_.late += behind;
        }

        if (frames_.empty()) {
            if (delay_ < target_) return wait_fill();
            counters_.dry_us += static_cast<uint64_t>(D);
            return fill(D, true);
        }

        const EncodedFrame& first = frames_.front();
        if (first.timestamp > sat_add(position_, kDueSlack)) {
            const int64_t g = sat_sub(first.timestamp, position_);
            if (number_of(first) > static_cast<uint64_t>(expected_)) {
                if (delay_ < target_) return wait_fill();
                const int64_t d = std::min(g, D);
                counters_.concealed_us += static_cast<uint64_t>(d);
                return fill(d, true, d == g ? std::optional<EncodedFrame>(first) : std::nullopt);
            }
            if (delay_ > sat_add(target_, D / 2)) {
                const int64_t skip = std::min(delay_ - target_, g);
                position_ = sat_add(position_, skip);
                counters_.skipped_us += static_cast<uint64_t>(skip);
                continue;
            }
            const int64_t d = std::min(g, D);
            if (delay_ < target_ - D / 2) {
                counters_.waited_us += static_cast<uint64_t>(d);
                return fill(d, false);
            }
            counters_.gap_us += static_cast<uint64_t>(d);
            return fill(d, true);
        }

        if (sat_add(delay_, D) < floor_) {
            if (!low_since_) low_since_ = now;
            if (sat_sub(now, *low_since_) >= kTimerSpan) {
                low_since_ = now - kTimerRearm;
                counters_.waited_us += static_cast<uint64_t>(D);
                return fill(D, false);
            }
        } else {
            low_since_.reset();
        }

        if (auto step = pop(now)) return std::move(*step);
    }
}

std::optional<PlayoutStep> PlayoutBuffer::pop(int64_t now) {
    const int64_t D = duration_;
    EncodedFrame f = std::move(frames_.front());
    frames_.erase(frames_.begin());
    const uint64_t n = number_of(f);
    if (n > static_cast<uint64_t>(expected_)) {
        counters_.lost += n - static_cast<uint64_t>(expected_);
        counters_.concealed_us += counters_.dry_us;
    } else {
        counters_.gap_us += counters_.dry_us;
    }
    counters_.dry_us = 0;
    position_ = sat_add(std::max(position_, f.timestamp), D);
    expected_ = static_cast<int64_t>(n + 1);

    if (delay_ > sat_add(target_, 5 * D / 4)) {
        if (!high_since_) {
            high_since_ = now;
        } else if (sat_sub(now, *high_since_) >= kTimerSpan && !frames_.empty()) {
            high_since_ = now - kTimerRearm;
            ++counters_.dropped;
            return std::nullopt;
        }
    } else {
        high_since_.reset();
    }
    ++counters_.played;
    PlayoutStep step;
    step.kind = PlayoutStep::kFrame;
    step.time = f.timestamp;
    step.duration = D;
    step.frame = std::move(f);
    return step;
}

}  // namespace tolvenbridge
