// An honest member's camera and voice while another member offers and
// withdraws a camera claiming 16384 x 16384 without end, beside the same
// call without the churn in the same run: the pictures shown and sound
// blocks decoded at the watching member in 3 s each way (goal: during the
// churn at least 0.95 of those without it; goal_ratio is the reference).
#include "engine/src/call/call_testing.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/publishing.h"
#include "engine/src/devices/devices_testing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

StreamDescription claimed_camera() {
    StreamDescription d;
    d.id = kCameraSlot;
    d.name = "camera";
    d.codec = Codec::H264;
    d.format = VideoInfo{16'384, 16'384, 30, 1};
    d.latency = 200'000;
    return d;
}

void BM_HonestMemberDuringCameraChurn(benchmark::State& state) {
    std::atomic<uint64_t> pictures{0};
    std::vector<testing::PacedOutput> outputs(3);
    size_t made = 0;
    testing::CallRig rig(3, [&](CallConfig& c) {
        // Only A, the watching member, counts what it shows.
        const bool watcher = made == 0;
        c.camera_sink = [&pictures, watcher](const libkvel::PeerId&) {
            return [&pictures, watcher](VideoFrame) {
                if (watcher) ++pictures;
            };
        };
        c.output = &outputs[made++];
    });
    if (!rig.started() || !rig.met()) {
        state.SkipWithError("the rig did not meet");
        return;
    }
    Call& a = rig.call(0);
    MediaSession& hostile = rig.call(1).session();
    const libkvel::PeerId c = rig.id(2);
    testing::Feeder feeder;
    if (!publish_camera(rig.call(2), feeder.camera(), kCameraSlot) ||
        !publish_voice(rig.call(2), feeder.voice(), kVoiceSlot, 20'000)) {
        state.SkipWithError("the honest member cannot send");
        return;
    }
    feeder.run();
    const auto blocks = [&] {
        const auto voices = a.voice_stats();
        return voices.count(c) ? voices.at(c).frames : 0;
    };
    if (!testing::eventually([&] { return pictures.load() >= 10 && blocks() >= 10; })) {
        state.SkipWithError("the honest member is not played");
        return;
    }
    // Pictures and blocks that reach A in a 3 s window, with or without B's churn.
    const auto window = [&](bool churn) {
        const uint64_t p0 = pictures.load(), b0 = blocks();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            if (churn) {
                (void)hostile.publish(claimed_camera());
                hostile.unpublish(kCameraSlot);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return std::pair<double, double>(static_cast<double>(pictures.load() - p0),
                                         static_cast<double>(blocks() - b0));
    };
    std::pair<double, double> quiet{}, churned{};
    for (auto _ : state) {
        quiet = window(false);
        churned = window(true);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the last withdrawal settles
    }
    state.counters["quiet_pictures"] = quiet.first;
    state.counters["churn_pictures"] = churned.first;
    state.counters["pictures_ratio"] = quiet.first > 0 ? churned.first / quiet.first : 0;
    state.counters["quiet_blocks"] = quiet.second;
    state.counters["churn_blocks"] = churned.second;
    state.counters["blocks_ratio"] = quiet.second > 0 ? churned.second / quiet.second : 0;
    state.counters["goal_ratio"] = 0.95;
    feeder.end();
}
BENCHMARK(BM_HonestMemberDuringCameraChurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
