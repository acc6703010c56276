/*
 * Refuses an invalid URL, then starts xdg-open detached with the fully encoded URL as its single
 * argument.
 */
#include "app/controllers/desktop_open.h"

#include <QProcess>
#include <QStringList>

namespace tolvenbridge::app {

bool open_with_desktop(const QUrl& url) {
    if (!url.isValid()) return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{url.toString(QUrl::FullyEncoded)});
}

}  // namespace tolvenbridge::app
