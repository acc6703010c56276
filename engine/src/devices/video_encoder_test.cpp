#include "engine/src/devices/video_encoder.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/video_decoder.h"
#include "libkvel/core/logger_testing.h"

extern "C" {
#include <libavutil/dict.h>
}

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// libx265 3.5 keeps some of each encoder's filter buffers past its close;
// the leak is the library's, not ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace tolvenbridge {
namespace {

using testing::luma_psnr;
using testing::moving_picture;

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int64_t kInterval = 33'333;

VideoEncoderConfig config_for(uint8_t codec, const std::string& name = {}) {
    VideoEncoderConfig config;
    config.codec = codec;
    config.width = kWidth;
    config.height = kHeight;
    config.frame_rate_num = 30;
    config.frame_rate_den = 1;
    config.bitrate = 1'500'000;
    config.encoder = name;
    return config;
}

std::unique_ptr<FfmpegVideoEncoder> open_encoder(const VideoEncoderConfig& config) {
    Result<std::unique_ptr<VideoEncoder>> made = make_video_encoder(config);
    EXPECT_TRUE(made.ok()) << config.encoder;
    if (!made) return nullptr;
    return std::unique_ptr<FfmpegVideoEncoder>(static_cast<FfmpegVideoEncoder*>(made.value().release()));
}

struct Collected {
    std::vector<EncodedFrame> packets;
    PacketCallback callback() { return PacketCallback::of(*this); }
    void operator()(const EncodedFrame& frame) { packets.push_back(frame); }
};

struct RowCase {
    const char* name;
    uint8_t codec;
    const char* decoder;
    PixelFormat format;  // what the encoder takes without conversion
};

const RowCase kSoftwareRows[] = {
    {"libx264", 1, "h264", PixelFormat::NV12},
    {"libx265", 2, "hevc", PixelFormat::I420},
    {"libaom-av1", 3, "libdav1d", PixelFormat::I420},
};

// Each software row: one packet per picture, a key frame exactly where one
// is asked for, every packet decodable at once by the decoder the receiving
// member would use, and pictures close to what went in.
TEST(VideoEncoderTest, EverySoftwareRowMakesOneDecodablePacketPerPicture) {
    for (const RowCase& row : kSoftwareRows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(row.codec, row.name));
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->info().name, row.name);
        EXPECT_EQ(encoder->info().codec, row.codec);
        EXPECT_FALSE(encoder->info().hardware);
        EXPECT_FALSE(encoder->info().gpu_pictures);
        EXPECT_EQ(encoder->info().pixel_format, row.format);
        VideoDecoderConfig decoder_config;
        decoder_config.codec = row.codec;
        Result<std::unique_ptr<VideoDecoder>> decoder = make_video_decoder(decoder_config);
        ASSERT_TRUE(decoder.ok());
        EXPECT_EQ(decoder.value()->info(), row.decoder);

        double worst = 99;
        for (int i = 0; i < 60; ++i) {
            const VideoFrame picture = moving_picture(PixelFormat::NV12, kWidth, kHeight, i, 1'000'000 + i * kInterval);
            const bool key = i == 0 || i == 37;
            Collected out;
            ASSERT_TRUE(encoder->encode(picture, key, out.callback()).ok()) << i;
            ASSERT_EQ(out.packets.size(), 1u) << i;
            const EncodedFrame& packet = out.packets[0];
            EXPECT_EQ(packet.frame_number, i);
            EXPECT_EQ(packet.key_frame, key) << i;
            EXPECT_EQ(packet.timestamp, picture.time) << i;
            EXPECT_EQ(packet.reference_count, key ? 0 : 1) << i;
            if (!key) {
                EXPECT_EQ(packet.references[0], i - 1);
            }
            EXPECT_EQ(packet.stream_id, 0u);
            EXPECT_GE(packet.payload.headroom(), 128u);
            std::vector<VideoFrame> decoded;
            auto keep = [&decoded](const VideoFrame& f) { decoded.push_back(f); };
            ASSERT_TRUE(decoder.value()->decode(packet, PictureCallback::of(keep)).ok()) << i;
            ASSERT_EQ(decoded.size(), 1u) << i;
            worst = std::min(worst, luma_psnr(picture, decoded[0]));
        }
        EXPECT_GE(worst, 30.0);
    }
}

