#pragma once

// Test support for the devices folder: pictures filled by a rule, reading
// pictures back as numbers, a GPU picture whose read-back is scripted,
// sound outputs that stand in for a playback device, and sound for the voice
// processor: noise shaped like speech, and white noise. A scripted display
// for the capture logic.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/gpu_picture.h"
#include "engine/src/devices/video_source.h"
#include "engine/src/devices/video_frame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tolvenbridge::testing {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// A BGRA (or RGBA) picture whose pixel (row, column) is pixel(row, column);
// the A byte is 0x5a, which every routine must ignore.
inline VideoFrame rgb_picture(PixelFormat format, uint32_t width, uint32_t height,
                              const std::function<Rgb(uint32_t, uint32_t)>& pixel) {
    PictureBlock block(format, width, height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = block.planes[0].data + y * block.planes[0].stride;
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb c = pixel(y, x);
            uint8_t* p = row + 4 * x;
            if (format == PixelFormat::RGBA) {
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            } else {
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
            }
            p[3] = 0x5a;
        }
    }
    return block.stamp(0, {});
}

// Every plane of a picture filled byte by byte: value(plane, row, byte).
inline VideoFrame filled_picture(PixelFormat format, uint32_t width, uint32_t height,
                                 const std::function<uint8_t(unsigned, uint64_t, uint64_t)>& value,
                                 int64_t time = 0, VideoColor color = {}) {
    PictureBlock block(format, width, height);
    for (unsigned i = 0; i < plane_count(format); ++i) {
        for (uint64_t y = 0; y < plane_rows(format, i, height); ++y) {
            uint8_t* row = block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride;
            for (uint64_t x = 0; x < plane_row_bytes(format, i, width); ++x) row[x] = value(i, y, x);
        }
    }
    return block.stamp(time, color);
}

// The used bytes of one plane, row after row (the padding left out).
inline std::vector<uint8_t> plane_bytes(const VideoFrame& frame, unsigned plane) {
    std::vector<uint8_t> out;
    const uint64_t bytes = plane_row_bytes(frame.format, plane, frame.width);
    for (uint64_t y = 0; y < plane_rows(frame.format, plane, frame.height); ++y) {
        const uint8_t* row = frame.planes[plane].data + static_cast<int64_t>(y) * frame.planes[plane].stride;
        out.insert(out.end(), row, row + bytes);
    }
    return out;
}

// A GPU picture that answers with a scripted CPU view, or downloads by
// filling the block with one byte, or fails.
class FakeGpuPicture final : public GpuPicture {
public:
    const std::shared_ptr<GpuDevice>& device() const override { return device_; }
    Result<void> download(PictureBlock& block) override {
        ++downloads;
        if (!download_result) return download_result;
        for (unsigned i = 0; i < plane_count(block.format); ++i) {
            for (uint64_t y = 0; y < plane_rows(block.format, i, block.height); ++y) {
                uint8_t* row = block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride;
                for (uint64_t x = 0; x < plane_row_bytes(block.format, i, block.width); ++x) row[x] = fill;
            }
        }
        return {};
    }
    VideoFrame cpu_view() override { return view; }

    VideoFrame view;  // empty: no CPU view
    Result<void> download_result;
    uint8_t fill = 0;
    int downloads = 0;

private:
    std::shared_ptr<GpuDevice> device_;
};

// What a FakeOutput did, kept apart from it so that a test can still read it
// after the output was handed on and destroyed.
struct FakeOutputLog {
    int starts = 0;  // calls of start, refused ones too
    int stops = 0;
    bool running = false;
    bool destroyed = false;
    // start's answer, and whether start pulls once before it answers, as a
    // device that fills its buffer before it plays does.
    Result<void> answer;
    bool pull_in_start = false;
    // The callbacks of the last accepted start, kept after stop so that a
    // test can play a pass the device should no longer make.
    SoundPull pull;
    ErrorSink on_error;
};

// A playback device the test drives from its own thread: play() is one
// device pull.
class FakeOutput final : public AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<FakeOutputLog> log, AudioFormat format = {48'000, 2})
        : log_(std::move(log)), format_(format) {}
    ~FakeOutput() override { log_->destroyed = true; }

    const AudioFormat& format() const override { return format_; }
    Result<void> start(SoundPull pull, ErrorSink on_error) override {
        ++log_->starts;
        if (!log_->answer) return log_->answer;
        if (log_->pull_in_start) {
            std::vector<float> first(static_cast<size_t>(format_.channels) * 480);
            pull(first, 0);
        }
        log_->pull = std::move(pull);
        log_->on_error = std::move(on_error);
        log_->running = true;
        return {};
    }
    void stop() override {
        ++log_->stops;
        log_->running = false;
    }

private:
    std::shared_ptr<FakeOutputLog> log_;
    AudioFormat format_;
};

