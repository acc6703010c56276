#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/camera_config.h"

namespace tolvenbridge {
namespace {

bool period_in_bounds(int64_t period_us) { return period_us >= kMinAudioPeriodUs && period_us <= kMaxAudioPeriodUs; }

}  // namespace

Result<void> check_audio_capture_config(const AudioCaptureConfig& config) {
    if (config.format.rate == 0) return ErrorCode::InvalidArgument;
    if (config.format.channels == 0) return ErrorCode::InvalidArgument;
    if (!period_in_bounds(config.period_us)) return ErrorCode::InvalidArgument;
    if (config.kind == CaptureKind::ExcludeProcess && config.process_id == 0 && config.format.channels > 2) {
        return ErrorCode::InvalidArgument;
    }
    return {};
}

Result<void> check_audio_playback_config(const AudioPlaybackConfig& config) {
    if (config.format.rate == 0 || config.format.channels == 0) return ErrorCode::InvalidArgument;
    if (!period_in_bounds(config.period_us)) return ErrorCode::InvalidArgument;
    return {};
}

Result<void> check_camera_config(const CameraConfig& config) {
    if (config.format != PixelFormat::I420 && config.format != PixelFormat::NV12) return ErrorCode::InvalidArgument;
    if (config.width == 0 || config.height == 0 || config.fps == 0) return ErrorCode::InvalidArgument;
    return {};
}

}  // namespace tolvenbridge
