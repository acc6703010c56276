// camera-check [--id N] [--out FILE]: lists this machine's cameras, then
// takes ten pictures from one (the first, or the one with that id) and
// writes them to FILE (camera-check.nv12) as raw NV12, one after another,
// for a person to look at with ffplay.

#include "engine/src/core/result.h"
#include "engine/src/linux/v4l2/kernel_port.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace tolvenbridge;

namespace {

constexpr size_t kPictures = 10;

bool write_picture(std::FILE* out, const VideoFrame& f) {
    for (unsigned p = 0; p < plane_count(f.format); ++p) {
        const uint64_t bytes = plane_row_bytes(f.format, p, f.width);
        for (uint64_t y = 0; y < plane_rows(f.format, p, f.height); ++y) {
            const uint8_t* row = f.planes[p].data + static_cast<int64_t>(y) * f.planes[p].stride;
            if (std::fwrite(row, 1, bytes, out) != bytes) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CameraConfig config;
    std::string out_path = "camera-check.nv12";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            config.id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_path = argv[++i];
        } else {
            std::fprintf(stderr, "usage: camera-check [--id N] [--out FILE]\n");
            return 2;
        }
    }
    Result<std::vector<CameraInfo>> cameras = list_cameras();
    if (!cameras) {
        std::fprintf(stderr, "cannot list the cameras: %s\n", error_name(cameras.error()));
        return 1;
    }
    for (const CameraInfo& c : cameras.value()) {
        std::printf("%10u  %s  %s\n", c.id, c.link.c_str(), c.name.c_str());
    }
    if (cameras.value().empty()) {
        std::printf("no camera on this machine\n");
        return 1;
    }
    Result<std::unique_ptr<VideoSource>> camera = open_camera(config);
    if (!camera) {
        std::fprintf(stderr, "cannot open the camera: %s\n", error_name(camera.error()));
        return 1;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoFrame> frames;
    bool ended = false;
    const Result<void> started = camera.value()->start(
        [&](VideoFrame f) {
            std::lock_guard lock(mutex);
            if (frames.size() < kPictures) frames.push_back(std::move(f));
            changed.notify_all();
        },
        [&](Result<void> outcome) {
            std::lock_guard lock(mutex);
            ended = true;
            std::fprintf(stderr, "the camera ended: %s\n", outcome ? "unplugged" : error_name(outcome.error()));
            changed.notify_all();
        });
    if (!started) {
        std::fprintf(stderr, "cannot start the camera: %s\n", error_name(started.error()));
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(15), [&] { return frames.size() >= kPictures || ended; });
    }
    camera.value()->stop();
    if (frames.empty()) {
        std::fprintf(stderr, "no picture came\n");
        return 1;
    }
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
        return 1;
    }
    bool written = true;
    for (const VideoFrame& f : frames) written = written && write_picture(out, f);
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
        return 1;
    }
    const VideoFrame& first = frames.front();
    std::printf("%zu pictures of %ux%u in %s; to look at them:\n", frames.size(), first.width, first.height,
                out_path.c_str());
    std::printf("  ffplay -f rawvideo -pixel_format nv12 -video_size %ux%u %s\n", first.width, first.height,
                out_path.c_str());
    return 0;
}
