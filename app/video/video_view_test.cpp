// The video view drawn for real: a QQuickView on an X server of the test's
// own, the scene graph on OpenGL through Mesa's software renderer, and the
// window read back with grabWindow. Colours are checked against the
// engine's YUV to RGB matrix, geometry against the fitted and snapped
// rectangle, and the hand-over by what reaches the GUI and render threads.

#include "app/video/video_material.h"
#include "app/video/video_node.h"
#include "app/video/video_testing.h"
#include "app/video/video_view.h"
#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace tolvenbridge::app {
namespace {

using testing::kBackground;

#define NEED_GUI()                                                                    \
    do {                                                                              \
        const std::string& why = testing::start_gui();                                \
        if (!why.empty()) GTEST_SKIP() << "drawing needs a private X server: " << why; \
    } while (0)

constexpr int kPatienceMs = 20'000;

// Ends the X server inside main, before exit.
class GuiEnvironment final : public ::testing::Environment {
public:
    void TearDown() override { testing::stop_gui(); }
};
[[maybe_unused]] const ::testing::Environment* const kGuiEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

struct Yuv {
    uint8_t y = 0, u = 0, v = 0;
};

// What the engine's matrix makes of one sample, in 8-bit RGB.
QColor expected_rgb(VideoColor color, Yuv s) {
    const ShaderMatrix m = yuv_to_rgb_matrix(color);
    int c[3];
    for (int row = 0; row < 3; ++row) {
        const double value = m[row][0] * s.y / 255.0 + m[row][1] * s.u / 255.0 + m[row][2] * s.v / 255.0 + m[row][3];
        c[row] = static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
    }
    return QColor(c[0], c[1], c[2]);
}

std::string text_of(const QColor& c) {
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

std::string rect_text(const QRect& r) {
    return "x " + std::to_string(r.left()) + ".." + std::to_string(r.right()) + ", y " + std::to_string(r.top()) + ".." +
           std::to_string(r.bottom());
}

::testing::AssertionResult near(const QColor& got, const QColor& want, int tolerance = 3) {
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "drew " << text_of(got) << ", wanted " << text_of(want);
}

// How a test picture's planes are laid out in memory.
enum class Layout {
    Pooled,  // a PictureBlock: strides rounded up to 64
    Tight,  // borrowed, stride = row bytes, each plane's last byte just before an unreadable page
    Wide,  // borrowed, 200 bytes of 0xff after each row
};

// Borrowed planes, each at the end of its own mapping and followed by a page
// that may not be read, so that a read past a plane's last byte faults.
class GuardedPlanes {
public:
    GuardedPlanes() = default;
    GuardedPlanes(const GuardedPlanes&) = delete;
    GuardedPlanes& operator=(const GuardedPlanes&) = delete;
    ~GuardedPlanes() {
        for (const auto& [base, length] : maps_) ::munmap(base, length);
    }
    uint8_t* allocate(size_t bytes) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t body = (bytes + page - 1) / page * page;
        void* base = ::mmap(nullptr, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        maps_.emplace_back(base, body + page);
        auto* bytes_at = static_cast<uint8_t*>(base);
        ::mprotect(bytes_at + body, page, PROT_NONE);
        return bytes_at + body - bytes;
    }

private:
    std::vector<std::pair<void*, size_t>> maps_;
};

// A picture whose left part is one colour and the rest another; the split
// falls on an even column so that chroma splits with it. A wrong row pitch
// slants the split, which the samples near the bottom then see.
VideoFrame split_picture(PixelFormat format, uint32_t width, uint32_t height, Yuv left, Yuv right, VideoColor color,
                         Layout layout = Layout::Pooled) {
    const uint32_t split = (width / 2) & ~1u;
    const auto value = [&](unsigned plane, uint64_t, uint64_t byte) -> uint8_t {
        if (plane == 0) return byte < split ? left.y : right.y;
        const uint64_t column = format == PixelFormat::NV12 ? byte / 2 : byte;
        const Yuv& side = column < split / 2 ? left : right;
        if (format == PixelFormat::NV12) return byte % 2 == 0 ? side.u : side.v;
        return plane == 1 ? side.u : side.v;
    };
    if (layout == Layout::Pooled) return tolvenbridge::testing::filled_picture(format, width, height, value, 0, color);

    auto planes_memory = std::make_shared<GuardedPlanes>();
    Plane planes[3];
    const unsigned count = plane_count(format);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t rows = plane_rows(format, i, height);
        const uint64_t row_bytes = plane_row_bytes(format, i, width);
        const uint64_t stride = layout == Layout::Tight ? row_bytes : row_bytes + 200;
        const uint64_t bytes = (rows - 1) * stride + row_bytes;
        uint8_t* data = planes_memory->allocate(bytes);
        if (data == nullptr) return {};
        std::memset(data, 0xff, bytes);
        for (uint64_t y = 0; y < rows; ++y) {
            for (uint64_t x = 0; x < row_bytes; ++x) data[y * stride + x] = value(i, y, x);
        }
        planes[i] = Plane{data, static_cast<int64_t>(stride)};
    }
    return VideoFrame(format, width, height, std::span<const Plane>(planes, count), planes_memory, 0, color);
}

VideoFrame uniform_picture(PixelFormat format, uint32_t width, uint32_t height, Yuv colour, VideoColor color = {}) {
    return split_picture(format, width, height, colour, colour, color);
}

// Where a picture lands in a bounds rectangle, before snapping.
QRectF fitted(QSize picture, QSizeF bounds) {
    const QSizeF scaled = QSizeF(picture).scaled(bounds, Qt::KeepAspectRatio);
    return QRectF((bounds.width() - scaled.width()) * 0.5, (bounds.height() - scaled.height()) * 0.5, scaled.width(),
                  scaled.height());
}

// A view that counts its paints and notes, on the render thread, what its
// node's textures were given.
class CountingView final : public VideoView {
public:
    using VideoView::VideoView;

