// The multiplexer routes every datagram by this peek before anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/udp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    const auto id = peek_destination_id(data, size);
    if (id && size < 9) {
        std::abort();
    }
    const uint8_t mask[kHeaderMaskSize] = {0x1F, 0xFF, 0xFF, 0xFF, 0xFF};
    if (const auto header = read_short_header(data, size, mask, 12345)) {
        if (header->header_length > size || ((data[0] & 0x80) == 0 && header->destination_id != *id)) {
            std::abort();
        }
    }
    return 0;
}
