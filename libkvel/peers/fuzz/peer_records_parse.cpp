// The peer-record file reader on arbitrary text: it must not crash or read
// past the bytes, and every list it accepts must write out as text that reads
// back to the same records.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libkvel/peers/peer_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<PeerRecord>> records = parse_peer_records(text);
    if (!records) return 0;
    const std::optional<std::vector<PeerRecord>> again = parse_peer_records(write_peer_records(*records));
    if (!again || *again != *records) std::abort();
    return 0;
}