    struct Seen {
        bool node = false;
        bool nv12 = false;
        QSize sizes[3];
        PlaneTexture::Format formats[3] = {};
    };

    int paints() const { return paints_.load(); }
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override {
        QSGNode* node = VideoView::updatePaintNode(old, data);
        Seen now;
        if (node != nullptr) {
            const VideoMaterial* material = static_cast<VideoNode*>(node)->video_material();
            now.node = true;
            now.nv12 = material->nv12;
            for (int i = 0; i < 3; ++i) {
                now.sizes[i] = material->textures[i].textureSize();
                now.formats[i] = material->textures[i].format();
            }
        }
        {
            std::lock_guard lock(mutex_);
            seen_ = now;
        }
        paints_.fetch_add(1);
        return node;
    }

private:
    std::atomic<int> paints_{0};
    mutable std::mutex mutex_;
    Seen seen_;
};

// Counts the calls queued to an object.
class QueuedCalls final : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
};

// One window holding one view that fills it.
class Stage {
public:
    explicit Stage(QSize size = {400, 400}) : size_(size) {
        view = new CountingView(window.contentItem());
        view->setSize(QSizeF(size));
    }
    bool open() { return testing::show_window(window, size_); }

    // Waits for a paint after `before` paints.
    bool painted_since(int before) {
        return QTest::qWaitFor([&] { return view->paints() > before; }, kPatienceMs);
    }
    // Hands the picture in through a sink and waits until it was painted.
    bool show(VideoFrame frame) {
        const int before = view->paints();
        view->sink()(std::move(frame));
        return painted_since(before);
    }
    QImage grab() { return window.grabWindow(); }
    QColor centre() { return grab().pixelColor(size_.width() / 2, size_.height() / 2); }

    QQuickView window;
    CountingView* view;

private:
    QSize size_;
};

