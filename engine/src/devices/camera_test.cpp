#include "engine/src/devices/camera.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/media_clock.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeCameraFormat;
using testing::FakeCameraNode;
using testing::FakeCameraSize;
using testing::FakeClock;
using testing::FakePicture;
using testing::FakeV4l2Device;
using testing::plane_bytes;

uint64_t picture_bytes(PixelFormat format, uint32_t width, uint32_t height) {
    uint64_t total = 0;
    for (unsigned i = 0; i < plane_count(format); ++i) {
        total += plane_row_bytes(format, i, width) * plane_rows(format, i, height);
    }
    return total;
}

const char* ffmpeg_name(PixelFormat format) {
    switch (format) {
        case PixelFormat::YUYV:
            return "yuyv422";
        case PixelFormat::NV12:
            return "nv12";
        case PixelFormat::I420:
            return "yuv420p";
        default:
            return "bgr0";
    }
}

// Pictures of ffmpeg's test pattern, tightly packed, made in the run.
std::vector<std::vector<uint8_t>> test_pattern(PixelFormat format, uint32_t width, uint32_t height, int frames) {
    libkvel::TempDir dir;
    const std::string path = dir.file("pattern.raw");
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                                " -pix_fmt " + ffmpeg_name(format) + " -f rawvideo -y " + path;
    if (std::system(command.c_str()) != 0) return {};
    const std::string bytes = libkvel::read_text(path);
    const uint64_t size = picture_bytes(format, width, height);
    std::vector<std::vector<uint8_t>> out;
    for (uint64_t at = 0; at + size <= bytes.size(); at += size) {
        out.emplace_back(bytes.begin() + static_cast<int64_t>(at), bytes.begin() + static_cast<int64_t>(at + size));
    }
    return out;
}

// A packed picture laid out with another row length and height, rows cut
// or padded with 0x77; bottom_up stores the last row first.
std::vector<uint8_t> relaid(const std::vector<uint8_t>& packed, uint64_t row_bytes, uint64_t pitch, uint64_t rows,
                            bool bottom_up = false) {
    std::vector<uint8_t> out(pitch * rows, 0x77);
    for (uint64_t y = 0; y < rows && (y + 1) * row_bytes <= packed.size(); ++y) {
        const uint64_t to = bottom_up ? rows - 1 - y : y;
        std::copy_n(packed.begin() + static_cast<int64_t>(y * row_bytes), std::min(row_bytes, pitch),
                    out.begin() + static_cast<int64_t>(to * pitch));
    }
    return out;
}

FakeCameraNode camera_node(std::string path, std::string link, std::vector<FakeCameraFormat> formats) {
    FakeCameraNode node;
    node.path = std::move(path);
    node.link = std::move(link);
    node.formats = std::move(formats);
    return node;
}

FakeCameraFormat one_size(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t fps = 30) {
    return FakeCameraFormat{fourcc, {FakeCameraSize{width, height, {{1, fps}}}}};
}

class CameraTest : public ::testing::Test {
protected:
    CameraTest() {
        device.on_dequeue = [this](int64_t at) { clock.advance(at - clock.now().time_since_epoch().count()); };
    }
    ~CameraTest() override {
        if (camera) camera->stop();
    }

    void add_camera(std::vector<FakeCameraFormat> formats, int32_t stride = 0) {
        FakeCameraNode node = camera_node("/dev/video0", "/dev/v4l/by-id/usb-Fake-video-index0", std::move(formats));
        node.stride = stride;
        device.nodes_list.push_back(std::move(node));
    }

    Result<void> open(CameraConfig config = {}) {
        Result<std::unique_ptr<VideoSource>> opened = open_camera_on(device, config, clock, pool);
        if (!opened) return opened.error();
        camera = std::move(opened).value();
        return {};
    }

    Result<void> start() {
        return camera->start(
            [this](VideoFrame frame) {
                std::lock_guard lock(mutex);
                frames.push_back(std::move(frame));
            },
            [this](Result<void> outcome) {
                std::lock_guard lock(mutex);
                errors.push_back(outcome);
                changed.notify_all();
            });
    }

