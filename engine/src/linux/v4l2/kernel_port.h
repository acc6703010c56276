#pragma once

// The V4L2 port on the kernel's device nodes, and the camera factories of
// the engine, which list and open cameras through it.

#include "engine/src/core/result.h"
#include "engine/src/devices/camera_config.h"
#include "engine/src/devices/v4l2_port.h"
#include "engine/src/devices/video_source.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvenbridge {

// Stateless: one may serve every camera of the process from any thread.
class KernelV4l2Port final : public V4l2Port {
public:
    // dev_dir is the device folder, "/dev" but in tests.
    explicit KernelV4l2Port(std::string dev_dir = "/dev") : dev_dir_(std::move(dev_dir)) {}

    // dev_dir's videoN entries, by number, each with the first (by name)
    // entry of dev_dir/v4l/by-id/ that leads to it as its link. At most
    // kMaxVideoNodes.
    std::vector<VideoNode> nodes() override;
    int open(const std::string& path) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(int fd, size_t length, uint32_t offset) override;
    int munmap(void* address, size_t length) override;
    int poll(int fd, int timeout_ms) override;
    int close(int fd) override;

private:
    std::string dev_dir_;
};

// The cameras of this machine, in the order of their node numbers.
Result<std::vector<CameraInfo>> list_cameras();

// A camera of this machine (see open_camera_on), paced on the process's
// steady clock.
Result<std::unique_ptr<VideoSource>> open_camera(const CameraConfig& config);

}  // namespace tolvenbridge
