// The redundancy flag reader over any bytes: it must answer or refuse
// without reading outside the packet (the sanitizers watch an exact-size
// copy). A one-frame SILK or hybrid packet's header bits are its second
// byte's top bits, so there the answer is checked against them.
#include "engine/src/devices/opus_lbrr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const tolvenbridge::Result<bool> got = tolvenbridge::opus_packet_has_lbrr({exact.get(), size});
    if (!got.ok() || size < 2 || (exact[0] & 3) != 0) return 0;
    const unsigned config = exact[0] >> 3;
    if (config >= 16) {
        if (got.value()) std::abort();
        return 0;
    }
    const unsigned silk_frames = config < 12 && (config & 3) >= 2 ? (config & 3) : 1;
    bool expected = (exact[1] >> (7 - silk_frames)) & 1;
    if (exact[0] & 4) expected = expected || ((exact[1] >> (6 - 2 * silk_frames)) & 1);
    if (got.value() != expected) std::abort();
    return 0;
}
