#pragma once

// The material that draws a YUV picture: one texture per plane, uploaded on
// the render thread straight from the producer's frame, and the shader that
// turns the samples into RGB. Render thread only. QRhi is private in Qt 6.4,
// so its types appear here only by name and video_material.cpp alone
// includes it.

#include "engine/src/devices/video_frame.h"

#include <QSGMaterial>
#include <QSGTexture>
#include <QSize>

#include <cstdint>
#include <span>

namespace tolvenbridge::app {

// One plane of a picture as a texture. It keeps a copy of the frame (sharing
// its pixels) until the next picture, as the upload reads them when the
// frame is submitted.
class PlaneTexture final : public QSGTexture {
public:
    enum class Format { R8, RG8 };

    PlaneTexture();
    ~PlaneTexture() override;

    // Marks the texture for upload from that plane of the frame.
    void take(const VideoFrame& frame, unsigned plane, QSize size, Format format);
    // Makes the QRhiTexture when the size or format changed and queues the
    // plane's upload on the batch; does nothing unless marked. If the
    // texture cannot be made there is none until the next picture.
    void upload(QRhi* rhi, QRhiResourceUpdateBatch* batch);

    qint64 comparisonKey() const override { return reinterpret_cast<qint64>(this); }
    QRhiTexture* rhiTexture() const override { return texture_; }
    QSize textureSize() const override { return size_; }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }
    void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* batch) override { upload(rhi, batch); }

    Format format() const { return format_; }

private:
    VideoFrame frame_;
    unsigned plane_ = 0;
    QSize size_;
    Format format_ = Format::R8;
    bool dirty_ = false;
    QRhiTexture* texture_ = nullptr;
};

class VideoMaterial final : public QSGMaterial {
public:
    VideoMaterial() = default;

    QSGMaterialType* type() const override;
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode mode) const override;
    // Never 0 for two materials, so two views are never batched together.
    int compare(const QSGMaterial* other) const override;

    // An I420 or NV12 frame in memory with all its planes.
    void take(const VideoFrame& frame);

    PlaneTexture textures[3];
    bool nv12 = false;
    ShaderMatrix matrix{};
};

// The bytes the upload of one plane reads: from its first byte to the last
// used byte of its last row, never a whole stride past it, so a borrowed
// plane whose last row is not padded is not over-read. Empty for a plane the
// frame does not have.
std::span<const uint8_t> plane_upload_bytes(const VideoFrame& frame, unsigned plane);

// GPU textures made by every video view of the process so far; a texture is
// made only when a picture's plane size or format changed.
uint64_t plane_textures_made();

}  // namespace tolvenbridge::app
