/*
 * Each helper pairs a capture with the publication record for its slot and hands both to the call,
 * which owns the source from then on. A share takes two fixed slots, picture first and sound
 * second. The later share helpers name only those slots, so changing a bitrate, size or source
 * fails unless a share is already running.
 */
#include "engine/src/call/call_helpers.h"

#include <utility>

namespace tolvenbridge {

Result<VideoPublisher*> publish_camera(Call& call, std::unique_ptr<VideoSource> source, uint32_t slot) {
    return call.publish(std::move(source), camera_publication(slot));
}

Result<AudioPublisher*> publish_voice(Call& call, std::unique_ptr<AudioSource> source, uint32_t slot,
                                      int64_t frame_time_us) {
    return call.publish(std::move(source), voice_publication(slot, frame_time_us));
}

Result<void> share(Call& call, ScreenShareSources sources, const ScreenShareConfig& config) {
    Result<VideoPublisher*> picture = call.publish(std::move(sources.video), share_publication(config));
    // A failed picture ends the share here, and the sound source is destroyed unpublished along
    // with the parameter.
    if (!picture) return picture.error();
    if (!sources.sound) return {};
    Result<AudioPublisher*> sound = call.publish(std::move(sources.sound), share_sound_publication(config));
    if (!sound) {
        call.stop_sending(kShareSlot);
        return sound.error();
    }
    return {};
}

Result<void> switch_share(Call& call, ScreenShareSources sources) {
    // The new capture's sound is dropped before the switch, so it is never started.
    sources.sound.reset();
    return call.switch_source(kShareSlot, std::move(sources.video));
}

Result<void> set_share_bitrate(Call& call, uint32_t bits_per_second) {
    return call.set_bitrate(kShareSlot, bits_per_second);
}

Result<void> set_share_size(Call& call, uint32_t lines, bool automatic) {
    return call.set_size_limit(kShareSlot, lines, automatic);
}

void stop_sharing(Call& call) {
    call.stop_sending(kShareSlot);
    call.stop_sending(kShareSoundSlot);
}

}  // namespace tolvenbridge
