// The UPnP worker: registration, the mapping cycle and the SOAP actions.

#include "libkvel/nat/upnp_client.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace libkvel {

namespace {

constexpr const char* kCat = "upnp";
constexpr int kMaxAttempts = 6;
constexpr int32_t kConflict = 718;
constexpr int32_t kActionFailed = 501;
constexpr int32_t kPermanentOnly = 725;

// The port asked for after a conflict: 49152..65535 from one generator per
// process, seeded once from the system.
uint16_t next_conflict_port() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<uint16_t>(0xC000 | (generator() >> 18));
}

std::string soap_body(const std::string& action, const std::string& service_type, const std::string& arguments) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Body><u:" + action + " xmlns:u=\"" + service_type + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

std::string element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

}  // namespace

UpnpClient::UpnpClient(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_now_ns)) {}

UpnpClient::~UpnpClient() { stop(); }

void UpnpClient::record_mapping(uint8_t protocol, uint16_t internal_port, uint16_t external_port,
                                const std::string& description) {
    std::lock_guard lock(registry_mutex_);
    UpnpMapping* entry = add_registry_entry(registry_, protocol, internal_port, external_port);
    if (entry == nullptr) return;
    entry->description = description;
    KVEL_DEBUG(kCat, "Registered mapping " << map_protocol_name(protocol) << " internal=" << internal_port
                                           << " external=" << entry->external_port);
    if (worker_.running()) worker_.wake();
}

bool UpnpClient::start() {
    return worker_.start([this] { run(); });
}

void UpnpClient::stop() { worker_.stop(); }

std::string UpnpClient::external_ip_text() const {
    std::lock_guard lock(registry_mutex_);
    return external_ip_;
}

std::vector<UpnpMapping> UpnpClient::mappings() const {
    std::lock_guard lock(registry_mutex_);
    return registry_;
}

bool UpnpClient::soap_call(const UpnpDevice& device, const std::string& action, const std::string& arguments,
                           std::string& response_body, int32_t* error_code) {
    if (error_code != nullptr) *error_code = 0;
    const std::string body = soap_body(action, device.service_type, arguments);
    const std::string headers = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + device.service_type +
                                "#" + action + "\"\r\n";
    int32_t status = 0;
    // Not tied to the wake signal: a stop must still be able to delete.
    if (!http_request(device.control_host, device.control_port, "POST", device.control_path, headers, body, status,
                      response_body, nullptr)) {
        return false;
    }
    const std::string code = xml_tag_value(response_body, "errorCode");
    if (!code.empty()) {
        const int32_t value = static_cast<int32_t>(std::atoi(code.c_str()));
        if (error_code != nullptr) *error_code = value;
        KVEL_DEBUG(kCat, "SOAP " << action << " returned status " << status << " upnp errorCode " << value);
        return false;
    }
    if (status == 200) return true;
    KVEL_DEBUG(kCat, "SOAP " << action << " returned status " << status);
    return false;
}

