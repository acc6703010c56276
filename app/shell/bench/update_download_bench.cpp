// The update download hashes and writes each chunk as it arrives. Goals:
// at least 0.8 x the speed of sha256sum over the same bytes, measured in
// the same run, and at most 8 MiB of peak RSS growth for 200 MiB.

#include "app/shell/update_check.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr qint64 kTotal = 200LL * 1024 * 1024;
constexpr qint64 kChunk = 64 * 1024;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_UpdateDownload200MiB(benchmark::State& state) {
    static int argc = 1;
    static char name[] = "update_download_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    QByteArray chunk(kChunk, 0);
    for (qint64 i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    double ours_s = 0, reference_s = 0;
    long growth_kib = 0;
    for (auto _ : state) {
        const long before = peak_rss_kib();
        QElapsedTimer clock;
        clock.start();
        auto download = tolvenbridge::app::UpdateDownload::open();
        if (!download) {
            state.SkipWithError("no download folder");
            return;
        }
        for (qint64 done = 0; done < kTotal; done += kChunk) download->append(chunk);
        download->finish();
        benchmark::DoNotOptimize(download->sha256());
        ours_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        growth_kib = peak_rss_kib() - before;
        // The same bytes through sha256sum, from the file now on disk.
        const QString command = "sha256sum '" + download->path() + "' > /dev/null";
        clock.restart();
        if (std::system(command.toLocal8Bit().constData()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        reference_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        download->remove();
    }
    state.counters["ours_MiBps"] = 200.0 / ours_s;
    state.counters["sha256sum_MiBps"] = 200.0 / reference_s;
    state.counters["ratio"] = reference_s / ours_s;
    state.counters["goal_ratio"] = 0.8;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["goal_rss_MiB"] = 8;
}
BENCHMARK(BM_UpdateDownload200MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
