// decode_control on arbitrary messages: nothing may be read past the bytes
// (the sanitizers watch an exact-size copy), and an accepted message must
// write as bytes that read back to the same message.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/src/media/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());

    const Result<ControlMessage> decoded = decode_control({exact.get(), size});
    if (!decoded.ok()) return 0;
    const Buffer encoded = encode_control(decoded.value());
    if (encoded.size() == 0 || encoded.data()[0] != exact[0]) std::abort();
    const Result<ControlMessage> again = decode_control({encoded.data(), encoded.size()});
    if (!again.ok() || !(again.value() == decoded.value())) std::abort();
    return 0;
}
