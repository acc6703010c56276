// file_digest of a 1 GB file beside coreutils' b2sum -l 256 of the same file
// in the same iteration; "vs_b2sum" is our rate over b2sum's (the goal is at
// least 0.9). The file stays in the page cache after the first read, so
// both read from memory.
#include "engine/src/call/file_id.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/transfer/transfer_testing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace tolvenbridge {
namespace {

constexpr uint64_t kSize = 1'000'000'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FileDigestBesideB2sum(benchmark::State& state) {
    libkvel::TempDir dir;
    const std::string path = dir.file("big");
    if (!libkvel::testing::make_sparse_file(path, kSize, 1 << 20, 1 << 20)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    double ours_total = 0;
    double theirs_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(("b2sum -l 256 " + path).c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("b2sum could not be run");
            return;
        }
        char line[256] = {};
        const bool read = fgets(line, sizeof(line), pipe) != nullptr;
        pclose(pipe);
        const double theirs = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const Result<FileId> id = file_digest(path, nullptr);
        const double ours = seconds_since(start);
        if (!read || !id.ok() || to_hex(id.value()) != std::string(line, 64)) {
            state.SkipWithError("the digests differ");
            return;
        }
        state.SetIterationTime(ours);
        ours_total += ours;
        theirs_total += theirs;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["b2sum_MBps"] = static_cast<double>(state.iterations() * kSize) / theirs_total / 1e6;
    state.counters["vs_b2sum"] = theirs_total / ours_total;
}
BENCHMARK(BM_FileDigestBesideB2sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
