// The call's frame routing with 6 cameras and 6 voices playing, members of
// a rig on loopback: Call::on_frame on one thread, alone and while the tick
// and a statistics sample run on two others, every millisecond and back to
// back (goal: 100,000 frames a second; wait_ns_per_frame is the time a
// frame lost against routing alone, the wait on the players mutex), and
// Call::tick with those players (goal: at most 1 ms).
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr size_t kMembers = 6;

StreamDescription described(uint32_t id, const char* name, bool video) {
    StreamDescription d;
    d.id = id;
    d.name = name;
    if (video) {
        d.codec = Codec::H264;
        d.format = VideoInfo{320, 240, 30, 1};
        d.latency = 200'000;
    } else {
        d.codec = Codec::Opus;
        d.format = AudioInfo{48'000, 1};
        d.latency = 400'000;
    }
    return d;
}

// Call 0 plays a camera and a voice of each of the six others.
struct Room {
    Room()
        : outputs(kMembers + 1),
          rig(kMembers + 1, [this](CallConfig& c) {
              c.camera_sink = [](const libkvel::PeerId&) { return [](VideoFrame) {}; };
              c.max_cameras = static_cast<int64_t>(kMembers);
              c.output = &outputs[made++];
          }) {
        if (!rig.started() || !rig.met()) return;
        for (size_t i = 1; i <= kMembers; ++i) {
            (void)rig.call(i).session().publish(described(3, "camera", true));
            (void)rig.call(i).session().publish(described(4, "voice", false));
            members.push_back(rig.id(i));
        }
        ready = testing::eventually([&] {
            return rig.call(0).playing_peers().size() == kMembers && rig.call(0).voice_stats().size() == kMembers;
        });
    }

    std::vector<testing::PacedOutput> outputs;
    size_t made = 0;
    testing::CallRig rig;
    std::vector<libkvel::PeerId> members;
    bool ready = false;
};

Room& room() {
    static Room* r = new Room();  // lives to the end: the players' threads run on
    return *r;
}

// Nanoseconds per frame with nobody else at the mutex, for the wait figure.
std::atomic<double> alone_ns{0};

// others_pause_us: below 0 nobody else runs; 0 the tick and the sample run
// back to back (the worst case); above 0 each pauses that long between runs
// (the call itself ticks every 200 ms and samples once a second).
void route(benchmark::State& state, int64_t others_pause_us) {
    Room& r = room();
    if (!r.ready) {
        state.SkipWithError("the room did not fill");
        return;
    }
    Call& call = r.rig.call(0);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> others;
    const auto pause = std::chrono::microseconds(others_pause_us);
    if (others_pause_us >= 0) {
        others.emplace_back([&] {
            while (!stop.load()) {
                CallTestAccess::tick(call);
                if (others_pause_us > 0) std::this_thread::sleep_for(pause);
            }
        });
        others.emplace_back([&] {
            while (!stop.load()) {
                benchmark::DoNotOptimize(call.camera_samples());
                benchmark::DoNotOptimize(call.voice_stats());
                if (others_pause_us > 0) std::this_thread::sleep_for(pause);
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        for (size_t m = 0; m < kMembers; ++m) {
            EncodedFrame frame;
            frame.frame_number = n;
            frame.timestamp = n * 20'000;
            frame.stream_id = (n & 1) ? 3 : 4;
            CallTestAccess::on_frame(call, r.members[m], std::move(frame));
        }
        ++n;
    }
    const double per_frame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(std::max<int64_t>(1, state.iterations() * static_cast<int64_t>(kMembers)));
    stop = true;
    others.clear();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMembers));
    if (others_pause_us < 0) {
        alone_ns = per_frame;
    } else if (alone_ns.load() > 0) {
        // What a frame waited for the players mutex (and for the core), on average.
        state.counters["wait_ns_per_frame"] = std::max(0.0, per_frame - alone_ns.load());
    }
}

void BM_OnFrameAlone(benchmark::State& state) { route(state, -1); }
void BM_OnFrameWithTickAndSampleEveryMs(benchmark::State& state) { route(state, 1000); }
void BM_OnFrameWithTickAndSampleBackToBack(benchmark::State& state) { route(state, 0); }

void BM_Tick(benchmark::State& state) {
    Room& r = room();
    if (!r.ready) {
        state.SkipWithError("the room did not fill");
        return;
    }
    for (auto _ : state) CallTestAccess::tick(r.rig.call(0));
    state.counters["cameras"] = static_cast<double>(r.rig.call(0).playing_peers().size());
}

BENCHMARK(BM_OnFrameAlone)->UseRealTime();
BENCHMARK(BM_OnFrameWithTickAndSampleEveryMs)->UseRealTime();
BENCHMARK(BM_OnFrameWithTickAndSampleBackToBack)->UseRealTime();
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