constexpr VideoColor k709Limited(ColorMatrix::Bt709, ColorRange::Limited);
constexpr VideoColor k709Full(ColorMatrix::Bt709, ColorRange::Full);
constexpr VideoColor k601Limited(ColorMatrix::Bt601, ColorRange::Limited);
constexpr VideoColor k601Full(ColorMatrix::Bt601, ColorRange::Full);

// Colours come out of both formats, both matrices and both ranges as the
// matrix says, whatever the size and the row pitch, and the split column
// stays straight from the top of the picture to the bottom.
TEST(VideoViewDrawing, ColoursFollowTheMatrixRangeAndLayout) {
    NEED_GUI();
    struct Case {
        const char* name;
        PixelFormat format;
        uint32_t width, height;
        VideoColor color;
        Layout layout;
        Yuv left, right;
    };
    const Case cases[] = {
        {"I420 BT.709 limited", PixelFormat::I420, 64, 48, k709Limited, Layout::Pooled, {81, 90, 240}, {41, 240, 110}},
        {"I420 BT.601 full", PixelFormat::I420, 64, 48, k601Full, Layout::Pooled, {76, 85, 255}, {150, 44, 21}},
        {"I420 BT.709 full", PixelFormat::I420, 64, 48, k709Full, Layout::Pooled, {120, 160, 100}, {200, 110, 140}},
        {"I420 BT.601 limited", PixelFormat::I420, 64, 48, k601Limited, Layout::Pooled, {16, 128, 128}, {235, 128, 128}},
        {"NV12 BT.709 limited", PixelFormat::NV12, 64, 48, k709Limited, Layout::Pooled, {145, 54, 34}, {63, 102, 200}},
        {"NV12 BT.601 full", PixelFormat::NV12, 64, 48, k601Full, Layout::Pooled, {30, 200, 60}, {220, 60, 190}},
        {"NV12 BT.709 full", PixelFormat::NV12, 64, 48, k709Full, Layout::Pooled, {182, 30, 12}, {235, 128, 128}},
        {"NV12 BT.601 limited", PixelFormat::NV12, 64, 48, k601Limited, Layout::Pooled, {100, 180, 90}, {50, 90, 170}},
        {"NV12 out of gamut clamps", PixelFormat::NV12, 64, 48, k709Limited, Layout::Pooled, {255, 255, 0}, {0, 0, 255}},
        {"I420 odd size", PixelFormat::I420, 641, 481, k709Limited, Layout::Pooled, {81, 90, 240}, {145, 54, 34}},
        {"NV12 odd size", PixelFormat::NV12, 641, 481, k601Full, Layout::Pooled, {76, 85, 255}, {150, 44, 21}},
        {"I420 odd size, rows unpadded", PixelFormat::I420, 641, 481, k709Full, Layout::Tight, {200, 110, 140}, {30, 200, 60}},
        {"NV12 odd size, rows unpadded", PixelFormat::NV12, 641, 481, k601Limited, Layout::Tight, {100, 180, 90}, {235, 128, 128}},
        {"I420 wide rows", PixelFormat::I420, 320, 180, k709Limited, Layout::Wide, {41, 240, 110}, {81, 90, 240}},
        {"NV12 wide rows", PixelFormat::NV12, 321, 181, k709Full, Layout::Wide, {63, 102, 200}, {182, 30, 12}},
    };
    Stage stage;
    ASSERT_TRUE(stage.open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrame picture = split_picture(c.format, c.width, c.height, c.left, c.right, c.color, c.layout);
        ASSERT_FALSE(picture.empty());
        ASSERT_TRUE(stage.show(std::move(picture)));
        const QImage image = stage.grab();
        const QRectF at = fitted(QSize(static_cast<int>(c.width), static_cast<int>(c.height)), QSizeF(400, 400));
        for (const double down : {0.1, 0.5, 0.9}) {
            const int y = static_cast<int>(at.top() + at.height() * down);
            const int left_x = static_cast<int>(at.left() + at.width() * 0.15);
            const int right_x = static_cast<int>(at.left() + at.width() * 0.85);
            EXPECT_TRUE(near(image.pixelColor(left_x, y), expected_rgb(c.color, c.left))) << "left, row " << y;
            EXPECT_TRUE(near(image.pixelColor(right_x, y), expected_rgb(c.color, c.right))) << "right, row " << y;
        }
    }
}

