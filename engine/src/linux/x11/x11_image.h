#pragma once

// A shared-memory image that the server writes a drawable's pixels into,
// grown when a larger area is asked for.

#include "engine/src/linux/x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

namespace tolvenbridge::x11 {

class ShmImage {
public:
    explicit ShmImage(Connection& connection) : connection_(connection) {}
    ~ShmImage() { release(); }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // The area (x, y, width, height) of the drawable, 32 bits a pixel, into
    // the image; false when the server refused it (an area beyond the
    // drawable, a window gone).
    bool read(Drawable drawable, Visual* visual, int depth, int x, int y, uint32_t width, uint32_t height);

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(image_->data); }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(image_->data); }
    int64_t stride() const { return image_->bytes_per_line; }

private:
    bool make(Visual* visual, int depth, uint32_t width, uint32_t height);
    void release();

    Connection& connection_;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{};
    int depth_ = 0;
};

}  // namespace tolvenbridge::x11
