#include "engine/src/call/share/share_sources.h"

#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/x11/x11_capture.h"

#include <utility>

namespace tolvenbridge {

Result<ScreenShareSources> make_share_sources(const ScreenShareConfig& config, std::stop_token stop) {
    Result<std::unique_ptr<ScreenCapture>> capture =
        make_screen_capture(share_capture(config, read_share_token(config)), stop);
    if (!capture) return capture.error();
    // A record that cannot be written only means the next share asks again.
    (void)write_share_token(config, capture.value()->name());
    ScreenShareSources sources;
    if (config.sound) {
        Result<std::unique_ptr<AudioSource>> sound = make_audio_capture(share_sound_capture(config));
        if (!sound) return sound.error();
        sources.sound = std::move(sound.value());
    }
    sources.video = std::move(capture.value());
    return sources;
}

}  // namespace tolvenbridge
