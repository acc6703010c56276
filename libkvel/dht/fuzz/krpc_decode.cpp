// Every datagram on the DHT socket goes through the KRPC reader, from anyone.
// It must never crash or throw, and what it accepts must write out and read
// back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/core/logger.h"
#include "libkvel/dht/krpc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's lines are the peer's doing; the fuzzer needs none of them.
    libkvel::Logger::instance().set_level(libkvel::LogLevel::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::dht::krpc;
    const std::unique_ptr<Message> message = decode(libkvel::ByteView(data, size));
    if (message == nullptr) return 0;
    const libkvel::Bytes written = encode(*message);
    if (written.empty()) std::abort();
    const std::unique_ptr<Message> again = decode(written);
    if (again == nullptr || encode(*again) != written) std::abort();
    return 0;
}
