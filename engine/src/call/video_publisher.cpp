// The publisher's lifecycle, its encode thread, encoder opening and codec
// choice. The size and bitrate planning is in video_publisher_planning.cpp.

#include "engine/src/call/video_publisher.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <chrono>

namespace tolvenbridge {

namespace {

constexpr const char* kCategory = "client";

const char* name_of(uint8_t codec) { return codec_name(static_cast<Codec>(codec)); }

bool contains(const std::vector<uint8_t>& list, uint8_t codec) {
    return std::find(list.begin(), list.end(), codec) != list.end();
}

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint8_t choose_codec(uint8_t preferred, const std::vector<std::vector<uint8_t>>& lists,
                     const std::vector<uint8_t>& excluded) {
    const uint8_t candidates[] = {preferred, 3, 2, 1};
    for (uint8_t c : candidates) {
        if (contains(excluded, c)) continue;
        if (std::all_of(lists.begin(), lists.end(), [c](const std::vector<uint8_t>& l) { return contains(l, c); })) {
            return c;
        }
    }
    for (uint8_t c : candidates) {
        if (!contains(excluded, c)) return c;
    }
    return preferred;
}

VideoPublisher::VideoPublisher(MediaSession& session, VideoPublisherConfig config, Clock& clock,
                               VideoEncoders encoders)
    : session_(session),
      config_(std::move(config)),
      clock_(clock),
      encoders_(std::move(encoders)),
      requested_lines_(config_.lines),
      requested_automatic_(config_.automatic),
      configured_bitrate_(config_.encoder.bitrate),
      chosen_(config_.encoder.codec),
      scaler_(make_scaler().release()) {}

VideoPublisher::~VideoPublisher() { stop(); }

Result<void> VideoPublisher::start(VideoSource& source, std::function<void(Result<void>)> on_end) {
    std::lock_guard control(control_);
    if (started_) return ErrorCode::InvalidArgument;
    uint32_t lines = 0;
    {
        std::lock_guard lock(frame_mutex_);
        key_ = false;
        stop_ = false;  // a source that failed to start left it set
        size_changed_ = true;
        lines = requested_lines_;
    }
    lines_in_force_ = lines;
    source.set_max_lines(lines);
    const std::optional<RateRange> window = bitrate_window();
    bitrate_limit_ = window ? window->start : configured_bitrate_.load();
    on_end_ = std::move(on_end);
    thread_ = std::thread([this] { run(); });
    const Result<void> started = start_source(source, ++generations_);
    if (!started) {
        {
            std::lock_guard lock(frame_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        on_end_ = nullptr;
        return started;
    }
    {
        std::lock_guard lock(source_mutex_);
        source_ = &source;
    }
    started_ = true;
    return {};
}

Result<void> VideoPublisher::start_source(VideoSource& source, uint64_t generation) {
    {
        std::lock_guard lock(frame_mutex_);
        generation_ = generation;
    }
    return source.start(
        [this, generation](VideoFrame picture) {
            {
                std::lock_guard lock(frame_mutex_);
                if (generation != generation_) return;
                // Counted before the encode thread can see the picture, so
                // what it reports of the pictures so far includes this one.
                {
                    std::lock_guard stats(stats_mutex_);
                    ++stats_.captured;
                    if (has_newest_) ++stats_.skipped;
                }
                newest_ = std::move(picture);
                has_newest_ = true;
            }
            wake_.notify_one();
        },
        [this, generation](Result<void> result) { end(result, generation); });
}

void VideoPublisher::end(Result<void> result, uint64_t generation) {
    {
        std::lock_guard lock(frame_mutex_);
        if (ended_ || (generation != 0 && generation != generation_)) return;
        ended_ = true;
    }
    if (on_end_) on_end_(result);
}

void VideoPublisher::stop() {
    std::lock_guard control(control_);
    VideoSource* source = nullptr;
    {
        std::lock_guard lock(source_mutex_);
        source = source_;
    }
    if (source == nullptr) return;
    source->stop();
    {
        std::lock_guard lock(source_mutex_);
        source_ = nullptr;
    }
    {
        std::lock_guard lock(frame_mutex_);
        stop_ = true;
        newest_ = VideoFrame();
        has_newest_ = false;
    }
    wake_.notify_all();
    thread_.join();
    if (description_) {
        session_.unpublish(config_.id);
        description_.reset();
    }
    encoder_.reset();
    controller_.reset();
    last_ = VideoFrame();
}

Result<void> VideoPublisher::switch_source(VideoSource& source) {
    std::lock_guard control(control_);
    VideoSource* old = nullptr;
    {
        std::lock_guard lock(source_mutex_);
        old = source_;
    }
    uint64_t remembered = 0;
    {
        std::lock_guard lock(frame_mutex_);
        if (old == nullptr || ended_) return ErrorCode::InvalidArgument;
        remembered = generation_;
    }
    source.set_max_lines(lines_in_force_);
    const Result<void> started = start_source(source, ++generations_);
    if (!started) {
        std::lock_guard lock(frame_mutex_);
        generation_ = remembered;
        return started;
    }
    old->stop();
    std::lock_guard lock(source_mutex_);
    source_ = &source;
    // Lines applied while the new source started reach it too.
    source.set_max_lines(lines_in_force_);
    return {};
}

void VideoPublisher::request_key_frame() {
    {
        std::lock_guard lock(frame_mutex_);
        key_ = true;
    }
    wake_.notify_one();
}

void VideoPublisher::set_size_limit(unsigned lines, bool automatic) {
    {
        std::lock_guard lock(frame_mutex_);
        if (lines == requested_lines_ && automatic == requested_automatic_) return;
        requested_lines_ = lines;
        requested_automatic_ = automatic;
        size_changed_ = true;
        key_ = true;
    }
    wake_.notify_one();
}

void VideoPublisher::set_bitrate(unsigned bits_per_second) {
    if (bits_per_second == 0) return;
    configured_bitrate_ = bits_per_second;
    bitrate_limit_ = bits_per_second;
}

void VideoPublisher::limit_bitrate(unsigned bits_per_second) {
    if (bits_per_second == 0) return;
    uint32_t limit = bits_per_second;
    if (const std::optional<RateRange> window = bitrate_window()) {
        limit = std::clamp(limit, window->minimum, window->maximum);
    }
    bitrate_limit_ = limit;
}

VideoPublisherStats VideoPublisher::stats() {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

void VideoPublisher::clock_moved() {
    // Taking the mutex orders the notification after a waiter's check.
    { std::lock_guard lock(frame_mutex_); }
    wake_.notify_all();
}

void VideoPublisher::run() {
    // When the last picture was taken out, read under the frame mutex: the
    // 100 ms a key-frame request waits for the source count from there, not
    // from whenever this thread came back from encoding it.
    int64_t t = now();
    for (;;) {
        std::unique_lock lock(frame_mutex_);
        wake_.wait(lock, [&] { return stop_ || has_newest_ || (key_ && encoded_once_); });
        if (!stop_ && !has_newest_) {
            // A key frame alone: the source may still bring a picture.
            const int64_t due = t + kKeyFrameWait;
            for (;;) {
                if (stop_ || has_newest_) break;
                const int64_t left = due - now();
                if (left <= 0) break;
                wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::microseconds(left));
            }
        }
        if (stop_) return;
        t = now();
        const bool key = key_;
        key_ = false;
        VideoFrame picture;
        const bool repeat = !has_newest_;
        if (repeat) {
            picture = last_;
        } else {
            picture = std::move(newest_);
            has_newest_ = false;
        }
        lock.unlock();
        if (repeat) picture.time += now() - last_ended_;
        if (Result<void> r = encode(std::move(picture), key); !r) {
            end(r, 0);
            return;
        }
        if (repeat) {
            std::lock_guard stats(stats_mutex_);
            ++stats_.repeated;
        }
    }
}

bool VideoPublisher::tried(uint8_t codec) const { return contains(tried_, codec); }

void VideoPublisher::pass_over_software_av1(const VideoFrame& picture) {
    if (!config_.codec_fallback || !config_.encoder.encoder.empty() || tried(3)) return;
    if (std::min(picture.width, picture.height) <= kSoftwareAv1Lines) return;
    if (!av1_software_only_) {
        const EncoderRow* row = encoders_.row_for(3, config_.encoder.allow_hardware);
        av1_software_only_ = row != nullptr && std::string_view(row->name) == "libaom-av1";
    }
    if (!*av1_software_only_) return;
    KVEL_INFO(kCategory, "stream " << config_.id << ": AV1 passed over: software encoder only");
    tried_.push_back(3);
    if (chosen_ == 3) chosen_ = choose_codec(config_.encoder.codec, viewer_lists_, tried_);
}

Result<void> VideoPublisher::encode(VideoFrame picture, bool key) {
    check_viewers(key);
    const int64_t planning_started = steady_us();
    picture = plan(std::move(picture));
    const int64_t planning = steady_us() - planning_started;
    if (picture.empty()) {
        if (key) {
            std::lock_guard lock(frame_mutex_);
            key_ = true;
        }
        return {};
    }
    pass_over_software_av1(picture);
    const std::shared_ptr<GpuDevice> device = picture.gpu ? picture.gpu->device() : nullptr;
    const bool reopen = !encoder_ || picture.width != encoder_config_.width ||
                        picture.height != encoder_config_.height || !(picture.color == encoder_config_.color) ||
                        device != encoder_config_.device || chosen_ != encoder_config_.codec;
    if (reopen) {
        Result<void> opened = open_encoder(picture);
        while (!opened && (opened.error() == ErrorCode::Unsupported || opened.error() == ErrorCode::Unavailable) &&
               config_.codec_fallback && config_.encoder.encoder.empty()) {
            tried_.push_back(chosen_);
            const uint8_t c = choose_codec(config_.encoder.codec, viewer_lists_, tried_);
            if (tried(c)) break;
            KVEL_WARN(kCategory,
                      "stream " << config_.id << ": no encoder for " << name_of(chosen_) << ", " << name_of(c) << " instead");
            chosen_ = c;
            opened = open_encoder(picture);
        }
        if (!opened) return opened;
    }
    const uint32_t bitrate = current_bitrate(picture.width, picture.height);
    if (bitrate != encoder_config_.bitrate) {
        encoder_->set_bitrate(bitrate);
        encoder_config_.bitrate = bitrate;
        std::lock_guard lock(stats_mutex_);
        stats_.bitrate = bitrate;
    }
    auto sender = [this](const EncodedFrame& frame) { send(frame); };
    const int64_t started = steady_us();
    const Result<void> encoded = encoder_->encode(picture, key, PacketCallback::of(sender));
    const int64_t took = steady_us() - started;
    ++encoded_pictures_;
    encoded_time_ += static_cast<uint64_t>(planning + took);
    bool first_failure = false;
    {
        std::lock_guard lock(stats_mutex_);
        stats_.encode_time += static_cast<uint64_t>(took);
        stats_.longest_encode = std::max(stats_.longest_encode, static_cast<uint64_t>(took));
        if (!encoded) first_failure = stats_.failed++ == 0;
    }
    if (first_failure) {
        KVEL_WARN(kCategory, "stream " << config_.id << ": a picture failed to encode: " << error_name(encoded.error()));
    }
    last_ = std::move(picture);
    last_ended_ = now();
    std::lock_guard lock(frame_mutex_);
    encoded_once_ = true;
    return {};
}

Result<void> VideoPublisher::open_encoder(const VideoFrame& picture) {
    if (encoder_) {
        auto sender = [this](const EncodedFrame& frame) { send(frame); };
        (void)encoder_->flush(PacketCallback::of(sender));
        encoder_.reset();
    }
    VideoEncoderConfig config = config_.encoder;
    config.codec = chosen_;
    config.width = picture.width;
    config.height = picture.height;
    config.color = picture.color;
    config.device = picture.gpu ? picture.gpu->device() : nullptr;
    config.bitrate = current_bitrate(picture.width, picture.height);
    Result<std::unique_ptr<VideoEncoder>> made = encoders_.make(config);
    if (!made) {
        KVEL_WARN(kCategory, "stream " << config_.id << ": no encoder for " << picture.width << "x" << picture.height
                                       << ": " << error_name(made.error()));
        return made.error();
    }
    encoder_ = std::move(made).value();
    encoder_config_ = config;
    number_offset_ = next_number_;
    if (controller_) controller_->encoder_opened(now());

    StreamDescription d;
    d.id = config_.id;
    d.codec = static_cast<Codec>(chosen_);
    d.format = VideoInfo{picture.width, picture.height, config.frame_rate_num, config.frame_rate_den};
    d.latency = static_cast<int64_t>(config_.latency);
    d.name = config_.name;
    const Result<void> told = description_ ? session_.update_stream(d) : session_.publish(d, bitrate_window());
    if (!told) return told;
    description_ = std::move(d);

    const VideoEncoderInfo& info = encoder_->info();
    std::lock_guard lock(stats_mutex_);
    ++stats_.encoder_openings;
    stats_.width = picture.width;
    stats_.height = picture.height;
    stats_.bitrate = config.bitrate;
    stats_.encoder = info.name;
    stats_.gpu_pictures = info.gpu_pictures;
    return {};
}

void VideoPublisher::send(EncodedFrame frame) {
    frame.stream_id = config_.id;
    frame.frame_number += number_offset_;
    const uint8_t references = std::min(frame.reference_count, kMaxReferences);
    for (uint8_t i = 0; i < references; ++i) frame.references[i] += number_offset_;
    next_number_ = frame.frame_number + 1;
    const uint64_t size = frame.payload.size();
    const bool key = frame.key_frame;
    const int64_t number = frame.frame_number;
    Buffer payload = std::move(frame.payload);
    if (const Result<void> sent = session_.send_frame(config_.id, std::move(frame), std::move(payload)); !sent) {
        KVEL_WARN(kCategory, "stream " << config_.id << ": frame " << number << " not sent: " << error_name(sent.error()));
        return;
    }
    std::lock_guard lock(stats_mutex_);
    ++stats_.frames;
    stats_.bytes += size;
    if (key) {
        ++stats_.key_frames;
        stats_.key_bytes += size;
    }
}

void VideoPublisher::check_viewers(bool force) {
    if (!config_.codec_fallback || !config_.encoder.encoder.empty()) return;
    const int64_t t = now();
    if (!force && viewers_checked_at_ && t - *viewers_checked_at_ < kViewerCheckInterval) return;
    viewers_checked_at_ = t;
    viewer_lists_.clear();
    for (const libkvel::PeerId& viewer : session_.stream_viewers(config_.id)) {
        const std::optional<Presence> presence = session_.peer_presence(viewer);
        if (!presence || presence->codecs.empty()) continue;
        std::vector<uint8_t> list;
        for (Codec c : presence->codecs) list.push_back(static_cast<uint8_t>(c));
        viewer_lists_.push_back(std::move(list));
    }
    if (viewer_lists_.empty()) return;
    const uint8_t c = choose_codec(config_.encoder.codec, viewer_lists_, tried_);
    if (c == chosen_) return;
    // A viewer that keeps changing what it announces, with key-frame
    // requests to force the check, reopens the encoder at most this often.
    if (viewers_switched_at_ && t - *viewers_switched_at_ < kViewerCheckInterval) return;
    viewers_switched_at_ = t;
    KVEL_INFO(kCategory, "stream " << config_.id << ": " << name_of(c) << ", which its viewers all decode as it comes");
    chosen_ = c;
}

}  // namespace tolvenbridge
