/*
 * Runs scale_picture on generated pictures and checks both its refusals and its pixels. Flat
 * pictures show that size, format, time and colour come through without disturbing the values, and
 * striped ones show that neighbouring columns are averaged. A fake GPU picture covers the
 * read-back and its failure. Some tests hold the scaler through ScalerDeleter and one through the
 * plain pointer, so both ways of freeing it are run.
 */
#include "engine/src/devices/scaler.h"

#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

namespace tolvenbridge {
namespace {

using testing::FakeGpuPicture;
using testing::filled_picture;
using testing::plane_bytes;

// Plane 0 is filled with luma and any other plane with chroma. The fixed time 4242 is what the
// scaling test looks for in the result.
VideoFrame flat(PixelFormat format, uint32_t width, uint32_t height, uint8_t luma, uint8_t chroma,
                VideoColor color = {}) {
    return filled_picture(
        format, width, height, [=](unsigned plane, uint64_t, uint64_t) { return plane == 0 ? luma : chroma; }, 4242,
        color);
}

TEST(ScalerTest, RefusesWhatItCannotScale) {
    const struct {
        const char* name;
        VideoFrame picture;
        uint32_t width, height;
        ErrorCode error;
    } cases[] = {
        {"BGRA", flat(PixelFormat::BGRA, 64, 64, 1, 1), 32, 32, ErrorCode::Unsupported},
        {"RGBA", flat(PixelFormat::RGBA, 64, 64, 1, 1), 32, 32, ErrorCode::Unsupported},
        {"YUYV", flat(PixelFormat::YUYV, 64, 64, 1, 1), 32, 32, ErrorCode::Unsupported},
        {"odd width", flat(PixelFormat::I420, 1280, 720, 1, 1), 641, 360, ErrorCode::InvalidArgument},
        {"odd height", flat(PixelFormat::NV12, 1280, 720, 1, 1), 640, 361, ErrorCode::InvalidArgument},
        {"zero width", flat(PixelFormat::I420, 64, 64, 1, 1), 0, 32, ErrorCode::InvalidArgument},
        {"zero height", flat(PixelFormat::I420, 64, 64, 1, 1), 32, 0, ErrorCode::InvalidArgument},
        {"empty source", VideoFrame(), 32, 32, ErrorCode::InvalidArgument},
    };
    // Releasing the pointer into a ScalerDeleter holder makes the test free it through
    // free_scaler.
    std::unique_ptr<Scaler, ScalerDeleter> scaler(make_scaler().release());
    for (const auto& c : cases) {
        Result<VideoFrame> scaled = scale_picture(*scaler, c.picture, c.width, c.height);
        ASSERT_FALSE(scaled.ok()) << c.name;
        EXPECT_EQ(scaled.error(), c.error) << c.name;
    }
}

// A flat picture stays flat at every size, in both formats, with its time
// and colour; one holder serves every size and format in turn.
TEST(ScalerTest, ScalesToEachSizeOnOneHolder) {
    // The sizes cover an exact half, uneven ratios such as 1280 to 426, an enlargement, and an
    // unchanged size, which goes through libswscale like the rest. Formats and colours change
    // between rows, so the shared context must follow them.
    const struct {
        PixelFormat format;
        uint32_t from_width, from_height, width, height;
        VideoColor color;
    } cases[] = {
        {PixelFormat::I420, 1280, 720, 640, 360, {}},
        {PixelFormat::I420, 1280, 720, 426, 240, VideoColor(ColorMatrix::Bt601, ColorRange::Full)},
        {PixelFormat::NV12, 1280, 720, 854, 480, {}},
        {PixelFormat::NV12, 640, 360, 1280, 720, VideoColor(ColorMatrix::Bt709, ColorRange::Full)},
        {PixelFormat::I420, 640, 360, 640, 360, {}},
    };
    // The plain holder: the leak checker of the sanitizer build sees a context
    // it would leave behind.
    std::unique_ptr<Scaler> scaler = make_scaler();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Result<VideoFrame> scaled =
            scale_picture(*scaler, flat(c.format, c.from_width, c.from_height, 90, 160, c.color), c.width, c.height);
        ASSERT_TRUE(scaled.ok());
        const VideoFrame& out = scaled.value();
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.time, 4242);
        EXPECT_EQ(out.color, c.color);
        EXPECT_EQ(out.planes[0].stride % 64, 0);
        for (unsigned plane = 0; plane < plane_count(c.format); ++plane) {
            // One step of tolerance leaves room for rounding in the filter; a wrong range or
            // matrix conversion would move 90 or 160 further.
            for (uint8_t v : plane_bytes(out, plane)) ASSERT_NEAR(v, plane == 0 ? 90 : 160, 1) << plane;
        }
    }
}

TEST(ScalerTest, HalvingAveragesNeighbours) {
    // Columns alternate 0 and 200: the area filter halves them to 100.
    const VideoFrame stripes = filled_picture(
        PixelFormat::I420, 64, 32, [](unsigned plane, uint64_t, uint64_t x) -> uint8_t {
            // Halving 64 columns to 32 puts one 0 and one 200 under each output pixel, so (0 +
            // 200) / 2 = 100. Picking single columns instead would give 0 or 200. Chroma stays at
            // 128 throughout.
            return plane == 0 ? (x % 2 == 0 ? 0 : 200) : 128;
        });
    std::unique_ptr<Scaler, ScalerDeleter> scaler(make_scaler().release());
    Result<VideoFrame> half = scale_picture(*scaler, stripes, 32, 16);
    ASSERT_TRUE(half.ok());
    for (uint8_t v : plane_bytes(half.value(), 0)) ASSERT_NEAR(v, 100, 1);
}

TEST(ScalerTest, AGpuPictureIsReadBackFirst) {
    auto gpu = std::make_shared<FakeGpuPicture>();
    gpu->fill = 77;
    const VideoFrame picture(PixelFormat::NV12, 256, 144, gpu, 9, {});
    std::unique_ptr<Scaler, ScalerDeleter> scaler(make_scaler().release());
    Result<VideoFrame> scaled = scale_picture(*scaler, picture, 128, 72);
    ASSERT_TRUE(scaled.ok());
    // One call must cost exactly one read-back, and the result must be a memory picture that no
    // longer refers to the GPU one.
    EXPECT_EQ(gpu->downloads, 1);
    EXPECT_EQ(scaled.value().gpu, nullptr);
    EXPECT_EQ(scaled.value().format, PixelFormat::NV12);
    for (uint8_t v : plane_bytes(scaled.value(), 1)) ASSERT_EQ(v, 77);

    // The same holder already has a context from the first call. The failed read-back must still
    // come back with its own code, before any scaling.
    gpu->download_result = ErrorCode::Unavailable;
    Result<VideoFrame> failed = scale_picture(*scaler, picture, 128, 72);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace tolvenbridge
