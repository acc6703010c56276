// IdentifyMessage::decode on arbitrary payloads: nothing may read past the
// bytes (the sanitizers watch an exact-size copy), no more entries than the
// limit come out, and what was accepted writes back to a payload that reads
// to the same message.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/node/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<IdentifyMessage> message = IdentifyMessage::decode(ByteView(exact.get(), size));
    if (!message) return 0;
    if (message->addresses.size() > kMaxIdentifyAddresses) std::abort();
    IdentifyMessage kept = *message;
    // The writer leaves out entries it cannot name; compare what it keeps.
    std::erase_if(kept.addresses, [](const Address& a) { return a.ip.family == IpFamily::Unset || a.port == 0; });
    const std::optional<IdentifyMessage> again = IdentifyMessage::decode(IdentifyMessage::encode(kept));
    if (!again || again->listen_port != kept.listen_port || again->addresses != kept.addresses ||
        again->observed != kept.observed || again->transports != kept.transports) {
        std::abort();
    }
    return 0;
}
