#pragma once

// The scene-graph node of one video view: a textured rectangle drawn with
// the view's material. Render thread only.

#include "engine/src/devices/video_frame.h"

#include <QRectF>
#include <QSGGeometryNode>
#include <QSize>

namespace tolvenbridge::app {

class VideoMaterial;

class VideoNode final : public QSGGeometryNode {
public:
    VideoNode();

    // Takes the picture (a GPU picture is read back first). False, keeping
    // the picture it had, when the picture cannot be drawn: the read-back
    // failed, or the format is a packed one.
    bool set_picture(const VideoFrame& frame);
    bool has_picture() const { return !picture_size_.isEmpty(); }
    QSize picture_size() const { return picture_size_; }

    // Where the picture goes, in item coordinates.
    void set_target(const QRectF& target);

    VideoMaterial* video_material() const { return material_; }

private:
    VideoMaterial* material_;
    QSize picture_size_;
    QRectF target_;
    QRectF source_{0, 0, 1, 1};
};

}  // namespace tolvenbridge::app