// One device pull of `frames` frames through the last accepted start's
// callback. The span starts out holding garbage, as a device buffer does.
inline std::vector<float> play(FakeOutputLog& log, size_t floats, int64_t heard = 0) {
    std::vector<float> samples(floats, 7.0f);
    log.pull(samples, heard);
    return samples;
}

// A playback device with a thread of its own that pulls 480-frame blocks
// back to back from start to stop, as a real one does, only faster.
class ThreadedOutput final : public AudioOutput {
public:
    explicit ThreadedOutput(AudioFormat format = {48'000, 2}) : format_(format) {}
    ~ThreadedOutput() override { stop(); }

    const AudioFormat& format() const override { return format_; }
    Result<void> start(SoundPull pull, ErrorSink) override {
        if (thread_.joinable()) return ErrorCode::InvalidArgument;
        thread_ = std::jthread([this, pull = std::move(pull)](std::stop_token stop) {
            std::vector<float> block(static_cast<size_t>(format_.channels) * 480);
            int64_t heard = 0;
            while (!stop.stop_requested()) {
                pull(block, heard);
                heard += 10'000;
                passes_.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
        });
        return {};
    }
    void stop() override {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

private:
    AudioFormat format_;
    std::atomic<uint64_t> passes_{0};
    std::jthread thread_;
};

// Noise with a voice's spectral tilt (one-pole low-pass near 500 Hz) and a
// syllable-rate envelope, so that the voice detector takes it for speech.
inline std::vector<float> speech_like(uint32_t rate, size_t frames, unsigned seed, float rms = 0.1F) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0F, 1.0F);
    std::vector<float> out(frames);
    const float a = std::exp(-2.0F * 3.14159265F * 500.0F / static_cast<float>(rate));
    float y = 0;
    for (size_t i = 0; i < frames; ++i) {
        y = a * y + (1 - a) * n(rng);
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        const float envelope = 0.55F + 0.45F * std::sin(2 * 3.14159265F * 4.0F * t);
        out[i] = y * envelope;
    }
    double energy = 0;
    for (float v : out) energy += static_cast<double>(v) * v;
    const float scale = rms / static_cast<float>(std::sqrt(energy / static_cast<double>(frames)));
    for (float& v : out) v *= scale;
    return out;
}

inline std::vector<float> white(size_t samples, unsigned seed, float rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0F, rms);
    std::vector<float> out(samples);
    for (float& v : out) v = n(rng);
    return out;
}

// Interleaved sound that codecs treat as speech: a voiced buzz at a pitch
// that wanders, with syllables (a 4 Hz swell) and a noise floor, the same in
// every channel but for a small offset. Deterministic for a seed.
inline std::vector<float> voiced_speech(uint32_t rate, uint8_t channels, uint64_t frames, uint32_t seed = 1) {
    std::vector<float> out(frames * channels);
    uint32_t noise = seed * 2654435761u + 1;
    double phase = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double swell = std::max(0.0, std::sin(2 * M_PI * 4 * t));
        noise = noise * 1664525u + 1013904223u;
        const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
        const float s = static_cast<float>(0.25 * swell * v + n);
        for (uint8_t c = 0; c < channels; ++c) out[i * channels + c] = s * (1.0f - 0.1f * c);
    }
    return out;
}

// What a scripted feed does, kept apart from it so that a test still reads it
// after the capture has dropped the feed.
struct FakeFeedLog {
    struct Step {
        FeedEvent event = FeedEvent::Frame;
        std::optional<int64_t> at;  // the clock is set to this when the step is taken
    };

