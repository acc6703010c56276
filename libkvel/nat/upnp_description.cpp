/*
 * Pulls the WAN connection service out of a UPnP device description by text search and turns the
 * control URL it names into a host, port and path. Tag reading rests on find_case_insensitive:
 * xml_tag_value finds an element with it, and find_wan_service walks the service blocks and reads
 * their fields through xml_tag_value. The control URL then goes through resolve_control_url and
 * after that split_http_url. No state is kept between calls, and missing or cut-off markup comes
 * back as an empty string or nullopt.
 */
#include "libkvel/nat/upnp_description.h"

#include "libkvel/nat/http_client.h"

#include <cctype>

namespace libkvel {

namespace {

constexpr std::string_view kWanServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_space(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

size_t find_case_insensitive(std::string_view text, std::string_view needle, size_t from) {
    // The test of from has to come first: past the end, text.size() - from would wrap to a huge
    // number. An empty needle passes and is found at from.
    if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
    const size_t last = text.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
        size_t j = 0;
        while (j < needle.size() && lower(text[i + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return i;
    }
    return std::string_view::npos;
}

std::string xml_tag_value(std::string_view text, std::string_view tag, size_t from) {
    const std::string open = "<" + std::string(tag);
    const size_t at = find_case_insensitive(text, open, from);
    if (at == std::string_view::npos) return {};
    const size_t content = text.find('>', at + open.size());
    if (content == std::string_view::npos) return {};
    // The closing tag is matched with its '>', unlike the opening one, which may carry attributes.
    // In <e>1</e> content is 2 and close is 4, so the substring is one byte long.
    const size_t close = find_case_insensitive(text, "</" + std::string(tag) + ">", content + 1);
    if (close == std::string_view::npos) return {};
    return std::string(trim_space(text.substr(content + 1, close - content - 1)));
}

std::optional<WanService> find_wan_service(std::string_view description) {
    size_t pos = 0;
    while (true) {
        // This matches <serviceList> too; the block then starts there but still ends at the first
        // </service>, so the first serviceType in it is that of the first service.
        const size_t start = find_case_insensitive(description, "<service", pos);
        if (start == std::string_view::npos) return std::nullopt;
        const size_t end = find_case_insensitive(description, "</service>", start);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view block = description.substr(start, end - start);
        const std::string type = xml_tag_value(block, "serviceType");
        for (std::string_view wanted : kWanServices) {
            if (!equal_case_insensitive(type, wanted)) continue;
            std::string control = xml_tag_value(block, "controlURL");
            if (!control.empty()) {
                // URLBase is read from the whole description because it stands outside the service
                // blocks.
                return WanService{type, std::move(control), xml_tag_value(description, "URLBase")};
            }
            break;
        }
        pos = end + 1;
    }
}

bool split_http_url(std::string_view url, std::string& host, uint16_t& port, std::string& path) {
    const std::optional<ParsedUrl> parsed = parse_url(url);
    if (!parsed || parsed->scheme != "http") return false;
    host = parsed->host;
    port = parsed->port;
    path = parsed->path;
    return true;
}

std::string resolve_control_url(std::string_view control_url, std::string_view url_base, const std::string& host,
                                uint16_t port) {
    if (control_url.empty()) return {};
    if (find_case_insensitive(control_url, "http://") == 0) return std::string(control_url);
    std::string path(control_url);
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (!url_base.empty()) {
        std::string base(url_base);
        if (base.back() == '/') base.pop_back();
        return base + path;
    }
    return "http://" + host + ":" + std::to_string(port) + path;
}

bool is_loopback_or_unspecified(const IpAddress& ip) {
    const IpAddress plain = ip.unmapped();
    const auto& b = plain.bytes;
    if (plain.is_v4()) return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    if (plain.is_v6()) {
        for (size_t i = 0; i < 15; ++i) {
            if (b[i] != 0) return false;
        }
        return b[15] == 0 || b[15] == 1;
    }
    return false;
}

}  // namespace libkvel