// After flush a new context starts with a key frame and the numbers go on;
// nothing of the old context is lost.
TEST(VideoEncoderTest, FlushThenEncodeStartsWithAKeyFrameAndNumbersContinue) {
    for (const RowCase& row : kSoftwareRows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(row.codec, row.name));
        ASSERT_NE(encoder, nullptr);
        Collected out;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, i * kInterval), i == 0,
                                        out.callback())
                            .ok());
        }
        ASSERT_TRUE(encoder->flush(out.callback()).ok());
        const size_t before = out.packets.size();
        EXPECT_EQ(before, 5u);
        for (int i = 5; i < 8; ++i) {
            ASSERT_TRUE(encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, i * kInterval), false,
                                        out.callback())
                            .ok());
        }
        ASSERT_EQ(out.packets.size(), 8u);
        EXPECT_TRUE(out.packets[before].key_frame);
        EXPECT_FALSE(out.packets[before + 1].key_frame);
        for (size_t i = 0; i < out.packets.size(); ++i) EXPECT_EQ(out.packets[i].frame_number, int64_t(i));
        EXPECT_EQ(encoder->contexts_opened(), 2u);
    }
}

// Rows that cannot change rate in place reopen in the background; the swap
// drains the old context, so the numbers have no gap and the first packet
// of the new context is a key frame.
TEST(VideoEncoderTest, AReopenSwapsWithoutAGapOrALostPacket) {
    for (const RowCase& row : {kSoftwareRows[1], kSoftwareRows[2]}) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(row.codec, row.name));
        ASSERT_NE(encoder, nullptr);
        Collected out;
        int i = 0;
        auto feed = [&](bool key) {
            ASSERT_TRUE(encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, i * kInterval), key,
                                        out.callback())
                            .ok());
            ++i;
        };
        for (int n = 0; n < 3; ++n) feed(n == 0);
        encoder->set_bitrate(600'000);
        EXPECT_TRUE(encoder->reopen_pending());
        // Pictures 33,333 us apart run a hair faster than 30/1: the timed
        // rate sits just under the wanted one.
        EXPECT_NEAR(encoder->rate().applied(), 600'000, 100);
        // Pictures keep going to the old context until the new one is ready.
        while (encoder->reopen_pending() && i < 300) {
            feed(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(encoder->reopen_pending());
        const int64_t swapped_at = i - 1;
        for (int n = 0; n < 3; ++n) feed(false);
        EXPECT_EQ(encoder->contexts_opened(), 2u);
        EXPECT_NEAR(encoder->context_bitrate(), 600'000, 100);
        ASSERT_EQ(out.packets.size(), size_t(i));
        for (size_t n = 0; n < out.packets.size(); ++n) {
            EXPECT_EQ(out.packets[n].frame_number, int64_t(n));
            EXPECT_EQ(out.packets[n].key_frame, n == 0 || int64_t(n) == swapped_at) << n;
        }
    }
}

// libx264 takes a new rate on the open context: no reopen, no key frame,
// and its packets shrink.
TEST(VideoEncoderTest, X264ChangesRateInPlace) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(1, "libx264"));
    ASSERT_NE(encoder, nullptr);
    Collected out;
    auto feed = [&](int from, int to) {
        uint64_t bytes = 0;
        for (int i = from; i < to; ++i) {
            const size_t before = out.packets.size();
            EXPECT_TRUE(encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, i * kInterval), i == 0,
                                        out.callback())
                            .ok());
            for (size_t n = before; n < out.packets.size(); ++n) bytes += out.packets[n].payload.size();
        }
        return bytes;
    };
    const uint64_t fast = feed(0, 30);
    encoder->set_bitrate(200'000);
    EXPECT_FALSE(encoder->reopen_pending());
    EXPECT_NEAR(encoder->context_bitrate(), 200'000, 100);
    const uint64_t slow = feed(30, 60);
    EXPECT_EQ(encoder->contexts_opened(), 1u);
    EXPECT_LT(slow * 3, fast);
    for (size_t n = 1; n < out.packets.size(); ++n) EXPECT_FALSE(out.packets[n].key_frame) << n;
}

TEST(VideoEncoderTest, PicturesItCannotTakeAreRefused) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(1, "libx264"));
    ASSERT_NE(encoder, nullptr);
    const struct {
        const char* name;
        VideoFrame picture;
        std::optional<ErrorCode> error;
    } cases[] = {
        {"BGRA", testing::rgb_picture(PixelFormat::BGRA, kWidth, kHeight, [](uint32_t, uint32_t) {
             return testing::Rgb{};
         }), ErrorCode::InvalidArgument},
        {"other size", moving_picture(PixelFormat::NV12, kWidth, kHeight + 2, 0, 0), ErrorCode::InvalidArgument},
        {"other colour", moving_picture(PixelFormat::NV12, kWidth, kHeight, 0, 0, VideoColor(ColorMatrix::Bt601,
                                                                                             ColorRange::Limited)),
         ErrorCode::InvalidArgument},
        {"I420 is converted", moving_picture(PixelFormat::I420, kWidth, kHeight, 0, 0), std::nullopt},
        {"RGBA is converted", testing::rgb_picture(PixelFormat::RGBA, kWidth, kHeight, [](uint32_t, uint32_t) {
             return testing::Rgb{10, 200, 30};
         }), std::nullopt},
    };
    for (const auto& c : cases) {
        Collected out;
        Result<void> done = encoder->encode(c.picture, true, out.callback());
        EXPECT_EQ(done.ok(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(done.error(), *c.error) << c.name;
            EXPECT_TRUE(out.packets.empty()) << c.name;
        } else {
            EXPECT_EQ(out.packets.size(), 1u) << c.name;
        }
    }
}

