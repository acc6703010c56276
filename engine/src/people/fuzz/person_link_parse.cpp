// parse_link on arbitrary text for each kind word: nothing may be read past
// the text, and accepted parts must write as a link that reads back to them.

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
    for (const char* kind : {"u", "d", "g"}) {
        const std::optional<LinkParts> parts = parse_link(text, kind);
        if (!parts) continue;
        if (parse_link(format_link(kind, parts->id, parts->secret), kind) != parts) std::abort();
    }
    return 0;
}