    bool wait_error() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return !errors.empty(); });
    }

    uint64_t blocks_taken() const {
        const BufferPool::Stats s = pool.stats();
        return s.blocks_allocated + s.blocks_reused;
    }

    FakeClock clock{0};
    FakeV4l2Device device;
    BufferPool pool{uint64_t{64} << 20, uint64_t{16} << 20};
    std::unique_ptr<VideoSource> camera;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoFrame> frames;
    std::vector<Result<void>> errors;
};

TEST(CameraIdTest, FnvOverLowerCasedLink) {
    struct Row {
        const char* link;
        uint32_t id;
    };
    // Worked from FNV-1a's offset basis and prime; "ak4md*" hashes to 0.
    const Row rows[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"A", 0xE40C292Cu},
        {"ak4md*", 1},
        {"AK4MD*", 1},
    };
    for (const Row& row : rows) EXPECT_EQ(camera_id(row.link), row.id) << '"' << row.link << '"';
    EXPECT_EQ(camera_id("/dev/v4l/by-id/usb-Cam"), camera_id("/DEV/V4L/BY-ID/USB-CAM"));
    EXPECT_NE(camera_id("/dev/video0"), camera_id("/dev/video1"));
}

TEST_F(CameraTest, ListingTakesCaptureNodesWithTheirLinksAndNames) {
    const FakeCameraFormat yuyv = one_size(V4L2_PIX_FMT_YUYV, 64, 48);
    device.nodes_list.push_back(camera_node("/dev/video0", "/dev/v4l/by-id/usb-Maker_Cam-video-index0", {yuyv}));
    FakeCameraNode metadata = camera_node("/dev/video1", "/dev/v4l/by-id/usb-Maker_Cam-video-index1", {});
    metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    device.nodes_list.push_back(metadata);
    FakeCameraNode unnamed = camera_node("/dev/video2", "/dev/video2", {yuyv});
    unnamed.card = "";
    device.nodes_list.push_back(unnamed);
    FakeCameraNode long_name = camera_node("/dev/video3", "/dev/video3", {yuyv});
    long_name.card = std::string(40, 'x');  // fills the field with no NUL
    device.nodes_list.push_back(long_name);
    device.nodes_list.push_back(camera_node("/dev/video4", "/dev/video4", {yuyv}));
    device.nodes_list.back().open_error = EACCES;  // listed, but not ours to open

    Result<std::vector<CameraInfo>> listed = list_cameras_on(device);
    ASSERT_TRUE(listed.ok());
    struct Row {
        std::string link, name;
    };
    const Row expected[] = {
        {"/dev/v4l/by-id/usb-Maker_Cam-video-index0", "Fake camera"},
        {"/dev/video2", "Camera"},
        {"/dev/video3", std::string(32, 'x')},
    };
    ASSERT_EQ(listed.value().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const CameraInfo& c = listed.value()[i];
        EXPECT_EQ(c.link, expected[i].link);
        EXPECT_EQ(c.name, expected[i].name);
        EXPECT_EQ(c.id, camera_id(expected[i].link));
        EXPECT_EQ(c.access, 0);
    }
    EXPECT_EQ(device.open_fds(), 0) << "listing keeps no node open";
}

