#pragma once

// Test support for the controllers and models: one offscreen application
// for the test process, and a Qt message handler that fails the running
// test on any warning, so a binding error, a model tester's complaint or a
// stray warning from the code under test cannot pass unseen; the default
// settings store on a temp file. The controller's fake environment is in
// environment_testing.h, so tests of the lighter types need none of it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <mutex>

namespace tolvenbridge::app::testing {

inline void fail_on_warning(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    ADD_FAILURE() << "Qt " << (type == QtWarningMsg ? "warning" : "error") << " ["
                  << (context.category ? context.category : "") << "]: " << text.toStdString();
}

// The process's application on the offscreen platform, with the strict
// handler installed; made on first use, on the thread that runs the tests.
// A test that made its own application first (on a display of its own)
// keeps it.
inline QGuiApplication& app() {
    static QGuiApplication* application = [] {
        if (auto* made = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return made;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // A runtime folder of the test's own; Qt warns without one.
        static QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qInstallMessageHandler(fail_on_warning);
        static int argc = 1;
        static char name[] = "controllers_test";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *application;
}

// A base for fixtures whose members are Qt objects: the application exists
// before any of them is made.
struct WithApp {
    WithApp() { app(); }
};

// The non-blank lines of a text file or resource, trimmed, as a set: Qt
// writes a module's qmldir lines in an order of its own.
inline QSet<QString> file_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QSet<QString> lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) lines.insert(QString::fromUtf8(line.trimmed()));
    }
    return lines;
}

// Sets (or with a null value removes) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        if (had_) old_ = qgetenv(name);
        if (value) {
            qputenv(name, value);
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// The default QSettings of the test process (the one the server and
// relay-only setters write through) on an INI file of a temp folder.
class TempDefaultSettings {
public:
    TempDefaultSettings() {
        QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
        QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
    }
    // What a fresh default QSettings reads.
    QVariant value(const QString& key) const { return QSettings().value(key); }

private:
    QTemporaryDir dir_;
};

}  // namespace tolvenbridge::app::testing
