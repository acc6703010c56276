// The hole-punch frame and endpoint-list readers on arbitrary frame bodies:
// nothing may read past the bytes (the sanitizers watch an exact-size copy),
// a list holds at most 8 endpoints and none a punch may not use as read, and
// an accepted list must write back as a message that reads to itself.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/nat/punch_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const ByteView input(exact.get(), size);

    // The bytes both as a whole frame body and as a bare message, so short
    // inputs reach the list reader too.
    ByteView message = input;
    if (const std::optional<PunchFrame> frame = decode_punch_frame(input)) {
        if (frame->message.empty() || frame->message.size() > kPunchMessageMax) std::abort();
        message = frame->message;
    }
    const std::optional<EndpointList> list = decode_endpoint_list(message);
    if (!list) return 0;
    if (list->endpoints.size() > kPunchMaxEndpoints) std::abort();
    for (const Address& e : list->endpoints) {
        if (e.port == 0 || e.ip.is_unspecified()) std::abort();
    }
    const Bytes again = encode_endpoint_list(list->role, list->endpoints);
    const std::optional<EndpointList> reread = decode_endpoint_list(again);
    if (!reread || reread->role != list->role || reread->endpoints != list->endpoints) std::abort();
    return 0;
}