    // Steps are taken in order; with none left a wait blocks until a push or a
    // wake, or for its real time-out.
    void push(FeedEvent event, std::optional<int64_t> at = std::nullopt) {
        std::lock_guard lock(mutex);
        steps.push_back({event, at});
        cv.notify_all();
    }
    // Changes the script under its lock, as the capture thread reads it.
    template <typename Change>
    void edit(Change change) {
        std::lock_guard lock(mutex);
        change(*this);
    }
    // Blocks until every pushed step was taken and the thread waits again.
    bool drained(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [this] { return steps.empty() && waiting; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Step> steps;
    bool waiting = false;
    bool woken = false;
    std::vector<int64_t> timeouts;  // each wait's time-out
    int grabs = 0;
    int waits = 0;
    int frames = 0;  // Frame steps taken
    bool destroyed = false;
    std::atomic<bool> exists{true};
    Result<void> grab_result;
    // The grabbed picture: width x height of one colour, which changes to
    // the next of `colours` with every Frame step taken (the last stays).
    uint32_t width = 64;
    uint32_t height = 48;
    std::vector<Rgb> colours{{255, 255, 255}};
    size_t colour = 0;
};

// Sets the test's clock to a time (microseconds).
using SetClock = std::function<void(int64_t)>;

class FakeFeed final : public CaptureFeed {
public:
    FakeFeed(std::shared_ptr<FakeFeedLog> log, SetClock set_clock) : log_(std::move(log)), set_clock_(set_clock) {}
    ~FakeFeed() override {
        std::lock_guard lock(log_->mutex);
        log_->destroyed = true;
    }

    FeedEvent wait(int64_t timeout_us) override {
        std::unique_lock lock(log_->mutex);
        ++log_->waits;
        log_->timeouts.push_back(timeout_us);
        log_->waiting = true;
        log_->cv.notify_all();
        log_->cv.wait_for(lock, std::chrono::microseconds(timeout_us),
                          [this] { return !log_->steps.empty() || log_->woken; });
        log_->waiting = false;
        if (log_->woken) {
            log_->woken = false;
            return FeedEvent::Timeout;
        }
        if (log_->steps.empty()) return FeedEvent::Timeout;
        const FakeFeedLog::Step step = log_->steps.front();
        log_->steps.pop_front();
        if (step.at) set_clock_(*step.at);
        if (step.event == FeedEvent::Frame) {
            if (log_->frames > 0 && log_->colour + 1 < log_->colours.size()) ++log_->colour;
            ++log_->frames;
        }
        return step.event;
    }
    void wake() override {
        std::lock_guard lock(log_->mutex);
        log_->woken = true;
        log_->cv.notify_all();
    }
    Result<BgraImage> grab(bool) override {
        std::lock_guard lock(log_->mutex);
        ++log_->grabs;
        if (!log_->grab_result) return log_->grab_result.error();
        const Rgb c = log_->colours[log_->colour];
        pixels_.assign(static_cast<size_t>(log_->width) * log_->height * 4, 0);
        for (size_t i = 0; i < pixels_.size(); i += 4) pixels_[i] = c.b, pixels_[i + 1] = c.g, pixels_[i + 2] = c.r;
        return BgraImage{pixels_.data(), static_cast<int64_t>(log_->width) * 4, log_->width, log_->height};
    }
    bool exists() override { return log_->exists.load(); }

private:
    std::shared_ptr<FakeFeedLog> log_;
    SetClock set_clock_;
    std::vector<uint8_t> pixels_;
};

// A display of scripted screens and windows; every feed it opens shares one
// log, and the next open's answer can be scripted.
class FakeCaptureSystem final : public CaptureSystem {
public:
    explicit FakeCaptureSystem(SetClock set_clock) : set_clock_(set_clock) {}

    bool supported() override { return is_supported; }
    std::vector<MonitorArea> monitors() override {
        std::lock_guard lock(mutex);
        ++monitor_lists;
        return screens;
    }
    std::vector<WindowEntry> windows() override {
        std::lock_guard lock(mutex);
        ++window_lists;
        return clients;
    }
    Result<std::unique_ptr<CaptureFeed>> open_monitor(const MonitorArea& area) override {
        std::lock_guard lock(mutex);
        opened.push_back(area.name);
        return open();
    }
    Result<std::unique_ptr<CaptureFeed>> open_window(uint64_t id) override {
        std::lock_guard lock(mutex);
        opened.push_back("window " + std::to_string(id));
        return open();
    }

    std::mutex mutex;
    bool is_supported = true;
    std::vector<MonitorArea> screens;
    std::vector<WindowEntry> clients;
    Result<void> open_result;
    std::shared_ptr<FakeFeedLog> feed = std::make_shared<FakeFeedLog>();
    std::vector<std::string> opened;
    int monitor_lists = 0;
    int window_lists = 0;

private:
    Result<std::unique_ptr<CaptureFeed>> open() {
        if (!open_result) return open_result.error();
        return std::unique_ptr<CaptureFeed>(std::make_unique<FakeFeed>(feed, set_clock_));
    }
    SetClock set_clock_;
};

// What a picture source handed on, for tests that wait for it.
struct ReceivedPictures {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VideoFrame> pictures;
    std::vector<Result<void>> errors;

    PictureSource sink() {
        return [this](VideoFrame f) {
            std::lock_guard lock(mutex);
            pictures.push_back(std::move(f));
            cv.notify_all();
        };
    }
    ErrorSink on_error() {
        return [this](Result<void> r) {
            std::lock_guard lock(mutex);
            errors.push_back(r);
            cv.notify_all();
        };
    }
    // Waits until pred(*this) holds, under the lock.
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    bool wait_errors(size_t n) {
        return wait_for([n](ReceivedPictures& r) { return r.errors.size() >= n; });
    }
    std::optional<VideoFrame> last() {
        std::lock_guard lock(mutex);
        if (pictures.empty()) return std::nullopt;
        return pictures.back();
    }
    size_t picture_count() {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
    std::vector<int64_t> times() {
        std::lock_guard lock(mutex);
        std::vector<int64_t> out;
        for (const VideoFrame& f : pictures) out.push_back(f.time);
        return out;
    }
};

}  // namespace tolvenbridge::testing
