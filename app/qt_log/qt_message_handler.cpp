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

}  // namespace

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const char* category = context.category;
    if (category == nullptr || std::strcmp(category, "default") == 0) category = "qt";
    const QByteArray utf8 = text.toUtf8();
    libkvel::Logger::instance().write(level_of(type), category,
                                      std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace tolvenbridge::app
