// The call module's costs that a user could feel:
// - QrCode: a new version-40 text encoded and painted at 220 px (goal
//   at most 1 ms), beside a QImage::fill of the same canvas;
// - prepare_attachment of a 1 GiB file (goal: at least 0.8 times the speed
//   of `b2sum -l 256` over the same file in the same run, "vs_b2sum"), and
//   how soon a raised cancel flag stops it ("stop_us", goal within one
//   1 MiB read, "read_us").

#include "app/controllers/attachment_files.h"
#include "app/controllers/qr_code.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <qrcodegen/qrcodegen.hpp>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>

namespace tolvenbridge::app {
namespace {

constexpr qint64 kGiB = qint64{1} << 30;
constexpr qint64 kMiB = qint64{1} << 20;

QGuiApplication& app() {
    static QGuiApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "call_module_bench";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *application;
}

void BM_QImageFill220(benchmark::State& state) {
    app();
    QImage image(220, 220, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_QImageFill220)->Unit(benchmark::kMicrosecond);

void BM_QrCodeVersion40SetAndPaint220(benchmark::State& state) {
    app();
    // Two texts of the most version 40 carries, so every set encodes anew.
    const QString texts[] = {QString(2331, 'a'), QString(2331, 'b')};
    QrCode code;
    code.setSize(QSizeF(220, 220));
    QImage image(220, 220, QImage::Format_ARGB32_Premultiplied);
    int turn = 0;
    for (auto _ : state) {
        code.setText(texts[turn ^= 1]);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        code.paint(&painter);
        painter.end();
        benchmark::DoNotOptimize(image.bits());
    }
    if (code.modules() != 185) state.SkipWithError("not a version-40 symbol");
    // The fill of the same canvas in this run, as the ratio's reference.
    QElapsedTimer timer;
    timer.start();
    constexpr int kFills = 10'000;
    for (int i = 0; i < kFills; ++i) {
        image.fill(Qt::transparent);
        benchmark::DoNotOptimize(image.bits());
    }
    state.counters["fill_us"] = static_cast<double>(timer.nsecsElapsed()) / 1e3 / kFills;
    state.counters["goal_us"] = 1000;
}
BENCHMARK(BM_QrCodeVersion40SetAndPaint220)->Unit(benchmark::kMicrosecond);

// The two halves apart: the library's encoding of the text alone, and the
// painting of a symbol already encoded.
void BM_QrcodegenEncodeVersion40(benchmark::State& state) {
    std::string texts[] = {std::string(2331, 'a'), std::string(2331, 'b')};
    int turn = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            qrcodegen::QrCode::encodeText(texts[turn ^= 1].c_str(), qrcodegen::QrCode::Ecc::MEDIUM).getSize());
    }
}
BENCHMARK(BM_QrcodegenEncodeVersion40)->Unit(benchmark::kMicrosecond);

void BM_QrCodeVersion40Paint220(benchmark::State& state) {
    app();
    QrCode code;
    code.setSize(QSizeF(220, 220));
    code.setText(QString(2331, 'a'));
    QImage image(220, 220, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        code.paint(&painter);
        painter.end();
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_QrCodeVersion40Paint220)->Unit(benchmark::kMicrosecond);

// A 1 GiB file of varied bytes, made once for the run.
const QString& big_file() {
    static QTemporaryDir dir;
    static QString path = [] {
        const QString p = dir.filePath("big.bin");
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly)) return QString();
        QByteArray block(kMiB, '\0');
        for (qint64 i = 0; i < kGiB / kMiB; ++i) {
            for (qsizetype k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k / 4096);
            if (f.write(block) != block.size()) return QString();
        }
        return p;
    }();
    return path;
}

double b2sum_seconds(const QString& path) {
    QElapsedTimer timer;
    timer.start();
    QProcess p;
    p.start("b2sum", {"-l", "256", path});
    if (!p.waitForFinished(600'000) || p.exitCode() != 0) return 0;
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void BM_PrepareAttachment1GiB(benchmark::State& state) {
    app();
    const QString& path = big_file();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the 1 GiB file");
        return;
    }
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        Result<PreparedFile> prepared = prepare_attachment(path, nullptr);
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        if (!prepared.ok()) {
            state.SkipWithError("preparation failed");
            return;
        }
        state.SetIterationTime(seconds);
        ours += seconds;
        // The reference in the same run, in turn with ours, so both meet
        // the same load and page cache.
        theirs += b2sum_seconds(path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGiB);
    if (ours > 0 && theirs > 0) state.counters["vs_b2sum"] = theirs / ours;
    state.counters["goal_vs_b2sum"] = 0.8;
}
BENCHMARK(BM_PrepareAttachment1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrepareAttachmentCancel(benchmark::State& state) {
    app();
    const QString& path = big_file();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the 1 GiB file");
        return;
    }
    // One 1 MiB read, from the whole file's time.
    QElapsedTimer whole;
    whole.start();
    if (!prepare_attachment(path, nullptr).ok()) {
        state.SkipWithError("preparation failed");
        return;
    }
    const double read_us = static_cast<double>(whole.nsecsElapsed()) / 1e3 / static_cast<double>(kGiB / kMiB);
    double worst_us = 0;
    for (auto _ : state) {
        std::atomic<bool> cancel{false};
        std::atomic<int64_t> raised_ns{0};
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            raised_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            cancel = true;
        });
        const Result<PreparedFile> result = prepare_attachment(path, &cancel);
        const int64_t ended_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        raiser.join();
        if (result.ok() || result.error() != ErrorCode::Cancelled) {
            state.SkipWithError("not cancelled");
            return;
        }
        const double stop_us = static_cast<double>(ended_ns - raised_ns) / 1e3;
        state.SetIterationTime(stop_us / 1e6);
        worst_us = std::max(worst_us, stop_us);
    }
    state.counters["stop_us"] = worst_us;
    state.counters["read_us"] = read_us;
}
BENCHMARK(BM_PrepareAttachmentCancel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace
}  // namespace tolvenbridge::app

BENCHMARK_MAIN();
