#include "engine/src/devices/sound_streams.h"

#include "engine/src/devices/process_tree.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <utility>

namespace tolvenbridge {

int64_t StampSmoother::place(int64_t start, int64_t duration) {
    if (have_previous_ && std::llabs(start - expected_) < kSoundSmoothingWindowUs) {
        start = expected_ + (start - expected_) / 16;
    } else {
        have_previous_ = true;
    }
    expected_ = start + duration;
    return start;
}

namespace {

int64_t duration_us(uint64_t frames, uint32_t rate) {
    return static_cast<int64_t>(frames * 1'000'000 / rate);
}

// A silence longer than this is delivered in several blocks, so that a
// worker that was held up for long does not ask the pool for one huge block.
constexpr int64_t kLongestSilenceUs = 1'000'000;

// Several streams' sound summed on one time line by their stamps. The line
// begins at the oldest frame not yet handed out; sound stamped before it
// came too late and is dropped, sound past the span is cut.
class StampMix {
public:
    explicit StampMix(AudioFormat format) : format_(format) {}

    void begin(int64_t at_us) {
        first_ = frame_at(at_us);
        line_.clear();
    }

    // The frame number (counted from time 0) a time falls in.
    int64_t frame_at(int64_t us) const { return us * format_.rate / 1'000'000; }
    int64_t time_of(int64_t frame) const { return frame * 1'000'000 / format_.rate; }

    // Adds frames of sound (silence when samples is null) from frame
    // number `at` on.
    void add(int64_t at, const float* samples, uint64_t frames) {
        const int64_t span = frame_at(kSoundMixSpanUs);
        int64_t from = at - first_;
        int64_t to = from + static_cast<int64_t>(frames);
        const int64_t skip = std::max<int64_t>(0, -from);
        to = std::min(to, span);
        if (from + skip >= to) return;
        from += skip;
        const size_t channels = format_.channels;
        if (line_.size() < static_cast<size_t>(to) * channels) line_.resize(static_cast<size_t>(to) * channels, 0.0f);
        if (samples == nullptr) return;
        const float* in = samples + static_cast<size_t>(skip) * channels;
        for (size_t i = static_cast<size_t>(from) * channels; i < static_cast<size_t>(to) * channels; ++i) {
            line_[i] += *in++;
        }
    }

    // The time of the line's first frame: where the next block begins.
    int64_t start_time() const { return time_of(first_); }

    // Frames of the line older than until_us, at most `most`.
    uint64_t ready(int64_t until_us, uint64_t most) const {
        const int64_t n = frame_at(until_us) - first_;
        return n <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), most);
    }

    // Hands the first frames of the line out into out (silence past what
    // was added) and moves the line on.
    void take(std::span<float> out) {
        const size_t n = std::min(out.size(), line_.size());
        std::copy_n(line_.begin(), n, out.begin());
        std::fill(out.begin() + static_cast<long>(n), out.end(), 0.0f);
        line_.erase(line_.begin(), line_.begin() + static_cast<long>(n));
        first_ += static_cast<int64_t>(out.size() / format_.channels);
    }

private:
    const AudioFormat format_;
    int64_t first_ = 0;  // the frame number of line_'s front, counted from time 0
    std::deque<float> line_;
};

// How a stream's run ended, and whether the owner hears of it.
struct RunEnd {
    Result<void> result;
    bool report = true;
};

}  // namespace

// One started stream: the worker thread, the port it owns, and the open,
// run and report sequence. The directions fill in open and run.
class SoundStream {
public:
    SoundStream(std::shared_ptr<SoundPlatform> platform, const Clock& clock, ErrorSink on_error)
        : platform_(std::move(platform)), clock_(clock), on_error_(std::move(on_error)) {}
    virtual ~SoundStream() { assert(!thread_.joinable()); }
    SoundStream(const SoundStream&) = delete;
    SoundStream& operator=(const SoundStream&) = delete;

    // Starts the worker and returns the open's result; on failure the
    // worker has been joined.
    Result<void> start() {
        std::promise<Result<void>> opened;
        std::future<Result<void>> result = opened.get_future();
        thread_ = std::thread([this, opened = std::move(opened)]() mutable { work(opened); });
        Result<void> r = result.get();
        if (!r) thread_.join();
        return r;
    }

    // Ends the worker at its next wait and joins it. The derived
    // destructors call it, before their members go.
    void finish() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        // The port was made before start returned and lives until the
        // stream goes, so it is there to wake.
        if (port_) port_->wake();
        thread_.join();
    }

