// How long a job waits for a worker, and what idle workers cost. A caller
// hands the pool a task every `gap` microseconds (it waits the gap out on
// its own thread, so its sleep never hides a worker's wake-up); the task
// notes when it started. hand_over_p50/p99_us is the wait from post() to
// the task's start; worker_cpu_share is the CPU the workers burnt per wall
// second, over the worker count (1 means both spun the whole time); the
// run() figure is an eight-piece job's time end to end at the same gap.
#include <benchmark/benchmark.h>

#include "libkvel/core/steady_clock.h"
#include "libkvel/core/work_pool.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void wait_until(int64_t at) {
    while (libkvel::steady_now_ns() < at) {
    }
}

double percentile_us(std::vector<int64_t>& ns, double q) {
    if (ns.empty()) return 0;
    const size_t at = std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(at), ns.end());
    return static_cast<double>(ns[at]) / 1000.0;
}

constexpr size_t kWorkers = 2;

// Wall time, and the CPU the workers spent over it (the process's less the
// calling thread's), summed over the iterations.
struct WorkerMeter {
    int64_t wall = 0, caller_cpu = 0, cpu = 0;
    int64_t wall0 = 0, own0 = 0, cpu0 = 0;
    void start() {
        wall0 = libkvel::steady_now_ns();
        cpu0 = process_cpu_ns();
        own0 = thread_cpu_ns();
    }
    void stop() {
        wall += libkvel::steady_now_ns() - wall0;
        caller_cpu += thread_cpu_ns() - own0;
        cpu += process_cpu_ns() - cpu0;
    }
    double share() const {
        return static_cast<double>(cpu - caller_cpu) / static_cast<double>(wall) / static_cast<double>(kWorkers);
    }
};

void BM_PostHandOver(benchmark::State& state) {
    const int64_t gap_ns = state.range(0) * 1000;
    libkvel::WorkPool pool(kWorkers);
    std::vector<int64_t> waits;
    WorkerMeter meter;
    for (auto _ : state) {
        constexpr int kTasks = 2000;
        std::vector<int64_t> started(kTasks, 0), posted(kTasks, 0);
        std::atomic<int> done{0};
        meter.start();
        int64_t next = meter.wall0;
        for (int i = 0; i < kTasks; ++i) {
            wait_until(next);
            posted[static_cast<size_t>(i)] = libkvel::steady_now_ns();
            pool.post([&started, &done, i] {
                started[static_cast<size_t>(i)] = libkvel::steady_now_ns();
                done.fetch_add(1, std::memory_order_release);
            });
            next += gap_ns;
        }
        wait_until(next);
        while (done.load(std::memory_order_acquire) != kTasks) {
        }
        meter.stop();
        for (int i = 0; i < kTasks; ++i) waits.push_back(started[static_cast<size_t>(i)] - posted[static_cast<size_t>(i)]);
    }
    state.counters["hand_over_p50_us"] = percentile_us(waits, 0.50);
    state.counters["hand_over_p99_us"] = percentile_us(waits, 0.99);
    state.counters["worker_cpu_share"] = meter.share();
}
BENCHMARK(BM_PostHandOver)->ArgName("gap_us")->Arg(5)->Arg(50)->Arg(200)->Arg(1000)->Iterations(3)->UseRealTime();

void BM_RunEightPieces(benchmark::State& state) {
    const int64_t gap_ns = state.range(0) * 1000;
    libkvel::WorkPool pool(kWorkers);
    std::vector<int64_t> took;
    WorkerMeter meter;
    for (auto _ : state) {
        constexpr int kJobs = 2000;
        meter.start();
        int64_t next = meter.wall0;
        for (int j = 0; j < kJobs; ++j) {
            wait_until(next);
            const int64_t start = libkvel::steady_now_ns();
            // About a 1,200-byte seal each.
            auto piece = [](size_t) { wait_until(libkvel::steady_now_ns() + 1000); };
            pool.run(8, piece);
            took.push_back(libkvel::steady_now_ns() - start);
            next += gap_ns;
        }
        meter.stop();
    }
    state.counters["job_p50_us"] = percentile_us(took, 0.50);
    state.counters["job_p99_us"] = percentile_us(took, 0.99);
    state.counters["worker_cpu_share"] = meter.share();
}
BENCHMARK(BM_RunEightPieces)->ArgName("gap_us")->Arg(5)->Arg(50)->Arg(200)->Arg(1000)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
