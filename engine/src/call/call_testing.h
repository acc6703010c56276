#pragma once

// Test support of the call folder.

#include "engine/src/media/session_records.h"

#include <cstdint>

namespace tolvenbridge::testing {

// A frame with only its number and media time set.
inline EncodedFrame frame(int64_t n, int64_t t) {
    EncodedFrame f;
    f.frame_number = n;
    f.timestamp = t;
    return f;
}

}  // namespace tolvenbridge::testing
