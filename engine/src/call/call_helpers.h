#pragma once

// What the owner publishes through a call, each with its own slot and
// record: the camera, the voice, and a shared screen or window with its
// sound. None of these logs; the call does.

#include "engine/src/call/call.h"
#include "engine/src/call/publishing.h"

#include <memory>

namespace tolvenbridge {

// A share's capture: the picture, and its sound or none.
struct ScreenShareSources {
    std::unique_ptr<VideoSource> video;
    std::unique_ptr<AudioSource> sound;
};

Result<VideoPublisher*> publish_camera(Call& call, std::unique_ptr<VideoSource> source, uint32_t slot);
Result<AudioPublisher*> publish_voice(Call& call, std::unique_ptr<AudioSource> source, uint32_t slot,
                                      int64_t frame_time_us);
// Slot 1, and slot 2 when the sources have sound; a sound that cannot be
// published withdraws the picture again.
Result<void> share(Call& call, ScreenShareSources sources, const ScreenShareConfig& config);
// A new picture for the running share; its sound publication keeps its source.
Result<void> switch_share(Call& call, ScreenShareSources sources);
Result<void> set_share_bitrate(Call& call, uint32_t bits_per_second);
Result<void> set_share_size(Call& call, uint32_t lines, bool automatic);
void stop_sharing(Call& call);

}  // namespace tolvenbridge
