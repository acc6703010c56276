// The receive side's timing on its hot paths: a warm playout buffer's insert
// and next (which must allocate nothing), the data queue at its capacity of
// 8192 beside a plain std::map doing the same insert and pop, and the quality
// figures of the jitter trace played through a playout buffer, reported as a
// regression figure. Every global operator new is counted.

#include "engine/src/call/call_testing.h"
#include "engine/src/call/data_queue.h"
#include "engine/src/call/playout_buffer.h"
#include "engine/src/core/core_testing.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

namespace {

using tolvenbridge::DataQueue;
using tolvenbridge::DataQueueConfig;
using tolvenbridge::EncodedFrame;
using tolvenbridge::PlayoutBuffer;
using tolvenbridge::PlayoutBufferConfig;
using tolvenbridge::PlayoutStep;
using tolvenbridge::testing::frame;

class AllocationCount {
public:
    AllocationCount(benchmark::State& state, const char* failure)
        : state_(state), failure_(failure), start_(tolvenbridge::testing::heap_allocations.load()) {}
    ~AllocationCount() {
        const uint64_t made = tolvenbridge::testing::heap_allocations.load() - start_;
        state_.counters["allocs/iter"] =
            benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
        if (made != 0) state_.SkipWithError(failure_);
    }

private:
    benchmark::State& state_;
    const char* failure_;
    uint64_t start_;
};

// One 20 ms frame in, then the steps that play it: the player's work per frame.
void BM_PlayoutInsertAndNext(benchmark::State& state) {
    PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
    int64_t n = 0;
    auto one = [&] {
        ++n;
        const int64_t t = n * 20'000;
        // A delay that varies over 0 to 30 ms, never in order for long.
        const int64_t now = t + 30'000 + (n * 7919) % 30'000;
        b.insert(frame(n, t), now);
        for (int i = 0; i < 4; ++i) {
            PlayoutStep s = b.next(now);
            benchmark::DoNotOptimize(s);
            if (s.kind != PlayoutStep::kFill) break;
        }
    };
    for (int i = 0; i < 2000; ++i) one();
    {
        AllocationCount count(state, "a warm playout buffer allocated");
        for (auto _ : state) one();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayoutInsertAndNext);

// At capacity every push forces the first frame out: one insert and one pop per frame.
void BM_DataQueueAtCapacity(benchmark::State& state) {
    DataQueue q(DataQueueConfig{30'000'000});
    int64_t n = 0;
    for (; n < 8192; ++n) q.push(frame(n, 0), 0);
    for (auto _ : state) {
        q.push(frame(n++, 0), 0);
        auto f = q.pop(0);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataQueueAtCapacity);

void BM_StdMapAtCapacity(benchmark::State& state) {
    std::map<uint64_t, EncodedFrame> q;
    uint64_t n = 0;
    for (; n < 8192; ++n) q.emplace(n, frame(static_cast<int64_t>(n), 0));
    for (auto _ : state) {
        q.emplace(n, frame(static_cast<int64_t>(n), 0));
        ++n;
        auto node = q.extract(q.begin());
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMapAtCapacity);

// The jitter trace's quality: where the target and delay settle against the
// quiet end's quantile plus a frame, and what did not play as sent, per minute.
void BM_JitterTraceQuality(benchmark::State& state) {
    const tolvenbridge::testing::JitterTrace trace(static_cast<uint64_t>(state.range(0)));
    PlayoutBuffer last(PlayoutBufferConfig::for_latency(400'000));
    int64_t delay_sum = 0, delay_samples = 0;
    for (auto _ : state) {
        PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
        delay_sum = delay_samples = 0;
        trace.play(b, [&](int64_t now) {
            if (now >= tolvenbridge::testing::JitterTrace::kQuietFrom + 2'000'000 &&
                now < tolvenbridge::testing::JitterTrace::kLength) {
                delay_sum += b.delay();
                ++delay_samples;
            }
        });
        last = b;
    }
    const double goal = static_cast<double>(trace.quiet_quantile + last.frame_duration());
    const double minutes = static_cast<double>(tolvenbridge::testing::JitterTrace::kLength) / 60e6;
    const auto& c = last.counters();
    state.counters["target_minus_goal_us"] = static_cast<double>(last.target()) - goal;
    state.counters["delay_minus_goal_us"] = static_cast<double>(delay_sum / delay_samples) - goal;
    state.counters["concealed_us/min"] = static_cast<double>(c.concealed_us) / minutes;
    state.counters["gap_us/min"] = static_cast<double>(c.gap_us) / minutes;
    state.counters["skipped_us/min"] = static_cast<double>(c.skipped_us) / minutes;
    state.counters["late/min"] = static_cast<double>(c.late) / minutes;
    state.counters["dropped/min"] = static_cast<double>(c.dropped) / minutes;
}
BENCHMARK(BM_JitterTraceQuality)->Arg(51)->Arg(52)->Arg(53)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