bool UpnpClient::add_port_mapping(const UpnpDevice& device, UpnpMapping& mapping) {
    int attempts = 0;
    int32_t last_code = 0;
    while (!worker_.stop_requested()) {
        const uint32_t lease = permanent_only_ ? 0 : lease_seconds_;
        const std::string arguments =
            "<NewRemoteHost></NewRemoteHost>" + element("NewExternalPort", std::to_string(mapping.external_port)) +
            element("NewProtocol", std::string(map_protocol_name(mapping.protocol))) +
            element("NewInternalPort", std::to_string(mapping.internal_port)) +
            element("NewInternalClient", device.local_ip) + "<NewEnabled>1</NewEnabled>" +
            element("NewPortMappingDescription", mapping.description) +
            element("NewLeaseDuration", std::to_string(lease));
        std::string response;
        int32_t code = 0;
        const bool ok = soap_call(device, "AddPortMapping", arguments, response, &code);
        last_code = code;
        if (ok) {
            const int64_t interval =
                lease == 0 ? kPermanentRenewNs : std::max<int64_t>(int64_t{lease / 2} * 1'000'000'000, kRenewFloorNs);
            mapping.mapped = true;
            mapping.renew_at = clock_() + interval;
            KVEL_INFO(kCat, "UPnP mapped " << map_protocol_name(mapping.protocol) << " external "
                                           << mapping.external_port << " -> " << device.local_ip << ":"
                                           << mapping.internal_port << " (lease " << lease << "s)");
            publish_result(mapping, true, "");
            return true;
        }
        if (code == kPermanentOnly && !permanent_only_) {
            permanent_only_ = true;
            if (++attempts >= kMaxAttempts) break;
            KVEL_DEBUG(kCat, "IGD supports permanent leases only; retrying without a lease");
        } else if (code == kConflict || code == kActionFailed) {
            // A new port is drawn only for a request that follows, so that a
            // failure reports the port last asked for.
            if (++attempts >= kMaxAttempts) break;
            const uint16_t port = next_conflict_port();
            KVEL_DEBUG(kCat, "External port " << mapping.external_port << " conflicts (error " << code
                                              << "); retrying with " << port);
            mapping.external_port = port;
        } else {
            break;
        }
    }
    std::string error = "AddPortMapping failed";
    if (last_code != 0) error += " (UPnP error " + std::to_string(last_code) + ")";
    KVEL_WARN_LIMITED(kCat, "UPnP " << error << " for " << map_protocol_name(mapping.protocol) << " port "
                                    << mapping.internal_port);
    publish_result(mapping, false, error);
    return false;
}

bool UpnpClient::delete_port_mapping(const UpnpDevice& device, const UpnpMapping& mapping) {
    const std::string arguments = "<NewRemoteHost></NewRemoteHost>" +
                                  element("NewExternalPort", std::to_string(mapping.external_port)) +
                                  element("NewProtocol", std::string(map_protocol_name(mapping.protocol)));
    std::string response;
    if (!soap_call(device, "DeletePortMapping", arguments, response, nullptr)) return false;
    KVEL_INFO(kCat, "UPnP removed mapping " << map_protocol_name(mapping.protocol) << " external "
                                            << mapping.external_port);
    return true;
}

bool UpnpClient::external_ip(const UpnpDevice& device) {
    std::string response;
    if (!soap_call(device, "GetExternalIPAddress", "", response, nullptr)) return false;
    const std::string address = xml_tag_value(response, "NewExternalIPAddress");
    if (address.empty()) return false;
    // The address goes into logs, reports and the node's events: only an
    // address literal is worth keeping.
    const std::optional<IpAddress> ip = IpAddress::parse(address);
    if (!ip) {
        KVEL_DEBUG(kCat, "Ignoring external IP that is no address: " << escaped(address));
        return false;
    }
    const std::string text = ip->to_string();
    {
        std::lock_guard lock(registry_mutex_);
        external_ip_ = text;
    }
    KVEL_INFO(kCat, "UPnP external IP: " << text);
    return true;
}

void UpnpClient::publish_result(const UpnpMapping& mapping, bool success, const std::string& error) {
    if (!result_callback_) return;
    PortMapResult result;
    result.backend = kBackendUpnp;
    result.protocol = mapping.protocol;
    result.success = success;
    result.internal_port = mapping.internal_port;
    result.external_port = mapping.external_port;
    {
        std::lock_guard lock(registry_mutex_);
        result.external_ip = external_ip_;
    }
    result.error = error;
    result_callback_(result);
}

void UpnpClient::run() {
    KVEL_DEBUG(kCat, "UPnP worker started");
    UpnpDevice device;
    if (!discover(device)) {
        KVEL_WARN(kCat, "UPnP disabled: no Internet Gateway Device found");
        worker_.clear_running();
        return;
    }
    {
        std::lock_guard lock(registry_mutex_);
        device_ = device;
    }
    external_ip(device);

    while (!worker_.stop_requested()) {
        map_due_entries(registry_mutex_, registry_, worker_, clock_, kRetryAfterFailureNs,
                        [&](UpnpMapping& entry) { return add_port_mapping(device, entry); });

        const int64_t idle = lease_seconds_ == 0 ? kPermanentRenewNs
                                                 : std::max<int64_t>(int64_t{lease_seconds_ / 2} * 1'000'000'000,
                                                                     kRetryAfterFailureNs);
        const int64_t wake_at = next_pass_at(registry_mutex_, registry_, clock_, idle);
        worker_.wait_until(clock_, wake_at);
    }

    std::vector<UpnpMapping> copies;
    {
        std::lock_guard lock(registry_mutex_);
        copies = registry_;
    }
    for (const UpnpMapping& m : copies) {
        if (m.mapped) delete_port_mapping(device, m);
    }
    KVEL_DEBUG(kCat, "UPnP worker stopped");
}

}  // namespace libkvel
