#pragma once

// The in-call notifier of this platform: nobody here needs telling that a
// call uses the microphone or the camera.

#include "engine/src/devices/device_handles.h"

#include <memory>

namespace tolvenbridge {

// Never fails; tell does nothing.
std::unique_ptr<InCall> make_nothing_to_tell();

}  // namespace tolvenbridge
