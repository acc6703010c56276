#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "engine/src/call/audio_publisher.h"
#include "engine/src/call/video_publisher.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/screen_sources.h"
#include "engine/src/devices/video_encoder.h"

// What each kind of own publication is: its slot, its stream name and the
// publisher configuration the call is handed. The controller never fills a
// publisher's configuration itself; these builders do, and the share's token
// records keep the chosen screen or window for the next share.
namespace tolvenbridge {

// The publication slots; a slot is also the stream id in the session.
inline constexpr uint32_t kShareSlot = 1;
inline constexpr uint32_t kShareSoundSlot = 2;
inline constexpr uint32_t kCameraSlot = 3;
inline constexpr uint32_t kVoiceSlot = 4;

// A share request.
struct ScreenShareConfig {
    bool window = false;  // one window; false: a whole screen
    bool sound = false;   // the running applications' sound too
    bool cursor = false;
    int32_t sound_process = 0;  // whose sound (with its children); 0: every process but this one
    bool gpu_conversion = false;  // no GPU path on this platform: no effect
    std::string token_folder;     // folder of the token records; empty: none is read or written
    VideoEncoderConfig encoder;   // its frame-rate numerator is also the capture rate
    uint32_t lines = 0;           // most lines sent; 0: the size it comes
    bool automatic = false;       // the rate controller chooses the lines, `lines` its bound
    uint32_t sound_bitrate = 0;   // bit/s
    uint64_t latency = 0;         // µs, the picture's and the sound's
};

// The own camera in `slot`: AV1 at 30 pictures a second, a bitrate window of
// 100 kbit/s to 1 Mbit/s starting at 300 kbit/s.
VideoPublisherConfig camera_publication(uint32_t slot);

// The own voice in `slot`: Opus "voice" at 64 kbit/s with the given frame time
// (10000 or 20000 µs as the controller chooses). The publisher takes the rate
// and channels of its source, not the record's 48 kHz mono.
AudioPublisherConfig voice_publication(uint32_t slot, int64_t frame_time_us);

// The shared picture in slot 1: "window" or "screen", starting at the smaller
// of 2 Mbit/s and the encoder's bitrate, never below 250 kbit/s.
VideoPublisherConfig share_publication(const ScreenShareConfig& config);

// The shared sound in slot 2: Opus "sound" for music. The capture gives two
// channels and the publisher keeps them, whatever the record says.
AudioPublisherConfig share_sound_publication(const ScreenShareConfig& config);

// The capture requests a share opens: the screen or window with the
// remembered source name `token` (empty: the user picks), and the loopback of
// the chosen processes' sound.
ScreenCaptureConfig share_capture(const ScreenShareConfig& config, std::string token);
AudioCaptureConfig share_sound_capture(const ScreenShareConfig& config);

// The token record of the request's kind, "window.token" or "screen.token"
// in its folder; empty without a folder.
std::filesystem::path share_token_path(const ScreenShareConfig& config);

// The record's first line without its line end; empty without a folder, a
// record or a readable line. Never fails the share.
std::string read_share_token(const ScreenShareConfig& config);

// A token is a device name or a program's path and window class: far below
// this. A longer first line is no record of ours and is not read whole.
inline constexpr size_t kMaxShareTokenBytes = 16 * 1024;

// The first line of a record as read_share_token takes it (a CR before the
// line end is dropped); empty when it is longer than kMaxShareTokenBytes.
std::string share_token_line(std::istream& in);

// Replaces the record of the request's kind with `token` and a line end,
// creating the folder when missing. Without a folder, with an empty token or
// with one that would not read back as one line, nothing is written; a write
// that fails is passed over. Returns whether the record now holds the token.
bool write_share_token(const ScreenShareConfig& config, std::string_view token);

}  // namespace tolvenbridge
