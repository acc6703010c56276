#pragma once

// Cameras over V4L2: the listing, the choice of one of a camera's modes, the
// pacing and stamping of its pictures and their conversion into the wanted
// format, written once over a V4l2Port. The kernel's port and the factories
// that use it are in engine/src/linux/v4l2/.
//
// What a driver answers is outside input: lists are read up to fixed bounds,
// strings up to their field's size, sizes and buffers are checked before any
// pixel is touched.

#include "engine/src/core/buffer.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/camera_config.h"
#include "engine/src/devices/v4l2_port.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/devices/video_source.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tolvenbridge {

// Bounds on what a driver's lists may make us read.
inline constexpr uint32_t kMaxCameraFormats = 32;   // pixel formats asked for
inline constexpr uint32_t kMaxCameraSizes = 64;     // frame sizes per format
inline constexpr uint32_t kMaxCameraIntervals = 16; // frame intervals per size
inline constexpr size_t kMaxCameraModes = 256;      // modes in all
inline constexpr size_t kMaxVideoNodes = 64;        // nodes looked at when listing
inline constexpr uint32_t kCameraBuffers = 4;       // buffers asked for
inline constexpr uint32_t kMaxCameraBuffers = 32;   // buffers a driver may give
inline constexpr uint32_t kMaxCameraSide = 16384;   // pixels on either side
inline constexpr uint64_t kMaxCameraBufferBytes = uint64_t{1} << 27;

// One way a camera can send pictures.
struct CameraMode {
    PixelFormat format = PixelFormat::I420;
    uint32_t width = 0;
    uint32_t height = 0;
    double fps = 0;      // 0 when the driver names no rate
    int32_t stride = 0;  // bytes per row; 0 unknown; negative: bottom-up
    VideoColor color{ColorMatrix::Bt601, ColorRange::Limited};
    uint32_t index = 0;      // place in the camera's own list
    uint32_t fourcc = 0;     // the driver's pixel format
    uint32_t interval_numerator = 0;  // seconds per picture, 0/0 when none
    uint32_t interval_denominator = 0;
};

// The engine format of a V4L2 pixel format; false for formats read nowhere
// here (MJPEG and the other compressed ones among them).
bool camera_format(uint32_t fourcc, PixelFormat& format);

// The id of a camera: FNV-1a 32 over the link's bytes, ASCII letters
// lower-cased; 1 in place of 0.
uint32_t camera_id(std::string_view link);

// The mode to open, in the camera's own order: the first within the wanted
// size at 15 a second or more, else the first within the size, else the
// first. modes is not empty.
size_t choose_mode(std::span<const CameraMode> modes, uint32_t width, uint32_t height);

// The modes of an open capture node, within the bounds above; the wanted
// size picks the size of a driver that takes a range of sizes.
std::vector<CameraMode> read_camera_modes(V4l2Port& port, int fd, uint32_t width, uint32_t height);

// A picture in target format (I420 or NV12) made from one mapped buffer of
// the mode, or an empty frame when the buffer does not hold the mode's
// planes. Its size is the mode's, each side rounded down to even. The result
// owns its pixels: nothing of the buffer outlives the call.
VideoFrame camera_picture(const CameraMode& mode, std::span<const uint8_t> buffer, PixelFormat target, int64_t time,
                          BufferPool& pool = BufferPool::default_pool());

// The capture nodes there are, in the order of port.nodes(). Never fails on
// a node that cannot be opened or asked: it is left out.
Result<std::vector<CameraInfo>> list_cameras_on(V4l2Port& port);

// The camera of the config over port, after the factory's check: a zero id
// is resolved by link, else to the first camera (unavailable when there is
// none). Nothing is opened until start. Pictures are paced and stamped on
// clock and made in pool; port, clock and pool outlive the camera.
Result<std::unique_ptr<VideoSource>> open_camera_on(V4l2Port& port, const CameraConfig& config, const Clock& clock,
                                                    BufferPool& pool = BufferPool::default_pool());

}  // namespace tolvenbridge
