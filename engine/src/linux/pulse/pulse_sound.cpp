#include "engine/src/linux/pulse/pulse_sound.h"

#include "engine/src/devices/sound_streams.h"

namespace tolvenbridge {

Result<std::unique_ptr<AudioSource>> make_audio_capture(const AudioCaptureConfig& config) {
    if (Result<void> r = check_audio_capture_config(config); !r) return r.error();
    return std::unique_ptr<AudioSource>(std::make_unique<SoundCapture>(config, pulse::platform()));
}

Result<std::unique_ptr<AudioOutput>> make_audio_playback(const AudioPlaybackConfig& config) {
    if (Result<void> r = check_audio_playback_config(config); !r) return r.error();
    return std::unique_ptr<AudioOutput>(std::make_unique<SoundPlayback>(config, pulse::platform()));
}

Result<std::vector<AudioDeviceInfo>> list_microphones() {
    return list_sound_devices(*pulse::platform(), SoundFlow::Record);
}

Result<std::vector<AudioDeviceInfo>> list_speakers() { return list_sound_devices(*pulse::platform(), SoundFlow::Play); }

}  // namespace tolvenbridge
