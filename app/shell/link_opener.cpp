/*
 * Every path a link takes here ends in open_link_in_window, which hands it to the window or puts
 * it in the single pending slot. open() first moves a call from another thread to this object's
 * own. setWindow() empties the slot into the new window.
 */
#include "app/shell/link_opener.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>
#include <QVariant>
#include <QWindow>

namespace tolvenbridge::app {

LinkOpener::LinkOpener() { QDesktopServices::setUrlHandler(QStringLiteral("tolvenbridge"), this, "open"); }

LinkOpener::~LinkOpener() { QDesktopServices::unsetUrlHandler(QStringLiteral("tolvenbridge")); }

void LinkOpener::setWindow(QObject* window) {
    mainWindow_ = window;
    if (pendingLink_.isEmpty()) return;
    // The slot is emptied before the delivery, which may fill it again: with a null window the
    // link goes straight back.
    const QString link = std::exchange(pendingLink_, QString());
    open_link_in_window(*this, link);
}

void LinkOpener::open(const QUrl& url) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "open", Qt::QueuedConnection, Q_ARG(QUrl, url));
        return;
    }
    open_link_in_window(*this, url.toString());
}

bool open_link_in_window(LinkOpener& opener, const QString& link) {
    QObject* window = opener.mainWindow_.data();
    if (window == nullptr) {
        opener.pendingLink_ = link;
        return false;
    }
    QVariant answer;
    const bool called = QMetaObject::invokeMethod(window, "openLink", Qt::DirectConnection, Q_RETURN_ARG(QVariant, answer),
                                                  Q_ARG(QVariant, QVariant(link)));
    if (!called || !answer.toBool()) return false;
    // A window object that is no QWindow still counts as having taken the link.
    if (auto* top = qobject_cast<QWindow*>(window)) {
        top->setWindowStates(top->windowStates() & ~Qt::WindowMinimized);
        top->show();
        top->raise();
        top->requestActivate();
    }
    return true;
}

}  // namespace tolvenbridge::app
