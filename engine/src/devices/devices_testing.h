#pragma once

// Test support for the devices folder: pictures filled by a rule, reading
// pictures back as numbers, and a GPU picture whose read-back is scripted.

#include "engine/src/devices/gpu_picture.h"
#include "engine/src/devices/video_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolvenbridge::testing {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// A BGRA (or RGBA) picture whose pixel (row, column) is pixel(row, column);
// the A byte is 0x5a, which every routine must ignore.
inline VideoFrame rgb_picture(PixelFormat format, uint32_t width, uint32_t height,
                              const std::function<Rgb(uint32_t, uint32_t)>& pixel) {
    PictureBlock block(format, width, height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = block.planes[0].data + y * block.planes[0].stride;
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb c = pixel(y, x);
            uint8_t* p = row + 4 * x;
            if (format == PixelFormat::RGBA) {
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            } else {
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
            }
            p[3] = 0x5a;
        }
    }
    return block.stamp(0, {});
}

// Every plane of a picture filled byte by byte: value(plane, row, byte).
inline VideoFrame filled_picture(PixelFormat format, uint32_t width, uint32_t height,
                                 const std::function<uint8_t(unsigned, uint64_t, uint64_t)>& value,
                                 int64_t time = 0, VideoColor color = {}) {
    PictureBlock block(format, width, height);
    for (unsigned i = 0; i < plane_count(format); ++i) {
        for (uint64_t y = 0; y < plane_rows(format, i, height); ++y) {
            uint8_t* row = block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride;
            for (uint64_t x = 0; x < plane_row_bytes(format, i, width); ++x) row[x] = value(i, y, x);
        }
    }
    return block.stamp(time, color);
}

// The used bytes of one plane, row after row (the padding left out).
inline std::vector<uint8_t> plane_bytes(const VideoFrame& frame, unsigned plane) {
    std::vector<uint8_t> out;
    const uint64_t bytes = plane_row_bytes(frame.format, plane, frame.width);
    for (uint64_t y = 0; y < plane_rows(frame.format, plane, frame.height); ++y) {
        const uint8_t* row = frame.planes[plane].data + static_cast<int64_t>(y) * frame.planes[plane].stride;
        out.insert(out.end(), row, row + bytes);
    }
    return out;
}

// A GPU picture that answers with a scripted CPU view, or downloads by
// filling the block with one byte, or fails.
class FakeGpuPicture final : public GpuPicture {
public:
    const std::shared_ptr<GpuDevice>& device() const override { return device_; }
    Result<void> download(PictureBlock& block) override {
        ++downloads;
        if (!download_result) return download_result;
        for (unsigned i = 0; i < plane_count(block.format); ++i) {
            for (uint64_t y = 0; y < plane_rows(block.format, i, block.height); ++y) {
                uint8_t* row = block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride;
                for (uint64_t x = 0; x < plane_row_bytes(block.format, i, block.width); ++x) row[x] = fill;
            }
        }
        return {};
    }
    VideoFrame cpu_view() override { return view; }

    VideoFrame view;  // empty: no CPU view
    Result<void> download_result;
    uint8_t fill = 0;
    int downloads = 0;

private:
    std::shared_ptr<GpuDevice> device_;
};

// Interleaved sound that codecs treat as speech: a voiced buzz at a pitch
// that wanders, with syllables (a 4 Hz swell) and a noise floor, the same in
// every channel but for a small offset. Deterministic for a seed.
inline std::vector<float> speech_like(uint32_t rate, uint8_t channels, uint64_t frames, uint32_t seed = 1) {
    std::vector<float> out(frames * channels);
    uint32_t noise = seed * 2654435761u + 1;
    double phase = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double swell = std::max(0.0, std::sin(2 * M_PI * 4 * t));
        noise = noise * 1664525u + 1013904223u;
        const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
        const float s = static_cast<float>(0.25 * swell * v + n);
        for (uint8_t c = 0; c < channels; ++c) out[i * channels + c] = s * (1.0f - 0.1f * c);
    }
    return out;
}

}  // namespace tolvenbridge::testing
