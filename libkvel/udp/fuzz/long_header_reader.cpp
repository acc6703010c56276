// Long-header packets arrive from anyone before a connection has keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/udp/packet.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A view must lie inside the datagram; reading every byte lets the address
// sanitizer catch one that does not.
unsigned touch(libkvel::ByteView view, const uint8_t* data, size_t size) {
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

}  // namespace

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
