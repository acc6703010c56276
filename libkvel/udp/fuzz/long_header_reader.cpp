// Long-header packets arrive from anyone before a connection has keys.
#include <cstddef>
#include <cstdint>

#include "libkvel/udp/fuzz/view_checks.h"
#include "libkvel/udp/packet.h"

using libkvel::udp::fuzz::require;
using libkvel::udp::fuzz::touch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    LongHeader header;
    if (!read_long_header(data, size, header)) {
        return 0;
    }
    require(size >= kLongHeaderSize);
    require(header.token.size() <= kTokenSize);
    require(header.payload.size() <= kMaxHandshakePayload);
    volatile unsigned sink = touch(header.token, data, size) + touch(header.payload, data, size);
    (void)sink;
    return 0;
}
