// The frame counter read back from pictures as a call would deliver them:
// converted, scaled, blurred, noisy, placed inside a larger screen, and
// through a real H.264 encoder at a low rate.

#include "engine/src/call/e2e/counter_code.h"

#include "engine/src/devices/codecs.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/scaler.h"
#include "engine/src/devices/video_decoder.h"
#include "engine/src/devices/video_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace tolvenbridge::e2e {
namespace {

using testing::filled_picture;

// Draws in BGRA whatever the format asked for, because draw_counter writes nothing else, and
// converts afterwards.
VideoFrame counter_picture(uint32_t counter, uint32_t width = 640, uint32_t height = 360,
                           PixelFormat format = PixelFormat::BGRA) {
    PictureBlock block(PixelFormat::BGRA, width, height);
    draw_counter(block.planes[0].data, block.planes[0].stride, width, height, counter);
    VideoFrame bgra = block.stamp(0, {});
    if (format == PixelFormat::BGRA) return bgra;
    if (format == PixelFormat::RGBA) {
        return filled_picture(PixelFormat::RGBA, width, height, [&](unsigned, uint64_t y, uint64_t x) {
            // Here x counts bytes, not pixels. In the pixel at bytes 4 to 7, byte 4 is taken from
            // 6, byte 5 from itself and byte 6 from 4.
            const uint8_t* p = bgra.planes[0].data + static_cast<int64_t>(y) * bgra.planes[0].stride;
            // B and R swap places; A stays.
            return x % 4 == 3 ? p[x] : p[x / 4 * 4 + 2 - x % 4];
        });
    }
    return convert(bgra, format, {}).value();
}

// Each plane through a box blur of that radius.
VideoFrame blurred(const VideoFrame& f, int radius) {
    return filled_picture(f.format, f.width, f.height, [&](unsigned plane, uint64_t y, uint64_t x) {
        const auto rows = static_cast<int64_t>(plane_rows(f.format, plane, f.height));
        const auto bytes = static_cast<int64_t>(plane_row_bytes(f.format, plane, f.width));
        // Packed pixels step by 4 bytes so that each channel is averaged with itself; a luma plane
        // has one byte a pixel.
        const int64_t step = f.format == PixelFormat::BGRA || f.format == PixelFormat::RGBA ? 4 : 1;
        int sum = 0, n = 0;
        for (int64_t dy = -radius; dy <= radius; ++dy) {
            for (int64_t dx = -radius; dx <= radius; ++dx) {
                const int64_t yy = static_cast<int64_t>(y) + dy, xx = static_cast<int64_t>(x) + dx * step;
                // Samples outside the plane are left out of both sum and count, so the borders do
                // not darken. The centre is always inside, which keeps n above zero.
                if (yy < 0 || yy >= rows || xx < 0 || xx >= bytes) continue;
                sum += f.planes[plane].data[yy * f.planes[plane].stride + xx];
                ++n;
            }
        }
        return static_cast<uint8_t>(sum / n);
    });
}

VideoFrame noisy(const VideoFrame& f, double sigma) {
    // A fixed seed repeats the same noise on each run, so a failing case can be reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, sigma);
    return filled_picture(f.format, f.width, f.height, [&](unsigned plane, uint64_t y, uint64_t x) {
        const double v = f.planes[plane].data[static_cast<int64_t>(y) * f.planes[plane].stride + static_cast<int64_t>(x)];
        // Clamped before the cast, because converting a double outside the range of uint8_t is
        // undefined.
        return static_cast<uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
    });
}

// A BGRA picture inside a larger black one at (left, top), as a screen shows a window.
VideoFrame placed(const VideoFrame& f, uint32_t width, uint32_t height, uint32_t left, uint32_t top) {
    return filled_picture(PixelFormat::BGRA, width, height, [&](unsigned, uint64_t y, uint64_t x) -> uint8_t {
        // The bounds are in bytes across and rows down: with left at 333 the inner picture begins
        // at byte 1332. The bytes around it are all 0, alpha included.
        if (y < top || y >= top + f.height || x < 4 * left || x >= 4 * (left + f.width)) return 0;
        return f.planes[0].data[static_cast<int64_t>(y - top) * f.planes[0].stride + static_cast<int64_t>(x - 4 * left)];
    });
}

// Width and height are independent, so the picture can also be stretched out of proportion.
VideoFrame scaled(const VideoFrame& f, uint32_t width, uint32_t height) {
    // The holder frees libswscale's context only through its deleter.
    const std::unique_ptr<Scaler, ScalerDeleter> scaler(make_scaler().release());
    return scale_picture(*scaler, f, width, height).value();
}

// A picture with one bit's two cells swapped: the check must refuse it.
VideoFrame one_bit_flipped(uint32_t counter) {
    VideoFrame f = counter_picture(counter);
    // The cells are 10 pixels wide from x = 0; bit 5's two cells start at
    // cell 2 + 6 + 10.
    const uint32_t first = (2 + 6 + 10) * 10;
    // Both marks stay intact, so the row gets as far as the CRC. Bit 5 is worth 1024: 2024 then
    // reads as 1000 beside the check of 2024, and a CRC catches any single wrong bit.
    return filled_picture(PixelFormat::BGRA, f.width, f.height, [&](unsigned, uint64_t y, uint64_t x) {
        const uint8_t* row = f.planes[0].data + static_cast<int64_t>(y) * f.planes[0].stride;
        // 40 bytes are 10 pixels, one cell. Both branches read from the untouched source, so the
        // swap needs no temporary.
        if (x >= 4 * first && x < 4 * (first + 10)) return row[x + 40];
        if (x >= 4 * (first + 10) && x < 4 * (first + 20)) return row[x - 40];
        return row[x];
    });
}

// The stop mirrored is a valid start and the other way round, so both marks are still found. The
// bits come out reversed and inverted: 2025 is drawn as 0x07e9fa and read as 0xa0681f, but the CRC
// of 0xa068 is 0x07, not 0x1f. Only the check refuses it.
VideoFrame mirrored(const VideoFrame& f) {
    return filled_picture(PixelFormat::BGRA, f.width, f.height, [&](unsigned, uint64_t y, uint64_t x) {
        // Pixels change places but the four bytes within each keep their order, so the colours
        // stay right.
        const uint64_t px = f.width - 1 - x / 4;
        return f.planes[0].data[static_cast<int64_t>(y) * f.planes[0].stride + static_cast<int64_t>(4 * px + x % 4)];
    });
}

TEST(CounterCode, ReadsTheCounterBackFromPicturesAsACallDeliversThem) {
    // The counter is handed to picture, and read is what must come back; no value means that the
    // picture has to be refused.
    struct Case {
        const char* name;
        uint32_t counter;
        std::function<VideoFrame(uint32_t)> picture;
        std::optional<uint32_t> read;
    };
    // The cases below capture this by reference, so it has to live as long as they do.
    const auto nv12 = [](uint32_t c) { return counter_picture(c, 640, 360, PixelFormat::NV12); };
    const Case cases[] = {
        {"BGRA as drawn", 12345, [](uint32_t c) { return counter_picture(c); }, 12345},
        {"RGBA", 777, [](uint32_t c) { return counter_picture(c, 640, 360, PixelFormat::RGBA); }, 777},
        {"I420", 1, [](uint32_t c) { return counter_picture(c, 640, 360, PixelFormat::I420); }, 1},
        {"NV12", 0, nv12, 0},
        {"the top value", 65535, nv12, 65535},
        {"wraps at 2^16", 65536 + 42, nv12, 42},
        {"a window of odd size", 999, [](uint32_t c) { return counter_picture(c, 333, 201); }, 999},
        {"the smallest picture drawn", 31, [](uint32_t c) { return counter_picture(c, 64, 32); }, 31},
        {"halved", 4242, [&](uint32_t c) { return scaled(nv12(c), 320, 180); }, 4242},
        {"to 3 pixels a cell and a half", 4243, [&](uint32_t c) { return scaled(nv12(c), 150, 84); }, 4243},
        {"by 2/3", 4244, [&](uint32_t c) { return scaled(nv12(c), 426, 240); }, 4244},
        {"doubled", 4245, [&](uint32_t c) { return scaled(nv12(c), 1280, 720); }, 4245},
        {"stretched", 4246, [&](uint32_t c) { return scaled(nv12(c), 1000, 200); }, 4246},
        {"blurred", 3000, [&](uint32_t c) { return blurred(nv12(c), 3); }, 3000},
        {"halved, then blurred", 3001, [&](uint32_t c) { return blurred(scaled(nv12(c), 320, 180), 1); }, 3001},
        {"noisy", 3002, [&](uint32_t c) { return noisy(nv12(c), 25); }, 3002},
        {"blurred and noisy", 3003, [&](uint32_t c) { return noisy(blurred(nv12(c), 2), 15); }, 3003},
        {"a window on a screen", 5000, [](uint32_t c) { return placed(counter_picture(c), 1920, 1080, 333, 211); }, 5000},
        {"a screen shrunk to 720p", 5001,
         [](uint32_t c) {
             // The window's 10-pixel cells shrink by 2/3 to about 6.7 pixels, so cell edges no
             // longer fall on whole pixels.
             return scaled(convert(placed(counter_picture(c), 1920, 1080, 200, 100), PixelFormat::NV12, {}).value(),
                           1280, 720);
         },
         5001},
        {"no code on it", 0, [](uint32_t) { return testing::moving_picture(PixelFormat::NV12, 640, 360, 3, 0); },
         std::nullopt},
        {"one bit swapped", 2024, one_bit_flipped, std::nullopt},
        {"mirrored", 2025, [](uint32_t c) { return mirrored(counter_picture(c)); }, std::nullopt},
        {"too small to read", 2026, [&](uint32_t c) { return scaled(nv12(c), 48, 28); }, std::nullopt},
        {"empty", 1, [](uint32_t) { return VideoFrame{}; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one failing case does not hide the ones after it; the
        // trace above names it.
        EXPECT_EQ(read_counter(c.picture(c.counter)), c.read);
    }
}

// Every picture of a low-rate H.264 stream (as a call sends a share it has
// shrunk) still reads as the counter it was drawn with.
TEST(CounterCode, SurvivesALowRateEncoder) {
    VideoEncoderConfig config;
    config.codec = 1;
    config.width = 320;
    config.height = 180;
    config.frame_rate_num = 30;
    config.frame_rate_den = 1;
    // At 30 pictures a second this leaves about 3,300 bits, some 420 bytes, for each picture on
    // average.
    config.bitrate = 100'000;
    // Keeps the result from depending on the graphics hardware of the machine that runs the test.
    config.allow_hardware = false;
    auto encoder = make_video_encoder(config);
    if (!encoder.ok()) GTEST_SKIP() << "no software H.264 encoder here";
    VideoDecoderConfig decoding;
    decoding.codec = 1;
    auto decoder = make_video_decoder(decoding);
    ASSERT_TRUE(decoder.ok());
    std::vector<EncodedFrame> packets;
    std::vector<VideoFrame> pictures;
    auto keep_packet = [&packets](const EncodedFrame& p) { packets.push_back(p); };
    auto keep_picture = [&pictures](const VideoFrame& p) { pictures.push_back(p); };
    // Counters 500 to 559 stay far below 2^16, so the values read back can be compared without
    // wrapping.
    constexpr uint32_t kFirst = 500, kCount = 60;
    for (uint32_t n = 0; n < kCount; ++n) {
        // Halving leaves cells of 5 pixels, half the size drawn, before the encoder adds its own
        // loss.
        VideoFrame picture = scaled(counter_picture(kFirst + n, 640, 360, PixelFormat::NV12), 320, 180);
        // Steps of 1/30 s in microseconds, in line with the configured frame rate.
        picture.time = n * 33'333;
        ASSERT_TRUE(encoder.value()->encode(picture, n == 0, PacketCallback::of(keep_packet)).ok());
    }
    // Collects what the encoder may still hold back; without it the last pictures could be absent
    // from the count below.
    ASSERT_TRUE(encoder.value()->flush(PacketCallback::of(keep_packet)).ok());
    for (const EncodedFrame& p : packets) ASSERT_TRUE(decoder.value()->decode(p, PictureCallback::of(keep_picture)).ok());
    // Has to stop the test on a mismatch, since the loop below indexes by n and pairs each picture
    // with its counter by position. One lost picture would shift all those after it.
    ASSERT_EQ(pictures.size(), kCount);
    for (uint32_t n = 0; n < kCount; ++n) EXPECT_EQ(read_counter(pictures[n]), kFirst + n) << "picture " << n;
}

}  // namespace
}  // namespace tolvenbridge::e2e
