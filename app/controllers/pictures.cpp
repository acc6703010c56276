#include "app/controllers/pictures.h"

#include <utility>

namespace tolvenbridge::app {

void CallController::Pictures::deliver(VideoFrame frame) {
    std::lock_guard lock(mutex_);
    if (sink_) sink_(std::move(frame));
}

void CallController::Pictures::set_sink(Sink sink) {
    Sink old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(sink_, std::move(sink));
    }
    // The old sink may hold the last reference to a view's state: let it
    // go outside the lock.
}

std::shared_ptr<CallController::Pictures> CallController::Cameras::pictures(const QString& peer) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Pictures>& slot = pictures_[peer];
    if (!slot) slot = std::make_shared<Pictures>();
    return slot;
}

bool bind_view(QPointer<VideoView>& bound, VideoView* view, CallController::Pictures& pictures) {
    if (bound.data() == view) return false;
    bound = view;
    pictures.set_sink(view ? view->sink() : CallController::Pictures::Sink{});
    return true;
}

}  // namespace tolvenbridge::app
