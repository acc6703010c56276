// A member's video frames over any bytes: the first byte picks the codec
// (H.264, H.265, AV1) and each frame is a 16-bit big-endian length and its
// bytes. The decoder must answer or refuse each frame, and every picture it
// hands on must be inside the bound it was given and readable to its last
// byte (the sanitizers watch the reads).
#include "engine/src/devices/video_decoder.h"

#include "libkvel/core/logger.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int64_t kBound = 256 * 256;

uint64_t touch(const tolvenbridge::VideoFrame& picture) {
    uint64_t sum = 0;
    for (unsigned i = 0; i < tolvenbridge::plane_count(picture.format); ++i) {
        const uint64_t bytes = tolvenbridge::plane_row_bytes(picture.format, i, picture.width);
        for (uint64_t y = 0; y < tolvenbridge::plane_rows(picture.format, i, picture.height); ++y) {
            const uint8_t* row = picture.planes[i].data + static_cast<int64_t>(y) * picture.planes[i].stride;
            for (uint64_t x = 0; x < bytes; ++x) sum += row[x];
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        libkvel::Logger::instance().set_level(libkvel::LogLevel::Error);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    tolvenbridge::VideoDecoderConfig config;
    config.codec = static_cast<uint8_t>(data[0] % 3 + 1);
    config.max_pixels = kBound;
    tolvenbridge::Result<std::unique_ptr<tolvenbridge::VideoDecoder>> decoder =
        tolvenbridge::make_video_decoder(config);
    if (!decoder) std::abort();
    volatile uint64_t sink = 0;
    auto check = [&sink](const tolvenbridge::VideoFrame& picture) {
        if (static_cast<int64_t>(picture.width) * picture.height > kBound) std::abort();
        sink = sink + touch(picture);
    };
    size_t at = 1;
    int64_t number = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
        tolvenbridge::EncodedFrame frame;
        frame.frame_number = number++;
        frame.timestamp = number * 33'333;
        frame.key_frame = number == 1;
        frame.payload = tolvenbridge::Buffer::copy_of({data + at + 2, length});
        decoder.value()->decode(frame, tolvenbridge::PictureCallback::of(check));
        at += 2 + length;
    }
    return 0;
}