// A picture at the same time as the one before reaches the encoder one
// microsecond later, and its packet says so.
TEST(VideoEncoderTest, RepeatedTimesMoveOnByAMicrosecond) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(1, "libx264"));
    ASSERT_NE(encoder, nullptr);
    Collected out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, 5000), i == 0, out.callback()).ok());
    }
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(out.packets[0].timestamp, 5000);
    EXPECT_EQ(out.packets[1].timestamp, 5001);
    EXPECT_EQ(out.packets[2].timestamp, 5002);
}

TEST(VideoEncoderTest, ConfigurationsOutOfBoundsAreRefused) {
    const struct {
        const char* name;
        void (*change)(VideoEncoderConfig&);
    } cases[] = {
        {"audio codec", [](VideoEncoderConfig& c) { c.codec = 64; }},
        {"unknown codec", [](VideoEncoderConfig& c) { c.codec = 9; }},
        {"zero width", [](VideoEncoderConfig& c) { c.width = 0; }},
        {"odd width", [](VideoEncoderConfig& c) { c.width = 641; }},
        {"odd height", [](VideoEncoderConfig& c) { c.height = 359; }},
        {"zero rate numerator", [](VideoEncoderConfig& c) { c.frame_rate_num = 0; }},
        {"zero rate denominator", [](VideoEncoderConfig& c) { c.frame_rate_den = 0; }},
        {"zero bitrate", [](VideoEncoderConfig& c) { c.bitrate = 0; }},
    };
    for (const auto& c : cases) {
        VideoEncoderConfig config = config_for(1);
        c.change(config);
        Result<std::unique_ptr<VideoEncoder>> made = make_video_encoder(config);
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_EQ(made.error(), ErrorCode::InvalidArgument) << c.name;
    }
}

TEST(VideoEncoderTest, TheTableDecidesWhichEncoderOpens) {
    const struct {
        const char* name;
        uint8_t codec;
        const char* encoder;
        bool allow_hardware, allow_software;
        const char* opens;  // null: unavailable
    } cases[] = {
        {"H.264, any", 1, "", true, true, "libx264"},
        {"H.264, software only", 1, "", false, true, "libx264"},
        {"H.265, software only", 2, "", false, true, "libx265"},
        {"AV1, software only", 3, "", false, true, "libaom-av1"},
        {"AV1, any", 3, "", true, true, "libaom-av1"},
        {"hardware only", 1, "", true, false, nullptr},
        {"named row", 2, "libx265", true, true, "libx265"},
        {"name of another codec", 1, "libx265", true, true, nullptr},
        // FFmpeg has it, but the table does not.
        {"name not in the table", 1, "libx264rgb", true, true, nullptr},
        {"libsvtav1 holds pictures back", 3, "libsvtav1", true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderConfig config = config_for(c.codec, c.encoder);
        config.allow_hardware = c.allow_hardware;
        config.allow_software = c.allow_software;
        Result<std::unique_ptr<VideoEncoder>> made = make_video_encoder(config);
        if (c.opens == nullptr) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error(), ErrorCode::Unavailable);
        } else {
            ASSERT_TRUE(made.ok());
            EXPECT_EQ(made.value()->info().name, c.opens);
        }
        if (c.allow_software) {
            const EncoderRow* row = encoder_row_for(c.codec, c.allow_hardware);
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->name, c.codec == 1 ? "libx264" : c.codec == 2 ? "libx265" : "libaom-av1");
        }
    }
}

