/*
 * Plays one published video stream: receive() queues encoded frames, and the player's thread
 * decodes them, holds each picture until it is due on the player's clock and hands it to the sink.
 * control_ keeps start() and stop() apart, queue_mutex_ guards the queue and the flags and copies
 * shared with the thread, and stats_mutex_ guards the statistics. The decoder, the waiting
 * pictures and the playout clock have no mutex: they belong to the thread while it runs, and
 * start() and stop() touch them only before it begins or after it is joined. A lost or failed
 * frame makes the thread skip ahead to the next key frame.
 */
#include "engine/src/call/video_player.h"

#include "engine/src/call/saturating.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <chrono>

namespace tolvenbridge {

namespace {

// The longest single wait: the clock is looked at again at least this often.
constexpr int64_t kLongestWait = 86'400'000'000;

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Widening comes before the product: 65536 by 65536 gives 4294967296, where 32 bits would wrap to
// 0.
uint64_t pixels_of(const VideoFrame& p) { return uint64_t{p.width} * p.height; }

}  // namespace

// Members are built in the order of their declaration, not of this list. limit_for reads config_
// and current_, so both must be declared before playout_, and id_ must be read before the
// description is moved into current_.
VideoPlayer::VideoPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description,
                         VideoSink sink, VideoPlayerConfig config, Clock& clock, VideoDecoderFactory decoders)
    : session_(session),
      publisher_(publisher),
      id_(description.id),
      sink_(std::move(sink)),
      config_(config),
      clock_(clock),
      decoders_(std::move(decoders)),
      current_(std::move(description)),
      playout_(limit_for(current_)) {
    limit_copy_ = playout_.limit();
}

VideoPlayer::~VideoPlayer() { stop(); }

// With fixed_delay the publisher's latency is ignored; a negative value becomes 0.
int64_t VideoPlayer::limit_for(const StreamDescription& d) const {
    // The session refuses descriptions outside this range; the clock's limit
    // is what a picture may be held, so it is held to it here as well.
    return std::clamp<int64_t>(config_.fixed_delay ? config_.delay : d.latency, 0, kMaxLatency);
}

// On failure decoder_ keeps what it held, so a caller changing codecs has to drop the old decoder
// itself.
Result<void> VideoPlayer::open_decoder(const StreamDescription& d, bool limited) {
    if (media_kind_of(d.codec) != MediaKind::Video) return ErrorCode::InvalidArgument;
    VideoDecoderConfig c;
    c.codec = static_cast<uint8_t>(d.codec);
    c.configuration = d.config;
    c.hardware = config_.hardware_decoding;
    if (const auto* video = std::get_if<VideoInfo>(&d.format)) c.threads = decoder_threads(video->width, video->height);
    Result<std::unique_ptr<VideoDecoder>> made = decoders_(c);
    if (!made.ok()) {
        if (limited) {
            // A peer's descriptions can name a codec without a decoder again and again.
            KVEL_LOG_LIMITED(libkvel::LogLevel::Warn, "client",
                             "stream " << id_ << ": no decoder: " << error_name(made.error()));
        } else {
            KVEL_WARN("client", "stream " << id_ << ": no decoder: " << error_name(made.error()));
        }
        return made.error();
    }
    decoder_ = std::move(made).value();
    std::lock_guard lock(stats_mutex_);
    stats_.decoder = decoder_->info();
    return {};
}

// The decoder is opened before the thread that uses it, and the thread runs before the
// subscription, so the first frames already find a consumer. A failed subscription undoes both,
// after which start() may be called again; while the thread runs, it is refused.
Result<void> VideoPlayer::start() {
    std::lock_guard control(control_);
    if (thread_.joinable()) return ErrorCode::InvalidArgument;
    if (Result<void> r = open_decoder(current_, false); !r.ok()) return r;
    {
        std::lock_guard lock(queue_mutex_);
        key_ = false;
        running_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        waiting_ = 0;
    }
    playout_.reset();
    display_.clear();
    display_pixels_ = 0;
    average_ = 0;
    {
        std::lock_guard lock(stats_mutex_);
        // Only the intervals begin anew; the other counters carry on across a stop and a start.
        stats_.intervals.restart();
    }
    thread_ = std::thread([this] { run(); });
    if (Result<void> r = session_.subscribe(publisher_, id_); !r.ok()) {
        {
            std::lock_guard lock(queue_mutex_);
            running_ = false;
        }
        wake_.notify_all();
        thread_.join();
        thread_ = std::thread();
        decoder_.reset();
        display_.clear();
        return r;
    }
    return {};
}

