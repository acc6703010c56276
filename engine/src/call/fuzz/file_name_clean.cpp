// clean_file_name on arbitrary names a member may send: the result must be
// one non-empty path part of at most 255 bytes, without a separator, a
// control byte, or a trailing full stop or space, never "." or "..", and
// cleaning it again must change nothing.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/src/call/file_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string out = clean_file_name(name);
    if (out.empty() || out.size() > kMaxStoredName || out == "." || out == "..") std::abort();
    for (unsigned char c : out) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') std::abort();
    }
    if (out.back() == '.' || out.back() == ' ') std::abort();
    if (clean_file_name(out) != out) std::abort();
    return 0;
}
