// The HTTP response reader on arbitrary bytes, delivered in reads whose sizes
// the input's first byte picks and ended the way its second byte says (its
// other bits pick HEAD and the body cap): the body may never pass its cap, a
// response that was read must carry a status of 100 to 599, and nothing may
// read past the bytes given.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libkvel/core/logger.h"
#include "libkvel/nat/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    static const bool quiet = [] {
        Logger::instance().set_level(LogLevel::Error);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % 64;
    const ReadStep ending = static_cast<ReadStep>(1 + data[1] % 4);
    const bool head = (data[1] & 0x80) != 0;
    const size_t max_body = 1 + (data[1] >> 2 & 0x1F) * 97;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    const HttpClient::ReadMore read_more = [&](std::string& buffer) {
        if (input.empty()) return ending;
        const size_t n = std::min(step, input.size());
        buffer.append(input.substr(0, n));
        input.remove_prefix(n);
        return ReadStep::Data;
    };
    HttpResponse response;
    const bool ok = HttpClient::read_response(read_more, head ? "HEAD" : "GET", max_body, response);
    if (response.body.size() > max_body) std::abort();
    if (!ok && response.status != 0 && (response.status < 100 || response.status > 599)) std::abort();
    if (ok && (response.status < 100 || response.status > 599)) std::abort();
    return 0;
}
