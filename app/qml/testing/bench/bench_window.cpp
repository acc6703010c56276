// Bench's helpers for windows on the private display: programs run there
// (xwininfo, xprop, xdotool) and the colours the screen shows.

#include "app/qml/testing/bench/bench.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

namespace tolvenbridge::app {

namespace {

QString test_display() { return qApp->property("tolvenbridgeTestDisplay").toString(); }

}  // namespace

QVariantMap Bench::runOnDisplay(const QString& program, const QStringList& args) {
    const QString display = test_display();
    QVariantMap result{{QStringLiteral("code"), -1}, {QStringLiteral("out"), QString()}};
    if (display.isEmpty()) return result;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(10'000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result[QStringLiteral("code")] = process.exitCode();
    result[QStringLiteral("out")] = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

QString Bench::windowId(QWindow* window) const {
    return window == nullptr ? QString() : QString::number(window->winId());
}

QColor Bench::screenColour(QWindow* window, int x, int y) {
    if (window == nullptr || window->screen() == nullptr) return {};
    const QPoint at = window->mapToGlobal(QPoint(x, y));
    const QImage picture = window->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
    if (picture.isNull()) return {};
    return picture.pixelColor(0, 0);
}

}  // namespace tolvenbridge::app
