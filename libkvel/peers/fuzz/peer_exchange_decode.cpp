// The peer-exchange reader on arbitrary frame payloads: nothing may read past
// the bytes (the sanitizers watch an exact-size copy), an answer may hold no
// more entries than its count or its bytes allow, and an accepted answer must
// write back as bytes that read to the same entries.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/peers/peer_exchange_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<PexMessage> m = decode_pex_message(ByteView(exact.get(), size));
    if (!m || m->kind != PexKind::Answer) return 0;
    if (m->entries.size() > m->count || 4 + m->entries.size() * 39 > size) std::abort();
    const std::optional<PexMessage> again = decode_pex_message(encode_pex_answer(m->entries));
    if (!again || again->entries != m->entries) std::abort();
    return 0;
}
