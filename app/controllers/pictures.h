#pragma once

// The holders through which engine threads hand pictures to the window's
// views. Each guards its sink with a mutex of its own, so a view can be
// bound on the GUI thread while a decode thread delivers.

#include "app/controllers/call_controller.h"
#include "engine/src/devices/video_frame.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tolvenbridge::app {

class CallController::Pictures {
public:
    using Sink = std::function<void(VideoFrame)>;

    // Any thread: to the sink when one is set, else dropped.
    void deliver(VideoFrame frame);
    // GUI thread; an empty sink unbinds.
    void set_sink(Sink sink);

private:
    std::mutex mutex_;
    Sink sink_;
};

class CallController::Cameras {
public:
    // The holder of a member's camera, made on first use; it stays valid
    // for as long as the caller keeps it.
    std::shared_ptr<Pictures> pictures(const QString& peer);

private:
    std::mutex mutex_;
    std::map<QString, std::shared_ptr<Pictures>> pictures_;
};

// Binds the view to the holder: the holder's sink becomes the view's, or
// none when the view is null. True when the view changed.
bool bind_view(QPointer<VideoView>& bound, VideoView* view, CallController::Pictures& pictures);

}  // namespace tolvenbridge::app