// The upload reads each plane from its first byte to the last used byte of
// its last row. Planes end just before an unreadable page here, so reading
// a whole stride past the last row faults.
TEST(VideoViewUpload, ReadsNoFurtherThanTheLastRowsUsedBytes) {
    struct Case {
        const char* name;
        PixelFormat format;
        uint32_t width, height;
        Layout layout;
    };
    const Case cases[] = {
        {"I420 odd size, rows unpadded", PixelFormat::I420, 641, 481, Layout::Tight},
        {"NV12 odd size, rows unpadded", PixelFormat::NV12, 641, 481, Layout::Tight},
        {"I420 wide rows", PixelFormat::I420, 64, 48, Layout::Wide},
        {"NV12 one pixel", PixelFormat::NV12, 1, 1, Layout::Tight},
    };
    const Yuv left{10, 20, 30}, right{40, 50, 60};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoFrame picture = split_picture(c.format, c.width, c.height, c.width > 1 ? left : right, right, {},
                                                 c.layout);
        ASSERT_FALSE(picture.empty());
        const uint8_t last[3] = {right.y, c.format == PixelFormat::NV12 ? right.v : right.u, right.v};
        for (unsigned i = 0; i < plane_count(c.format); ++i) {
            const std::span<const uint8_t> bytes = plane_upload_bytes(picture, i);
            ASSERT_EQ(bytes.data(), picture.planes[i].data) << "plane " << i;
            uint64_t sum = 0;
            for (const uint8_t b : bytes) sum += b;
            EXPECT_GT(sum, 0u);
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(bytes.back(), last[i]) << "plane " << i << " stops short of its last pixel";
        }
        if (c.format == PixelFormat::NV12) {
            EXPECT_TRUE(plane_upload_bytes(picture, 2).empty());
        }
    }
}

// The picture keeps its aspect ratio, centred, with edges on whole pixels
// of the window, also for an item that sits between pixels.
TEST(VideoViewDrawing, PictureIsFittedCentredAndSnapped) {
    NEED_GUI();
    struct Case {
        const char* name;
        uint32_t width, height;
        QPointF item_at;  // the 400 x 400 item's place in the window
        QRect drawn;  // left, top, right and bottom pixels, inclusive
    };
    const Case cases[] = {
        {"1920 x 1080: top 87.5 to 88, bottom 312.5 to 313", 1920, 1080, {0, 0}, QRect(QPoint(0, 88), QPoint(399, 312))},
        {"1080 x 1920 standing", 1080, 1920, {0, 0}, QRect(QPoint(88, 0), QPoint(312, 399))},
        {"641 x 481: top 49.9 to 50, bottom 350.1 to 350", 641, 481, {0, 0}, QRect(QPoint(0, 50), QPoint(399, 349))},
        {"square", 64, 64, {0, 0}, QRect(QPoint(0, 0), QPoint(399, 399))},
        {"1920 x 1080 in an item at 0.4, 0.3: top 87.8 to 88", 1920, 1080, {0.4, 0.3},
         QRect(QPoint(0, 88), QPoint(399, 312))},
        {"1920 x 1080 in an item at 0.6, 0.7: top 88.2 to 88", 1920, 1080, {0.6, 0.7},
         QRect(QPoint(1, 88), QPoint(400, 312))},
    };
    const Yuv white{235, 128, 128};
    const QColor drawn_colour = expected_rgb(k709Limited, white);
    Stage stage(QSize(401, 401));
    ASSERT_TRUE(stage.open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage.view->setSize(QSizeF(400, 400));
        stage.view->setPosition(c.item_at);
        ASSERT_TRUE(stage.show(uniform_picture(PixelFormat::NV12, c.width, c.height, white, k709Limited)));
        const QImage image = stage.grab();
        QRect found;
        int blended = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (near(pixel, kBackground)) continue;
                if (!near(pixel, drawn_colour)) ++blended;
                found |= QRect(x, y, 1, 1);
            }
        }
        EXPECT_EQ(rect_text(found), rect_text(c.drawn));
        EXPECT_EQ(blended, 0) << "edge pixels only partly covered";
    }
}

