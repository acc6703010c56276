#include "app/video/video_material.h"

#include <QByteArray>
#include <QSGMaterialShader>
#include <QtGui/private/qrhi_p.h>

#include <atomic>
#include <cstring>

namespace tolvenbridge::app {

namespace {

std::atomic<uint64_t> textures_made{0};

// Uniform block of both stages (std140): qt_Matrix, yuv_to_rgb, qt_Opacity, nv12.
constexpr int kMatrixOffset = 0;
constexpr int kColorOffset = 64;
constexpr int kOpacityOffset = 128;
constexpr int kNv12Offset = 132;
constexpr int kUniformBytes = 136;

QRhiTexture::Format rhi_format(PlaneTexture::Format format) {
    return format == PlaneTexture::Format::RG8 ? QRhiTexture::RG8 : QRhiTexture::R8;
}

class VideoShader final : public QSGMaterialShader {
public:
    VideoShader() {
        setShaderFileName(VertexStage, QStringLiteral(":/tolvenbridge/video/shaders/video.vert.qsb"));
        setShaderFileName(FragmentStage, QStringLiteral(":/tolvenbridge/video/shaders/video.frag.qsb"));
    }

    bool updateUniformData(RenderState& state, QSGMaterial* new_material, QSGMaterial*) override {
        QByteArray* buffer = state.uniformData();
        if (buffer->size() < kUniformBytes) return false;
        char* data = buffer->data();
        const auto* material = static_cast<const VideoMaterial*>(new_material);
        if (state.isMatrixDirty()) {
            const QMatrix4x4 combined = state.combinedMatrix();
            std::memcpy(data + kMatrixOffset, combined.constData(), 64);
        }
        // Column-major: column c holds the factor of input c for R, G and B.
        float color[16] = {};
        for (int c = 0; c < 4; ++c) {
            for (int row = 0; row < 3; ++row) color[c * 4 + row] = material->matrix[row][c];
        }
        color[15] = 1.0f;
        std::memcpy(data + kColorOffset, color, sizeof color);
        if (state.isOpacityDirty()) {
            const float opacity = state.opacity();
            std::memcpy(data + kOpacityOffset, &opacity, sizeof opacity);
        }
        const int32_t nv12 = material->nv12 ? 1 : 0;
        std::memcpy(data + kNv12Offset, &nv12, sizeof nv12);
        return true;
    }

    void updateSampledImage(RenderState& state, int binding, QSGTexture** texture, QSGMaterial* new_material,
                            QSGMaterial*) override {
        auto* material = static_cast<VideoMaterial*>(new_material);
        int index = binding - 1;
        if (index < 0 || index > 2) return;
        if (index == 2 && material->nv12) index = 1;
        PlaneTexture& plane = material->textures[index];
        plane.upload(state.rhi(), state.resourceUpdateBatch());
        *texture = &plane;
    }
};

}  // namespace

std::span<const uint8_t> plane_upload_bytes(const VideoFrame& frame, unsigned plane) {
    if (plane >= frame.planes.size()) return {};
    const Plane& p = frame.planes[plane];
    const uint64_t rows = plane_rows(frame.format, plane, frame.height);
    const uint64_t row_bytes = plane_row_bytes(frame.format, plane, frame.width);
    if (p.data == nullptr || rows == 0 || row_bytes == 0 || p.stride < static_cast<int64_t>(row_bytes)) return {};
    return {p.data, static_cast<size_t>((rows - 1) * static_cast<uint64_t>(p.stride) + row_bytes)};
}

uint64_t plane_textures_made() { return textures_made.load(std::memory_order_relaxed); }

PlaneTexture::PlaneTexture() {
    setFiltering(Linear);
    setMipmapFiltering(None);
    setHorizontalWrapMode(ClampToEdge);
    setVerticalWrapMode(ClampToEdge);
}

PlaneTexture::~PlaneTexture() {
    if (texture_ != nullptr) texture_->deleteLater();
}

void PlaneTexture::take(const VideoFrame& frame, unsigned plane, QSize size, Format format) {
    frame_ = frame;
    plane_ = plane;
    size_ = size;
    format_ = format;
    dirty_ = true;
}

void PlaneTexture::upload(QRhi* rhi, QRhiResourceUpdateBatch* batch) {
    if (!dirty_ || rhi == nullptr || batch == nullptr) return;
    dirty_ = false;
    const QRhiTexture::Format format = rhi_format(format_);
    if (texture_ == nullptr || texture_->pixelSize() != size_ || texture_->format() != format) {
        if (texture_ != nullptr) texture_->deleteLater();
        texture_ = rhi->newTexture(format, size_, 1, {});
        if (!texture_->create()) {
            delete texture_;
            texture_ = nullptr;
            return;
        }
        textures_made.fetch_add(1, std::memory_order_relaxed);
    }
    const std::span<const uint8_t> bytes = plane_upload_bytes(frame_, plane_);
    if (bytes.empty()) return;
    // Borrowed, not copied: the frame held here outlives the batch.
    QRhiTextureSubresourceUploadDescription description(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    description.setDataStride(static_cast<quint32>(frame_.planes[plane_].stride));
    batch->uploadTexture(texture_, QRhiTextureUploadDescription({QRhiTextureUploadEntry(0, 0, description)}));
}

QSGMaterialType* VideoMaterial::type() const {
    static QSGMaterialType shared;
    return &shared;
}

QSGMaterialShader* VideoMaterial::createShader(QSGRendererInterface::RenderMode) const { return new VideoShader; }

int VideoMaterial::compare(const QSGMaterial* other) const {
    if (other == this) return 0;
    return this < other ? -1 : 1;
}

void VideoMaterial::take(const VideoFrame& frame) {
    nv12 = frame.format == PixelFormat::NV12;
    const QSize full(static_cast<int>(frame.width), static_cast<int>(frame.height));
    const QSize half(static_cast<int>((frame.width + 1) / 2), static_cast<int>((frame.height + 1) / 2));
    for (unsigned i = 0; i < plane_count(frame.format); ++i) {
        const PlaneTexture::Format format =
            nv12 && i == 1 ? PlaneTexture::Format::RG8 : PlaneTexture::Format::R8;
        textures[i].take(frame, i, i == 0 ? full : half, format);
    }
    matrix = yuv_to_rgb_matrix(frame.color);
}

}  // namespace tolvenbridge::app
