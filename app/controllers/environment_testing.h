#pragma once

// A controller environment of the test's own: factories that record their
// calls and open nothing, over a temp settings file.

#include "app/controllers/call_controller.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvenbridge::app::testing {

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
