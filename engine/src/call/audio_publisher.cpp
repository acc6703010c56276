#include "engine/src/call/audio_publisher.h"

#include "libkvel/core/logger.h"

#include <chrono>
#include <utility>

namespace tolvenbridge {

AudioPublisher::AudioPublisher(MediaSession& session, AudioPublisherConfig config, EncoderFactory factory)
    : session_(session), config_(std::move(config)), factory_(std::move(factory)) {}

AudioPublisher::~AudioPublisher() { stop(); }

Result<void> AudioPublisher::start(AudioSource& source, EndCallback on_end) {
    std::lock_guard control(control_);
    if (source_ != nullptr) return ErrorCode::InvalidArgument;

    AudioEncoderConfig encoder_config = config_.encoder;
    encoder_config.format = source.format();
    Result<std::unique_ptr<AudioEncoder>> made = factory_(encoder_config);
    if (!made.ok()) {
        KVEL_WARN("client", "stream " << config_.stream << ": no audio encoder: " << error_name(made.error()));
        return made.error();
    }

    StreamDescription description;
    description.id = config_.stream;
    description.codec = static_cast<Codec>(config_.encoder.codec);
    description.format = AudioInfo{source.format().rate, source.format().channels};
    description.latency = static_cast<int64_t>(config_.latency);
    description.name = config_.name;
    if (Result<void> published = session_.publish(description); !published.ok()) return published;

    encoder_ = std::move(made).value();
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = false;
        ended_ = false;
        queue_.clear();
    }
    {
        std::lock_guard lock(stats_mutex_);
        stats_.encoder = encoder_->format().name;
    }
    on_end_ = std::move(on_end);
    thread_ = std::thread([this] { run(); });

    Result<void> started = source.start([this](AudioFrame block) { push(std::move(block)); },
                                        [this](Result<void> result) {
                                            {
                                                std::lock_guard lock(queue_mutex_);
                                                if (ended_) return;
                                                ended_ = true;
                                            }
                                            if (on_end_) on_end_(std::move(result));
                                        });
    if (started.ok()) {
        source_ = &source;
        return {};
    }
    halt_thread();
    encoder_.reset();
    session_.unpublish(config_.stream);
    return started;
}

void AudioPublisher::stop() {
    std::lock_guard control(control_);
    if (source_ == nullptr) return;
    source_->stop();
    source_ = nullptr;
    halt_thread();
    encoder_.reset();
    session_.unpublish(config_.stream);
}

void AudioPublisher::halt_thread() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

AudioPublisherStats AudioPublisher::stats() {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

void AudioPublisher::push(AudioFrame block) {
    bool discarded = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) return;
        // The newest sound matters more than the oldest: a stalled encoder
        // loses the start of the backlog, never what was just said.
        while (queue_.size() >= config_.queue_limit && !queue_.empty()) {
            queue_.pop_front();
            discarded = true;
        }
        queue_.push_back(std::move(block));
    }
    wake_.notify_one();
    std::lock_guard lock(stats_mutex_);
    ++stats_.blocks;
    if (discarded) ++stats_.dropped;
}

void AudioPublisher::run() {
    std::deque<AudioFrame> taken;
    auto send_one = [this](const EncodedFrame& frame) { send(frame); };
    const PacketCallback callback = PacketCallback::of(send_one);
    for (;;) {
        {
            std::unique_lock lock(queue_mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            taken.swap(queue_);
        }
        for (const AudioFrame& block : taken) {
            const auto before = std::chrono::steady_clock::now();
            const Result<void> r = encoder_->encode(block, callback);
            const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before);
            std::lock_guard lock(stats_mutex_);
            stats_.encode_us += static_cast<uint64_t>(spent.count()) / 1000;
            if (r.ok()) continue;
            ++stats_.failures;
            if (!failure_logged_) {
                failure_logged_ = true;
                KVEL_WARN("client", "stream " << config_.stream << ": a block failed to encode: " << error_name(r.error()));
            }
        }
        taken.clear();
    }
}

void AudioPublisher::send(const EncodedFrame& frame) {
    Buffer payload = frame.payload;
    const uint64_t size = payload.size();
    if (Result<void> r = session_.send_frame(config_.stream, frame, std::move(payload)); !r.ok()) {
        KVEL_WARN("client", "stream " << config_.stream << ": frame " << frame.frame_number
                                      << " not sent: " << error_name(r.error()));
        return;
    }
    std::lock_guard lock(stats_mutex_);
    ++stats_.frames;
    stats_.bytes += size;
}

}  // namespace tolvenbridge
