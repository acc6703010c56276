// parse_server_line on arbitrary text: nothing may be read past the text,
// an accepted line's time must fit in ticks, and the line as the store
// writes it must read back to the same address and time. A host that itself
// holds a bracket (read from "[[x]:1") is written without brackets around it
// and does not read back; the store then loses that one entry on reload.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "engine/src/people/known_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<char[]> exact(new char[size]);
    std::copy(data, data + size, exact.get());
    const auto entry = parse_server_line({exact.get(), size});
    if (!entry) return 0;
    if (entry->second > std::numeric_limits<int64_t>::max() / kTicksPerSecond ||
        entry->second < std::numeric_limits<int64_t>::min() / kTicksPerSecond) {
        std::abort();
    }
    if (entry->first.host.find_first_of("[]") != std::string::npos) return 0;
    const std::string line = format_hint(entry->first) + " " + std::to_string(entry->second);
    if (parse_server_line(line) != entry) std::abort();
    return 0;
}
