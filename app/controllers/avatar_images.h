#pragma once

// The avatar pictures: round ones for the own avatar file and the member
// list, a member's avatar bytes decoded within bounds, and the own avatar's
// JPEG that goes out with the presence. No state; any thread.

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <vector>

namespace tolvenbridge::app {

// Largest side a member's avatar may declare, and the decoder's
// allocation limit in MiB: a presence's few kilobytes must not buy
// gigabytes of pixels.
inline constexpr int kMaxAvatarSide = 4096;
inline constexpr int kAvatarAllocationMiB = 64;

// The centred square of image (side the smaller of width and height)
// scaled to side × side and clipped to the inscribed circle, in
// premultiplied ARGB with transparent corners.
QImage round_avatar(const QImage& image, int side);

// What tells a member's avatar bytes apart: their SHA-256. A presence
// whose avatar has the digest already shown is not decoded again.
QByteArray avatar_digest(const std::vector<uint8_t>& bytes);

// bytes decoded as a picture of the format they show, or a null image when
// they are none or their header declares more than kMaxAvatarSide a side.
QImage decode_avatar(const QByteArray& bytes);

// The own avatar as the presence carries it: the picture drawn over a
// 112 × 112 opaque background, as JPEG at the first of the qualities 80,
// 65, 50 and 35 that fits in limit bytes; empty when none does.
struct AvatarJpeg {
    QByteArray bytes;
    int quality = 0;  // 0 when none fits
};
AvatarJpeg avatar_jpeg(const QImage& picture, qsizetype limit);

}  // namespace tolvenbridge::app
