#include "app/qt_log/qt_message_handler.h"

#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMessageLogContext>
#include <QString>

namespace tolvenbridge::app {
namespace {

using libkvel::LogCapture;

// The file line of a capture without its time.
std::string logged(const LogCapture& capture) {
    const std::string text = capture.text();
    const size_t after_time = text.find("] ");
    return after_time == std::string::npos ? text : text.substr(after_time + 2);
}

TEST(QtMessageHandlerTest, LevelsAndCategories) {
    struct Row {
        const char* name;
        QtMsgType type;
        const char* category;
        QString text;
        std::string line;
    };
    const Row rows[] = {
        {"debug without category", QtDebugMsg, nullptr, "d", "[DEBUG] [qt] d\n"},
        {"info in default", QtInfoMsg, "default", "i", "[INFO ] [qt] i\n"},
        {"warning in its category", QtWarningMsg, "qt.qpa.xcb", "w", "[WARN ] [qt.qpa.xcb] w\n"},
        {"critical", QtCriticalMsg, "call", "c", "[ERROR] [call] c\n"},
        {"fatal", QtFatalMsg, nullptr, "f", "[ERROR] [qt] f\n"},
        {"unknown type", static_cast<QtMsgType>(5), nullptr, "u", "[ERROR] [qt] u\n"},
        {"text as UTF-8", QtWarningMsg, nullptr, QString::fromUtf8("gr\xc3\xbc\xc3\x9f" "e"),
         "[WARN ] [qt] gr\xc3\xbc\xc3\x9f" "e\n"},
        {"the tray's false warning", QtWarningMsg, nullptr, "QSystemTrayIcon::setVisible: No Icon set",
         "[INFO ] [qt] QSystemTrayIcon::setVisible: No Icon set\n"},
        {"only that exact text", QtWarningMsg, nullptr, "QSystemTrayIcon::setVisible: No Icon set!",
         "[WARN ] [qt] QSystemTrayIcon::setVisible: No Icon set!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture(libkvel::LogLevel::Debug);
        QMessageLogContext context("file.cpp", 1, "function", row.category);
        qt_message_handler(row.type, context, row.text);
        EXPECT_EQ(logged(capture), row.line);
    }
}

TEST(QtMessageHandlerTest, LeavesTheLevelToTheLogger) {
    LogCapture capture(libkvel::LogLevel::Info);
    qt_message_handler(QtDebugMsg, QMessageLogContext(), "dropped");
    EXPECT_EQ(capture.text(), "");
}

TEST(QtMessageHandlerTest, InstalledHandlerReceivesQtsOwnMessages) {
    const QtMessageHandler previous = qInstallMessageHandler(qt_message_handler);
    static const QLoggingCategory call_category("call");
    std::string warned, critical;
    {
        LogCapture capture(libkvel::LogLevel::Debug);
        qWarning("window %d lost", 3);
        warned = logged(capture);
    }
    {
        LogCapture capture(libkvel::LogLevel::Debug);
        qCCritical(call_category, "device gone");
        critical = logged(capture);
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(warned, "[WARN ] [qt] window 3 lost\n");
    EXPECT_EQ(critical, "[ERROR] [call] device gone\n");
}

}  // namespace
}  // namespace tolvenbridge::app
