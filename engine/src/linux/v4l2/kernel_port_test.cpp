#include "engine/src/linux/v4l2/kernel_port.h"

#include "engine/src/devices/camera.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <poll.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tolvenbridge {
namespace {

namespace fs = std::filesystem;

TEST(KernelPortTest, NodesByNumberWithTheirStableLinks) {
    libkvel::TempDir dev;
    for (const char* name : {"video10", "video2", "video0", "video", "videoX1", "vbi0", "media0"}) {
        std::ofstream(dev.file(name)).put('\0');
    }
    fs::create_directories(dev.file("v4l/by-id"));
    fs::create_symlink("../../video2", dev.file("v4l/by-id/usb-Maker_Cam-video-index0"));
    fs::create_symlink("../../video10", dev.file("v4l/by-id/usb-Maker_Cam-video-index1"));
    fs::create_symlink("../../video10", dev.file("v4l/by-id/usb-Maker_Cam-video-index0-alias"));
    fs::create_symlink("../../gone", dev.file("v4l/by-id/usb-Gone-video-index0"));

    KernelV4l2Port port(dev.path());
    const std::vector<VideoNode> nodes = port.nodes();
    struct Row {
        std::string path, link;
    };
    const Row expected[] = {
        {dev.file("video0"), dev.file("video0")},
        {dev.file("video2"), dev.file("v4l/by-id/usb-Maker_Cam-video-index0")},
        {dev.file("video10"), dev.file("v4l/by-id/usb-Maker_Cam-video-index0-alias")},
    };
    ASSERT_EQ(nodes.size(), std::size(expected));
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].path, expected[i].path) << i;
        EXPECT_EQ(nodes[i].link, expected[i].link) << i;
    }
}

TEST(KernelPortTest, NoDeviceFolderGivesNoNodes) {
    KernelV4l2Port port("/nonexistent-device-folder");
    EXPECT_TRUE(port.nodes().empty());
    Result<std::vector<CameraInfo>> none = list_cameras_on(port);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
}

TEST(KernelPortTest, CallsAnswerWithTheNegatedErrno) {
    KernelV4l2Port port;
    EXPECT_EQ(port.open("/nonexistent-video-node"), -ENOENT);
    const int fd = port.open("/dev/null");
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(port.ioctl(fd, VIDIOC_QUERYCAP, &cap), -ENOTTY);
    EXPECT_EQ(port.mmap(fd, 4096, 0), nullptr) << "/dev/null maps nothing shared";
    EXPECT_NE(port.poll(fd, 0) & POLLIN, 0);
    EXPECT_EQ(port.close(fd), 0);
    EXPECT_EQ(port.close(fd), -EBADF);
}

TEST(KernelPortTest, NodesThatAreNoCamerasAreNotListed) {
    libkvel::TempDir dev;
    std::ofstream(dev.file("video0")).put('\0');  // opens, but answers no V4L2 call
    KernelV4l2Port port(dev.path());
    ASSERT_EQ(port.nodes().size(), 1u);
    Result<std::vector<CameraInfo>> listed = list_cameras_on(port);
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed.value().empty());
}

// Runs where this machine has a camera: three pictures from the first one.
TEST(KernelPortTest, FirstCameraDeliversPictures) {
    Result<std::vector<CameraInfo>> cameras = list_cameras();
    ASSERT_TRUE(cameras.ok());
    if (cameras.value().empty()) GTEST_SKIP() << "no camera on this machine";
    CameraConfig config;
    Result<std::unique_ptr<VideoSource>> camera = open_camera(config);
    ASSERT_TRUE(camera.ok());
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<VideoFrame> frames;
    bool ended = false;
    ASSERT_TRUE(camera.value()
                    ->start(
                        [&](VideoFrame f) {
                            std::lock_guard lock(mutex);
                            frames.push_back(std::move(f));
                            arrived.notify_all();
                        },
                        [&](Result<void>) {
                            std::lock_guard lock(mutex);
                            ended = true;
                            arrived.notify_all();
                        })
                    .ok());
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= 3 || ended; });
    }
    camera.value()->stop();
    ASSERT_GE(frames.size(), 3u);
    for (const VideoFrame& f : frames) {
        EXPECT_EQ(f.format, PixelFormat::NV12);
        EXPECT_GE(f.width, 2u);
        EXPECT_EQ(f.width % 2, 0u);
        EXPECT_EQ(f.height % 2, 0u);
    }
}

}  // namespace
}  // namespace tolvenbridge
