#pragma once

// The record through which CallController reaches devices, settings and the
// platform. The controller calls the factories on the GUI thread only, but
// for makeShareSources, which the share thread calls. A factory that opens
// a device gives null when the device layer reports a failure, and a list
// gives an empty list; the controller words the notices.

#include "app/controllers/call_controller.h"
#include "engine/src/call/call_config.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/publishing.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/camera_config.h"
#include "engine/src/devices/device_handles.h"
#include "engine/src/devices/video_source.h"
// devices, push-to-talk and statistics
#include "app/controllers/x11_push_to_talk.h"
#include "engine/src/call/call_stats_collector.h"
#include "engine/src/core/clock.h"
#include "engine/src/devices/capture_platform.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvenbridge::app {

struct CallController::Environment {
    CallConfig call;
    std::function<Result<ScreenShareSources>(const ScreenShareConfig&, std::stop_token)> makeShareSources;
    // Device ids are the ids of the lists; empty: the system's default.
    std::function<std::unique_ptr<AudioOutput>(const std::string& id)> makeSpeaker;
    std::function<std::unique_ptr<AudioSource>(const std::string& id)> makeMicrophone;
    // What the speaker of that id plays.
    std::function<std::unique_ptr<AudioSource>(const std::string& speaker)> makeSystemSound;
    std::function<std::unique_ptr<VideoSource>(const std::string& id)> makeCamera;
    std::function<std::vector<AudioDeviceInfo>()> listMicrophones;
    std::function<std::vector<AudioDeviceInfo>()> listSpeakers;
    std::function<std::vector<CameraInfo>()> listCameras;
    VoiceSettings voiceSettings;
    QString name;
    QString server;
    std::function<std::unique_ptr<ScreenAwake>()> makeScreenAwake;
    std::function<std::unique_ptr<InCall>()> makeInCall;
    // Empty: nothing is asked before the device opens.
    std::function<void(std::function<void(bool allowed)>)> askMicrophone;
    std::function<void(std::function<void(bool allowed)>)> askCamera;
    // A fresh settings object for each use; empty: defaults only, nothing written.
    std::function<std::unique_ptr<QSettings>()> makeSettings;
    QString downloads;

    // ---- devices, push-to-talk and statistics
    // The windowing system's top-level windows, for the programs whose
    // sound a share can carry; empty: none.
    std::function<std::vector<WindowEntry>()> listWindows;
    // What the push-to-talk key is read from, made on the first poll;
    // empty or null: the key never counts as held.
    std::function<std::unique_ptr<PushToTalkKeys>()> makePushToTalkKeys;
    // Times the push-to-talk release; it must outlive the controller.
    Clock* clock = &SteadyClock::instance();
    // Takes a statistics sample (empty: the collector's own); tests give
    // figures of their own.
    std::function<CallStats(StatsCollector&)> sampleStats;

    // This system's: PulseAudio sound, V4L2 cameras, the session bus's
    // screen saver, the default settings store.
    static Environment system();
};

// The voice formats the controller's devices and voice channel use.
VoiceSettings default_voice_settings();

// The built-in server address ("host:port"), empty when the build names none.
QString default_server_text();

}  // namespace tolvenbridge::app
