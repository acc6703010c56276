#include "engine/src/devices/video_frame.h"

#include <algorithm>

namespace tolvenbridge {
namespace {

uint64_t pack(uint64_t width, uint64_t height) { return width | (height << 32); }

// The ceiling of x / limit without the wrap of x + limit - 1 near 2^32; 1
// for no limit.
uint32_t ceil_ratio(uint32_t x, uint32_t limit) {
    if (limit == 0) return 1;
    return std::max<uint32_t>(1, x / limit + (x % limit != 0 ? 1 : 0));
}

}  // namespace

uint64_t fit_to_lines(uint32_t width, uint32_t height, uint32_t max_lines) {
    const uint64_t shorter = std::min(width, height);
    const uint64_t longer = std::max(width, height);
    if (max_lines == 0 || shorter <= max_lines) return pack(width & ~1u, height & ~1u);
    const uint64_t s = std::max<uint64_t>(2, max_lines & ~1u);
    const uint64_t scaled = std::max<uint64_t>(2, 2 * ((longer * s + shorter) / (2 * shorter)));
    if (width < height) return pack(s, scaled);
    return pack(scaled, s);
}

uint32_t scale_divisor(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
    return std::max(ceil_ratio(width, max_width), ceil_ratio(height, max_height));
}

ShaderMatrix yuv_to_rgb_matrix(VideoColor color) {
    const double kr = color.bt601() ? 0.299 : 0.2126;
    const double kb = color.bt601() ? 0.114 : 0.0722;
    const bool full = color.full_range();
    const double g = full ? 1.0 : 255.0 / 219.0;
    const double f = full ? 1.0 : 255.0 / 224.0;
    const double e = full ? -128.0 / 255.0 : -128.0 / 224.0;
    const double d = full ? 0.0 : -16.0 / 219.0;
    const double l = 2 * (1 - kr);
    const double m = 2 * (1 - kb);
    const double o = -kb * m / (1 - kr - kb);
    const double p = -kr * l / (1 - kr - kb);
    auto row = [](double a, double b, double c, double k) {
        return std::array<float, 4>{static_cast<float>(a), static_cast<float>(b), static_cast<float>(c),
                                    static_cast<float>(k)};
    };
    return {row(g, 0, l * f, l * e + d), row(g, o * f, p * f, (p + o) * e + d), row(g, m * f, 0, m * e + d)};
}

}  // namespace tolvenbridge
