// Finding the gateway: the SSDP search, the description reads and the local
// address toward the gateway.

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/nat/http_client.h"
#include "libkvel/nat/upnp_client.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace libkvel {

namespace {

constexpr const char* kCat = "upnp";
constexpr const char* kSsdpAddress = "239.255.255.250";
constexpr int32_t kSsdpPort = 1900;
constexpr int kSearchPasses = 3;
constexpr auto kPassWindow = std::chrono::seconds(2);
constexpr int32_t kReceiveWaitMs = 1000;
constexpr size_t kLargestReply = 2048;

constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "upnp:rootdevice",
};

Bytes search_datagram(std::string_view target) {
    // The HOST line repeats kSsdpAddress and kSsdpPort as text, so they must change together. MX
    // lets a device wait up to 2 seconds before it answers, which is as long as kPassWindow.
    std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
    text += target;
    text += "\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

// The LOCATION value of an SSDP reply, trimmed; empty when there is none.
std::string location_of(std::string_view reply) {
    const size_t at = find_case_insensitive(reply, "location:");
    if (at == std::string_view::npos) return {};
    std::string_view value = reply.substr(at + 9);
    // A reply that stops after the location has no line end; find then gives npos and substr keeps
    // the rest.
    value = value.substr(0, value.find("\r\n"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Only the pair CR LF ends the value above, so a lone CR or LF at its end is still there and
    // is taken off here.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// The host of a URL from the LAN as an address this host may talk to.
std::optional<IpAddress> usable_host(const std::string& host) {
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    if (!ip || is_loopback_or_unspecified(*ip)) return std::nullopt;
    // The callers compare this with another unmapped address, so an IPv4-mapped host equals its
    // plain IPv4 form.
    return ip->unmapped();
}

}  // namespace

// Asks the kernel which source address it would use for packets to this IP. Connecting a UDP
// socket sends nothing; it picks a route and fixes the local end, which get_local_address then
// reads. Anything but an IPv4 literal, or a failed step, gives an empty string.
std::string local_ipv4_toward(const std::string& ip, uint16_t port) {
    in_addr raw{};
    if (inet_pton(AF_INET, ip.c_str(), &raw) != 1) return {};
    const SOCKET s = socket_from_fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!is_valid_socket(s)) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = raw;
    std::string out;
    if (::connect(socket_fd(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::optional<Address> local = get_local_address(s);
        if (local && local->ip.is_v4()) out = local->ip.to_string();
    }
    close_socket(s);
    return out;
}

// Builds one HTTP request, runs it and copies the answer out. status and response are overwritten
// even when the request fails, so a caller must look at the returned bool before it uses them.
bool UpnpClient::http_request(const std::string& host, uint16_t port, const std::string& method,
                              const std::string& path, const std::string& headers, const std::string& body,
                              int32_t& status, std::string& response, const WakeSignal* abort) {
    HttpRequest request;
    request.host = host;
    request.port = port;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body.assign(body.begin(), body.end());
    HttpOptions options;
    options.connect_timeout_ms = 10000;
    options.read_timeout_ms = 4000;
    options.total_timeout_ms = 10000;
    options.max_body = 0x40000;
    options.wake = abort;
    HttpResponse answer;
    const bool ok = HttpClient::request(request, options, answer);
    status = answer.status;
    response.assign(answer.body.begin(), answer.body.end());
    return ok;
}

// Fetches one description and fills device from it. The location's host is compared with the
// responder before a request goes out, and the control URL found in the body passes the same kind
// of check before it is kept. device is written only at the end, so a failed read leaves it as it
// was.
bool UpnpClient::read_description(const std::string& location, const IpAddress& responder,
                                  const std::string& local_ip, UpnpDevice& device) {
    std::string host;
    uint16_t port = 80;
    std::string path;
    if (!split_http_url(location, host, port, path)) return false;
    // Whoever answers the search may name any host; only the answering host
    // itself is asked, so that a reply cannot aim this host's requests at a
    // third party or at its own loopback services.
    const std::optional<IpAddress> at = usable_host(host);
    if (!at || *at != responder.unmapped()) {
        KVEL_DEBUG(kCat, "Ignoring description at " << escaped(location) << ": not on the responder "
                                                    << responder.to_string());
        return false;
    }
    int32_t status = 0;
    std::string body;
    if (!http_request(host, port, "GET", path, "", "", status, body, &worker_.signal()) || status != 200) {
        KVEL_DEBUG(kCat, "Failed to fetch device description from " << escaped(location) << " (status " << status
                                                                       << ")");
        return false;
    }
    const std::optional<WanService> service = find_wan_service(body);
    if (!service) {
        KVEL_DEBUG(kCat, "No WAN connection service found at " << escaped(location));
        return false;
    }
    // A path without a URLBase is completed with the description's own host and port and so passes
    // the check below. An absolute control URL, or one built on URLBase, can name another host and
    // is dropped there.
    const std::string control_url = resolve_control_url(service->control_url, service->url_base, host, port);
    UpnpDevice found;
    if (!split_http_url(control_url, found.control_host, found.control_port, found.control_path)) return false;
    const std::optional<IpAddress> control_at = usable_host(found.control_host);
    // Only the addresses are compared, so the control port may differ from the description's port.
    if (!control_at || *control_at != *at) {
        KVEL_DEBUG(kCat, "Ignoring control URL " << escaped(control_url) << ": not on the description's host "
                                                 << at->to_string());
        return false;
    }
    found.control_url = control_url;
    found.service_type = service->service_type;
    // local_ip is empty when the lookup toward the responder gave nothing; the lookup is then
    // tried toward the control host.
    found.local_ip = !local_ip.empty() ? local_ip : local_ipv4_toward(found.control_host, found.control_port);
    KVEL_INFO(kCat, "Found UPnP IGD: service=" << escaped(found.service_type) << " control=" << escaped(control_url)
                                               << " localIP=" << found.local_ip);
    device = std::move(found);
    return device.found();
}

// Sends the SSDP searches and tries the locations that come back until one gives a device, a stop
// is requested or the passes run out. It blocks the calling thread for up to three windows of 2
// seconds, plus the time of the fetches, which run inside the receive loop.
bool UpnpClient::discover(UpnpDevice& device) {
    const SOCKET s = create_udp_socket(0, "", SocketFamily::IPv4);
    if (!is_valid_socket(s)) {
        KVEL_ERROR(kCat, "Failed to create SSDP socket");
        return false;
    }
    std::vector<Bytes> searches;
    for (const char* target : kSearchTargets) searches.push_back(search_datagram(target));
    // Kept across the passes: a device may answer several search targets and passes with the same
    // location, which is fetched once, even when that first read failed.
    std::vector<std::string> seen;
    bool found = false;
    for (int pass = 0; pass < kSearchPasses && !found && !worker_.stop_requested(); ++pass) {
        // UDP may lose a search or its answer, so each pass sends the whole set again.
        for (const Bytes& search : searches) send_udp_data_to_host(s, search, kSsdpAddress, kSsdpPort, SocketFamily::IPv4);
        const auto deadline = std::chrono::steady_clock::now() + kPassWindow;
        // The deadline is looked at only between replies: a receive begun 1.9 seconds into the
        // window may still wait its full second, and a running fetch is not cut short by it.
        while (!found && !worker_.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            Address sender;
            const Bytes reply = receive_udp_data(s, kLargestReply, sender, kReceiveWaitMs, worker_.signal().handle());
            // An empty result, as after a wait without a datagram, leads back to the loop
            // conditions, where a stop or the deadline ends the pass.
            if (reply.empty()) continue;
            const std::string location = location_of(as_text(reply));
            if (location.empty() || std::find(seen.begin(), seen.end(), location) != seen.end()) continue;
            // A crowd of distinct locations could otherwise grow this list
            // and the fetches without end.
            if (seen.size() >= kMaxLocations) {
                KVEL_DEBUG(kCat, "Ignoring SSDP reply from " << sender.ip.to_string() << ": " << kMaxLocations
                                                             << " locations tried already");
                continue;
            }
            seen.push_back(location);
            const std::string responder = sender.ip.to_string();
            const std::string local = local_ipv4_toward(responder, sender.port);
            KVEL_DEBUG(kCat, "SSDP reply from " << responder << " location=" << escaped(location));
            found = read_description(location, sender.ip, local, device);
        }
    }
    close_socket(s);
    return found;
}

}  // namespace libkvel