TEST_F(CameraTest, ModeChoice) {
    using Sizes = std::vector<FakeCameraSize>;
    struct Row {
        const char* name;
        Sizes sizes;
        uint32_t want_width, want_height;
        uint32_t width, height;
    };
    const Sizes three = {{1920, 1080, {{1, 30}}}, {1280, 720, {{1, 30}}}, {640, 480, {{1, 30}}}};
    const Row rows[] = {
        {"three modes, 640 x 480 wanted", three, 640, 480, 640, 480},
        {"three modes, 1280 x 720 wanted", three, 1280, 720, 1280, 720},
        {"only slow mode within the size", {{1920, 1080, {{1, 30}}}, {640, 480, {{1, 10}}}}, 640, 480, 640, 480},
        {"a fast mode beats an earlier slow one", {{320, 240, {{1, 10}}}, {640, 480, {{1, 15}}}}, 640, 480, 640, 480},
        {"nothing within the size: the first", {{1920, 1080, {{1, 30}}}, {1280, 720, {{1, 30}}}}, 640, 480, 1920, 1080},
        {"no rate named counts as slow", {{320, 240, {}}, {160, 120, {{1, 30}}}}, 640, 480, 160, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        add_camera({FakeCameraFormat{V4L2_PIX_FMT_YUYV, row.sizes}});
        CameraConfig config;
        config.width = row.want_width;
        config.height = row.want_height;
        ASSERT_TRUE(open(config).ok());
        ASSERT_TRUE(start().ok());
        EXPECT_EQ(device.set_format.width, row.width);
        EXPECT_EQ(device.set_format.height, row.height);
        camera->stop();
    }
}

TEST_F(CameraTest, ModesListedInTheCamerasOrderWithoutCompressedOnes) {
    add_camera({one_size(V4L2_PIX_FMT_MJPEG, 640, 480), one_size(V4L2_PIX_FMT_NV12, 320, 240),
                FakeCameraFormat{V4L2_PIX_FMT_YUV420, {FakeCameraSize{160, 120, {{1, 30}, {1001, 30000}}}}},
                one_size(V4L2_PIX_FMT_XBGR32, 64, 48), one_size(V4L2_PIX_FMT_BGR32, 32, 24),
                one_size(V4L2_PIX_FMT_H264, 640, 480)});
    const int fd = device.open("/dev/video0");
    const std::vector<CameraMode> modes = read_camera_modes(device, fd, 640, 480);
    device.close(fd);
    struct Row {
        PixelFormat format;
        uint32_t width;
        double fps;
    };
    const Row expected[] = {{PixelFormat::NV12, 320, 30.0},
                            {PixelFormat::I420, 160, 30.0},
                            {PixelFormat::I420, 160, 30000.0 / 1001},
                            {PixelFormat::BGRA, 64, 30.0},
                            {PixelFormat::BGRA, 32, 30.0}};
    ASSERT_EQ(modes.size(), std::size(expected));
    for (size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(modes[i].format, expected[i].format) << i;
        EXPECT_EQ(modes[i].width, expected[i].width) << i;
        EXPECT_DOUBLE_EQ(modes[i].fps, expected[i].fps) << i;
        EXPECT_EQ(modes[i].index, i);
    }
}

TEST_F(CameraTest, OnlyCompressedModesAreRefused) {
    add_camera({one_size(V4L2_PIX_FMT_MJPEG, 640, 480)});
    ASSERT_TRUE(open().ok());
    libkvel::LogCapture log;
    const Result<void> started = start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), ErrorCode::Unsupported);
    EXPECT_NE(log.text().find("the camera sends pictures in no format read here"), std::string::npos);
    EXPECT_EQ(device.open_fds(), 0);
}

TEST_F(CameraTest, SixtyPicturesASecondThinnedToThirty) {
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48, 60)});
    const auto pattern = test_pattern(PixelFormat::YUYV, 64, 48, 1);
    ASSERT_EQ(pattern.size(), 1u) << "ffmpeg made no test pattern";
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(start().ok());
    for (int i = 0; i < 10; ++i) {
        device.push(FakePicture{pattern[0], (i * 1'000'000 + 30) / 60});
    }
    ASSERT_TRUE(device.wait_taken());
    camera->stop();
    std::vector<int64_t> times;
    for (const VideoFrame& f : frames) times.push_back(f.time);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 16667, 50000, 83333, 116667, 150000}));
    EXPECT_TRUE(errors.empty());
}

