#pragma once

// The speaker output the controller gives a call: the playback device behind
// it can be exchanged while the call plays, and the call never notices.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"

#include <memory>
#include <mutex>

namespace tolvenbridge {

class SwitchableOutput final : public AudioOutput {
public:
    // Takes the first inner output (not null) and keeps its format for good.
    explicit SwitchableOutput(std::unique_ptr<AudioOutput> first);
    // Stops the inner output when started.
    ~SwitchableOutput() override;
    SwitchableOutput(const SwitchableOutput&) = delete;
    SwitchableOutput& operator=(const SwitchableOutput&) = delete;

    const AudioFormat& format() const override { return format_; }
    // Starts the inner output with copies of the callbacks, kept for later
    // switches. A second start gives invalid argument and leaves the inner
    // output alone; the inner output's failure comes back unchanged.
    Result<void> start(SoundPull pull, ErrorSink on_error) override;
    void stop() override;

    // Owner's thread. Makes next the inner output, started when this output
    // is. A null next or one of another format gives invalid argument; when
    // next will not start, the old output is started again and next's error
    // returned. A refused next is destroyed. The old inner output may still
    // be calling pull until its stop returns.
    Result<void> switch_to(std::unique_ptr<AudioOutput> next);

private:
    const AudioFormat format_;
    std::mutex mutex_;
    std::unique_ptr<AudioOutput> inner_;
    SoundPull pull_;
    ErrorSink on_error_;
    bool started_ = false;
};

}  // namespace tolvenbridge
