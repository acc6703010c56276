#include "engine/src/call/preview.h"

#include <utility>

namespace tolvenbridge {

Preview::Preview(PreviewConfig config)
    : config_(config),
      interval_(1'000'000 / (config.fps == 0 ? 1 : config.fps)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Preview::~Preview() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void Preview::offer(const VideoFrame& picture) {
    {
        std::lock_guard lock(offer_mutex_);
        if (!has_sink_) return;
        const int64_t t = picture.time;
        if (!next_due_ || t + interval_ < *next_due_) {
            next_due_ = t + interval_;  // the first, or the times went back: start again
        } else if (t < *next_due_) {
            return;
        } else {
            const int64_t next = *next_due_ + interval_;
            next_due_ = next > t ? next : t + interval_;  // fell behind by more than an interval
        }
        pending_ = picture;
    }
    offered_.notify_one();
}

void Preview::set_sink(PreviewSink sink) {
    {
        std::lock_guard lock(offer_mutex_);
        has_sink_ = static_cast<bool>(sink);
        if (!has_sink_) pending_.reset();
    }
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void Preview::run(std::stop_token stop) {
    for (;;) {
        VideoFrame picture;
        {
            std::unique_lock lock(offer_mutex_);
            offered_.wait(lock, stop, [&] { return pending_.has_value(); });
            if (stop.stop_requested()) return;
            picture = std::move(*pending_);
            pending_.reset();
        }
        const uint32_t divisor = scale_divisor(picture.width, picture.height, config_.max_width, config_.max_height);
        Result<VideoFrame> small = ErrorCode::Unsupported;
        if (picture.gpu) {
            if (Result<VideoFrame> memory = picture.to_memory(); memory) small = decimate(memory.value(), divisor);
        } else {
            small = decimate(picture, divisor);
        }
        if (!small) continue;
        std::lock_guard lock(sink_mutex_);
        if (sink_) sink_(std::move(small).value());
    }
}

std::unique_ptr<VideoSource> make_previewed(std::unique_ptr<VideoSource> source, PreviewSink preview) {
    return std::make_unique<Previewed>(std::move(source), std::move(preview));
}

Previewed::Previewed(std::unique_ptr<VideoSource> source, PreviewSink preview)
    : source_(std::move(source)), preview_(std::move(preview)) {}

Previewed::~Previewed() {
    source_->stop();
    preview_ = nullptr;
    source_.reset();
}

Result<void> Previewed::start(PictureSource sink, ErrorSink on_error) {
    return source_->start(
        [this, sink = std::move(sink)](VideoFrame picture) {
            if (preview_) preview_(picture);
            sink(std::move(picture));
        },
        std::move(on_error));
}

void Previewed::stop() { source_->stop(); }

void Previewed::set_max_lines(unsigned lines) { source_->set_max_lines(lines); }

CameraConfig default_camera_config() {
    CameraConfig config;
    config.id = 0;
    config.link.clear();
    config.format = PixelFormat::NV12;
    config.width = 640;
    config.height = 480;
    config.fps = 30;
    return config;
}

}  // namespace tolvenbridge
