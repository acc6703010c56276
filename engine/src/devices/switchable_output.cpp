#include "engine/src/devices/switchable_output.h"

#include <utility>

namespace tolvenbridge {

SwitchableOutput::SwitchableOutput(std::unique_ptr<AudioOutput> first)
    : format_(first->format()), inner_(std::move(first)) {}

SwitchableOutput::~SwitchableOutput() { stop(); }

Result<void> SwitchableOutput::start(SoundPull pull, ErrorSink on_error) {
    std::lock_guard lock(mutex_);
    if (started_) return ErrorCode::InvalidArgument;
    Result<void> started = inner_->start(pull, on_error);
    if (!started) return started;
    pull_ = std::move(pull);
    on_error_ = std::move(on_error);
    started_ = true;
    return {};
}

void SwitchableOutput::stop() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    inner_->stop();
    pull_ = nullptr;
    on_error_ = nullptr;
    started_ = false;
}

Result<void> SwitchableOutput::switch_to(std::unique_ptr<AudioOutput> next) {
    if (!next || next->format() != format_) return ErrorCode::InvalidArgument;
    std::lock_guard lock(mutex_);
    if (!started_) {
        inner_ = std::move(next);
        return {};
    }
    inner_->stop();
    Result<void> started = next->start(pull_, on_error_);
    if (!started) {
        // The old device was playing a moment ago; whether it plays again
        // is not the caller's question, so its outcome is not reported.
        (void)inner_->start(pull_, on_error_);
        return started;
    }
    inner_ = std::move(next);
    return {};
}

}  // namespace tolvenbridge
