#pragma once

// Test support for the devices folder: sound outputs that stand in for a
// playback device.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tolvenbridge::testing {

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

}  // namespace tolvenbridge::testing
