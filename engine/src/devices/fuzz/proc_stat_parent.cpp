// Any stat text: the parent is found or not, never read past the text, and
// a text that names one is found again when the command is wrapped in more
// parentheses.
#include "engine/src/devices/process_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<uint32_t> parent = tolvenbridge::parent_in_stat(text);
    if (!parent) return 0;
    const size_t close = text.rfind(')');
    const std::string wrapped = "1 ((" + text.substr(0, close) + "))" + text.substr(close + 1);
    if (tolvenbridge::parent_in_stat(wrapped) != parent) std::abort();
    return 0;
}