// Textures have the size and format of their plane, and are made again only
// when one of those changes.
TEST(VideoViewDrawing, TexturesAreMadeOnlyForANewSizeOrFormat) {
    NEED_GUI();
    struct Step {
        const char* name;
        PixelFormat format;
        uint32_t width, height;
        QSize chroma;
        uint64_t made;  // textures made for this picture
    };
    const Step steps[] = {
        {"first odd-sized I420", PixelFormat::I420, 641, 481, QSize(321, 241), 3},
        {"the same size again", PixelFormat::I420, 641, 481, QSize(321, 241), 0},
        {"NV12 of that size: chroma turns two-channel", PixelFormat::NV12, 641, 481, QSize(321, 241), 1},
        {"NV12 again", PixelFormat::NV12, 641, 481, QSize(321, 241), 0},
        {"NV12 of an even size", PixelFormat::NV12, 640, 480, QSize(320, 240), 2},
        {"I420 of that size: both chroma planes change", PixelFormat::I420, 640, 480, QSize(320, 240), 2},
    };
    Stage stage;
    ASSERT_TRUE(stage.open());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const uint64_t before = plane_textures_made();
        ASSERT_TRUE(stage.show(uniform_picture(s.format, s.width, s.height, {120, 100, 150})));
        stage.grab();
        EXPECT_EQ(plane_textures_made() - before, s.made);
        const CountingView::Seen seen = stage.view->seen();
        ASSERT_TRUE(seen.node);
        EXPECT_EQ(seen.nv12, s.format == PixelFormat::NV12);
        EXPECT_EQ(seen.sizes[0], QSize(static_cast<int>(s.width), static_cast<int>(s.height)));
        EXPECT_EQ(seen.formats[0], PlaneTexture::Format::R8);
        EXPECT_EQ(seen.sizes[1], s.chroma);
        if (s.format == PixelFormat::NV12) {
            EXPECT_EQ(seen.formats[1], PlaneTexture::Format::RG8);
        } else {
            EXPECT_EQ(seen.formats[1], PlaneTexture::Format::R8);
            EXPECT_EQ(seen.sizes[2], s.chroma);
            EXPECT_EQ(seen.formats[2], PlaneTexture::Format::R8);
        }
    }
}

// Pictures handed in faster than the GUI thread runs replace each other:
// one queued call, one size announcement and one paint, of the last.
TEST(VideoViewHandOver, PicturesBeforeTheGuiRunsGiveOneCallAndOnePaint) {
    NEED_GUI();
    Stage stage;
    ASSERT_TRUE(stage.open());
    QTest::qWait(100);  // let the first frames settle
    QueuedCalls calls;
    stage.view->installEventFilter(&calls);
    int changes = 0;
    QObject::connect(stage.view, &VideoView::pictureSizeChanged, [&] { ++changes; });
    const int before = stage.view->paints();

    const Yuv red{81, 90, 240}, green{145, 54, 34};
    std::function<void(VideoFrame)> sink = stage.view->sink();
    std::thread producer([&] {
        for (uint32_t i = 0; i < 10; ++i) {
            sink(uniform_picture(PixelFormat::I420, 100 + 2 * i, 60 + 2 * i, i == 9 ? green : red));
        }
    });
    producer.join();
    ASSERT_TRUE(stage.painted_since(before));
    QTest::qWait(300);  // room for any further call or paint to show

    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(stage.view->pictureSize(), QSize(118, 78));
    EXPECT_EQ(stage.view->paints(), before + 1);
    EXPECT_TRUE(near(stage.centre(), expected_rgb({}, green)));
    stage.view->removeEventFilter(&calls);
}

