// A member's avatar bytes as a presence brings them: whatever decodes
// keeps within the side limit, and the round picture made from it is the
// member list's 128 × 128.

#include "app/controllers/avatar_images.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge::app;
    if (size > 16'384) return 0;  // a presence carries no more
    const QImage image = decode_avatar(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (image.isNull()) return 0;
    if (image.width() > kMaxAvatarSide || image.height() > kMaxAvatarSide) std::abort();
    if (round_avatar(image, 128).size() != QSize(128, 128)) std::abort();
    return 0;
}
