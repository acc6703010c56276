// Any pixels as a picture: the first bytes choose the format and size, the
// rest fill its planes (repeated), and reading a counter from it must stay
// within the planes.
#include "engine/src/call/e2e/counter_code.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    if (size < 4) return 0;
    const auto format = static_cast<PixelFormat>(data[0] % 5);
    const uint32_t width = 2u + data[1] % 254u * 2u, height = 2u + data[2] % 64u * 2u;
    PictureBlock block(format, width, height);
    const uint8_t* fill = data + 3;
    const size_t fill_size = size - 3;
    size_t at = 0;
    for (unsigned p = 0; p < plane_count(format); ++p) {
        for (uint64_t y = 0; y < plane_rows(format, p, height); ++y) {
            uint8_t* row = block.planes[p].data + static_cast<int64_t>(y) * block.planes[p].stride;
            for (uint64_t x = 0; x < plane_row_bytes(format, p, width); ++x) row[x] = fill[at++ % fill_size];
        }
    }
    (void)e2e::read_counter(block.stamp(0, {}));
    return 0;
}