// The probe runs once per row for the process: libsvtav1 is passed over
// with one line however often AV1 encoders are asked for.
TEST(VideoEncoderTest, TheProbeIsAnsweredOncePerRow) {
    const bool fresh = !cached_probe("libsvtav1").has_value();
    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(3));
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->info().name, "libaom-av1");
    }
    EXPECT_EQ(cached_probe("libsvtav1"), false);
    EXPECT_EQ(cached_probe("libx265").value_or(true), true);
    const std::string text = capture.text();
    size_t lines = 0;
    for (size_t at = text.find("libsvtav1 holds pictures back here: passed over"); at != std::string::npos;
         at = text.find("libsvtav1 holds pictures back here: passed over", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, fresh ? 1u : 0u);
    EXPECT_EQ(encoder_row_for(3, true), encoder_row_for(3, false));
}

// The table keeps its order: hardware rows first within each codec, the
// software rows after them, and the rows' rate flags.
TEST(VideoEncoderTest, TheTableRowsAndTheirFlags) {
    std::vector<std::string> names;
    for (const EncoderRow& row : encoder_rows()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"av1_nvenc", "av1_qsv", "av1_amf", "libsvtav1", "libaom-av1",
                                               "hevc_nvenc", "hevc_qsv", "hevc_amf", "libx265", "h264_nvenc",
                                               "h264_qsv", "h264_amf", "libx264", "libopenh264"}));
    for (const EncoderRow& row : encoder_rows()) {
        const std::string name = row.name;
        SCOPED_TRACE(name);
        EXPECT_EQ(row.probe, name == "libsvtav1" || name == "libx265" || name == "libx264");
        EXPECT_EQ(row.synthetic_timestamps, name == "libaom-av1");
        EXPECT_EQ(row.rate_follows_timing, name != "libaom-av1" && name != "libopenh264");
        EXPECT_EQ(row.in_place_rate, name.find("nvenc") != std::string::npos ||
                                         name.find("qsv") != std::string::npos || name == "libx264");
    }
}

