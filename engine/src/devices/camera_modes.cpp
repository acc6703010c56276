#include "engine/src/devices/camera.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace tolvenbridge {
namespace {

// A driver that takes a range of sizes gets the largest the steps allow
// within the wanted size, or its smallest when even that is larger.
uint32_t pick_in_range(uint32_t wanted, uint32_t low, uint32_t high, uint32_t step) {
    if (low == 0 || high < low) return 0;
    if (wanted <= low) return low;
    const uint32_t top = std::min(wanted, high);
    if (step == 0) return top;
    return low + (top - low) / step * step;
}

bool side_ok(uint32_t side) { return side != 0 && side <= kMaxCameraSide; }

struct ModeReader {
    V4l2Port& port;
    int fd;
    std::vector<CameraMode> modes;

    bool full() const { return modes.size() >= kMaxCameraModes; }

    void add(PixelFormat format, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t numerator,
             uint32_t denominator) {
        if (full() || !side_ok(width) || !side_ok(height)) return;
        CameraMode mode;
        mode.format = format;
        mode.fourcc = fourcc;
        mode.width = width;
        mode.height = height;
        mode.interval_numerator = numerator;
        mode.interval_denominator = denominator;
        mode.fps = numerator == 0 ? 0.0 : static_cast<double>(denominator) / numerator;
        mode.index = static_cast<uint32_t>(modes.size());
        modes.push_back(mode);
    }

    // One mode per frame interval of the size; a range of intervals gives
    // its shortest, and a driver that names none a mode without a rate.
    void add_size(PixelFormat format, uint32_t fourcc, uint32_t width, uint32_t height) {
        bool any = false;
        for (uint32_t i = 0; i < kMaxCameraIntervals && !full(); ++i) {
            v4l2_frmivalenum ival{};
            ival.index = i;
            ival.pixel_format = fourcc;
            ival.width = width;
            ival.height = height;
            if (port.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
            if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                add(format, fourcc, width, height, ival.discrete.numerator, ival.discrete.denominator);
                any = true;
                continue;
            }
            add(format, fourcc, width, height, ival.stepwise.min.numerator, ival.stepwise.min.denominator);
            any = true;
            break;
        }
        if (!any) add(format, fourcc, width, height, 0, 0);
    }

    void add_format(PixelFormat format, uint32_t fourcc, uint32_t width, uint32_t height) {
        bool any = false;
        for (uint32_t i = 0; i < kMaxCameraSizes && !full(); ++i) {
            v4l2_frmsizeenum size{};
            size.index = i;
            size.pixel_format = fourcc;
            if (port.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            any = true;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                add_size(format, fourcc, size.discrete.width, size.discrete.height);
                continue;
            }
            const v4l2_frmsize_stepwise& s = size.stepwise;
            add_size(format, fourcc, pick_in_range(width, s.min_width, s.max_width, s.step_width),
                     pick_in_range(height, s.min_height, s.max_height, s.step_height));
            break;
        }
        if (any) return;
        // No size list: the size the driver would make of the wanted one.
        v4l2_format try_format{};
        try_format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        try_format.fmt.pix.pixelformat = fourcc;
        try_format.fmt.pix.width = width;
        try_format.fmt.pix.height = height;
        try_format.fmt.pix.field = V4L2_FIELD_NONE;
        if (port.ioctl(fd, VIDIOC_TRY_FMT, &try_format) != 0 || try_format.fmt.pix.pixelformat != fourcc) return;
        add_size(format, fourcc, try_format.fmt.pix.width, try_format.fmt.pix.height);
    }
};

}  // namespace

bool camera_format(uint32_t fourcc, PixelFormat& format) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            format = PixelFormat::YUYV;
            return true;
        case V4L2_PIX_FMT_NV12:
            format = PixelFormat::NV12;
            return true;
        case V4L2_PIX_FMT_YUV420:
            format = PixelFormat::I420;
            return true;
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_ABGR32:
            format = PixelFormat::BGRA;
            return true;
        default:
            return false;
    }
}

uint32_t camera_id(std::string_view link) {
    uint32_t hash = 0x811C9DC5u;
    for (const char c : link) {
        auto unit = static_cast<uint8_t>(c);
        if (unit >= 'A' && unit <= 'Z') unit = static_cast<uint8_t>(unit - 'A' + 'a');
        hash = (hash ^ unit) * 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

size_t choose_mode(std::span<const CameraMode> modes, uint32_t width, uint32_t height) {
    const auto within = [&](const CameraMode& m) { return m.width <= width && m.height <= height; };
    for (size_t i = 0; i < modes.size(); ++i) {
        if (within(modes[i]) && modes[i].fps >= 15.0) return i;
    }
    for (size_t i = 0; i < modes.size(); ++i) {
        if (within(modes[i])) return i;
    }
    return 0;
}

std::vector<CameraMode> read_camera_modes(V4l2Port& port, int fd, uint32_t width, uint32_t height) {
    ModeReader reader{port, fd, {}};
    for (uint32_t i = 0; i < kMaxCameraFormats && !reader.full(); ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (port.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        PixelFormat format{};
        if ((desc.flags & V4L2_FMT_FLAG_COMPRESSED) != 0 || !camera_format(desc.pixelformat, format)) continue;
        reader.add_format(format, desc.pixelformat, width, height);
    }
    return std::move(reader.modes);
}

}  // namespace tolvenbridge