protected:
    virtual Result<void> open() = 0;
    virtual RunEnd run() = 0;

    int64_t now() const { return clock_.now().time_since_epoch().count(); }

    // Connects and sets the stream up: a named device that is not there
    // gives way to the default, with one line.
    Result<void> open_port(PortSetUp set_up) {
        Result<std::unique_ptr<SoundPort>> port = platform_->open();
        if (!port) return port.error();
        port_ = std::move(port).value();
        const int64_t deadline = now() + kSoundOpenLimitUs;
        if (Result<void> up = await(PortEvent::Connected, deadline); !up) {
            KVEL_WARN("engine", "cannot open the sound device: " << error_name(up.error()));
            return up;
        }
        if (!set_up.device.empty()) {
            bool gone = false;
            Result<void> named = set_up_stream(set_up, deadline, gone);
            if (named || !gone) return named;
            KVEL_WARN("engine", "sound device " << set_up.device << " is not there: the default in its place");
            set_up.device.clear();
        }
        bool gone = false;
        Result<void> r = set_up_stream(set_up, deadline, gone);
        if (!r && gone) KVEL_WARN("engine", "cannot open the sound device: " << error_name(r.error()));
        return r;
    }

    const std::shared_ptr<SoundPlatform> platform_;
    const Clock& clock_;
    std::unique_ptr<SoundPort> port_;
    std::atomic<bool> stopping_{false};

private:
    void work(std::promise<Result<void>>& opened) {
        Result<void> r = open();
        opened.set_value(r);
        if (!r) return;
        const bool realtime = platform_->enter_realtime();
        RunEnd end = run();
        if (realtime) platform_->leave_realtime();
        if (end.report && on_error_) on_error_(end.result);
    }

    // Waits for `want` until the deadline. gone: the device went (or was
    // never there) on the way.
    Result<void> await(PortEvent want, int64_t deadline, bool* gone = nullptr) {
        for (;;) {
            const int64_t left = deadline - now();
            if (left <= 0) return ErrorCode::Unavailable;
            Result<PortEvent> event = port_->wait(left);
            if (!event) return event.error();
            if (event.value() == want) return {};
            if (event.value() == PortEvent::DeviceGone) {
                if (gone) *gone = true;
                return ErrorCode::Unavailable;
            }
            // Nobody can stop a stream that start has not yet handed back.
            if (event.value() == PortEvent::Stop) return ErrorCode::Unavailable;
        }
    }

    // The stream of set_up, running, within the deadline. A time-out logs
    // as an open that did not come; the platform's refusal as a set-up
    // failure with its own words.
    Result<void> set_up_stream(const PortSetUp& set_up, int64_t deadline, bool& gone) {
        Result<void> r = port_->set_up(set_up);
        if (r) r = await(PortEvent::Ready, deadline, &gone);
        if (r || gone) return r;
        if (deadline - now() <= 0) {
            KVEL_WARN("engine", "cannot open the sound device: " << error_name(r.error()));
        } else {
            KVEL_WARN("engine", "cannot set the sound device up: " << port_->error_text());
        }
        return r;
    }

    ErrorSink on_error_;
    std::thread thread_;
};

namespace {

class CaptureStream final : public SoundStream {
public:
    CaptureStream(const AudioCaptureConfig& config, std::shared_ptr<SoundPlatform> platform, const Clock& clock,
                  SoundSink sink, ErrorSink on_error)
        : SoundStream(std::move(platform), clock, std::move(on_error)), config_(config), sink_(std::move(sink)) {}
    ~CaptureStream() override {
        finish();
        if (target_ >= 0) ::close(target_);
    }

private:
    bool loopback() const { return config_.process_id != 0 || config_.kind != CaptureKind::Input; }

