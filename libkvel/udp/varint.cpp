#include "libkvel/udp/varint.h"

#include "libkvel/core/byte_order.h"

namespace libkvel::udp {

using byte_order::load_be;
using byte_order::store_be;

size_t varint_size(uint64_t value) {
    if (value < 64) {
        return 1;
    }
    if (value < 16384) {
        return 2;
    }
    if (value < (uint64_t{1} << 30)) {
        return 4;
    }
    return 8;
}

uint8_t* write_varint(uint8_t* out, uint64_t value) {
    const size_t size = varint_size(value);
    static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
    store_be(out, value, size);
    out[0] |= kPrefix[size];
    return out + size;
}

size_t read_varint(const uint8_t* data, size_t length, uint64_t& value) {
    if (length == 0) {
        return 0;
    }
    const size_t size = size_t{1} << (data[0] >> 6);
    if (length < size) {
        return 0;
    }
    value = load_be(data, size) & (~uint64_t{0} >> (64 - 8 * size + 2));
    return size;
}

}  // namespace libkvel::udp
