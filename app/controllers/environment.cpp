/*
 * Builds the record of call defaults, stored settings and device factories that the controller
 * works with. The stored settings are read once, when system() runs, while the device lists are
 * taken afresh at each factory call, so a device that appears later can still be opened. Sound
 * devices open in two steps: the id is checked against the current list, then a filled config goes
 * to the sound layer, and a failure at either step becomes null. The factories hold their own copy
 * of the voice formats, so changing voiceSettings in the returned record does not change what they
 * open.
 */
#include "app/controllers/environment.h"

#include "app/controllers/call_controller_settings.h"
#include "app/controllers/x11_window_list.h"
#include "app/screen_awake/power_request_awake.h"
#include "app/shell/data_folder.h"
#include "engine/src/call/preview.h"
#include "engine/src/call/share/share_sources.h"
#include "engine/src/devices/nothing_to_tell.h"
#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/v4l2/kernel_port.h"
#include "engine/src/people/known_servers.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

namespace tolvenbridge::app {

namespace {

// Ten milliseconds for capture and playback alike: 480 frames a period at 48000 Hz.
constexpr int64_t kDevicePeriodUs = 10'000;

// A failed listing looks like an empty one, so known() then refuses each named id and only the
// empty id, the system's default, goes on to the sound layer.
std::vector<AudioDeviceInfo> listed(Result<std::vector<AudioDeviceInfo>> devices) {
    if (!devices) return {};
    return std::move(devices).value();
}

// The sound layer takes any id and fails only once the stream starts; an
// id it does not list is refused here, so the caller's notice comes when
// the device is chosen to be opened rather than from a silent stream.
bool known(const std::string& id, const std::vector<AudioDeviceInfo>& devices) {
    return id.empty() ||
           std::any_of(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.id == id; });
}

// The caller must pair the list with the kind: microphones with Input, speakers with Loopback,
// since a loopback capture is named by the speaker it listens to.
std::unique_ptr<AudioSource> capture(const std::string& id, const std::vector<AudioDeviceInfo>& devices,
                                     AudioFormat format, CaptureKind kind) {
    if (!known(id, devices)) return nullptr;
    AudioCaptureConfig config;
    config.format = format;
    config.kind = kind;
    config.process_id = 0;
    config.device = id;
    config.period_us = kDevicePeriodUs;
    Result<std::unique_ptr<AudioSource>> made = make_audio_capture(config);
    if (!made) return nullptr;
    return std::move(made).value();
}

}  // namespace

// The speaker format also serves the capture of system sound. Fields not set here keep the
// defaults of VoiceSettings.
VoiceSettings default_voice_settings() {
    VoiceSettings settings;
    settings.microphone = AudioFormat{48000, 1};
    settings.speaker = AudioFormat{48000, 2};
    return settings;
}

CallController::Environment CallController::Environment::system() {
    Environment env;
    const QSettings settings;
    env.name = settings.value(QStringLiteral("profile/name")).toString();
    // The built-in address is used only when the key is absent; a stored empty text stays empty.
    env.server = settings.value(QStringLiteral("network/server"), default_server_text()).toString();
    env.call.relay_only = setting_bool(settings.value(QStringLiteral("network/relayOnly")), false);

    env.call.port = 0;
    env.call.listen = true;
    env.call.bind_address.clear();
    env.call.data_folder.clear();
    env.call.dht = true;
    env.call.servers_file = QDir(data_folder()).filePath(QStringLiteral("servers")).toStdString();
    env.call.protocol = "tolvenbridge/0";
    env.call.max_cameras = 6;
    env.call.files_folder =
        (QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/chat")).toStdString();
    env.call.findable = false;
    env.call.video_player.hardware_decoding = true;
    env.call.node_timeout = 15'000'000;
    env.call.known_server_count = 2;
    env.call.default_servers = default_servers();

    env.voiceSettings = default_voice_settings();
    // Copied into the lambdas by value, because they are called after this function has returned.
    const VoiceSettings voice = env.voiceSettings;

    env.makeShareSources = make_share_sources;
    env.makeSpeaker = [voice](const std::string& id) -> std::unique_ptr<AudioOutput> {
        if (!known(id, listed(list_speakers()))) return nullptr;
        AudioPlaybackConfig config;
        config.format = voice.speaker;
        config.device = id;
        config.period_us = kDevicePeriodUs;
        Result<std::unique_ptr<AudioOutput>> made = make_audio_playback(config);
        if (!made) return nullptr;
        return std::move(made).value();
    };
    env.makeMicrophone = [voice](const std::string& id) {
        return capture(id, listed(list_microphones()), voice.microphone, CaptureKind::Input);
    };
    // The speaker's monitor, in the speaker's format.
    env.makeSystemSound = [voice](const std::string& speaker) {
        return capture(speaker, listed(list_speakers()), voice.speaker, CaptureKind::Loopback);
    };
    // No list is consulted here, unlike for sound: an unknown camera id is refused by open_camera
    // failing.
    env.makeCamera = [](const std::string& id) -> std::unique_ptr<VideoSource> {
        CameraConfig config = default_camera_config();
        config.link = id;
        Result<std::unique_ptr<VideoSource>> made = open_camera(config);
        if (!made) return nullptr;
        return std::move(made).value();
    };
    env.listMicrophones = [] { return listed(list_microphones()); };
    env.listSpeakers = [] { return listed(list_speakers()); };
    env.listCameras = []() -> std::vector<CameraInfo> {
        Result<std::vector<CameraInfo>> cameras = list_cameras();
        if (!cameras) return {};
        return std::move(cameras).value();
    };
    env.listWindows = session_windows;
    env.makePushToTalkKeys = make_push_to_talk_keys;
    env.makeScreenAwake = [] { return make_screen_awake("Watching a share"); };
    env.makeInCall = [] { return make_nothing_to_tell(); };
    env.makeSettings = [] { return std::make_unique<QSettings>(); };
    env.downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return env;
}

}  // namespace tolvenbridge::app