// A second rate change while a reopen is in flight starts another reopen
// right after the first is swapped in, and that one brings the last rate.
TEST(VideoEncoderTest, ARateChangeDuringAReopenFollowsItsSwap) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = open_encoder(config_for(3, "libaom-av1"));
    ASSERT_NE(encoder, nullptr);
    Collected out;
    int i = 0;
    auto feed = [&] {
        ASSERT_TRUE(encoder->encode(moving_picture(PixelFormat::NV12, kWidth, kHeight, i, i * kInterval), i == 0,
                                    out.callback())
                        .ok());
        ++i;
    };
    feed();
    encoder->set_bitrate(600'000);
    encoder->set_bitrate(400'000);
    while (encoder->contexts_opened() < 3 && i < 500) {
        feed();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(encoder->contexts_opened(), 3u);
    EXPECT_EQ(encoder->context_bitrate(), 400'000u);
    for (size_t n = 0; n < out.packets.size(); ++n) EXPECT_EQ(out.packets[n].frame_number, int64_t(n));
}

const EncoderRow& row_named(const std::string& name) {
    for (const EncoderRow& row : encoder_rows()) {
        if (name == row.name) return row;
    }
    throw std::logic_error("no row " + name);
}

// libsvtav1's preset by pixel rate, and its rate buffer and initial fill in
// milliseconds, raised to 25 ms when shorter.
TEST(VideoEncoderTest, SvtAv1OptionsFollowThePictureAndBitRates) {
    const struct {
        uint32_t width, height, num, bitrate;
        const char* preset;
        int buffer;
        const char* params;
    } cases[] = {
        {1280, 720, 60, 1'000'000, "10", 66'666, "pred-struct=1:rc=2:buf-initial-sz=33:buf-optimal-sz=33"},
        {1920, 1080, 30, 1'000'000, "11", 133'333, "pred-struct=1:rc=2:buf-initial-sz=66:buf-optimal-sz=66"},
        {640, 360, 30, 256'000, "10", 34'133, "pred-struct=1:rc=2:buf-initial-sz=66:buf-optimal-sz=66"},
        {640, 360, 60, 2'000'000, "10", 133'333, "pred-struct=1:rc=2:buf-initial-sz=33:buf-optimal-sz=33"},
        {640, 360, 240, 2'000'000, "10", 50'000, "pred-struct=1:rc=2:buf-initial-sz=20:buf-optimal-sz=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.num));
        VideoEncoderConfig config = config_for(3);
        config.width = c.width;
        config.height = c.height;
        config.frame_rate_num = c.num;
        config.bitrate = c.bitrate;
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        set_context_rate(context, c.bitrate, c.num, 1);
        AVDictionary* options = nullptr;
        row_named("libsvtav1").set_options(context, &options, config);
        EXPECT_EQ(context->rc_max_rate, 0);
        EXPECT_EQ(context->rc_buffer_size, c.buffer);
        EXPECT_STREQ(av_dict_get(options, "preset", nullptr, 0)->value, c.preset);
        EXPECT_STREQ(av_dict_get(options, "svtav1-params", nullptr, 0)->value, c.params);
        av_dict_free(&options);
        avcodec_free_context(&context);
    }
}

// libsvtav1 writes its own lines (its version, its settings, what it
// warns of) at every opening and closing; they go to the engine's log as
// FFmpeg's do, and nothing reaches standard error, the probe's opening
// included.
TEST(VideoEncoderTest, LibSvtAv1WritesNothingToStandardError) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libsvtav1");
    if (codec == nullptr) GTEST_SKIP() << "no libsvtav1 here";
    libkvel::LogCapture capture(libkvel::LogLevel::Debug);
    testing::StandardErrorCapture standard_error;
    ASSERT_TRUE(standard_error.capturing());
    {
        // The probe (once per process) and an opening of its own.
        std::unique_ptr<FfmpegVideoEncoder> chosen = open_encoder(config_for(3));
        ASSERT_NE(chosen, nullptr);
        FfmpegVideoEncoder svt(row_named("libsvtav1"), codec, config_for(3), PixelFormat::I420, nullptr);
        ASSERT_TRUE(svt.open().ok());
        // Closed without a picture, the library would wait for one for good.
        Collected packets;
        ASSERT_TRUE(svt.encode(moving_picture(PixelFormat::I420, kWidth, kHeight, 0, 0), true, packets.callback()).ok());
    }
    const std::string written = standard_error.text();
    EXPECT_EQ(written.find("Svt["), std::string::npos) << written.substr(0, 400);
    EXPECT_NE(capture.text().find("libsvtav1: Svt["), std::string::npos) << "its lines reach the engine's log";
}

TEST(VideoEncoderTest, X264PresetByPixelRate) {
    const struct {
        uint32_t width, height, num;
        const char* preset;
    } cases[] = {
        {1280, 720, 30, "veryfast"},
        {1280, 720, 31, "superfast"},
        {1920, 1080, 30, "superfast"},
        {1920, 1080, 60, "ultrafast"},
    };
    for (const auto& c : cases) {
        VideoEncoderConfig config = config_for(1);
        config.width = c.width;
        config.height = c.height;
        config.frame_rate_num = c.num;
        AVDictionary* options = nullptr;
        row_named("libx264").set_options(nullptr, &options, config);
        EXPECT_STREQ(av_dict_get(options, "preset", nullptr, 0)->value, c.preset) << c.width << "@" << c.num;
        EXPECT_STREQ(av_dict_get(options, "tune", nullptr, 0)->value, "zerolatency");
        av_dict_free(&options);
    }
}

}  // namespace
}  // namespace tolvenbridge
