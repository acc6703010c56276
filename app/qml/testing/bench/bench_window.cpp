// Bench's helpers for windows on the private display: programs run there
// (xwininfo, xprop, xdotool), the window manager's full-screen state
// changed from outside with an EWMH client message, the colours the
// screen shows and the pointer's cursor as XFixes reports it.

#include "app/qml/testing/bench/bench.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tolvenbridge::app {

namespace {

// The name comes from a property on the application object, not from the DISPLAY variable. A
// missing property gives an empty string, which the helpers that open the display or start a
// program take as "no private display" and answer with their failure value.
QString test_display() { return qApp->property("tolvenbridgeTestDisplay").toString(); }

}  // namespace

QVariantMap Bench::runOnDisplay(const QString& program, const QStringList& args) {
    const QString display = test_display();
    // Preset to the failure answer, so the early returns below hand back code -1 and empty output.
    QVariantMap result{{QStringLiteral("code"), -1}, {QStringLiteral("out"), QString()}};
    if (display.isEmpty()) return result;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    // A program that cannot start, runs past ten seconds or crashes ends here. The wait blocks the
    // calling thread, so the test's own windows handle no events meanwhile.
    if (!process.waitForFinished(10'000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result[QStringLiteral("code")] = process.exitCode();
    // A non-zero exit code still counts as a run and keeps its output. Standard error is not
    // returned.
    result[QStringLiteral("out")] = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

bool Bench::askLeaveFullScreen(QWindow* window) {
    const QByteArray display = test_display().toUtf8();
    if (window == nullptr || display.isEmpty()) return false;
    ::Display* x = XOpenDisplay(display.constData());
    if (x == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<::Window>(window->winId());
    event.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
    // Format 32 makes Xlib read data.l, whose entries are longs even where a long has 64 bits.
    event.xclient.format = 32;
    event.xclient.data.l[0] = 0;  // _NET_WM_STATE_REMOVE
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False));
    event.xclient.data.l[3] = 2;  // from a pager, as a user's tool would
    // Sent to the root window with the substructure masks, because that is where a window manager
    // listens for such requests; sent to the window itself it would not reach it.
    const int sent = XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
                                &event);
    XFlush(x);
    XCloseDisplay(x);
    // True says only that the event was sent. The window manager acts later, so a caller has to
    // wait for the window's state to change.
    return sent != 0;
}

QString Bench::windowId(QWindow* window) const {
    return window == nullptr ? QString() : QString::number(window->winId());
}

QColor Bench::screenColour(QWindow* window, int x, int y) {
    if (window == nullptr || window->screen() == nullptr) return {};
    const QPoint at = window->mapToGlobal(QPoint(x, y));
    // Window 0 means the whole screen, so the pixel includes whatever lies over the window.
    const QImage picture = window->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
    if (picture.isNull()) return {};
    return picture.pixelColor(0, 0);
}

QVariantMap Bench::cursorImage() const {
    const QByteArray display = test_display().toUtf8();
    if (display.isEmpty()) return {};
    ::Display* x = XOpenDisplay(display.constData());
    if (x == nullptr) return {};
    QVariantMap result;
    int event_base = 0, error_base = 0;
    if (XFixesQueryExtension(x, &event_base, &error_base)) {
        if (XFixesCursorImage* image = XFixesGetCursorImage(x)) {
            int opaque = 0;
            // Each pixel is 32-bit ARGB held in an unsigned long.
            for (int i = 0; i < int(image->width) * int(image->height); ++i) {
                // The alpha byte is bits 24 to 31: 0x80112233 gives 0x80 and counts, 0x00ffffff
                // gives 0 and does not.
                if ((image->pixels[i] >> 24) & 0xff) ++opaque;
            }
            result = {{QStringLiteral("width"), int(image->width)},
                      {QStringLiteral("height"), int(image->height)},
                      {QStringLiteral("opaque"), opaque}};
            XFree(image);
        }
    }
    XCloseDisplay(x);
    return result;
}

}  // namespace tolvenbridge::app
