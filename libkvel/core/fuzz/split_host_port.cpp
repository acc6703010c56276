// Host:port texts come from room links and the servers file. A parsed
// result must view into the input, and the text behind the host must be
// exactly ':' and the digits of the port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libkvel/core/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = libkvel::split_host_port(text);
    if (!result) return 0;
    const char* begin = text.data();
    const char* host = result->host.data();
    if (result->port == 0 || result->host.empty() || host < begin ||
        host + result->host.size() > begin + size) {
        std::abort();
    }
    size_t host_end = static_cast<size_t>(host - begin) + result->host.size();
    if (text[0] == '[') {
        if (host != begin + 1 || text[host_end] != ']' ||
            result->host.find(']') != std::string_view::npos) {
            std::abort();
        }
        ++host_end;
    } else if (host != begin || result->host.find(':') != std::string_view::npos) {
        std::abort();
    }
    std::string_view rest = text.substr(host_end);
    if (rest.size() < 2 || rest[0] != ':') std::abort();
    uint32_t port = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') std::abort();
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) std::abort();
    }
    if (port != result->port) std::abort();
    return 0;
}