    Result<void> open() override {
        PortSetUp set_up;
        if (players_mode()) return open_players();
        switch (config_.kind) {
            case CaptureKind::Input:
                set_up.flow = SoundFlow::Record;
                break;
            case CaptureKind::Loopback:
                set_up.flow = SoundFlow::Monitor;
                break;
            default:
                return ErrorCode::InvalidArgument;
        }
        set_up.device = config_.device;
        set_up.format = config_.format;
        set_up.period_us = config_.period_us;
        set_up.buffer_us = std::max<int64_t>(4 * config_.period_us, 40'000);
        if (Result<void> r = open_port(set_up); !r) return r;
        const int64_t period = port_->period_us();
        period_us_ = period > 0 ? period : 10'000;
        return port_->start();
    }

    bool players_mode() const { return config_.process_id != 0 || config_.kind == CaptureKind::ExcludeProcess; }

    // The tree to take (process_id) or leave out (excluded_process, or
    // ours). The process to take is held by a descriptor, so that its exit
    // is seen even once its pid is reused; when it cannot be held it does
    // not exist, which run reports.
    Result<void> open_players() {
        include_ = config_.process_id != 0;
        if (include_) {
            root_ = config_.process_id;
            // Through syscall: this glibc's header declares the wrapper
            // without C linkage.
            target_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(root_), 0));
            if (target_ < 0) return {};
        } else {
            root_ = config_.excluded_process != 0 ? config_.excluded_process : static_cast<uint32_t>(::getpid());
        }
        PortSetUp set_up;
        set_up.flow = SoundFlow::Players;
        set_up.format = config_.format;
        set_up.period_us = config_.period_us;
        set_up.buffer_us = std::max<int64_t>(4 * config_.period_us, 40'000);
        if (Result<void> r = open_port(set_up); !r) return r;
        period_us_ = config_.period_us;
        return port_->start();
    }

