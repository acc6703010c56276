#pragma once

// The sound devices of this system: capture, playback and the device lists
// over the PulseAudio client library. The server is the one the library
// finds by itself (PULSE_SERVER, then the user's runtime folder); it is
// never started on our behalf.
//
// Device ids are the server's names; a microphone list leaves the monitors
// of the speakers out. A Loopback capture of a speaker records its monitor.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/sound_platform.h"

#include <memory>
#include <vector>

namespace tolvenbridge {

// The factories: the configuration is checked (invalid argument) and
// nothing is opened before start.
Result<std::unique_ptr<AudioSource>> make_audio_capture(const AudioCaptureConfig& config);
Result<std::unique_ptr<AudioOutput>> make_audio_playback(const AudioPlaybackConfig& config);
// Caller's thread; unavailable when no server answers within 5 s.
Result<std::vector<AudioDeviceInfo>> list_microphones();
Result<std::vector<AudioDeviceInfo>> list_speakers();

namespace pulse {

// The process's one PulseAudio platform; each stream gets a connection
// and main loop of its own on its worker thread.
std::shared_ptr<SoundPlatform> platform();

// A PulseAudio error number as an engine code: PA_ERR_INVALID invalid
// argument; PA_ERR_INTERNAL and PA_ERR_BADSTATE internal; the rest
// unavailable.
ErrorCode error_from_pulse(int err);

}  // namespace pulse
}  // namespace tolvenbridge
