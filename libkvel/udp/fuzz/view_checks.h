#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/core/bytes.h"

// Checks shared by the fuzz targets of this folder.
namespace libkvel::udp::fuzz {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A view must lie inside the input; reading every byte lets the address
// sanitizer catch one that does not. Returns a sum to keep the reads.
inline unsigned touch(ByteView view, const uint8_t* data, size_t size) {
    if (view.empty()) {
        return 0;
    }
    require(view.data() >= data && view.data() + view.size() <= data + size);
    unsigned sum = 0;
    for (uint8_t b : view) {
        sum += b;
    }
    return sum;
}

}  // namespace libkvel::udp::fuzz