// Does nothing when not started, so the destructor may follow an earlier stop(). It must not be
// called from the sink, which runs on the player's thread: that thread would be joining itself.
void VideoPlayer::stop() {
    std::lock_guard control(control_);
    if (!thread_.joinable()) return;
    session_.unsubscribe(publisher_, id_);
    {
        std::lock_guard lock(queue_mutex_);
        running_ = false;
        queue_.clear();
        queued_bytes_ = 0;
    }
    wake_.notify_all();
    // Joined without queue_mutex_, which run() needs in order to see that running_ is false. The
    // decoder may go only after this, as a decode can still be under way.
    thread_.join();
    decoder_.reset();
    display_.clear();
    display_pixels_ = 0;
}

void VideoPlayer::receive(EncodedFrame frame) {
    // Taken before the lock, so that waiting for the mutex does not count as a later arrival.
    const int64_t at = now();
    uint64_t dropped = 0;
    {
        std::lock_guard lock(queue_mutex_);
        if (!running_) return;
        const uint64_t size = frame.payload.size();
        // Frames build on earlier ones, so a full queue is emptied whole and the new frame goes
        // too: with 8 queued and a maximum of 8, 9 are dropped. key_ then makes run() discard
        // frames up to the next key frame.
        if (queue_.size() >= config_.max_queued || queued_bytes_ + size > kMaxQueuedBytes) {
            dropped = queue_.size() + 1;
            queue_.clear();
            queued_bytes_ = 0;
            key_ = true;
        } else {
            queued_bytes_ += size;
            queue_.push_back({std::move(frame), at});
        }
    }
    {
        std::lock_guard lock(stats_mutex_);
        ++stats_.received;
        stats_.dropped += dropped;
    }
    if (dropped != 0) {
        ask_key_frame();
    } else {
        wake_.notify_all();
    }
}

void VideoPlayer::ask_key_frame() {
    session_.request_key_frame(publisher_, id_);
    std::lock_guard lock(stats_mutex_);
    ++stats_.key_requests;
}

// Only the newest description is kept. Nothing is woken, because run() applies it together with
// the next frame it does not drop for want of a key frame.
void VideoPlayer::update(StreamDescription description) {
    std::lock_guard lock(queue_mutex_);
    pending_ = std::move(description);
}

void VideoPlayer::clock_moved() {
    // Taking the mutex orders the notification after a waiter's check.
    { std::lock_guard lock(queue_mutex_); }
    wake_.notify_all();
}

// Each turn takes at most one frame and then shows what is due. The mutex is held for waiting and
// picking up, but not for decoding or the sink, so receive() is not held up by them.
void VideoPlayer::run() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        for (;;) {
            if (!running_ || !queue_.empty()) break;
            if (display_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // Due times are on the player's clock, the wait on the steady
            // one: the distance is taken again at every wake.
            const int64_t left = sat_sub(display_.front().due, now());
            if (left <= 0) break;
            // The cap of one day keeps a due time far ahead from overflowing when it is converted
            // and added to the steady clock; the loop simply waits again.
            wake_.wait_until(lock, std::chrono::steady_clock::now() +
                                       std::chrono::microseconds(std::min(left, kLongestWait)));
        }
        if (!running_) return;
        std::optional<Queued> taken;
        bool drop = false;
        std::optional<StreamDescription> described;
        if (!queue_.empty()) {
            taken = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= std::min<uint64_t>(queued_bytes_, taken->frame.payload.size());
            if (key_ && !taken->frame.key_frame) {
                drop = true;
            } else {
                key_ = false;
                described = std::move(pending_);
                pending_.reset();
            }
        }
        lock.unlock();

        if (described) {
            const bool other = described->codec != current_.codec;
            current_ = std::move(*described);
            // The same codec keeps its decoder and only the limit changes. When a new one cannot
            // be opened, the old decoder is dropped so it is not fed another codec's frames, and
            // these count as dropped.
            if (other && !open_decoder(current_, true).ok()) decoder_.reset();
            playout_.set_limit(limit_for(current_));
        }
        if (taken) {
            if (drop || !decoder_) {
                std::lock_guard s(stats_mutex_);
                ++stats_.dropped;
            } else {
                decode(*taken);
            }
        }
        show_due();

        lock.lock();
        // display_ and playout_ are the thread's own, so waiting_pictures() and limit() read these
        // copies, as of the last finished turn.
        waiting_ = display_.size();
        limit_copy_ = playout_.limit();
    }
}

