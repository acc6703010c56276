#pragma once

// Records that the media folder's tests, benchmarks and fuzz targets share.
// For tests only.

#include "engine/src/core/buffer.h"
#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/security/test_support.h"

#include <cstdint>
#include <string>

namespace tolvenbridge::testing {

inline libkvel::ByteView view_of(const Buffer& b) { return {b.data(), static_cast<size_t>(b.size())}; }
inline std::string hex_of(const Buffer& b) { return libkvel::test_support::to_hex(view_of(b)); }

// An id of 32 equal bytes.
inline libkvel::PeerId peer(uint8_t fill) {
    libkvel::PeerId id;
    id.bytes.fill(fill);
    return id;
}

inline FileId file(uint8_t fill) {
    FileId id;
    id.fill(fill);
    return id;
}

// A valid H.264 camera stream: 1280 by 720 at 30/1, 400 ms, no configuration.
inline StreamDescription camera() {
    StreamDescription d;
    d.id = 1;
    d.codec = Codec::H264;
    d.format = VideoInfo{1280, 720, 30, 1};
    d.latency = 400'000;
    d.name = "camera";
    return d;
}

}  // namespace tolvenbridge::testing
