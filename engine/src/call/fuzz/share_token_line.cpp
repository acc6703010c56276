// share_token_line on arbitrary record bytes: the token is a prefix of the
// first line, holds no line end, stays within its bound, and a token the
// writer accepts reads back as itself.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/src/call/publishing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::string record(reinterpret_cast<const char*>(data), size);
    std::istringstream in(record);
    const std::string token = share_token_line(in);
    if (token.size() > kMaxShareTokenBytes) std::abort();
    if (token.find('\n') != std::string::npos) std::abort();
    if (record.compare(0, token.size(), token) != 0) std::abort();
    if (!token.empty() && token.find('\r') == std::string::npos) {
        std::istringstream again(token + "\n");
        if (share_token_line(again) != token) std::abort();
    }
    return 0;
}
