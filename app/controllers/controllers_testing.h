#pragma once

// Test support for the controllers and models: one offscreen application
// for the test process, and a Qt message handler that fails the running
// test on any warning, so a binding error, a model tester's complaint or a
// stray warning from the code under test cannot pass unseen; a controller
// environment of the test's own over a temp settings file.

#include "app/controllers/call_controller.h"
#include "app/controllers/environment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvenbridge::app::testing {

inline void fail_on_warning(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    ADD_FAILURE() << "Qt " << (type == QtWarningMsg ? "warning" : "error") << " ["
                  << (context.category ? context.category : "") << "]: " << text.toStdString();
}

// The process's application on the offscreen platform, with the strict
// handler installed; made on first use, on the thread that runs the tests.
inline QGuiApplication& app() {
    static QGuiApplication* application = [] {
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

// A controller environment whose factories record their calls and make
// nothing, and whose settings factory opens a temp INI file afresh each
// time (or the next of a list of files, when one is given).
class FakeEnvironment {
public:
    FakeEnvironment() : log_(std::make_shared<Log>()) { log_->ini = dir_.filePath(QStringLiteral("settings.ini")); }

    const QString& ini() const { return log_->ini; }
    // A fresh settings object on the file, as the controller's each use.
    std::unique_ptr<QSettings> settings() const {
        return std::make_unique<QSettings>(log_->ini, QSettings::IniFormat);
    }
    // Writes key = value in the file as text, as a hand-edited file has it.
    void store(const QString& key, const QVariant& value) const { settings()->setValue(key, value); }
    // The k-th use of the settings factory opens files[k] instead (the last
    // one for any use beyond).
    void use_files(QStringList files) { log_->files = std::move(files); }
    // What the list factories give.
    void set_devices(std::vector<AudioDeviceInfo> microphones, std::vector<AudioDeviceInfo> speakers,
                     std::vector<CameraInfo> cameras) {
        std::lock_guard lock(log_->mutex);
        log_->microphones = std::move(microphones);
        log_->speakers = std::move(speakers);
        log_->cameras = std::move(cameras);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(log_->mutex);
        return log_->calls;
    }

    CallController::Environment make(bool with_settings = true) const {
        CallController::Environment env;
        env.voiceSettings = default_voice_settings();
        env.server = QString();
        std::shared_ptr<Log> log = log_;
        env.makeShareSources = [log](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> {
            log->add("makeShareSources");
            return ErrorCode::Unavailable;
        };
        env.makeSpeaker = [log](const std::string& id) -> std::unique_ptr<AudioOutput> {
            log->add("makeSpeaker " + id);
            return nullptr;
        };
        env.makeMicrophone = [log](const std::string& id) -> std::unique_ptr<AudioSource> {
            log->add("makeMicrophone " + id);
            return nullptr;
        };
        env.makeSystemSound = [log](const std::string& id) -> std::unique_ptr<AudioSource> {
            log->add("makeSystemSound " + id);
            return nullptr;
        };
        env.makeCamera = [log](const std::string& id) -> std::unique_ptr<VideoSource> {
            log->add("makeCamera " + id);
            return nullptr;
        };
        env.listMicrophones = [log] {
            log->add("listMicrophones");
            std::lock_guard lock(log->mutex);
            return log->microphones;
        };
        env.listSpeakers = [log] {
            log->add("listSpeakers");
            std::lock_guard lock(log->mutex);
            return log->speakers;
        };
        env.listCameras = [log] {
            log->add("listCameras");
            std::lock_guard lock(log->mutex);
            return log->cameras;
        };
        env.makeScreenAwake = [log]() -> std::unique_ptr<ScreenAwake> {
            log->add("makeScreenAwake");
            return nullptr;
        };
        env.makeInCall = [log]() -> std::unique_ptr<InCall> {
            log->add("makeInCall");
            return nullptr;
        };
        if (with_settings) {
            env.makeSettings = [log] {
                std::lock_guard lock(log->mutex);
                log->calls.push_back("makeSettings");
                QString path = log->ini;
                if (!log->files.isEmpty()) path = log->files.at(std::min<qsizetype>(log->uses, log->files.size() - 1));
                ++log->uses;
                return std::make_unique<QSettings>(path, QSettings::IniFormat);
            };
        }
        return env;
    }

private:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        QString ini;
        QStringList files;
        qsizetype uses = 0;
        std::vector<AudioDeviceInfo> microphones, speakers;
        std::vector<CameraInfo> cameras;
        void add(std::string call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
    };
    QTemporaryDir dir_;
    std::shared_ptr<Log> log_;
};

}  // namespace tolvenbridge::app::testing
