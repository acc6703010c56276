// The ack-range reader on unchecked bytes: the input starts with the range
// count, largest and first range as varints; the rest are the pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/udp/frame.h"
#include "libkvel/udp/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    uint64_t fields[3] = {};
    size_t at = 0;
    for (uint64_t& field : fields) {
        const size_t used = read_varint(data + at, size - at, field);
        if (used == 0) {
            return 0;
        }
        at += used;
    }
    AckRangeReader reader(libkvel::ByteView(data + at, size - at), fields[0], fields[1], fields[2]);
    uint64_t smallest = 0;
    uint64_t largest = 0;
    uint64_t below = fields[1] + 1;
    bool first = true;
    while (reader.next(smallest, largest)) {
        // Ranges go strictly down, with at least one number missing between them.
        if (smallest > largest || largest >= below || (!first && largest + 1 >= below)) {
            std::abort();
        }
        first = false;
        below = smallest;
    }
    return 0;
}
