#pragma once

// Sources of pictures: cameras, screens and windows.
//
// Every device object delivers through callbacks on threads of its own and
// must be ready for them from the moment start is called. on_error comes at
// most once, when the source ends by itself (success: the device ended the
// stream normally, as an unplugged camera does); nothing is delivered after
// it until a stop and a new start. start, stop and the destructor belong to
// the owner's thread; stop joins the device's threads and must not be called
// from the callbacks.

#include "engine/src/core/result.h"
#include "engine/src/devices/video_frame.h"

#include <functional>
#include <string>

namespace tolvenbridge {

using ErrorSink = std::function<void(Result<void>)>;
using PictureSource = std::function<void(VideoFrame)>;

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Begins delivery. A second start without a stop gives invalid argument;
    // failures to open the device are returned here, or through on_error
    // where the device is found missing only later.
    virtual Result<void> start(PictureSource sink, ErrorSink on_error) = 0;
    // After it returns neither callback is called again; stopping a stopped
    // source does nothing.
    virtual void stop() = 0;
    // Scale so that the shorter side has at most this many lines (0: as
    // captured), by fit_to_lines. A camera ignores it.
    virtual void set_max_lines(unsigned lines) = 0;
};

class ScreenCapture : public VideoSource {
public:
    // The captured screen's or window's name.
    virtual const std::string& name() const = 0;
};

}  // namespace tolvenbridge
