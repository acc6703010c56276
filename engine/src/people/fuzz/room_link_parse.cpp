// parse_room_link on arbitrary text: nothing may be read past the text (the
// sanitizers watch an exact-size copy), an accepted link must write as a
// link that reads back to the same target and hints, and no host may carry
// a control byte, raw or escaped.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/src/people/links.h"

namespace {

bool clean_host(const tolvenbridge::ServerAddress& address) {
    for (const char c : address.host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<char[]> exact(new char[size]);
    std::copy(data, data + size, exact.get());
    const std::string_view text(exact.get(), size);
    const std::optional<RoomLink> link = parse_room_link(text);
    if (!link) return 0;
    const std::string formatted = format_room_link_with_hints(*link);
    if (formatted.rfind("tolvenbridge://", 0) != 0) std::abort();
    if (parse_room_link(formatted) != link) std::abort();
    if (link->hints.empty() && parse_room_link(format_room_link(link->target)) != link) std::abort();
    if (const auto* server = std::get_if<ServerAddress>(&link->target); server && !clean_host(*server)) std::abort();
    for (const ServerAddress& hint : link->hints)
        if (!clean_host(hint)) std::abort();
    return 0;
}
