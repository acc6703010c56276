#pragma once

// Test support for the devices folder: pictures filled by a rule, reading
// pictures back as numbers, a GPU picture whose read-back is scripted,
// sound outputs that stand in for a playback device, and sound for the voice
// processor: noise shaped like speech, and white noise. A scripted V4L2
// device for the camera's logic, and a scripted display for the capture
// logic. For the video codecs: moving pictures, their luma PSNR, and streams
// that the ffmpeg command line makes, read back packet by packet (the tests
// that read them link libavformat).

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/audio_processor.h"
#include "engine/src/media/session_records.h"
#include "engine/src/devices/gpu_picture.h"
#include "engine/src/devices/v4l2_port.h"
#include "engine/src/devices/video_source.h"
#include "engine/src/devices/video_frame.h"

#include "libkvel/core/logger_testing.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <unistd.h>
extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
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

// What a FakeSource was told, kept apart from it as FakeOutputLog is.
struct FakeSourceLog {
    int starts = 0;  // calls of start, refused ones too
    int stops = 0;
    bool running = false;
    bool destroyed = false;
    Result<void> answer;  // start's answer
    // The callbacks of the last accepted start: the test delivers through them.
    SoundSink sink;
    ErrorSink on_error;
};

// A capture device the test drives from its own thread: deliver() is one block.
class FakeSource final : public AudioSource {
public:
    explicit FakeSource(std::shared_ptr<FakeSourceLog> log, AudioFormat format = {48'000, 1})
        : log_(std::move(log)), format_(format) {}
    ~FakeSource() override { log_->destroyed = true; }

    const AudioFormat& format() const override { return format_; }
    Result<void> start(SoundSink sink, ErrorSink on_error) override {
        ++log_->starts;
        if (!log_->answer) return log_->answer;
        log_->sink = std::move(sink);
        log_->on_error = std::move(on_error);
        log_->running = true;
        return {};
    }
    void stop() override {
        ++log_->stops;
        log_->running = false;
    }

private:
    std::shared_ptr<FakeSourceLog> log_;
    AudioFormat format_;
};

// A block of these interleaved samples.
inline AudioFrame sound_block(AudioFormat format, std::span<const float> samples, int64_t time) {
    SampleBlock block(format, samples.size() / format.channels);
    std::copy_n(samples.begin(), block.sample_span().size(), block.sample_span().begin());
    return block.stamp(time);
}

inline void deliver(FakeSourceLog& log, AudioFormat format, std::span<const float> samples, int64_t time) {
    log.sink(sound_block(format, samples, time));
}

inline double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// A voice processor that passes the microphone through unchanged (or fails
// when told) and keeps what it was given as the echo reference. Any thread.
class FakeProcessor final : public AudioProcessor {
public:
    struct Render {
        size_t samples = 0;
        double rms = 0;
        int64_t heard = 0;
    };
    void analyze_render(std::span<const float> samples, int64_t heard) override {
        std::lock_guard lock(mutex_);
        renders_.push_back({samples.size(), rms(samples), heard});
    }
    std::optional<AudioFrame> process_capture(const AudioFrame& frame) override {
        captures_.fetch_add(1);
        if (fail.load()) return std::nullopt;
        return frame;
    }
    bool voice_detected() const override { return voice.load(); }
    std::vector<Render> renders() {
        std::lock_guard lock(mutex_);
        return renders_;
    }
    uint64_t captures() const { return captures_.load(); }

    std::atomic<bool> fail{false};
    std::atomic<bool> voice{false};

private:
    std::mutex mutex_;
    std::vector<Render> renders_;
    std::atomic<uint64_t> captures_{0};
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

// Power of one frequency in mono samples at 48 kHz (Goertzel).
inline double power_at(const std::vector<float>& s, double hz) {
    const double w = 2 * M_PI * hz / 48'000;
    const double c = 2 * std::cos(w);
    double a = 0, b = 0;
    for (float v : s) {
        const double n = v + c * a - b;
        b = a;
        a = n;
    }
    return a * a + b * b - c * a * b;
}

// The loudest whole frequency from 100 Hz to 4 kHz.
inline double strongest_frequency(const std::vector<float>& s) {
    double best = 0, best_hz = 0;
    for (double hz = 100; hz <= 4'000; hz += 1) {
        const double p = power_at(s, hz);
        if (p > best) best = p, best_hz = hz;
    }
    return best_hz;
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

// A scripted V4L2 device. It answers for the nodes in `nodes`, set before
// use, and hands out the pictures pushed to it, each once a buffer is queued
// and the camera asks. Pictures are copied into the device's own buffers as
// a driver's DMA would fill them. A hook sees every ioctl first and answers
// in the device's place when it returns a value: a test's hostile driver.
struct FakeCameraSize {
    uint32_t width = 0, height = 0;
    std::vector<std::pair<uint32_t, uint32_t>> intervals;  // seconds per picture: numerator, denominator
};
struct FakeCameraFormat {
    uint32_t fourcc = 0;
    std::vector<FakeCameraSize> sizes;
};
struct FakeCameraNode {
    std::string path, link;
    std::string card = "Fake camera";
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeCameraFormat> formats;
    int32_t stride = 0;  // row length answered; 0: the format's own; negative: bottom-up
    int open_error = 0;  // open fails with this errno
    uint32_t colorspace = 0, ycbcr_enc = 0, quantization = 0;  // answered with the format
};
struct FakePicture {
    std::vector<uint8_t> bytes;  // what the device writes into the buffer
    int64_t at = 0;              // the clock's time when it is dequeued
    uint32_t flags = 0;          // buffer flags beside the timestamp type
    int64_t device_time_100ns = 0;  // its CLOCK_MONOTONIC stamp, 0: none
    int dequeue_error = 0;       // the dequeue fails with this errno instead
    bool poll_error = false;     // poll answers POLLERR instead
};

class FakeV4l2Device final : public V4l2Port {
public:
    std::vector<FakeCameraNode> nodes_list;
    using Hook = std::function<std::optional<int>(unsigned long request, void* arg)>;
    // May be changed while a camera streams.
    void set_hook(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Called with each picture's time as it is dequeued, to move a clock.
    std::function<void(int64_t)> on_dequeue;

    std::vector<VideoNode> nodes() override {
        std::vector<VideoNode> out;
        for (const FakeCameraNode& n : nodes_list) out.push_back({n.path, n.link});
        return out;
    }
    int open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < nodes_list.size(); ++i) {
            if (nodes_list[i].path != path) continue;
            if (nodes_list[i].open_error != 0) return -nodes_list[i].open_error;
            const int fd = next_fd_++;
            fds_[fd] = i;
            ++opens_;
            last_opened = path;
            return fd;
        }
        return -ENOENT;
    }
    int close(int fd) override {
        std::lock_guard lock(mutex_);
        return fds_.erase(fd) == 1 ? 0 : -EBADF;
    }
    void* mmap(int, size_t length, uint32_t offset) override {
        std::lock_guard lock(mutex_);
        const size_t i = offset / kOffsetStep;
        if (offset % kOffsetStep != 0 || i >= buffers_.size() || length > buffers_[i].bytes.size()) return nullptr;
        ++maps_;
        return buffers_[i].bytes.data();
    }
    int munmap(void*, size_t) override {
        std::lock_guard lock(mutex_);
        --maps_;
        return 0;
    }
    int poll(int, int timeout_ms) override {
        std::unique_lock lock(mutex_);
        ++polls_;
        const bool woke = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
            return !streaming_ || (!pictures_.empty() && (pictures_.front().poll_error || queued() > 0));
        });
        if (!streaming_) return POLLERR;
        if (!woke) return 0;
        if (pictures_.front().poll_error) {
            pictures_.pop_front();
            changed_.notify_all();
            return POLLERR;
        }
        return POLLIN;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::unique_lock lock(mutex_);
        if (Hook hook = hook_) {
            lock.unlock();
            if (std::optional<int> answer = hook(request, arg)) return *answer;
            lock.lock();
        }
        ++calls_[request];
        const auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        const FakeCameraNode& node = nodes_list[it->second];
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                std::memcpy(cap->card, node.card.data(), std::min(node.card.size(), sizeof(cap->card)));
                cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = node.caps;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* desc = static_cast<v4l2_fmtdesc*>(arg);
                if (desc->index >= node.formats.size()) return -EINVAL;
                desc->pixelformat = node.formats[desc->index].fourcc;
                if (desc->pixelformat == V4L2_PIX_FMT_MJPEG) desc->flags = V4L2_FMT_FLAG_COMPRESSED;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* size = static_cast<v4l2_frmsizeenum*>(arg);
                const FakeCameraFormat* f = format_of(node, size->pixel_format);
                if (f == nullptr || size->index >= f->sizes.size()) return -EINVAL;
                size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                size->discrete.width = f->sizes[size->index].width;
                size->discrete.height = f->sizes[size->index].height;
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* ival = static_cast<v4l2_frmivalenum*>(arg);
                const FakeCameraSize* s = size_of(node, ival->pixel_format, ival->width, ival->height);
                if (s == nullptr || ival->index >= s->intervals.size()) return -EINVAL;
                ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                ival->discrete.numerator = s->intervals[ival->index].first;
                ival->discrete.denominator = s->intervals[ival->index].second;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
                if (size_of(node, pix.pixelformat, pix.width, pix.height) == nullptr) return -EINVAL;
                PixelFormat format = PixelFormat::I420;
                set_format = pix;
                if (pix.pixelformat == V4L2_PIX_FMT_YUYV) format = PixelFormat::YUYV;
                if (pix.pixelformat == V4L2_PIX_FMT_NV12) format = PixelFormat::NV12;
                if (pix.pixelformat == V4L2_PIX_FMT_BGR32 || pix.pixelformat == V4L2_PIX_FMT_XBGR32) {
                    format = PixelFormat::BGRA;
                }
                const int64_t row = node.stride != 0 ? node.stride : static_cast<int64_t>(plane_row_bytes(format, 0, pix.width));
                pix.bytesperline = static_cast<uint32_t>(static_cast<int32_t>(row));
                const uint64_t rows = format == PixelFormat::I420 || format == PixelFormat::NV12
                                          ? uint64_t{pix.height} + (pix.height + 1) / 2
                                          : pix.height;
                pix.sizeimage = static_cast<uint32_t>(static_cast<uint64_t>(row < 0 ? -row : row) * rows);
                pix.colorspace = node.colorspace;
                pix.ycbcr_enc = node.ycbcr_enc;
                pix.quantization = node.quantization;
                sizeimage_ = pix.sizeimage;
                return 0;
            }
            case VIDIOC_S_PARM:
                set_interval = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
                return 0;
            case VIDIOC_REQBUFS: {
                auto* req = static_cast<v4l2_requestbuffers*>(arg);
                buffers_.clear();
                req->count = std::min<uint32_t>(req->count, 4);
                for (uint32_t i = 0; i < req->count; ++i) buffers_.push_back(Slot{std::vector<uint8_t>(sizeimage_), false});
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (buf->index >= buffers_.size()) return -EINVAL;
                buf->length = static_cast<uint32_t>(buffers_[buf->index].bytes.size());
                buf->m.offset = buf->index * kOffsetStep;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (buf->index >= buffers_.size() || buffers_[buf->index].queued) return -EINVAL;
                buffers_[buf->index].queued = true;
                changed_.notify_all();
                return 0;
            }
            case VIDIOC_DQBUF:
                return dequeue(*static_cast<v4l2_buffer*>(arg), lock);
            case VIDIOC_STREAMON:
                streaming_ = true;
                ++streamons_;
                changed_.notify_all();
                return 0;
            case VIDIOC_STREAMOFF:
                streaming_ = false;
                for (Slot& s : buffers_) s.queued = false;
                changed_.notify_all();
                return 0;
            default:
                return -ENOTTY;
        }
    }

    void push(FakePicture picture) {
        std::lock_guard lock(mutex_);
        pictures_.push_back(std::move(picture));
        changed_.notify_all();
    }
    // Waits until every pushed picture was taken and its buffer given back
    // (or the stream ended); false when that took longer than the limit.
    bool wait_taken(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] {
            return !streaming_ || (pictures_.empty() && queued() == buffers_.size());
        });
    }
    // Whether an address lies in one of the device's buffers.
    bool owns(const void* address) {
        std::lock_guard lock(mutex_);
        const auto* p = static_cast<const uint8_t*>(address);
        for (const Slot& s : buffers_) {
            if (p >= s.bytes.data() && p < s.bytes.data() + s.bytes.size()) return true;
        }
        return false;
    }
    int calls(unsigned long request) {
        std::lock_guard lock(mutex_);
        return calls_[request];
    }
    int open_fds() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(fds_.size());
    }
    int mapped() {
        std::lock_guard lock(mutex_);
        return maps_;
    }
    int opens() {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    bool streaming() {
        std::lock_guard lock(mutex_);
        return streaming_;
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return pictures_.size();
    }

    std::string last_opened;       // the path of the last open
    v4l2_pix_format set_format{};  // the last format set
    v4l2_fract set_interval{};      // the last rate set

private:
    static constexpr uint32_t kOffsetStep = 1u << 24;
    struct Slot {
        std::vector<uint8_t> bytes;
        bool queued = false;
    };

    size_t queued() const {
        return static_cast<size_t>(std::count_if(buffers_.begin(), buffers_.end(), [](const Slot& s) { return s.queued; }));
    }
    static const FakeCameraFormat* format_of(const FakeCameraNode& node, uint32_t fourcc) {
        for (const FakeCameraFormat& f : node.formats) {
            if (f.fourcc == fourcc) return &f;
        }
        return nullptr;
    }
    static const FakeCameraSize* size_of(const FakeCameraNode& node, uint32_t fourcc, uint32_t width, uint32_t height) {
        const FakeCameraFormat* f = format_of(node, fourcc);
        if (f == nullptr) return nullptr;
        for (const FakeCameraSize& s : f->sizes) {
            if (s.width == width && s.height == height) return &s;
        }
        return nullptr;
    }
    int dequeue(v4l2_buffer& buf, std::unique_lock<std::mutex>& lock) {
        if (!streaming_) return -EINVAL;
        if (pictures_.empty() || pictures_.front().poll_error) return -EAGAIN;
        if (pictures_.front().dequeue_error != 0) {
            const int err = pictures_.front().dequeue_error;
            pictures_.pop_front();
            changed_.notify_all();
            return -err;
        }
        const auto slot = std::find_if(buffers_.begin(), buffers_.end(), [](const Slot& s) { return s.queued; });
        if (slot == buffers_.end()) return -EAGAIN;
        FakePicture picture = std::move(pictures_.front());
        pictures_.pop_front();
        slot->queued = false;
        const size_t used = std::min(picture.bytes.size(), slot->bytes.size());
        std::copy_n(picture.bytes.begin(), used, slot->bytes.begin());
        buf.index = static_cast<uint32_t>(slot - buffers_.begin());
        buf.bytesused = static_cast<uint32_t>(used);
        buf.length = static_cast<uint32_t>(slot->bytes.size());
        buf.flags = picture.flags;
        if (picture.device_time_100ns != 0 && (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == 0) {
            buf.flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        }
        buf.timestamp.tv_sec = picture.device_time_100ns / 10'000'000;
        buf.timestamp.tv_usec = picture.device_time_100ns % 10'000'000 / 10;
        if (on_dequeue) {
            // The clock moves outside the device's lock, as time does.
            lock.unlock();
            on_dequeue(picture.at);
            lock.lock();
        }
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, size_t> fds_;
    int next_fd_ = 100;
    int opens_ = 0;
    int maps_ = 0;
    int polls_ = 0;
    int streamons_ = 0;
    bool streaming_ = false;
    uint32_t sizeimage_ = 0;
    std::vector<Slot> buffers_;
    std::deque<FakePicture> pictures_;
    std::map<unsigned long, int> calls_;
    Hook hook_;
};
// A picture that moves with t: diagonal luma ramps over a checker texture
// and slowly turning chroma, so encoders have real work and a smooth
// target for PSNR.
inline VideoFrame moving_picture(PixelFormat format, uint32_t width, uint32_t height, int t, int64_t time,
                                 VideoColor color = {}) {
    return filled_picture(
        format, width, height,
        [t, format](unsigned plane, uint64_t row, uint64_t byte) -> uint8_t {
            if (plane == 0) {
                const uint64_t x = byte + 2 * static_cast<uint64_t>(t);
                const uint64_t texture = ((x / 16 + row / 16) % 2) * 24;
                return static_cast<uint8_t>(40 + (x + row) % 160 + texture);
            }
            // NV12 interleaves U and V in one plane; I420 has one per plane.
            const bool v = format == PixelFormat::NV12 ? byte % 2 == 1 : plane == 2;
            const uint64_t x = format == PixelFormat::NV12 ? byte / 2 : byte;
            return static_cast<uint8_t>(v ? 128 + (row + static_cast<uint64_t>(t)) % 48 : 100 + (x + row) % 56);
        },
        time, color);
}

// Luma PSNR in dB of b against a (same size); 99 for equal pictures.
inline double luma_psnr(const VideoFrame& a, const VideoFrame& b) {
    double error = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        const uint8_t* ra = a.planes[0].data + static_cast<int64_t>(y) * a.planes[0].stride;
        const uint8_t* rb = b.planes[0].data + static_cast<int64_t>(y) * b.planes[0].stride;
        for (uint32_t x = 0; x < a.width; ++x) {
            const double d = static_cast<double>(ra[x]) - rb[x];
            error += d * d;
        }
    }
    if (error == 0) return 99;
    const double mse = error / (static_cast<double>(a.width) * a.height);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// What the process writes to standard error while it lives, in a file of
// its own; standard error is put back by text() or the end.
class StandardErrorCapture {
public:
    StandardErrorCapture() : path_(dir_.file("stderr.txt")) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved_ >= 0 && file >= 0) ::dup2(file, 2);
        if (file >= 0) ::close(file);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    bool capturing() const { return saved_ >= 0; }
    // Everything written so far; ends the capture.
    std::string text() {
        restore();
        return libkvel::read_text(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    libkvel::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

inline bool have_ffmpeg_cli() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// The ffmpeg command line with these arguments, quiet and overwriting; the
// arguments are the test's own, never outside text.
inline bool run_ffmpeg_cli(const std::string& arguments) {
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct StreamFile {
    Buffer extradata;  // empty when the container carries none
    std::vector<EncodedFrame> packets;  // in file order, numbered from 0
    int width = 0;
    int height = 0;
};

// The first video stream of a file, as the frames a member would send.
inline std::optional<StreamFile> read_stream_file(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<StreamFile> out;
    const int index = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        out.emplace();
        const AVCodecParameters* parameters = format->streams[index]->codecpar;
        out->width = parameters->width;
        out->height = parameters->height;
        if (parameters->extradata_size > 0) {
            out->extradata = Buffer::copy_of({parameters->extradata, static_cast<size_t>(parameters->extradata_size)});
        }
        const AVRational time_base = format->streams[index]->time_base;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                EncodedFrame frame;
                frame.frame_number = static_cast<int64_t>(out->packets.size());
                frame.key_frame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
                const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                frame.timestamp = pts == AV_NOPTS_VALUE ? frame.frame_number * 33'333
                                                        : av_rescale_q(pts, time_base, AVRational{1, 1'000'000});
                frame.payload = Buffer::copy_of({packet->data, static_cast<size_t>(packet->size)});
                out->packets.push_back(std::move(frame));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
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

// What a sound stream's on_error was told, in order, for a test to wait on.
class SoundErrors {
public:
    ErrorSink sink() {
        return [this](Result<void> r) {
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
            changed_.notify_all();
        };
    }
    // Until at least n came, or the limit passed.
    bool wait(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    }
    std::vector<Result<void>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Result<void>> seen_;
};

}  // namespace tolvenbridge::testing
