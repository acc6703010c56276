// The QR item: which texts give a symbol and of what size, a text with a
// NUL refused rather than cut short, the drawing's geometry in whole
// pixels, and a real reader (zbarimg) reading the drawn link back.

#include "app/controllers/qr_code.h"

#include "app/controllers/controllers_testing.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace tolvenbridge::app {
namespace {

const QString kRoomLink = "tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA?via=203.0.113.7:7700";
const QRgb kWhite = qRgba(255, 255, 255, 255);
const QRgb kBlack = qRgba(0, 0, 0, 255);
const QRgb kClear = qRgba(0, 0, 0, 0);

// The item drawn at (offset, offset) of a transparent canvas of canvas px.
QImage draw(const QString& text, int item_side, int canvas, int offset) {
    QrCode code;
    code.setText(text);
    code.setSize(QSizeF(item_side, item_side));
    QImage image(canvas, canvas, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.translate(offset, offset);
    code.paint(&painter);
    painter.end();
    return image;
}

class QrCodeTest : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override { testing::app(); }
};

TEST_F(QrCodeTest, TextGivesASymbolOfItsSizeOrNone) {
    struct Case {
        const char* what;
        QString text;
        int modules;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"short", "Hello, world!", 29},
        {"a room link", kRoomLink, 41},
        {"the most version 40 carries", QString(2331, 'a'), 185},
        {"one byte too long", QString(2332, 'a'), 0},
        {"far too long", QString(20000, 'x'), 0},
        // The encoder reads a C string: only "link" would be carried.
        {"a NUL inside", QStringLiteral("link") + QChar(u'\0') + QStringLiteral("rest"), 0},
        {"a NUL alone", QString(QChar(u'\0')), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QrCode code;
        code.setText(c.text);
        EXPECT_EQ(code.modules(), c.modules);
        EXPECT_EQ(code.text(), c.text);
    }
}

TEST_F(QrCodeTest, OnlyANewTextIsAnnounced) {
    QrCode code;
    QSignalSpy changed(&code, &QrCode::textChanged);
    code.setText("");
    EXPECT_EQ(changed.count(), 0);
    code.setText(kRoomLink);
    code.setText(kRoomLink);
    EXPECT_EQ(changed.count(), 1);
    code.setText(QString(3000, 'a'));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(code.modules(), 0);
    code.setText("");
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(QrCodeTest, DrawsWholePixelModulesInAWhiteSquare) {
    // 220 px: 41 modules of 5 px, a 205-px square at (7, 7).
    const QImage big = draw(kRoomLink, 220, 220, 0);
    EXPECT_EQ(big.pixel(6, 6), kClear);
    EXPECT_EQ(big.pixel(7, 7), kWhite);
    EXPECT_EQ(big.pixel(211, 211), kWhite);
    EXPECT_EQ(big.pixel(212, 212), kClear);
    EXPECT_EQ(big.pixel(26, 26), kWhite) << "the quiet zone";
    // The finder pattern at the top left: a black ring of one module, a
    // white ring, then black.
    EXPECT_EQ(big.pixel(27, 27), kBlack);
    EXPECT_EQ(big.pixel(31, 31), kBlack);
    EXPECT_EQ(big.pixel(32, 32), kWhite);
    EXPECT_EQ(big.pixel(37, 37), kBlack);
    EXPECT_EQ(big.pixel(61, 27), kBlack) << "7 modules wide";
    EXPECT_EQ(big.pixel(62, 27), kWhite);
    for (int y = 7; y < 212; ++y) {
        for (int x = 7; x < 212; ++x) {
            ASSERT_TRUE(big.pixel(x, y) == kWhite || big.pixel(x, y) == kBlack) << x << "," << y;
            // Every 5-px block is one colour.
            const int bx = 7 + (x - 7) / 5 * 5;
            const int by = 7 + (y - 7) / 5 * 5;
            ASSERT_EQ(big.pixel(x, y), big.pixel(bx, by)) << x << "," << y;
        }
    }

    // 20 px: 1-px modules, 41 px centred over the item's edges at -11.
    const QImage small = draw(kRoomLink, 20, 60, 20);
    EXPECT_EQ(small.pixel(8, 8), kClear);
    EXPECT_EQ(small.pixel(9, 9), kWhite);
    EXPECT_EQ(small.pixel(49, 49), kWhite);
    EXPECT_EQ(small.pixel(50, 50), kClear);
    EXPECT_EQ(small.pixel(13, 13), kBlack);

    for (const QString& none : {QString(), QString(2332, 'a')}) {
        const QImage empty = draw(none, 220, 220, 0);
        QImage clear(220, 220, QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        EXPECT_EQ(empty, clear);
    }
    const QImage zero = draw(kRoomLink, 0, 10, 0);
    QImage clear(10, 10, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    EXPECT_EQ(zero, clear);
}

TEST_F(QrCodeTest, AReaderReadsTheDrawnLinkBack) {
    const QString zbarimg = "/usr/bin/zbarimg";
    if (!QFile::exists(zbarimg)) GTEST_SKIP() << "zbarimg is not installed (zbar-tools)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // On a white page, as a camera sees a screen.
    QImage page(260, 260, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        painter.drawImage(20, 20, draw(kRoomLink, 220, 220, 0));
    }
    const QString path = dir.filePath("code.png");
    ASSERT_TRUE(page.save(path));
    QProcess reader;
    reader.start(zbarimg, {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", path});
    ASSERT_TRUE(reader.waitForFinished(30'000));
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), kRoomLink);
}

}  // namespace
}  // namespace tolvenbridge::app
