#pragma once

// Opens the capture a share asks for: the screen or window, and the sound
// of the running programs when asked. The screen or window named by the
// token record of the request's folder is found again without asking.

#include "engine/src/call/call_helpers.h"

#include <stop_token>

namespace tolvenbridge {

// Blocks while the user picks; the stop token ends it early. A sound that
// cannot be captured gives its error and no sources at all.
Result<ScreenShareSources> make_share_sources(const ScreenShareConfig& config, std::stop_token stop);

}  // namespace tolvenbridge
