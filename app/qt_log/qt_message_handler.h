#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

namespace tolvenbridge::app {

// Qt's message handler for the client (install with qInstallMessageHandler):
// passes every Qt message to the process logger under its Qt category, or
// "qt" for none or "default". Debug, info and warning keep their level;
// critical, fatal and anything else log as ERROR; the tray's false "No Icon
// set" warning of Qt 6.4 logs as INFO. The logger's level decides
// what is written. Any thread.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

}  // namespace tolvenbridge::app
