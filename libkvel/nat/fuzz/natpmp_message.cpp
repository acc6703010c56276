// The NAT-PMP answer readers on arbitrary datagrams: nothing may read past
// the bytes (the sanitizers watch an exact-size copy), and what a reader
// takes must carry the version, opcode and internal port it checks for.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/nat/natpmp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const ByteView datagram(exact.get(), size);

    if (const auto external = read_natpmp_external_address(datagram)) {
        if (size < 12 || datagram[1] != 128) std::abort();
        if (external->address.has_value() != (external->result == 0)) std::abort();
        natpmp_result_text(external->result);
    }
    for (uint8_t opcode : {kNatPmpOpUdp, kNatPmpOpTcp}) {
        const uint16_t port = size >= 10 ? static_cast<uint16_t>(datagram[8] << 8 | datagram[9]) : 7700;
        if (const auto mapping = read_natpmp_mapping(datagram, opcode, port)) {
            if (size < 16 || datagram[1] != 128 + opcode || mapping->internal_port != port) std::abort();
            natpmp_result_text(mapping->result);
        }
    }
    return 0;
}
