#include "app/qt_log/qt_message_handler.h"

#include "libkvel/core/logger.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <string_view>

namespace tolvenbridge::app {

namespace {

libkvel::LogLevel level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return libkvel::LogLevel::Debug;
        case QtInfoMsg: return libkvel::LogLevel::Info;
        case QtWarningMsg: return libkvel::LogLevel::Warn;
        default: return libkvel::LogLevel::Error;
    }
}

// Qt 6.4's tray over an XEmbed host prints this as the icon appears,
// though the icon is set and drawn: no fault of ours to warn about.
constexpr char kTrayNoIcon[] = "QSystemTrayIcon::setVisible: No Icon set";

}  // namespace

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const char* category = context.category;
    if (category == nullptr || std::strcmp(category, "default") == 0) category = "qt";
    const QByteArray utf8 = text.toUtf8();
    libkvel::LogLevel level = level_of(type);
    if (type == QtWarningMsg && text == QLatin1String(kTrayNoIcon)) level = libkvel::LogLevel::Info;
    libkvel::Logger::instance().write(level, category,
                                      std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace tolvenbridge::app
