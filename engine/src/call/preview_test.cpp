#include "engine/src/call/preview.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::eventually;

VideoFrame picture(uint32_t width, uint32_t height, int64_t time) {
    return testing::filled_picture(PixelFormat::NV12, width, height,
                                   [](unsigned, uint64_t, uint64_t) { return uint8_t{90}; }, time);
}

// What a preview's sink was handed, in order.
struct Shown {
    std::mutex mutex;
    std::vector<VideoFrame> pictures;
    PreviewSink sink() {
        return [this](VideoFrame f) {
            std::lock_guard lock(mutex);
            pictures.push_back(std::move(f));
        };
    }
    std::vector<VideoFrame> seen() {
        std::lock_guard lock(mutex);
        return pictures;
    }
};

// Picture i of a 60-per-second source: i x 10^6 / 60 rounded (exact steps of
// 16,666 µs would fall into an irregular pattern against 66,666).
std::vector<int64_t> sixty_per_second(int pictures, int step) {
    std::vector<int64_t> out;
    for (int i = 0; i < pictures; i += step) out.push_back(std::llround(i * 1'000'000.0 / 60));
    return out;
}

TEST(PreviewTest, TheTimingRuleTakesOnePicturePerInterval) {
    struct Case {
        const char* name;
        std::vector<int64_t> times;
        std::vector<int64_t> shown;
    };
    const Case cases[] = {
        {"60 per second at 15: every fourth", sixty_per_second(40, 1), sixty_per_second(40, 4)},
        {"a jump back of more than an interval restarts", {500'000, 200'000, 250'000, 266'666},
         {500'000, 200'000, 266'666}},
        {"early within the interval: left out", {500'000, 520'000, 566'665, 566'666}, {500'000, 566'666}},
        {"fallen behind: due again one interval on", {0, 1'000'000, 1'050'000, 1'066'666}, {0, 1'000'000, 1'066'666}},
    };
    for (const Case& c : cases) {
        Preview preview({640, 360, 15});
        EXPECT_EQ(preview.interval(), 66'666);
        Shown shown;
        preview.set_sink(shown.sink());
        for (int64_t t : c.times) {
            const size_t before = shown.seen().size();
            preview.offer(picture(64, 64, t));
            // An accepted picture shows up; a refused one is not awaited.
            const bool due = std::find(c.shown.begin(), c.shown.end(), t) != c.shown.end();
            if (due) {
                ASSERT_TRUE(eventually([&] { return shown.seen().size() == before + 1; })) << c.name;
            }
        }
        std::vector<int64_t> got;
        for (const VideoFrame& f : shown.seen()) got.push_back(f.time);
        EXPECT_EQ(got, c.shown) << c.name;
    }
}

TEST(PreviewTest, WithoutASinkNothingIsTaken) {
    Preview preview({640, 360, 15});
    preview.offer(picture(64, 64, 0));
    Shown shown;
    preview.set_sink(shown.sink());
    preview.offer(picture(64, 64, 10));
    ASSERT_TRUE(eventually([&] { return shown.seen().size() == 1; }));
    EXPECT_EQ(shown.seen()[0].time, 10) << "the picture before the sink was not kept, nor its time";
    preview.set_sink({});
    preview.offer(picture(64, 64, 1'000'000));
    Shown later;
    preview.set_sink(later.sink());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(later.seen().empty());
    EXPECT_EQ(shown.seen().size(), 1u);
}

TEST(PreviewTest, PicturesShrinkByAWholeDivisorToFit) {
    struct Case {
        uint32_t width, height;
        uint32_t shown_width, shown_height;
    };
    const Case cases[] = {
        {1920, 1080, 640, 360},
        {2560, 1440, 640, 360},
        {1280, 1024, 426, 340},  // the height needs 3; each side rounded down to even
        {640, 360, 640, 360},
    };
    for (const Case& c : cases) {
        Preview preview({640, 360, 15});
        Shown shown;
        preview.set_sink(shown.sink());
        preview.offer(picture(c.width, c.height, 0));
        ASSERT_TRUE(eventually([&] { return shown.seen().size() == 1; }));
        EXPECT_EQ(shown.seen()[0].width, c.shown_width) << c.width << "x" << c.height;
        EXPECT_EQ(shown.seen()[0].height, c.shown_height) << c.width << "x" << c.height;
    }
}

TEST(PreviewedTest, PassesPicturesOnAndHandsEachToThePreviewFirst) {
    for (const bool with_preview : {false, true}) {
        auto inner = std::make_unique<testing::ScriptedSource>();
        testing::ScriptedSource* source = inner.get();
        std::vector<std::string> order;
        PreviewSink preview;
        if (with_preview) preview = [&](VideoFrame f) { order.push_back("preview " + std::to_string(f.time)); };
        std::unique_ptr<VideoSource> wrapped = make_previewed(std::move(inner), preview);
        std::vector<VideoFrame> passed;
        std::vector<Result<void>> ends;
        ASSERT_TRUE(wrapped->start(
            [&](VideoFrame f) {
                order.push_back("sink " + std::to_string(f.time));
                passed.push_back(std::move(f));
            },
            [&](Result<void> r) { ends.push_back(r); }));
        const VideoFrame sent = picture(64, 48, 7);
        ASSERT_TRUE(source->deliver(sent));
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_EQ(passed[0].planes[0].data, sent.planes[0].data) << "the same pixels, unchanged";
        EXPECT_EQ(passed[0].width, 64u);
        EXPECT_EQ(order, with_preview ? (std::vector<std::string>{"preview 7", "sink 7"})
                                      : (std::vector<std::string>{"sink 7"}));
        wrapped->set_max_lines(360);
        EXPECT_EQ(source->lines_told(), (std::vector<unsigned>{360}));
        source->finish(ErrorCode::Unavailable);
        ASSERT_EQ(ends.size(), 1u);
        wrapped->stop();
        EXPECT_FALSE(source->running());
    }
}

TEST(DefaultCameraConfigTest, IsNv12At640x480And30) {
    const CameraConfig c = default_camera_config();
    EXPECT_EQ(c.id, 0u);
    EXPECT_TRUE(c.link.empty());
    EXPECT_EQ(c.format, PixelFormat::NV12);
    EXPECT_EQ(c.width, 640u);
    EXPECT_EQ(c.height, 480u);
    EXPECT_EQ(c.fps, 30u);
    EXPECT_TRUE(check_camera_config(c));
}

}  // namespace
}  // namespace tolvenbridge
