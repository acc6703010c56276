#include "engine/src/devices/sound_streams.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <future>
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
    ~CaptureStream() override { finish(); }

private:
    bool loopback() const { return config_.process_id != 0 || config_.kind != CaptureKind::Input; }

    Result<void> open() override {
        PortSetUp set_up;
        if (config_.process_id != 0) return ErrorCode::Unsupported;
        switch (config_.kind) {
            case CaptureKind::Input:
                set_up.flow = SoundFlow::Record;
                break;
            case CaptureKind::Loopback:
                set_up.flow = SoundFlow::Monitor;
                break;
            case CaptureKind::ExcludeProcess:
                return ErrorCode::Unsupported;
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

    RunEnd run() override {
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

    Result<void> drain() {
        const AudioFormat format = config_.format;
        for (;;) {
            SoundPacket packet;
            Result<bool> got = port_->read(packet);
            if (!got) return got.error();
            if (!got.value()) return {};
            if (packet.frames == 0) {
                port_->release();
                return {};
            }
            SampleBlock block(format, packet.frames);
            if (packet.samples == nullptr) {
                std::fill(block.sample_span().begin(), block.sample_span().end(), 0.0f);
            } else {
                std::memcpy(block.samples, packet.samples, block.sample_span().size_bytes());
            }
            port_->release();
            if (packet.discontinuity) smoother_.forget();
            const int64_t t = now();
            const int64_t duration = duration_us(packet.frames, format.rate);
            const int64_t end = packet.stamped ? t + duration - packet.age_us : t;
            deliver(std::move(block), end - duration, duration);
            lag_us_ = std::max<int64_t>(0, t - last_end_);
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

    const AudioCaptureConfig config_;
    SoundSink sink_;
    StampSmoother smoother_;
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
