// StunMessage::decode and every reader of a decoded message on arbitrary
// datagrams: nothing may read past the bytes (the sanitizers watch an
// exact-size copy), an accepted message must write back as one that reads
// to itself, and the probe must take nothing when no request is pending.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/core/logger.h"
#include "libkvel/stun/reflexive_probe.h"
#include "libkvel/stun/stun_client.h"
#include "libkvel/stun/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    static const bool quiet = [] {
        Logger::instance().set_level(LogLevel::Error);
        return true;
    }();
    (void)quiet;

    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const ByteView datagram(exact.get(), size);

    static ReflexiveProbe probe([](const Address&, ByteView) { return false; });
    probe.on_datagram(datagram, Address::from_host_port("127.0.0.1", 3478));

    const std::optional<StunMessage> message = StunMessage::decode(datagram);
    if (!message) return 0;
    const size_t stated = kStunHeaderSize + (size_t{datagram[2]} << 8 | datagram[3]);
    size_t body = 0;
    for (const StunAttribute& a : message->attributes) body += 4 + a.value.size();
    if (kStunHeaderSize + body > stated) std::abort();

    message->xor_mapped_address();
    message->mapped_address();
    message->error_code();
    result_of_response(*message, 0);

    // Written again, only the padding cut off at the end may be added.
    const Bytes encoded = message->encode();
    if (encoded.size() > stated + 3) std::abort();
    const std::optional<StunMessage> again = StunMessage::decode(encoded);
    if (!again || again->type != message->type || again->transaction_id != message->transaction_id ||
        again->attributes != message->attributes) {
        std::abort();
    }
    return 0;
}