// clear() on an empty view announces nothing but repaints; after a clear the
// item draws nothing, through later paints too, until the next picture.
TEST(VideoViewHandOver, ClearEmptiesTheItemUntilTheNextPicture) {
    NEED_GUI();
    Stage stage;
    ASSERT_TRUE(stage.open());
    int changes = 0;
    QObject::connect(stage.view, &VideoView::pictureSizeChanged, [&] { ++changes; });

    int before = stage.view->paints();
    ASSERT_TRUE(QMetaObject::invokeMethod(stage.view, "clear"));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(stage.painted_since(before)) << "clear asked for no repaint";
    EXPECT_TRUE(near(stage.centre(), kBackground));

    const Yuv red{81, 90, 240}, green{145, 54, 34};
    ASSERT_TRUE(stage.show(uniform_picture(PixelFormat::I420, 64, 48, red)));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(stage.view->pictureSize(), QSize(64, 48));
    EXPECT_TRUE(near(stage.centre(), expected_rgb({}, red)));

    before = stage.view->paints();
    stage.view->clear();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(stage.view->pictureSize(), QSize());
    ASSERT_TRUE(stage.painted_since(before));
    EXPECT_TRUE(near(stage.centre(), kBackground));
    EXPECT_FALSE(stage.view->seen().node);

    // A paint for another reason finds no picture to bring back.
    before = stage.view->paints();
    stage.view->setWidth(398);
    ASSERT_TRUE(stage.painted_since(before));
    EXPECT_TRUE(near(stage.centre(), kBackground));

    ASSERT_TRUE(stage.show(uniform_picture(PixelFormat::I420, 64, 48, green)));
    EXPECT_TRUE(near(stage.centre(), expected_rgb({}, green)));
}