// Each picture is one conversion out of the mapped buffer, but for a
// bottom-up picture, whose rows are first copied upright.
TEST_F(CameraTest, PicturesAreConvertedFromTheMappedBuffer) {
    struct Row {
        const char* name;
        uint32_t fourcc;
        PixelFormat source;
        uint32_t width, height;  // the mode's
        bool bottom_up;
        PixelFormat target;
        uint64_t copies;
    };
    const Row rows[] = {
        {"YUYV to NV12", V4L2_PIX_FMT_YUYV, PixelFormat::YUYV, 64, 48, false, PixelFormat::NV12, 1},
        {"YUYV to I420", V4L2_PIX_FMT_YUYV, PixelFormat::YUYV, 64, 48, false, PixelFormat::I420, 1},
        {"NV12 kept", V4L2_PIX_FMT_NV12, PixelFormat::NV12, 64, 48, false, PixelFormat::NV12, 1},
        {"I420 to NV12", V4L2_PIX_FMT_YUV420, PixelFormat::I420, 64, 48, false, PixelFormat::NV12, 1},
        {"top-down BGRA to NV12", V4L2_PIX_FMT_XBGR32, PixelFormat::BGRA, 64, 48, false, PixelFormat::NV12, 1},
        {"bottom-up BGRA to upright NV12", V4L2_PIX_FMT_BGR32, PixelFormat::BGRA, 64, 48, true, PixelFormat::NV12, 2},
        {"641 x 481 YUYV gives 640 x 480", V4L2_PIX_FMT_YUYV, PixelFormat::YUYV, 641, 481, false, PixelFormat::NV12, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t even_width = (row.width + 1) & ~1u;
        const uint32_t even_height = (row.height + 1) & ~1u;
        auto pattern = test_pattern(row.source, even_width, even_height, 3);
        ASSERT_EQ(pattern.size(), 3u) << "ffmpeg made no test pattern";
        const uint64_t row_bytes = plane_row_bytes(row.source, 0, row.width);
        const int32_t stride = row.bottom_up ? -static_cast<int32_t>(row_bytes) : 0;

        device.nodes_list.clear();
        add_camera({one_size(row.fourcc, row.width, row.height)}, stride);
        frames.clear();
        CameraConfig config;
        config.format = row.target;
        config.width = 1920;
        config.height = 1080;
        ASSERT_TRUE(open(config).ok());
        ASSERT_TRUE(start().ok());
        const uint64_t before = blocks_taken();
        std::vector<VideoFrame> expected;
        for (size_t i = 0; i < pattern.size(); ++i) {
            std::vector<uint8_t> bytes = pattern[i];
            if (row.bottom_up || row.width != even_width || row.height != even_height) {
                // Packed formats only here: one plane.
                bytes = relaid(pattern[i], plane_row_bytes(row.source, 0, even_width), row_bytes, row.height,
                               row.bottom_up);
            }
            device.push(FakePicture{bytes, static_cast<int64_t>(i) * 33'334});
            const Plane upright{pattern[i].data(), static_cast<int64_t>(plane_row_bytes(row.source, 0, even_width))};
            std::array<Plane, 3> planes{upright};
            for (unsigned p = 1; p < plane_count(row.source); ++p) {
                const uint64_t offset = plane_row_bytes(row.source, 0, even_width) * even_height +
                                        (p - 1) * plane_row_bytes(row.source, 1, even_width) * (even_height / 2);
                planes[p] = Plane{pattern[i].data() + offset,
                                  static_cast<int64_t>(plane_row_bytes(row.source, p, even_width))};
            }
            const VideoFrame over(row.source, row.width & ~1u, row.height & ~1u, planes, nullptr, 0,
                                  VideoColor(ColorMatrix::Bt601, ColorRange::Limited));
            expected.push_back(convert(over, row.target, VideoColor{}).value());
        }
        ASSERT_TRUE(device.wait_taken());
        const uint64_t taken = blocks_taken() - before;
        camera->stop();
        ASSERT_EQ(frames.size(), pattern.size());
        EXPECT_EQ(taken, row.copies * frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const VideoFrame& f = frames[i];
            EXPECT_EQ(f.format, row.target);
            EXPECT_EQ(f.width, row.width & ~1u);
            EXPECT_EQ(f.height, row.height & ~1u);
            EXPECT_FALSE(device.owns(f.planes[0].data)) << "a delivered picture points into the device's buffer";
            for (unsigned p = 0; p < plane_count(row.target); ++p) {
                EXPECT_EQ(plane_bytes(f, p), plane_bytes(expected[i], p)) << "picture " << i << " plane " << p;
            }
        }
    }
}

TEST_F(CameraTest, StampsTakeTheEarlierOfNowAndTheDeviceTime) {
    constexpr int64_t kLongBefore = INT64_MIN;  // a stamp no clock shows
    struct Row {
        const char* name;
        int64_t device_offset_us;  // from the moment it is pushed; 0: no device time
        uint32_t flags;
        bool earlier;  // the stamp lies before the dequeue time
    };
    const Row rows[] = {
        {"monotonic time before now", -5'000, 0, true},
        {"monotonic time after now", 10'000'000, 0, false},
        {"no device time", 0, 0, false},
        {"a copied time is not ours", -5'000, V4L2_BUF_FLAG_TIMESTAMP_COPY, false},
        {"a time before the clock began", kLongBefore, 0, false},
    };
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
    const auto pattern = test_pattern(PixelFormat::YUYV, 64, 48, 1);
    ASSERT_EQ(pattern.size(), 1u) << "ffmpeg made no test pattern";
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(start().ok());
    int64_t at = 1'000'000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        at += 100'000;
        FakePicture picture{pattern[0], at, row.flags};
        if (row.device_offset_us == kLongBefore) {
            picture.device_time_100ns = INT64_MIN + 1;
        } else if (row.device_offset_us != 0) {
            picture.device_time_100ns = qpc_now_100ns() + row.device_offset_us * 10;
        }
        const size_t before = frames.size();
        device.push(picture);
        ASSERT_TRUE(device.wait_taken());
        std::lock_guard lock(mutex);
        ASSERT_EQ(frames.size(), before + 1);
        if (row.earlier) {
            EXPECT_LE(frames.back().time, at + row.device_offset_us);
            EXPECT_GT(frames.back().time, at - 60'000'000);
        } else {
            EXPECT_EQ(frames.back().time, at);
        }
    }
}

TEST_F(CameraTest, PicturesCarryTheColourTheDriverNames) {
    struct Row {
        const char* name;
        uint32_t colorspace, ycbcr_enc, quantization;
        VideoColor color;
    };
    const Row rows[] = {
        {"nothing named", 0, 0, 0, VideoColor(ColorMatrix::Bt601, ColorRange::Limited)},
        {"BT.709 encoding", V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, 0, VideoColor(ColorMatrix::Bt709, ColorRange::Limited)},
        {"BT.709 colour space", V4L2_COLORSPACE_REC709, 0, 0, VideoColor(ColorMatrix::Bt709, ColorRange::Limited)},
        {"full range", V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_FULL_RANGE,
         VideoColor(ColorMatrix::Bt601, ColorRange::Full)},
        {"JPEG colour space", V4L2_COLORSPACE_JPEG, 0, 0, VideoColor(ColorMatrix::Bt601, ColorRange::Full)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
        device.nodes_list[0].colorspace = row.colorspace;
        device.nodes_list[0].ycbcr_enc = row.ycbcr_enc;
        device.nodes_list[0].quantization = row.quantization;
        frames.clear();
        ASSERT_TRUE(open().ok());
        ASSERT_TRUE(start().ok());
        device.push(FakePicture{std::vector<uint8_t>(64 * 48 * 2, 0x80), 100'000});
        ASSERT_TRUE(device.wait_taken());
        camera->stop();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].color, row.color);
    }
}

TEST_F(CameraTest, DamagedAndShortBuffersAreDroppedAndTheStreamGoesOn) {
    struct Row {
        const char* name;
        uint32_t flags;
        size_t bytes;
    };
    const Row rows[] = {
        {"marked damaged", V4L2_BUF_FLAG_ERROR, 64 * 48 * 2},
        {"a row short", 0, 64 * 47 * 2},
        {"empty", 0, 0},
    };
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(start().ok());
    int64_t at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = frames.size();
        device.push(FakePicture{std::vector<uint8_t>(row.bytes, 0x80), at += 100'000, row.flags});
        device.push(FakePicture{std::vector<uint8_t>(64 * 48 * 2, 0x80), at += 100'000});
        ASSERT_TRUE(device.wait_taken());
        std::lock_guard lock(mutex);
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back().time, at);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(CameraTest, RemovalMidStreamEndsWithOneSuccess) {
    struct Row {
        const char* name;
        FakePicture end;
        bool success;
    };
    FakePicture unplugged;
    unplugged.dequeue_error = ENODEV;
    FakePicture broken;
    broken.poll_error = true;
    FakePicture ended;
    ended.dequeue_error = EPIPE;
    FakePicture failing;
    failing.dequeue_error = EIO;
    const Row rows[] = {
        {"dequeue says the device is gone", unplugged, true},
        {"poll says the stream broke", broken, true},
        {"dequeue says the stream ended", ended, true},
        {"dequeue fails otherwise", failing, false},
    };
    const std::vector<uint8_t> picture(64 * 48 * 2, 0x80);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
        frames.clear();
        errors.clear();
        ASSERT_TRUE(open().ok());
        ASSERT_TRUE(start().ok());
        device.push(FakePicture{picture, 100'000});
        device.push(FakePicture{picture, 200'000});
        device.push(row.end);
        device.push(FakePicture{picture, 300'000});
        device.push(FakePicture{picture, 400'000});
        ASSERT_TRUE(wait_error());
        // A camera that read on would take the last two within this time.
        EXPECT_FALSE(device.wait_taken(std::chrono::milliseconds(300)));
        camera->stop();
        EXPECT_EQ(frames.size(), 2u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].ok(), row.success);
        if (!row.success) {
            EXPECT_EQ(errors[0].error(), ErrorCode::Unavailable);
        }
        EXPECT_EQ(device.pending(), 2u);
        EXPECT_EQ(device.open_fds(), 0);
        EXPECT_EQ(device.mapped(), 0);
    }
}

TEST_F(CameraTest, CameraNoLongerPresentReportsUnavailableAfterAStartThatSucceeds) {
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
    CameraConfig config;
    config.id = camera_id("/dev/v4l/by-id/usb-Unplugged-video-index0");
    ASSERT_TRUE(open(config).ok());
    libkvel::LogCapture log;
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_error());
    EXPECT_EQ(start().error(), ErrorCode::InvalidArgument) << "a second start before stop";
    camera->stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error(), ErrorCode::Unavailable);
    EXPECT_NE(log.text().find("camera " + std::to_string(config.id) + " is not there"), std::string::npos);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(device.opens(), 1) << "only the listing opened the node";
    // Stopped, it may start again and report again.
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_error());
    camera->stop();
    EXPECT_EQ(errors.size(), 2u);
}

TEST_F(CameraTest, SecondStartIsRefusedAndStopReleasesTheDevice) {
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(device.streaming());
    EXPECT_EQ(start().error(), ErrorCode::InvalidArgument);
    camera->stop();
    EXPECT_FALSE(device.streaming());
    EXPECT_EQ(device.open_fds(), 0);
    EXPECT_EQ(device.mapped(), 0);
    camera->stop();  // stopping a stopped camera does nothing
    ASSERT_TRUE(start().ok());
    device.push(FakePicture{std::vector<uint8_t>(64 * 48 * 2, 0x80), 100'000});
    ASSERT_TRUE(device.wait_taken());
    camera->stop();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(CameraTest, OpeningResolvesTheCamera) {
    device.nodes_list.push_back(
        camera_node("/dev/video0", "/dev/v4l/by-id/usb-First-video-index0", {one_size(V4L2_PIX_FMT_YUYV, 64, 48)}));
    device.nodes_list.push_back(
        camera_node("/dev/video2", "/dev/v4l/by-id/usb-Second-video-index0", {one_size(V4L2_PIX_FMT_YUYV, 64, 48)}));
    struct Row {
        const char* name;
        uint32_t id;
        const char* link;
        const char* opened;  // the node started, or null when the factory refuses
        const char* line;    // a line logged, or null
    };
    const Row rows[] = {
        {"the first when nothing is named", 0, "", "/dev/video0", nullptr},
        {"found by its link", 0, "/dev/v4l/by-id/usb-Second-video-index0", "/dev/video2", nullptr},
        {"a link not here gives the first", 0, "/dev/v4l/by-id/usb-Third-video-index0", "/dev/video0",
         "camera /dev/v4l/by-id/usb-Third-video-index0 is not here: the first there is"},
        {"links match byte for byte", 0, "/DEV/V4L/BY-ID/USB-SECOND-VIDEO-INDEX0", "/dev/video0", "is not here"},
        {"an id wins over the link", camera_id("/dev/v4l/by-id/usb-Second-video-index0"),
         "/dev/v4l/by-id/usb-First-video-index0", "/dev/video2", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CameraConfig config;
        config.id = row.id;
        config.link = row.link;
        libkvel::LogCapture log;
        ASSERT_TRUE(open(config).ok());
        ASSERT_TRUE(start().ok());
        EXPECT_EQ(device.last_opened, row.opened);
        camera->stop();
        if (row.line != nullptr) {
            EXPECT_NE(log.text().find(row.line), std::string::npos);
        }
    }
}

TEST_F(CameraTest, FactoryRefusals) {
    struct Row {
        const char* name;
        bool camera_there;
        std::function<void(CameraConfig&)> change;
        ErrorCode error;
    };
    const Row rows[] = {
        {"BGRA delivery", true, [](CameraConfig& c) { c.format = PixelFormat::BGRA; }, ErrorCode::InvalidArgument},
        {"fps 0", true, [](CameraConfig& c) { c.fps = 0; }, ErrorCode::InvalidArgument},
        {"no camera at all", false, [](CameraConfig&) {}, ErrorCode::Unavailable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        if (row.camera_there) add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
        CameraConfig config;
        row.change(config);
        libkvel::LogCapture log;
        const Result<void> opened = open(config);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), row.error);
        if (!row.camera_there) {
            EXPECT_NE(log.text().find("no camera here"), std::string::npos);
        }
    }
}

using Hook = FakeV4l2Device::Hook;

// A driver that answers one request itself: fill sets the answer.
template <typename Arg>
Hook answering(unsigned long which, std::function<void(Arg&)> fill, int result = 0) {
    return [which, fill, result](unsigned long request, void* arg) -> std::optional<int> {
        if (request != which) return std::nullopt;
        fill(*static_cast<Arg*>(arg));
        return result;
    };
}

// A driver's answers are outside input: lists that never end, counts and
// sizes out of reason.
TEST_F(CameraTest, HostileListsAreReadToTheirBounds) {
    struct Row {
        const char* name;
        Hook hook;
    };
    const Row rows[] = {
        {"formats without end",
         answering<v4l2_fmtdesc>(VIDIOC_ENUM_FMT, [](v4l2_fmtdesc& d) { d.pixelformat = V4L2_PIX_FMT_YUYV; })},
        {"sizes without end", answering<v4l2_frmsizeenum>(VIDIOC_ENUM_FRAMESIZES,
                                                          [](v4l2_frmsizeenum& s) {
                                                              s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
                                                              s.discrete = {64, 48};
                                                          })},
        {"rates without end", answering<v4l2_frmivalenum>(VIDIOC_ENUM_FRAMEINTERVALS,
                                                          [](v4l2_frmivalenum& i) {
                                                              i.type = V4L2_FRMIVAL_TYPE_DISCRETE;
                                                              i.discrete = {1, 30};
                                                          })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
        int asked = 0;
        device.set_hook([&](unsigned long request, void* arg) {
            std::optional<int> answer = row.hook(request, arg);
            if (answer) ++asked;
            return answer;
        });
        const int fd = device.open("/dev/video0");
        const std::vector<CameraMode> modes = read_camera_modes(device, fd, 640, 480);
        device.close(fd);
        EXPECT_LE(modes.size(), kMaxCameraModes);
        EXPECT_GE(modes.size(), 1u);
        EXPECT_LE(asked, static_cast<int>(kMaxCameraModes + kMaxCameraFormats));
        ASSERT_TRUE(open().ok());
        EXPECT_TRUE(start().ok());
        camera->stop();
        device.set_hook(nullptr);
    }
}

TEST_F(CameraTest, HostileAnswersAtStartAreRefused) {
    struct Row {
        const char* name;
        Hook hook;
        const char* line;  // the refusal's line, or empty
    };
    const Row rows[] = {
        {"four billion buffers",
         answering<v4l2_requestbuffers>(VIDIOC_REQBUFS,
                                        [](v4l2_requestbuffers& r) { r.count = r.count ? 0xFFFFFFFFu : 0; }),
         "the camera gave 4294967295 buffers"},
        {"a 4 GiB buffer", answering<v4l2_buffer>(VIDIOC_QUERYBUF,
                                                  [](v4l2_buffer& b) {
                                                      b.length = 0xFFFFFFFFu;
                                                      b.m.offset = 0;
                                                  }),
         "the camera gave a buffer of 4294967295 bytes"},
        {"a picture 100000 wide", answering<v4l2_format>(VIDIOC_S_FMT,
                                                         [](v4l2_format& f) {
                                                             f.fmt.pix.width = 100'000;
                                                             f.fmt.pix.bytesperline = 200'000;
                                                         }),
         ""},
        {"a format other than asked", answering<v4l2_format>(VIDIOC_S_FMT, [](v4l2_format& f) {
             f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
         }),
         ""},
        {"rows one byte long", answering<v4l2_format>(VIDIOC_S_FMT, [](v4l2_format& f) { f.fmt.pix.bytesperline = 1; }),
         "the camera gave rows of 1 bytes for 128 bytes of pixels"},
        {"rows a byte short", answering<v4l2_format>(VIDIOC_S_FMT, [](v4l2_format& f) { f.fmt.pix.bytesperline = 127; }),
         "the camera gave rows of 127 bytes for 128 bytes of pixels"},
        {"bottom-up rows a byte short", answering<v4l2_format>(VIDIOC_S_FMT, [](v4l2_format& f) {
             f.fmt.pix.bytesperline = static_cast<uint32_t>(-127);
         }),
         "the camera gave rows of -127 bytes for 128 bytes of pixels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.nodes_list.clear();
        add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
        device.set_hook(row.hook);
        ASSERT_TRUE(open().ok());
        libkvel::LogCapture log;
        const Result<void> started = start();
        device.set_hook(nullptr);
        EXPECT_FALSE(started.ok());
        EXPECT_NE(log.text().find(row.line), std::string::npos);
        EXPECT_EQ(device.open_fds(), 0);
        EXPECT_EQ(device.mapped(), 0);
        EXPECT_FALSE(device.streaming());
        camera->stop();
    }
}

TEST_F(CameraTest, HostileAnswersWhileStreaming) {
    add_camera({one_size(V4L2_PIX_FMT_YUYV, 64, 48)});
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(start().ok());
    // Ready, says poll; nothing there, says the dequeue: the camera must
    // not ask again at once, over and over.
    device.set_hook(answering<v4l2_buffer>(VIDIOC_DQBUF, [](v4l2_buffer&) {}, -EAGAIN));
    device.push(FakePicture{std::vector<uint8_t>(64 * 48 * 2, 0x80), 100'000});
    const int polls_before = device.polls();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(device.polls() - polls_before, 100) << "the poll thread spins";
    // A buffer the device never handed out ends the stream.
    libkvel::LogCapture log;
    device.set_hook(answering<v4l2_buffer>(VIDIOC_DQBUF, [](v4l2_buffer& b) {
        b.index = 99;
        b.bytesused = 64 * 48 * 2;
    }));
    ASSERT_TRUE(wait_error());
    camera->stop();
    device.set_hook(nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error(), ErrorCode::Unavailable);
    EXPECT_NE(log.text().find("the camera failed: it returned buffer 99"), std::string::npos);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(device.open_fds(), 0);
}

}  // namespace
}  // namespace tolvenbridge
