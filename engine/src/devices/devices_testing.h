#pragma once

// Test support for the devices folder: pictures filled by a rule, reading
// pictures back as numbers, a GPU picture whose read-back is scripted,
// sound outputs that stand in for a playback device, and sound for the voice
// processor: noise shaped like speech, and white noise. For the video
// codecs: moving pictures, their luma PSNR, and streams that the ffmpeg
// command line makes, read back packet by packet (the tests that read them
// link libavformat).

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/media/session_records.h"
#include "engine/src/devices/gpu_picture.h"
#include "engine/src/devices/video_frame.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <memory>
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

}  // namespace tolvenbridge::testing