void VideoPlayer::decode(const Queued& q) {
    const EncodedFrame& frame = q.frame;
    // Observed before decoding, because on_picture(), called back with the decoded picture, asks
    // playout_ for its due time.
    playout_.observe(frame.timestamp, q.arrival, frame.key_frame);
    auto picture = [this](const VideoFrame& p) { on_picture(p); };
    const int64_t began = steady_us();
    const Result<void> r = decoder_->decode(frame, PictureCallback::of(picture));
    const int64_t t = std::max<int64_t>(steady_us() - began, 0);
    // A running average that moves by an eighth of the difference: from 8000 µs, a decode of 16000
    // µs brings it to 9000.
    average_ += (t - average_) / 8;
    if (config_.lip_sync != nullptr) {
        config_.lip_sync->video_report(sat_add(sat_add(average_, playout_.smoothed()), playout_.offset()));
    }
    {
        std::lock_guard s(stats_mutex_);
        stats_.decode_time += static_cast<uint64_t>(t);
        stats_.longest_decode = std::max(stats_.longest_decode, static_cast<uint64_t>(t));
        if (!r.ok()) ++stats_.failed;
    }
    if (r.ok()) return;
    // A peer chooses how many of its frames fail.
    KVEL_LOG_LIMITED(libkvel::LogLevel::Debug, "client",
                     "stream " << id_ << ": frame " << frame.frame_number
                               << " failed to decode: " << error_name(r.error()));
    {
        std::lock_guard lock(queue_mutex_);
        key_ = true;
    }
    ask_key_frame();
}

void VideoPlayer::on_picture(const VideoFrame& picture) {
    // 0 before the clock has observed a frame: shown at once.
    int64_t due = playout_.due(picture.time);
    // The lip sync may move the due time. Pictures stay in the order they were decoded, and
    // show_due() looks only at the front one, so a late front holds back those behind it.
    if (config_.lip_sync != nullptr) due = config_.lip_sync->picture_time(picture.time, due, playout_.limit());
    display_.push_back({due, picture});
    display_pixels_ += pixels_of(picture);
    // A stream whose pictures are due far ahead would pile them up: the
    // oldest ones give way.
    uint64_t given_up = 0;
    // The newest picture always stays, even when it alone exceeds the pixel limit; otherwise a
    // very large picture could never be shown.
    while (display_.size() > 1 && (display_.size() > kMaxWaitingPictures || display_pixels_ > kMaxWaitingPixels)) {
        display_pixels_ -= std::min(display_pixels_, pixels_of(display_.front().picture));
        display_.pop_front();
        ++given_up;
    }
    if (given_up != 0) {
        std::lock_guard s(stats_mutex_);
        stats_.given_up += given_up;
    }
}

void VideoPlayer::show_due() {
    // Read once for the whole pass: all pictures due by now are shown, oldest first, and one that
    // falls due during a slow sink waits for the next turn.
    const int64_t t = now();
    while (!display_.empty() && display_.front().due <= t) {
        Waiting w = std::move(display_.front());
        display_.pop_front();
        display_pixels_ -= std::min(display_pixels_, pixels_of(w.picture));
        {
            std::lock_guard s(stats_mutex_);
            ++stats_.shown;
            stats_.intervals.add(t);
            stats_.delay = playout_.smoothed();
            stats_.width = w.picture.width;
            stats_.height = w.picture.height;
        }
        // Read before the picture is moved into the sink. No player mutex is held here, so the
        // sink may call stats() or queued().
        const int64_t time = w.picture.time;
        if (sink_) sink_(std::move(w.picture));
        if (config_.lip_sync != nullptr) config_.lip_sync->video_shown(time);
    }
}

VideoPlayerStats VideoPlayer::stats() {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

size_t VideoPlayer::queued() {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

size_t VideoPlayer::waiting_pictures() {
    std::lock_guard lock(queue_mutex_);
    return waiting_;
}

int64_t VideoPlayer::limit() {
    std::lock_guard lock(queue_mutex_);
    return limit_copy_;
}

}  // namespace tolvenbridge
