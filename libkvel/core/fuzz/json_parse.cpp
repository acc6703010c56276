// Json::parse on arbitrary bytes: it must never crash, the throwing and the
// quiet forms must agree, and whatever it reads must write back as text that
// reads to the same value again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libkvel/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using libkvel::Json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json value = Json::parse(text, false);
    if (value.is_invalid()) {
        try {
            (void)Json::parse(text);
        } catch (const libkvel::JsonError& error) {
            if (std::string_view(error.what()).rfind("JSON parse error: ", 0) != 0) std::abort();
            return 0;
        }
        std::abort();  // the quiet form failed where the throwing one did not
    }
    for (int indent : {-1, 2}) {
        const std::string first = value.dump(indent);
        const Json again = Json::parse(first, false);
        if (again.is_invalid() || again.dump(indent) != first) std::abort();
    }
    return 0;
}
