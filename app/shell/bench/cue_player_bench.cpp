// CuePlayer::play runs in the GUI thread's event handlers: the goal is at
// most 20 us at the 99th percentile, with the player's stream pulling on its
// own thread meanwhile.

#include "app/shell/cue_player.h"
#include "app/shell/sound_cues.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using tolvenbridge::AudioFormat;
using tolvenbridge::AudioOutput;
using tolvenbridge::ErrorSink;
using tolvenbridge::Result;
using tolvenbridge::SoundPull;

// Pulls 10 ms every 10 ms, as a speaker does.
class PacedOutput : public AudioOutput {
public:
    ~PacedOutput() override { stop(); }
    const AudioFormat& format() const override { return format_; }
    Result<void> start(SoundPull pull, ErrorSink) override {
        running_ = true;
        thread_ = std::thread([this, pull = std::move(pull)] {
            std::vector<float> block(480);
            while (running_) {
                pull(block, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        return {};
    }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    AudioFormat format_{48000, 1};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

void BM_CuePlayerPlay(benchmark::State& state) {
    const tolvenbridge::app::SoundCues cues = tolvenbridge::app::make_sound_cues();
    tolvenbridge::app::CuePlayer player(
        []() -> Result<std::unique_ptr<AudioOutput>> { return std::unique_ptr<AudioOutput>(new PacedOutput()); },
        std::chrono::seconds(10));
    player.play(cues.message);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        player.play(cues.talkOn);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Some time between plays, as between user actions, so the pull runs.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    state.counters["goal_p99_us"] = 20;
}
BENCHMARK(BM_CuePlayerPlay)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
