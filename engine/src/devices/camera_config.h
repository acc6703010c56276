#pragma once

// What the camera enumeration lists and what opening a camera takes, with
// the check the camera factory makes before it opens anything.

#include "engine/src/core/result.h"
#include "engine/src/devices/video_frame.h"

#include <cstdint>
#include <string>

namespace tolvenbridge {

struct CameraInfo {
    uint32_t id = 0;   // stable number of the camera, never 0
    std::string link;  // device path
    std::string name;  // friendly name, "Camera" when the device has none
    uint8_t access = 0;  // 0 from the enumeration; 2: the system does not allow it
};

struct CameraConfig {
    uint32_t id = 0;   // 0: find the camera by link, or take the first one
    std::string link;
    PixelFormat format = PixelFormat::NV12;  // of delivered pictures: I420 or NV12
    uint32_t width = 640;  // the largest picture wanted
    uint32_t height = 480;
    uint32_t fps = 30;
};

// Format I420 or NV12, width, height and fps non-zero; else invalid argument.
Result<void> check_camera_config(const CameraConfig& config);

}  // namespace tolvenbridge
