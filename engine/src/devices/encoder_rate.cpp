#include "engine/src/devices/encoder_rate.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>

namespace tolvenbridge {
namespace {

constexpr double kIntervalClamp = 1.5;
constexpr double kInPlaceThreshold = 0.1;
constexpr double kBand = 1.5;
constexpr int64_t kDriftHold = 2'000'000;
constexpr int64_t kDriftSpacing = 10'000'000;
constexpr int64_t kMaxBuffer = 0x7FFFFFFF;

}  // namespace

EncoderRate::EncoderRate(RateRow row, uint32_t bitrate, uint32_t frame_rate_num, uint32_t frame_rate_den)
    : row_(row), wanted_(bitrate), num_(frame_rate_num), den_(frame_rate_den) {
    nominal_ = static_cast<double>(den_) * 1'000'000.0 / static_cast<double>(num_ == 0 ? 1 : num_);
    average_ = nominal_;
}

uint32_t EncoderRate::timed_rate() const {
    if (!row_.rate_follows_timing) return wanted_;
    const double rate = static_cast<double>(wanted_) * average_ / nominal_;
    return static_cast<uint32_t>(std::min(rate, static_cast<double>(UINT32_MAX)));
}

EncoderRate::Step EncoderRate::track(int64_t time) {
    if (!row_.rate_follows_timing && !row_.synthetic_timestamps) return Step::None;
    if (have_last_) {
        const double d = std::clamp(static_cast<double>(time - last_), nominal_ / kIntervalClamp,
                                    nominal_ * kIntervalClamp);
        average_ += (d - average_) / (average_ > d ? 4.0 : 16.0);
    }
    have_last_ = true;
    last_ = time;
    if (!row_.rate_follows_timing) return Step::None;
    const double ratio = static_cast<double>(timed_rate()) / static_cast<double>(applied_ == 0 ? 1 : applied_);
    if (row_.in_place_rate) {
        if (std::abs(ratio - 1.0) <= kInPlaceThreshold) return Step::None;
        applied_ = timed_rate();
        return Step::InPlace;
    }
    if (ratio <= kBand && ratio * kBand >= 1.0) {
        out_of_band_ = false;
        return Step::None;
    }
    if (!out_of_band_) {
        out_of_band_ = true;
        out_of_band_since_ = time;
    }
    if (time - out_of_band_since_ < kDriftHold) return Step::None;
    if (drift_reopened_ && time - drift_reopen_at_ < kDriftSpacing) return Step::None;
    drift_reopen_at_ = time;
    drift_reopened_ = true;
    out_of_band_ = false;
    return Step::Reopen;
}

EncoderRate::Step EncoderRate::set_bitrate(uint32_t bits_per_second) {
    if (bits_per_second == 0 || bits_per_second == wanted_) return Step::None;
    wanted_ = bits_per_second;
    if (row_.in_place_rate) {
        applied_ = timed_rate();
        return Step::InPlace;
    }
    return Step::Reopen;
}

int64_t rate_buffer_bits(uint32_t rate, uint32_t frame_rate_num, uint32_t frame_rate_den) {
    const uint64_t num = frame_rate_num == 0 ? 1 : frame_rate_num;
    const uint64_t bits_per_den = static_cast<uint64_t>(rate) * frame_rate_den;  // below 2^64
    if (bits_per_den > UINT64_MAX / 4) return kMaxBuffer;
    const uint64_t bits = bits_per_den * 4 / num;
    return static_cast<int64_t>(std::min<uint64_t>(bits, kMaxBuffer));
}

void set_context_rate(AVCodecContext* context, uint32_t rate, uint32_t frame_rate_num, uint32_t frame_rate_den) {
    context->bit_rate = rate;
    context->rc_max_rate = rate;
    context->rc_buffer_size = static_cast<int>(rate_buffer_bits(rate, frame_rate_num, frame_rate_den));
}

}  // namespace tolvenbridge
