#include "app/video/video_node.h"

#include "app/video/video_material.h"

#include <QSGGeometry>

namespace tolvenbridge::app {

namespace {

const QRectF kWholeTexture(0, 0, 1, 1);

bool drawable(const VideoFrame& frame) {
    if (frame.empty() || frame.height == 0) return false;
    if (frame.format != PixelFormat::I420 && frame.format != PixelFormat::NV12) return false;
    for (unsigned i = 0; i < plane_count(frame.format); ++i) {
        if (frame.planes[i].data == nullptr) return false;
        if (frame.planes[i].stride < static_cast<int64_t>(plane_row_bytes(frame.format, i, frame.width))) return false;
    }
    return true;
}

}  // namespace

VideoNode::VideoNode() : material_(new VideoMaterial) {
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4);
    geometry->setDrawingMode(QSGGeometry::DrawTriangleStrip);
    QSGGeometry::updateTexturedRectGeometry(geometry, target_, source_);
    setGeometry(geometry);
    setMaterial(material_);
    setFlags(OwnsGeometry | OwnsMaterial);
}

bool VideoNode::set_picture(const VideoFrame& frame) {
    // Packed pictures are never handed to a view; showing on what was shown
    // is kinder than a grey luma plane.
    if (frame.format != PixelFormat::I420 && frame.format != PixelFormat::NV12) return false;
    VideoFrame memory;
    if (frame.gpu) {
        Result<VideoFrame> read = frame.to_memory();
        if (!read) return false;
        memory = std::move(read.value());
    } else {
        memory = frame;
    }
    if (!drawable(memory)) return false;
    material_->take(memory);
    picture_size_ = QSize(static_cast<int>(memory.width), static_cast<int>(memory.height));
    if (source_ != kWholeTexture) {
        source_ = kWholeTexture;
        target_ = QRectF();
    }
    markDirty(DirtyMaterial);
    return true;
}

void VideoNode::set_target(const QRectF& target) {
    if (target == target_) return;
    target_ = target;
    QSGGeometry::updateTexturedRectGeometry(geometry(), target_, source_);
    markDirty(DirtyGeometry);
}

}  // namespace tolvenbridge::app
