// Peer ids arrive as hex in links and from the user interface. An accepted
// text prints back as itself in lower case; 64 hex digits are always
// accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libkvel/crypto/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto id = libkvel::PeerId::from_hex(text);
    bool all_hex = size == 64;
    for (char c : text) {
        all_hex = all_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                              (c >= 'A' && c <= 'F'));
    }
    if (id.has_value() != all_hex) std::abort();
    if (!id) return 0;
    std::string printed = id->to_hex();
    for (size_t i = 0; i < 64; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (printed[i] != c) std::abort();
    }
    if (id->short_hex() != printed.substr(0, 8)) std::abort();
    return 0;
}
