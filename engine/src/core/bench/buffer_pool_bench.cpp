// Steady-state cost of the buffer pool, beside plain heap allocation of the
// same sizes. Every global operator new of this program is counted, so the
// "allocs/iter" counter shows whether the pooled paths allocate at all.

#include "engine/src/core/buffer.h"
#include "engine/src/core/core_testing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using tolvenbridge::Buffer;
using tolvenbridge::BufferPool;

// Counts the allocations of the timed loop only, and fails the run when a
// path that must not allocate does.
class AllocationCount {
public:
    explicit AllocationCount(benchmark::State& state, bool must_be_zero)
        : state_(state), must_be_zero_(must_be_zero), start_(tolvenbridge::testing::heap_allocations.load()) {}
    ~AllocationCount() {
        const uint64_t made = tolvenbridge::testing::heap_allocations.load() - start_;
        state_.counters["allocs/iter"] =
            benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
        if (must_be_zero_ && made != 0) state_.SkipWithError("the pooled path allocated");
    }

private:
    benchmark::State& state_;
    bool must_be_zero_;
    uint64_t start_;
};

void BM_PoolAcquireRelease(benchmark::State& state) {
    BufferPool& pool = BufferPool::default_pool();
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    BufferPool::release(pool.acquire(size));  // warm the free list
    {
        AllocationCount count(state, true);
        for (auto _ : state) {
            BufferPool::Block* block = pool.acquire(size);
            benchmark::DoNotOptimize(block);
            BufferPool::release(block);
        }
    }
}
BENCHMARK(BM_PoolAcquireRelease)->Arg(200)->Arg(1500)->Arg(65536)->Arg(1 << 20);

// A call's frames: several buffers in flight, each with headroom, a header
// prepended, a copy handed to a second consumer.
void BM_BufferFrameCycle(benchmark::State& state) {
    constexpr size_t kInFlight = 16;
    std::vector<Buffer> in_flight(kInFlight);
    size_t next = 0;
    const auto one_frame = [&] {
        Buffer frame = Buffer::allocate(1200, 128);
        frame.extend(1200);
        frame.prepend(16);
        Buffer second_consumer = frame;
        benchmark::DoNotOptimize(second_consumer.data());
        in_flight[next] = std::move(frame);
        next = (next + 1) % kInFlight;
    };
    // Warm up: fill the ring and put one spare block on the free list.
    for (size_t i = 0; i <= kInFlight; ++i) one_frame();
    {
        AllocationCount count(state, true);
        for (auto _ : state) one_frame();
    }
}
BENCHMARK(BM_BufferFrameCycle);

// Reference: the heap for the same sizes.
void BM_HeapNewDelete(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    AllocationCount count(state, false);
    for (auto _ : state) {
        auto* bytes = new uint8_t[size];
        benchmark::DoNotOptimize(bytes);
        delete[] bytes;
    }
}
BENCHMARK(BM_HeapNewDelete)->Arg(200)->Arg(1500)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
