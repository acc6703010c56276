#pragma once

// The Qt Quick item that shows a stream of pictures: the QML element
// VideoView of Tolvenbridge.Video 1.0. Producers on any thread hand pictures
// to the callback sink() returns; only the newest waits, the GUI thread is
// told once, and the render thread uploads the planes straight from the
// producer's frame and turns YUV into RGB in its own shader.

#include "engine/src/devices/video_frame.h"

#include <QQuickItem>
#include <QSize>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvenbridge::app {

class VideoView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY pictureSizeChanged)

public:
    // What the view shares with its sinks; it outlives the view while a sink
    // is held, and then drops every picture.
    struct Inbox {
        std::mutex mutex;
        VideoView* view = nullptr;  // null once the view is gone
        std::optional<VideoFrame> latest;
        bool fresh = false;  // the render thread has not taken latest
        bool cleared = false;  // clear() ran and the render thread has not seen it
        bool size_pending = false;  // a call to the GUI thread is queued

        // Any thread. Replaces a picture not yet drawn, so a fast producer
        // never builds a queue.
        void put(VideoFrame frame);
    };

    explicit VideoView(QQuickItem* parent = nullptr);
    ~VideoView() override;

    // Any thread may call the result, also after the view is destroyed (it
    // then drops the picture). It holds the inbox, not the view.
    std::function<void(VideoFrame)> sink();

    // GUI thread: forgets the picture; the item shows nothing until the next.
    Q_INVOKABLE void clear();

    // The size of the picture on show, QSize() when there is none.
    QSize pictureSize() const { return picture_size_; }

signals:
    void pictureSizeChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void announce();  // the queued GUI-thread call

    std::shared_ptr<Inbox> inbox_;
    QSize picture_size_;
};

}  // namespace tolvenbridge::app