// A picture the view cannot draw leaves the one before on show; a GPU
// picture that reads back is drawn from what it read.
TEST(VideoViewHandOver, UndrawablePicturesLeaveThePreviousOneOnShow) {
    NEED_GUI();
    struct Case {
        const char* name;
        std::function<VideoFrame()> picture;
        std::optional<Yuv> drawn;  // none: the previous picture stays
    };
    const Yuv red{81, 90, 240};
    const auto gpu_picture = [](Result<void> download, uint8_t fill) {
        auto gpu = std::make_shared<tolvenbridge::testing::FakeGpuPicture>();
        gpu->download_result = download;
        gpu->fill = fill;
        return VideoFrame(PixelFormat::NV12, 64, 48, gpu, 0, {});
    };
    const Case cases[] = {
        {"GPU picture whose read-back fails", [&] { return gpu_picture(ErrorCode::Unavailable, 0); }, std::nullopt},
        {"packed BGRA picture",
         [] {
             return tolvenbridge::testing::rgb_picture(PixelFormat::BGRA, 64, 48,
                                                       [](uint32_t, uint32_t) { return tolvenbridge::testing::Rgb{0, 255, 0}; });
         },
         std::nullopt},
        {"rows shorter than the picture",
         [&] {
             VideoFrame frame = uniform_picture(PixelFormat::I420, 64, 48, Yuv{145, 54, 34});
             frame.planes[0].stride = 16;
             return frame;
         },
         std::nullopt},
        {"a plane missing",
         [&] {
             VideoFrame frame = uniform_picture(PixelFormat::NV12, 64, 48, Yuv{145, 54, 34});
             frame.planes[1].data = nullptr;
             return frame;
         },
         std::nullopt},
        {"GPU picture that reads back", [&] { return gpu_picture({}, 200); }, Yuv{200, 200, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        ASSERT_TRUE(stage.open());
        ASSERT_TRUE(stage.show(uniform_picture(PixelFormat::I420, 64, 48, red)));
        ASSERT_TRUE(near(stage.centre(), expected_rgb({}, red)));
        ASSERT_TRUE(stage.show(c.picture()));
        EXPECT_TRUE(near(stage.centre(), expected_rgb({}, c.drawn.value_or(red))));
    }
}

// A first picture that cannot be drawn leaves the item empty.
TEST(VideoViewHandOver, UndrawableFirstPictureDrawsNothing) {
    NEED_GUI();
    Stage stage;
    ASSERT_TRUE(stage.open());
    auto gpu = std::make_shared<tolvenbridge::testing::FakeGpuPicture>();
    gpu->download_result = ErrorCode::Unavailable;
    ASSERT_TRUE(stage.show(VideoFrame(PixelFormat::NV12, 64, 48, gpu, 0, {})));
    EXPECT_EQ(gpu->downloads, 1);
    EXPECT_FALSE(stage.view->seen().node);
    EXPECT_TRUE(near(stage.centre(), kBackground));
}

// Sinks outlive the view: what they are given then is dropped at once, and a
// call queued for a view destroyed before it ran is dropped too.
TEST(VideoViewHandOver, SinkAfterTheViewIsGoneDropsThePicture) {
    NEED_GUI();
    const Yuv red{81, 90, 240};
    std::function<void(VideoFrame)> sink;
    std::weak_ptr<void> shown, waiting;
    {
        Stage stage;
        ASSERT_TRUE(stage.open());
        sink = stage.view->sink();
        VideoFrame picture = split_picture(PixelFormat::I420, 64, 48, red, red, {}, Layout::Tight);
        shown = picture.owner;
        ASSERT_TRUE(stage.show(std::move(picture)));
        // Queued, then the view goes before the GUI thread runs the call.
        VideoFrame waiting_picture = split_picture(PixelFormat::I420, 64, 48, red, red, {}, Layout::Tight);
        waiting = waiting_picture.owner;
        sink(std::move(waiting_picture));
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.expired()) << "the destroyed view's node still holds its picture";
    EXPECT_TRUE(waiting.expired()) << "the destroyed view's inbox still holds the waiting picture";

    VideoFrame late = split_picture(PixelFormat::I420, 64, 48, red, red, {}, Layout::Tight);
    std::weak_ptr<void> late_owner = late.owner;
    sink(std::move(late));
    EXPECT_TRUE(late_owner.expired()) << "a picture given after the view went was kept";
    QCoreApplication::processEvents();
}

// The element comes from the module's QML import and draws there too. The
// window's root is the view itself: importing QtQuick would also need its
// worker-script module, which the QtQuick package leaves to another.
TEST(VideoViewModule, ElementIsImportedFromQml) {
    NEED_GUI();
    QQuickView window;
    QQmlComponent component(window.engine());
    component.setData("import Tolvenbridge.Video 1.0\n"
                      "VideoView { width: 200; height: 200 }",
                      QUrl("memory:/view.qml"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !component.isLoading(); }, kPatienceMs));
    ASSERT_TRUE(component.isReady()) << component.status() << " " << component.errorString().toStdString();
    QObject* root = component.create();
    ASSERT_NE(root, nullptr);
    window.setContent(QUrl("memory:/view.qml"), &component, root);
    auto* view = qobject_cast<VideoView*>(root);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(testing::show_window(window, QSize(200, 200)));
    const Yuv green{145, 54, 34};
    view->sink()(uniform_picture(PixelFormat::NV12, 32, 32, green));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->pictureSize() == QSize(32, 32); }, kPatienceMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return near(window.grabWindow().pixelColor(100, 100), expected_rgb({}, green)); },
                                kPatienceMs));
}

}  // namespace
}  // namespace tolvenbridge::app
