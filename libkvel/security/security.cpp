#include "libkvel/security/security.h"

#include <cstring>

namespace libkvel {

Bytes make_prologue(std::string_view protocol_label) {
    static constexpr std::string_view kPrefix = "libkvel-proto";
    Bytes prologue(kPrefix.size() + 1 + protocol_label.size());
    std::memcpy(prologue.data(), kPrefix.data(), kPrefix.size());
    prologue[kPrefix.size()] = 0x1f;
    if (!protocol_label.empty())
        std::memcpy(prologue.data() + kPrefix.size() + 1, protocol_label.data(), protocol_label.size());
    return prologue;
}

}  // namespace libkvel
