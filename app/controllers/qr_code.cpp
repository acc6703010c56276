#include "app/controllers/qr_code.h"

#include <QByteArray>
#include <QPainter>
#include <QRect>

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <cmath>

namespace tolvenbridge::app {

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
}

void QrCode::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    size_ = 0;
    modules_.clear();
    picture_ = QImage();
    // The encoder takes a C string: a NUL would cut the symbol short of
    // the text the item claims to carry.
    if (!text_.isEmpty() && !text_.contains(QChar(u'\0'))) {
        const QByteArray utf8 = text_.toUtf8();
        try {
            const qrcodegen::QrCode symbol = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
            const int size = symbol.getSize();
            modules_.assign(static_cast<size_t>(size) * static_cast<size_t>(size), false);
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    modules_[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] =
                        symbol.getModule(x, y);
                }
            }
            size_ = size;
        } catch (const qrcodegen::data_too_long&) {
            modules_.clear();
        }
    }
    emit textChanged();
    update();
}

void QrCode::paint(QPainter* painter) {
    if (size_ == 0) return;
    const int side = static_cast<int>(std::min(width(), height()));
    if (side <= 0) return;
    const int total = size_ + 2 * kQuietZone;
    const int scale = std::max(1, side / total);
    const int extent = total * scale;
    const int x0 = static_cast<int>(std::floor((width() - extent) * 0.5));
    const int y0 = static_cast<int>(std::floor((height() - extent) * 0.5));
    // The symbol with its quiet zone at one pixel per module, drawn scaled
    // by a whole factor without smoothing: every module lands as a square
    // of whole pixels, in one blit instead of thousands of fills.
    if (picture_.isNull()) {
        picture_ = QImage(total, total, QImage::Format_RGB32);
        picture_.fill(Qt::white);
        for (int y = 0; y < size_; ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture_.scanLine(y + kQuietZone)) + kQuietZone;
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(size_);
            for (int x = 0; x < size_; ++x) {
                if (modules_[row + static_cast<size_t>(x)]) line[x] = qRgb(0, 0, 0);
            }
        }
    }
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRect(x0, y0, extent, extent), picture_);
}

}  // namespace tolvenbridge::app
