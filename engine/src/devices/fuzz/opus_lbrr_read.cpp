// The redundancy flag reader over any bytes: it must answer or refuse
// without reading outside the packet.
#include "engine/src/devices/opus_lbrr.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the packet's size, so that a read past it shows.
    const std::vector<uint8_t> packet(data, data + size);
    (void)tolvenbridge::opus_packet_has_lbrr(packet);
    return 0;
}
