// The publisher's size and bitrate planning: the lines each picture is sent
// at, the bitrate window the stream is published with, and the encoder's
// bitrate. Runs on the encode thread, once per picture.

#include "engine/src/call/video_publisher.h"

#include "libkvel/core/logger.h"

#include <algorithm>

namespace tolvenbridge {

uint32_t VideoPublisher::fps() const {
    const uint32_t den = config_.encoder.frame_rate_den == 0 ? 1 : config_.encoder.frame_rate_den;
    return config_.encoder.frame_rate_num / den;
}

std::optional<RateRange> VideoPublisher::bitrate_window() const {
    if (!config_.adaptive) return std::nullopt;
    const uint32_t configured = configured_bitrate_;
    uint32_t maximum = configured;
    if (config_.bitrate_follows_size) {
        const uint32_t lines = config_.lines;
        maximum = lines == 0 ? target_bitrate(2560, 1440, fps(), configured)
                             : target_bitrate(static_cast<uint32_t>(static_cast<uint64_t>(lines) * 16 / 9), lines,
                                              fps(), configured);
    }
    RateRange window;
    window.maximum = maximum;
    window.start = std::min(maximum, config_.start_bitrate);
    window.minimum = std::min(window.start, config_.min_bitrate);
    return window;
}

uint32_t VideoPublisher::current_bitrate(uint32_t width, uint32_t height) const {
    const uint32_t configured = configured_bitrate_;
    uint32_t rate = std::min(configured, bitrate_limit_.load());
    if (config_.bitrate_follows_size) rate = std::min(rate, target_bitrate(width, height, fps(), configured));
    return rate;
}

void VideoPublisher::apply_lines(uint32_t lines) {
    lines_in_force_.exchange(lines);
    lines_changed_at_ = now();
    {
        std::lock_guard lock(stats_mutex_);
        stats_.lines = lines;
    }
    std::lock_guard lock(source_mutex_);
    if (source_ != nullptr) source_->set_max_lines(lines);
}

VideoFrame VideoPublisher::plan(VideoFrame picture) {
    uint32_t requested = 0;
    bool automatic = false;
    bool changed = false;
    {
        std::lock_guard lock(frame_mutex_);
        requested = requested_lines_;
        automatic = requested_automatic_;
        changed = size_changed_;
        size_changed_ = false;
    }
    if (changed) {
        controller_.reset();
        if (automatic) {
            controller_.emplace();
            controller_->start(requested, fps(), config_.encoder.bitrate, now());
        }
        if (requested != lines_in_force_) {
            apply_lines(requested);
        } else {
            std::lock_guard lock(stats_mutex_);
            stats_.lines = requested;
        }
    }

    const uint32_t lines = lines_in_force_;
    if (lines != 0 && std::min(picture.width, picture.height) > lines) {
        if (picture.gpu && now() - lines_changed_at_ < kGpuShrinkWait) return VideoFrame();
        const uint64_t fitted = fit_to_lines(picture.width, picture.height, lines);
        const uint32_t width = fitted_width(fitted);
        const uint32_t height = fitted_height(fitted);
        Result<VideoFrame> scaled = scaler_ ? scale_picture(*scaler_, picture, width, height)
                                            : Result<VideoFrame>(ErrorCode::Internal);
        if (scaled) {
            picture = std::move(scaled).value();
            std::lock_guard lock(stats_mutex_);
            ++stats_.scaled;
        } else if (!scale_failure_logged_) {
            scale_failure_logged_ = true;
            KVEL_WARN("client", "stream " << config_.id << ": pictures of " << picture.width << "x" << picture.height
                                          << " sent as they are, not " << width << "x" << height << ": "
                                          << error_name(scaled.error()));
        }
    }

    if (controller_) {
        RateCounters counters;
        {
            std::lock_guard lock(stats_mutex_);
            counters.captured = stats_.captured;
            counters.skipped = stats_.skipped;
        }
        counters.encoded = encoded_pictures_;
        counters.encode_time = encoded_time_;
        const uint32_t limit = bitrate_limit_;
        const uint32_t decided = controller_->decide(now(), picture.width, picture.height, limit, counters);
        if (decided != lines) {
            if (decided == 0) {
                KVEL_INFO("client", "stream " << config_.id << ": sent at the size it comes from now on, at " << limit
                                              << " bit/s, " << counters.skipped << " of " << counters.captured
                                              << " pictures skipped so far");
            } else {
                KVEL_INFO("client", "stream " << config_.id << ": sent at " << decided << " lines from now on, at "
                                              << limit << " bit/s, " << counters.skipped << " of " << counters.captured
                                              << " pictures skipped so far");
            }
            apply_lines(decided);
        }
    }
    return picture;
}

}  // namespace tolvenbridge
