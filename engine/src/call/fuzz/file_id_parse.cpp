// parse_file_id on arbitrary text: an id read must write back as the same
// text in lower case, and only 64-character texts may be read at all.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/src/call/file_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<FileId> id = parse_file_id(text);
    if (!id) return 0;
    if (size != 64) std::abort();
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (to_hex(*id) != lower) std::abort();
    return 0;
}
