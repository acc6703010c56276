/*
 * Crops pictures to round avatars, packs the own one as a JPEG within a byte limit, and digests
 * and decodes avatar bytes. Packing lowers the quality until the bytes fit; decoding looks at the
 * header before any pixels. The functions do not call one another and keep no state, so the order
 * is the caller's, such as comparing digests before decoding.
 */
#include "app/controllers/avatar_images.h"

#include "libkvel/crypto/sha256.h"

#include <QBuffer>
#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tolvenbridge::app {

namespace {

constexpr int kPresenceSide = 112;
constexpr int kQualities[] = {80, 65, 50, 35};
const QColor kPresenceBackground(30, 31, 34);

}  // namespace

QImage round_avatar(const QImage& image, int side) {
    if (image.isNull() || side <= 0) return {};
    const int s = std::min(image.width(), image.height());
    // Cropping comes before scaling, so nothing is stretched: of 640 × 480 it takes the 480 × 480
    // square that starts at (80, 0).
    const QImage square = image.copy((image.width() - s) / 2, (image.height() - s) / 2, s, s)
                              .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage round(side, side, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(0, 0, side, side);
    painter.setClipPath(circle);
    painter.drawImage(0, 0, square);
    // Without this the painter would still be active on round as it is returned.
    painter.end();
    return round;
}

QByteArray avatar_digest(const std::vector<uint8_t>& bytes) {
    QByteArray digest(static_cast<qsizetype>(libkvel::kSha256Size), Qt::Uninitialized);
    libkvel::sha256(reinterpret_cast<uint8_t*>(digest.data()), bytes.data(), bytes.size());
    return digest;
}

QImage decode_avatar(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kAvatarAllocationMiB);
    // The header's size first: a picture that declares too many pixels is
    // never decoded.
    const QSize size = reader.size();
    // A header that gives no size is refused as well. 4096 × 4096 at four bytes a pixel comes to
    // 64 MiB.
    if (!size.isValid() || size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide) return {};
    QImage image = reader.read();
    // A failed decode gives a null image of width 0, which passes this check and is returned as
    // null.
    if (image.width() > kMaxAvatarSide || image.height() > kMaxAvatarSide) return {};
    return image;
}

AvatarJpeg avatar_jpeg(const QImage& picture, qsizetype limit) {
    if (picture.isNull()) return {};
    QImage canvas(kPresenceSide, kPresenceSide, QImage::Format_RGB32);
    canvas.fill(kPresenceBackground);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, kPresenceSide, kPresenceSide), picture);
    }
    // The side stays at 112 and the quality alone drops, unlike the chat's preview, which also
    // shrinks.
    for (const int quality : kQualities) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!canvas.save(&buffer, "JPG", quality)) return {};
        if (bytes.size() <= limit) return {bytes, quality};
    }
    return {};
}

}  // namespace tolvenbridge::app