    RunEnd run() override {
        if (players_mode()) return run_players();
        const int64_t timeout = loopback() ? std::max<int64_t>(1'000, period_us_ / 1'000 * 1'000) : kSoundGuardUs;
        last_end_ = now();
        for (;;) {
            Result<PortEvent> event = port_->wait(timeout);
            if (!event) return {event.error(), true};
            if (stopping_.load() || event.value() == PortEvent::Stop) return {Result<void>{}, false};
            if (event.value() == PortEvent::DeviceGone) return {Result<void>{}, true};
            if (Result<void> drained = drain(); !drained) return {drained, true};
            if (loopback()) fill_silence();
        }
    }

    // Hands every waiting packet to take, which must copy its samples
    // out; a packet of no frames ends the round.
    template <typename Take>
    Result<void> each_packet(Take take) {
        for (;;) {
            SoundPacket packet;
            Result<bool> got = port_->read(packet);
            if (!got) return got.error();
            if (!got.value()) return {};
            if (packet.frames != 0) take(packet);
            port_->release();
            if (packet.frames == 0) return {};
        }
    }

    Result<void> drain() {
        const AudioFormat format = config_.format;
        return each_packet([&](const SoundPacket& packet) {
            SampleBlock block(format, packet.frames);
            if (packet.samples == nullptr) {
                std::fill(block.sample_span().begin(), block.sample_span().end(), 0.0f);
            } else {
                std::memcpy(block.samples, packet.samples, block.sample_span().size_bytes());
            }
            if (packet.discontinuity) smoother_.forget();
            const int64_t t = now();
            const int64_t duration = duration_us(packet.frames, format.rate);
            const int64_t end = packet.stamped ? t + duration - packet.age_us : t;
            deliver(std::move(block), end - duration, duration);
            lag_us_ = std::max<int64_t>(0, t - last_end_);
        });
    }

    RunEnd run_players() {
        if (include_ && target_ < 0) {
            KVEL_WARN("engine", "process " << config_.process_id << " does not exist");
            return {ErrorCode::Unavailable, true};
        }
        const int64_t timeout = std::max<int64_t>(1'000, period_us_ / 1'000 * 1'000);
        last_end_ = now();
        mix_.begin(last_end_);
        for (;;) {
            Result<PortEvent> event = port_->wait(timeout);
            if (!event) return {event.error(), true};
            if (stopping_.load() || event.value() == PortEvent::Stop) return {Result<void>{}, false};
            if (event.value() == PortEvent::DeviceGone) return {Result<void>{}, true};
            if (target_gone()) return {Result<void>{}, true};
            if (event.value() == PortEvent::Players) take_players();
            if (Result<void> drained = drain_players(); !drained) return {drained, true};
            hand_out_mix();
        }
    }

    bool target_gone() const {
        if (target_ < 0) return false;
        pollfd p{target_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Follows each new player of the tree (or outside it), as long as
    // there is room; the program's own word on its process is all there
    // is, and a walk of its parents is bounded in depth.
    void take_players() {
        for (const SoundPlayer& p : port_->players()) {
            if (p.gone) {
                followed_.erase(p.id);
                continue;
            }
            // A player told again (its process became known) that is
            // followed already stays so.
            if (followed_.count(p.id) != 0) continue;
            if (in_process_tree(root_, p.process_id) != include_) continue;
            if (followed_.size() >= kSoundMostPlayers) {
                KVEL_WARN_LIMITED("engine", "process capture: more than " << kSoundMostPlayers
                                                                          << " players, player " << p.id
                                                                          << " left out");
                continue;
            }
            if (port_->follow(p.id)) followed_[p.id];
        }
    }

    Result<void> drain_players() {
        const AudioFormat format = config_.format;
        return each_packet([&](const SoundPacket& packet) {
            const auto it = followed_.find(packet.player);
            if (it == followed_.end()) return;
            Player& player = it->second;
            const int64_t t = now();
            const int64_t duration = duration_us(packet.frames, format.rate);
            const int64_t end = packet.stamped ? t + duration - packet.age_us : t;
            // A player's packets follow each other frame for frame: their
            // measured stamps jitter by milliseconds, and any overlap or
            // gap in one stream would be heard. Only a jump past the
            // smoothing window (or a discontinuity) places one afresh.
            const int64_t measured = mix_.frame_at(end - duration);
            const int64_t window = mix_.frame_at(kSoundSmoothingWindowUs);
            int64_t at = player.next_frame;
            if (!player.placed || packet.discontinuity || std::llabs(measured - at) >= window) at = measured;
            player.placed = true;
            player.next_frame = at + static_cast<int64_t>(packet.frames);
            mix_.add(at, packet.samples, packet.frames);
            player.lag_us = std::clamp<int64_t>(t - mix_.time_of(player.next_frame), 0, kSoundMixSpanUs / 2);
            player.heard_at = t;
        });
    }

    // What is older than the lag of every player that sent within three
    // periods, plus a period, is final: it goes out, contiguous, in blocks
    // of at most a second. With none sending, three periods, as a quiet
    // loopback waits before it fills silence.
    void hand_out_mix() {
        const AudioFormat format = config_.format;
        const int64_t at = now();
        int64_t hold = -1;
        for (const auto& [id, player] : followed_) {
            if (player.placed && at - player.heard_at < 3 * period_us_) {
                hold = std::max(hold, player.lag_us + period_us_);
            }
        }
        if (hold < 0) hold = 3 * period_us_;
        const int64_t until = at - hold;
        for (;;) {
            const uint64_t most = static_cast<uint64_t>(kLongestSilenceUs) * format.rate / 1'000'000;
            const uint64_t frames = mix_.ready(until, most);
            if (frames == 0) return;
            SampleBlock block(format, frames);
            // Stamped by the line's own frame count: a block's duration in
            // whole microseconds falls short of its frames, and stamps that
            // only added durations up would fall further behind the sound
            // with every block.
            const int64_t start = mix_.start_time();
            mix_.take(block.sample_span());
            deliver(std::move(block), start, duration_us(frames, format.rate));
        }
    }

    // A monitor sends nothing while nothing plays: silence up to now keeps
    // the consumers' time contiguous. Sound reaches us lag_us_ after it was
    // captured, so "now" in stamps is now - lag_us_; a gap measured against
    // the clock alone would fill silence over sound still on its way
    // whenever the lag passes three periods.
    void fill_silence() {
        const AudioFormat format = config_.format;
        int64_t gap = now() - lag_us_ - last_end_;
        if (gap < 3 * period_us_) return;
        while (gap > 0) {
            const int64_t piece = std::min(gap, kLongestSilenceUs);
            const uint64_t frames = static_cast<uint64_t>(piece) * format.rate / 1'000'000;
            if (frames == 0) return;
            SampleBlock block(format, frames);
            std::fill(block.sample_span().begin(), block.sample_span().end(), 0.0f);
            const int64_t duration = duration_us(frames, format.rate);
            deliver(std::move(block), last_end_, duration);
            gap -= duration;
        }
    }

    void deliver(SampleBlock block, int64_t start, int64_t duration) {
        start = smoother_.place(start, duration);
        last_end_ = start + duration;
        sink_(block.stamp(start));
    }

    struct Player {
        bool placed = false;
        int64_t next_frame = 0;  // where its next packet goes on the mix's line
        int64_t lag_us = 0;      // how far behind now its last packet ended
        int64_t heard_at = 0;    // when its last packet was read
    };

    const AudioCaptureConfig config_;
    SoundSink sink_;
    StampSmoother smoother_;
    // Process capture.
    bool include_ = false;
    uint32_t root_ = 0;
    int target_ = -1;  // the process to take, while it runs
    std::map<uint32_t, Player> followed_;
    StampMix mix_{config_.format};
    int64_t period_us_ = 10'000;
    int64_t last_end_ = 0;
    // How far behind now the last packet ended when it was read.
    int64_t lag_us_ = 0;
};

class PlaybackStream final : public SoundStream {
public:
    PlaybackStream(const AudioPlaybackConfig& config, std::shared_ptr<SoundPlatform> platform, const Clock& clock,
                   SoundPull pull, ErrorSink on_error)
        : SoundStream(std::move(platform), clock, std::move(on_error)), config_(config), pull_(std::move(pull)) {}
    ~PlaybackStream() override { finish(); }

private:
    Result<void> open() override {
        if (config_.process_id != 0) return ErrorCode::Unavailable;
        PortSetUp set_up;
        set_up.flow = SoundFlow::Play;
        set_up.device = config_.device;
        set_up.format = config_.format;
        set_up.period_us = config_.period_us;
        set_up.buffer_us = std::max<int64_t>(2 * config_.period_us, 20'000);
        if (Result<void> r = open_port(set_up); !r) return r;
        if (Result<void> r = fill(); !r) return r;
        return port_->start();
    }

    RunEnd run() override {
        for (;;) {
            Result<PortEvent> event = port_->wait(kSoundGuardUs);
            if (!event) return {event.error(), true};
            if (stopping_.load() || event.value() == PortEvent::Stop) return {Result<void>{}, false};
            if (event.value() == PortEvent::DeviceGone) return {Result<void>{}, true};
            if (Result<void> filled = fill(); !filled) return {filled, true};
        }
    }

    Result<void> fill() {
        const AudioFormat format = config_.format;
        Result<SoundRoom> room = port_->room();
        if (!room) return room.error();
        if (room.value().frames == 0) return {};
        Result<std::span<float>> buffer = port_->buffer(room.value().frames);
        if (!buffer) return buffer.error();
        const uint64_t frames = std::min<uint64_t>(room.value().frames, buffer.value().size() / format.channels);
        if (frames == 0) return {};
        const int64_t duration = duration_us(frames, format.rate);
        const int64_t heard = smoother_.place(now() + room.value().delay_us, duration);
        pull_(buffer.value().first(frames * format.channels), heard);
        return port_->commit(frames);
    }

    const AudioPlaybackConfig config_;
    SoundPull pull_;
    StampSmoother smoother_;
};

// Start and stop of both directions: one stream at most, made and ended
// under the owner's mutex.
template <typename Make>
Result<void> start_stream(std::mutex& mutex, std::unique_ptr<SoundStream>& held, Make make) {
    std::lock_guard lock(mutex);
    if (held) return ErrorCode::InvalidArgument;
    std::unique_ptr<SoundStream> stream = make();
    if (Result<void> r = stream->start(); !r) return r;
    held = std::move(stream);
    return {};
}

void stop_stream(std::mutex& mutex, std::unique_ptr<SoundStream>& held) {
    std::lock_guard lock(mutex);
    held.reset();
}

}  // namespace

SoundCapture::SoundCapture(AudioCaptureConfig config, std::shared_ptr<SoundPlatform> platform, const Clock& clock)
    : config_(std::move(config)), platform_(std::move(platform)), clock_(clock) {}

SoundCapture::~SoundCapture() { stop(); }

Result<void> SoundCapture::start(SoundSink sink, ErrorSink on_error) {
    return start_stream(mutex_, stream_, [&] {
        return std::make_unique<CaptureStream>(config_, platform_, clock_, std::move(sink), std::move(on_error));
    });
}

void SoundCapture::stop() { stop_stream(mutex_, stream_); }

SoundPlayback::SoundPlayback(AudioPlaybackConfig config, std::shared_ptr<SoundPlatform> platform, const Clock& clock)
    : config_(std::move(config)), platform_(std::move(platform)), clock_(clock) {}

SoundPlayback::~SoundPlayback() { stop(); }

Result<void> SoundPlayback::start(SoundPull pull, ErrorSink on_error) {
    return start_stream(mutex_, stream_, [&] {
        return std::make_unique<PlaybackStream>(config_, platform_, clock_, std::move(pull), std::move(on_error));
    });
}

void SoundPlayback::stop() { stop_stream(mutex_, stream_); }

Result<std::vector<AudioDeviceInfo>> list_sound_devices(SoundPlatform& platform, SoundFlow flow) {
    const bool speakers = flow == SoundFlow::Play;
    Result<std::vector<SoundDeviceEntry>> entries = platform.devices(speakers ? SoundFlow::Play : SoundFlow::Record);
    if (!entries) return entries.error();
    std::vector<AudioDeviceInfo> list;
    for (SoundDeviceEntry& e : entries.value()) {
        if (!speakers && e.monitor) continue;
        std::string name = e.description.empty() ? (speakers ? "Speakers" : "Microphone") : std::move(e.description);
        list.push_back({std::move(e.name), std::move(name)});
    }
    return list;
}

}  // namespace tolvenbridge
