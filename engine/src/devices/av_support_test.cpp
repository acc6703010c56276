#include "engine/src/devices/av_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvenbridge {
namespace {

TEST(AvSupportTest, FfmpegErrorsMapToEngineCodes) {
    const struct {
        int error;
        ErrorCode code;
    } cases[] = {
        {AVERROR_INVALIDDATA, ErrorCode::Malformed},
        {AVERROR_PATCHWELCOME, ErrorCode::Unsupported},
        {AVERROR_ENCODER_NOT_FOUND, ErrorCode::Unavailable},
        {AVERROR_DECODER_NOT_FOUND, ErrorCode::Unavailable},
        {AVERROR(ENOSYS), ErrorCode::Unavailable},
        {AVERROR(EINVAL), ErrorCode::InvalidArgument},
        {AVERROR(ENOMEM), ErrorCode::Internal},
        {AVERROR(EAGAIN), ErrorCode::Internal},
        {AVERROR_EOF, ErrorCode::Internal},
        {AVERROR_BUG, ErrorCode::Internal},
        {AVERROR_MUXER_NOT_FOUND, ErrorCode::Internal},
    };
    for (const auto& c : cases) EXPECT_EQ(av_error_code(c.error), c.code) << av_error_text(c.error);
}

TEST(AvSupportTest, ErrorTextIsFfmpegsOwn) {
    EXPECT_EQ(av_error_text(AVERROR_INVALIDDATA), "Invalid data found when processing input");
    EXPECT_EQ(av_error_text(AVERROR(EINVAL)), "Invalid argument");
}

TEST(AvSupportTest, FormatsAndCodecsInFfmpegsTerms) {
    EXPECT_EQ(pixel_format_to_av(PixelFormat::I420), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(pixel_format_to_av(PixelFormat::NV12), AV_PIX_FMT_NV12);
    EXPECT_EQ(pixel_format_to_av(PixelFormat::BGRA), AV_PIX_FMT_BGRA);
    EXPECT_EQ(pixel_format_to_av(PixelFormat::RGBA), AV_PIX_FMT_RGBA);
    EXPECT_EQ(pixel_format_to_av(PixelFormat::YUYV), AV_PIX_FMT_YUYV422);
    EXPECT_EQ(pixel_format_to_av(static_cast<PixelFormat>(5)), AV_PIX_FMT_NONE);
    EXPECT_EQ(codec_to_av(1), AV_CODEC_ID_H264);
    EXPECT_EQ(codec_to_av(2), AV_CODEC_ID_HEVC);
    EXPECT_EQ(codec_to_av(3), AV_CODEC_ID_AV1);
    EXPECT_EQ(codec_to_av(64), AV_CODEC_ID_OPUS);
    for (uint8_t other : {0, 4, 128, 255}) EXPECT_EQ(codec_to_av(other), AV_CODEC_ID_NONE) << int(other);
}

class HardwareDevice final : public GpuDevice {
public:
    bool cpu_only() const override { return false; }
};

// Without Direct3D 11 every encoder takes memory pictures, whatever the
// pictures' device says of itself.
TEST(AvSupportTest, NoGpuFramesHere) {
    const std::shared_ptr<GpuDevice> device = std::make_shared<HardwareDevice>();
    Result<av::BufferRef> frames = make_d3d11_frames(device, 1280, 720);
    ASSERT_FALSE(frames.ok());
    EXPECT_EQ(frames.error(), ErrorCode::Unsupported);
    EXPECT_FALSE(takes_d3d11_frames(avcodec_find_encoder_by_name("libx264"), device));
}

}  // namespace
}  // namespace tolvenbridge
