// SFrame::parse_header and SFrame::open on arbitrary sealed payloads: nothing
// may be read past the bytes (the sanitizers watch an exact-size copy), a
// parsed header never claims more bytes than it was given, a minimal header
// is the one sealing writes, and no forged payload opens.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/src/media/sframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const libkvel::ByteView sealed(exact.get(), size);

    const Result<SFrameHeader> header = SFrame::parse_header(sealed);
    if (!header.ok()) return 0;
    const SFrameHeader& h = header.value();
    if (h.size > size || h.size > kSFrameMaxHeaderSize) std::abort();

    static const SFrameBaseKey base{};
    SFrame key = SFrame::derive(h.key_id, base);
    const Buffer resealed = key.seal(h.counter, {}, {});
    const bool minimal = resealed.size() == h.size + kSFrameTagSize;
    if (minimal && std::memcmp(resealed.data(), sealed.data(), h.size) != 0) std::abort();

    // The input's first bytes as metadata; a random tag must not verify.
    const libkvel::ByteView metadata = sealed.first(size < 40 ? size : 40);
    if (key.open(h, metadata, sealed).ok()) std::abort();
    return 0;
}
