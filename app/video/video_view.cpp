#include "app/video/video_view.h"

#include "app/video/video_node.h"

#include <QMetaObject>
#include <QQuickWindow>

#include <cmath>
#include <utility>

namespace tolvenbridge::app {

namespace {

QSize size_of(const std::optional<VideoFrame>& frame) {
    if (!frame) return {};
    return QSize(static_cast<int>(frame->width), static_cast<int>(frame->height));
}

// The picture fitted into the bounds, keeping its aspect ratio, centred.
QRectF fit(const QSize& picture, const QRectF& bounds) {
    if (picture.isEmpty() || bounds.isEmpty()) return {};
    const QSizeF scaled = QSizeF(picture).scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRectF(bounds.x() + (bounds.width() - scaled.width()) * 0.5,
                  bounds.y() + (bounds.height() - scaled.height()) * 0.5, scaled.width(), scaled.height());
}

// std::round takes halves away from zero, as the edges want.
qreal snap(qreal value, qreal ratio) { return std::round(value * ratio) / ratio; }

}  // namespace

void VideoView::Inbox::put(VideoFrame frame) {
    std::lock_guard lock(mutex);
    if (view == nullptr) return;
    latest = std::move(frame);
    fresh = true;
    if (size_pending) return;
    size_pending = true;
    // Queued while the mutex holds the view alive; Qt drops the call if the
    // view is destroyed before it runs.
    VideoView* target = view;
    QMetaObject::invokeMethod(target, [target] { target->announce(); }, Qt::QueuedConnection);
}

VideoView::VideoView(QQuickItem* parent) : QQuickItem(parent), inbox_(std::make_shared<Inbox>()) {
    inbox_->view = this;
    setFlag(ItemHasContents, true);
}

VideoView::~VideoView() {
    std::lock_guard lock(inbox_->mutex);
    inbox_->view = nullptr;
    inbox_->latest.reset();
}

std::function<void(VideoFrame)> VideoView::sink() {
    return [inbox = inbox_](VideoFrame frame) { inbox->put(std::move(frame)); };
}

void VideoView::announce() {
    QSize size;
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->size_pending = false;
        size = size_of(inbox_->latest);
    }
    if (size != picture_size_) {
        picture_size_ = size;
        emit pictureSizeChanged();
    }
    update();
}

void VideoView::clear() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->latest.reset();
        inbox_->fresh = false;
        inbox_->cleared = true;
    }
    if (!picture_size_.isEmpty()) {
        picture_size_ = QSize();
        emit pictureSizeChanged();
    }
    update();
}

void VideoView::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry != old_geometry) update();
}

void VideoView::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged) update();
}

QSGNode* VideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<VideoNode*>(old);
    std::optional<VideoFrame> picture;
    bool cleared = false;
    {
        std::lock_guard lock(inbox_->mutex);
        if (inbox_->fresh || node == nullptr) picture = inbox_->latest;
        inbox_->fresh = false;
        cleared = std::exchange(inbox_->cleared, false);
    }
    if (picture) {
        if (node == nullptr) node = new VideoNode;
        node->set_picture(*picture);
    } else if (cleared) {
        delete node;
        return nullptr;
    }
    if (node == nullptr) return nullptr;
    // A node whose first picture could not be taken has nothing to draw.
    if (!node->has_picture()) {
        delete node;
        return nullptr;
    }

    QRectF target = fit(node->picture_size(), boundingRect());
    if (!target.isEmpty() && window() != nullptr) {
        const qreal ratio = window()->effectiveDevicePixelRatio();
        const QRectF scene = mapRectToScene(target);
        const qreal left = snap(scene.left(), ratio);
        const qreal top = snap(scene.top(), ratio);
        const qreal right = snap(scene.left() + scene.width(), ratio);
        const qreal bottom = snap(scene.top() + scene.height(), ratio);
        target = mapRectFromScene(QRectF(left, top, right - left, bottom - top));
    }
    node->set_target(target);
    return node;
}

}  // namespace tolvenbridge::app
