// The device description and SOAP answer readers on arbitrary text: a chosen
// service must be one of the WAN connection types, and a control URL that
// splits must give a host and path that cannot break a request line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libkvel/core/logger.h"
#include "libkvel/nat/http_client.h"
#include "libkvel/nat/upnp_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    static const bool quiet = [] {
        Logger::instance().set_level(LogLevel::Error);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    xml_tag_value(text, "errorCode");
    xml_tag_value(text, "NewExternalIPAddress");
    const std::optional<WanService> service = find_wan_service(text);
    if (!service) return 0;
    if (service->control_url.empty() || find_case_insensitive(service->service_type, "urn:schemas-upnp-org:service:WAN") != 0) {
        std::abort();
    }
    const std::string url = resolve_control_url(service->control_url, service->url_base, "192.0.2.1", 5000);
    std::string host;
    uint16_t port = 0;
    std::string path;
    if (split_http_url(url, host, port, path)) {
        if (host.empty() || port == 0 || !is_request_line_safe(host) || !is_request_line_safe(path)) std::abort();
    }
    return 0;
}
