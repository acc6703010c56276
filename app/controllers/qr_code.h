#pragma once

// The QR code of a text, drawn so that a phone's camera reads a room link
// off the screen: the QML element QrCode of Tolvenbridge.Call 1.0. The
// symbol is encoded once per text and kept as bits; painting scales its
// one-pixel-per-module picture by a whole factor, so modules are squares of
// whole pixels.

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tolvenbridge::app {

class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int modules READ modules NOTIFY textChanged)

public:
    explicit QrCode(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    // No symbol, and no error, for a text too long for a QR code or one
    // holding U+0000 (it could not be carried whole).
    void setText(const QString& text);
    // The drawing's side in modules with its quiet zone; 0 for no symbol.
    int modules() const { return size_ == 0 ? 0 : size_ + 2 * kQuietZone; }

    void paint(QPainter* painter) override;

signals:
    void textChanged();

private:
    static constexpr int kQuietZone = 4;

    QString text_;
    int size_ = 0;
    std::vector<bool> modules_;  // (x, y) is bit y * size_ + x, set for dark
    QImage picture_;  // the symbol and quiet zone, one pixel per module; made at first paint
};

}  // namespace tolvenbridge::app
