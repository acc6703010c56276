// Measured output rates: slow, as each row encodes ten seconds of pictures.
#include "engine/src/devices/video_encoder.h"

#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <string>

// libx265 3.5 keeps some of each encoder's filter buffers past its close;
// the leak is the library's, not ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace tolvenbridge {
namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr uint32_t kWanted = 1'000'000;
// Inside the 1.5x clamp of a 30/1 encoder's 33,333 us interval.
constexpr int64_t kSpacing = 44'444;
constexpr int64_t kSpan = 10'000'000;

// Bits per second the row's encoder gives for pictures every kSpacing at a
// nominal 30/1, with the row's own timing or with it switched off.
double measured_rate(const std::string& name, bool timed) {
    const EncoderRow* found = nullptr;
    for (const EncoderRow& row : encoder_rows()) {
        if (name == row.name) found = &row;
    }
    EXPECT_NE(found, nullptr);
    EncoderRow row = *found;
    if (!timed) {
        row.rate_follows_timing = false;
        row.synthetic_timestamps = false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(row.name);
    EXPECT_NE(codec, nullptr);
    VideoEncoderConfig config;
    config.codec = row.codec;
    config.width = kWidth;
    config.height = kHeight;
    config.frame_rate_num = 30;
    config.frame_rate_den = 1;
    config.bitrate = kWanted;
    const PixelFormat format = name == "libx264" ? PixelFormat::NV12 : PixelFormat::I420;
    FfmpegVideoEncoder encoder(row, codec, config, format, nullptr);
    EXPECT_TRUE(encoder.open().ok());
    uint64_t bytes = 0;
    auto count = [&bytes](const EncodedFrame& frame) { bytes += frame.payload.size(); };
    int i = 0;
    for (int64_t t = 0; t < kSpan; t += kSpacing, ++i) {
        const VideoFrame picture = testing::moving_picture(format, kWidth, kHeight, i, t);
        EXPECT_TRUE(encoder.encode(picture, i == 0, PacketCallback::of(count)).ok());
    }
    EXPECT_TRUE(encoder.flush(PacketCallback::of(count)).ok());
    return static_cast<double>(bytes) * 8 * 1'000'000 / kSpan;
}

// Pictures every 44,444 us to 30/1 encoders at 1 Mbit/s for 10 s.
// - libx264 takes the timed rate in place and lands within a fifth of the
//   wanted rate; untimed it gives three quarters of it.
// - libaom is fed even time stamps and follows time stamps itself, so it
//   holds the rate either way.
// - libx265 reopens only for drift past 1.5x: the 1.33x of this spacing
//   stays inside that band, so it gives three quarters either way, and the
//   check is only that the timed rate is not the worse.
TEST(VideoEncoderRateTest, TheTimedRateHoldsTheWantedRateWhenPicturesComeSlowerThanNominal) {
    const struct {
        const char* name;
        bool timed_within;
        bool untimed_within;
    } cases[] = {
        {"libx264", true, false},
        {"libaom-av1", true, true},
        {"libx265", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double on = measured_rate(c.name, true);
        const double off = measured_rate(c.name, false);
        std::printf("%s: %.0f bit/s timed, %.0f bit/s untimed\n", c.name, on, off);
        EXPECT_EQ(std::abs(on - kWanted) <= kWanted * 0.2, c.timed_within) << on;
        EXPECT_EQ(std::abs(off - kWanted) <= kWanted * 0.2, c.untimed_within) << off;
        EXPECT_GE(on, off * 0.98);
    }
}

}  // namespace
}  // namespace tolvenbridge
