// parse_room_link on arbitrary text: nothing may be read past the text (the
// sanitizers watch an exact-size copy), an accepted link must format, and a
// hint may never carry a control byte that came out of an escape.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/src/people/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<char[]> exact(new char[size]);
    std::copy(data, data + size, exact.get());
    const std::string_view text(exact.get(), size);
    const std::optional<RoomLink> link = parse_room_link(text);
    if (!link) return 0;
    const std::string formatted = format_room_link_with_hints(*link);
    if (formatted.rfind("tolvenbridge://", 0) != 0) std::abort();
    if (text.find('%') == std::string_view::npos) return 0;
    for (const ServerAddress& hint : link->hints) {
        for (const char c : hint.host) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 || byte == 0x7F) && text.find(c) == std::string_view::npos) std::abort();
        }
    }
    return 0;
}
