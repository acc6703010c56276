// Render-thread cost of showing a 1080p NV12 picture per frame at 60 fps,
// beside a plain QRhi upload of the same bytes into two textures in the same
// window and run. Each iteration's time is the render thread's from the
// start of the frame's sync to its swap; "vs_plain_qrhi" is the view's mean
// over the plain upload's. Runs on a private Xvfb with Mesa's software
// OpenGL, as the drawing tests do.

#include "app/video/video_testing.h"
#include "app/video/video_view.h"
#include "engine/src/devices/video_frame.h"

#include <benchmark/benchmark.h>

#include <QQuickView>
#include <QSGRendererInterface>
#include <QtGui/private/qrhi_p.h>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace tolvenbridge::app {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);

VideoFrame picture_1080p() {
    PictureBlock block(PixelFormat::NV12, kWidth, kHeight);
    for (unsigned i = 0; i < 2; ++i) {
        for (uint64_t y = 0; y < plane_rows(PixelFormat::NV12, i, kHeight); ++y) {
            std::memset(block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride,
                        static_cast<int>(40 + y % 160), plane_row_bytes(PixelFormat::NV12, i, kWidth));
        }
    }
    return block.stamp(0, {});
}

// One window for both cases, with the render thread's time of each frame.
struct Bench {
    QQuickView window;
    VideoView* view = nullptr;
    VideoFrame picture = picture_1080p();
    std::atomic<int64_t> sync_started{0};
    std::atomic<int64_t> frame_ns{0};
    std::atomic<int> frames{0};

    // The plain upload, done on the render thread before the pass.
    std::atomic<bool> plain_armed{false};
    QRhiTexture* plain[2] = {};

    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool open() {
        view = new VideoView(window.contentItem());
        view->setSize(QSizeF(16, 9));
        QObject::connect(&window, &QQuickWindow::beforeSynchronizing, &window,
                         [this] { sync_started.store(now_ns()); }, Qt::DirectConnection);
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] {
            frame_ns.store(now_ns() - sync_started.load());
            frames.fetch_add(1);
        }, Qt::DirectConnection);
        QObject::connect(&window, &QQuickWindow::beforeRendering, &window, [this] { plain_upload(); },
                         Qt::DirectConnection);
        QObject::connect(&window, &QQuickWindow::sceneGraphInvalidated, &window, [this] {
            for (QRhiTexture*& t : plain) {
                delete t;
                t = nullptr;
            }
        }, Qt::DirectConnection);
        return testing::show_window(window, QSize(480, 270));
    }

    void plain_upload() {
        if (!plain_armed.exchange(false)) return;
        QSGRendererInterface* ri = window.rendererInterface();
        auto* rhi = static_cast<QRhi*>(ri->getResource(&window, QSGRendererInterface::RhiResource));
        auto* swapchain = static_cast<QRhiSwapChain*>(ri->getResource(&window, QSGRendererInterface::RhiSwapchainResource));
        if (rhi == nullptr || swapchain == nullptr) return;
        const QSize sizes[2] = {QSize(kWidth, kHeight), QSize(kWidth / 2, kHeight / 2)};
        const QRhiTexture::Format formats[2] = {QRhiTexture::R8, QRhiTexture::RG8};
        QRhiResourceUpdateBatch* batch = rhi->nextResourceUpdateBatch();
        for (int i = 0; i < 2; ++i) {
            if (plain[i] == nullptr) {
                plain[i] = rhi->newTexture(formats[i], sizes[i], 1, {});
                plain[i]->create();
            }
            const Plane& p = picture.planes[i];
            const auto bytes = static_cast<qsizetype>((plane_rows(PixelFormat::NV12, i, kHeight) - 1) * p.stride +
                                                      plane_row_bytes(PixelFormat::NV12, i, kWidth));
            QRhiTextureSubresourceUploadDescription d(
                QByteArray::fromRawData(reinterpret_cast<const char*>(p.data), bytes));
            d.setDataStride(static_cast<quint32>(p.stride));
            batch->uploadTexture(plain[i], QRhiTextureUploadDescription({QRhiTextureUploadEntry(0, 0, d)}));
        }
        swapchain->currentFrameCommandBuffer()->resourceUpdate(batch);
    }

    // Waits for the frame after `before` and paces to 60 fps; false when no
    // frame came.
    bool next_frame(int before, std::chrono::steady_clock::time_point started) {
        if (!QTest::qWaitFor([&] { return frames.load() > before; }, 10'000)) return false;
        std::this_thread::sleep_until(started + kFramePeriod);
        return true;
    }
};

Bench* bench = nullptr;
// Over every repetition of the plain upload, so that the ratio does not
// hang on one.
double plain_total_ns = 0;
double plain_frames = 0;

void BM_PlainQRhiUpload(benchmark::State& state) {
    bench->view->setVisible(false);
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const int before = bench->frames.load();
        bench->plain_armed.store(true);
        bench->window.update();
        if (!bench->next_frame(before, started)) {
            state.SkipWithError("no frame was drawn");
            break;
        }
        const double ns = static_cast<double>(bench->frame_ns.load());
        total += ns;
        state.SetIterationTime(ns / 1e9);
    }
    plain_total_ns += total;
    plain_frames += static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3 / 2);
}

// The argument is the item's width (16:9). Mesa's software renderer pays
// for every drawn pixel of the YUV shader, so the small item shows the
// upload's cost and the large one adds the drawing's.
void BM_VideoViewUpload(benchmark::State& state) {
    const auto width = static_cast<qreal>(state.range(0));
    bench->view->setSize(QSizeF(width, width * 9 / 16));
    bench->view->setVisible(true);
    std::function<void(VideoFrame)> sink = bench->view->sink();
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const int before = bench->frames.load();
        sink(bench->picture);  // shares the pixels; every picture is uploaded
        if (!bench->next_frame(before, started)) {
            state.SkipWithError("no frame was drawn");
            break;
        }
        const double ns = static_cast<double>(bench->frame_ns.load());
        total += ns;
        state.SetIterationTime(ns / 1e9);
    }
    const double mean = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
    if (plain_frames > 0) state.counters["vs_plain_qrhi"] = mean / (plain_total_ns / plain_frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3 / 2);
}

BENCHMARK(BM_PlainQRhiUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VideoViewUpload)->Arg(16)->Arg(480)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tolvenbridge::app

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string& why = tolvenbridge::app::testing::start_gui();
    if (!why.empty()) {
        std::fprintf(stderr, "video_upload_bench needs a private X server: %s\n", why.c_str());
        return 0;
    }
    int rc = 1;
    {
        tolvenbridge::app::Bench bench;
        tolvenbridge::app::bench = &bench;
        if (bench.open()) {
            benchmark::RunSpecifiedBenchmarks();
            rc = 0;
        } else {
            std::fprintf(stderr, "the window was not exposed\n");
        }
        tolvenbridge::app::bench = nullptr;
    }
    benchmark::Shutdown();
    tolvenbridge::app::testing::stop_gui();
    return rc;
}
