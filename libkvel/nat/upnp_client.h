#pragma once

// The UPnP IGD client: a worker thread that finds the home router by SSDP,
// reads its description, asks for the external address, maps every
// registered port with AddPortMapping, renews each mapping before its lease
// runs out and deletes them again when stopped. Discovery is in
// upnp_discovery.cpp, the worker and SOAP in upnp_client.cpp, the text
// readers in upnp_description.h. Logs under "upnp".
//
// The router is a device on the LAN that anyone there may impersonate: a
// description is only read from the host that answered the search, the
// control URL must stay on that host, loopback hosts are refused, the texts
// it sends are escaped in the log, and failures are retried no faster than
// kRetryAfterFailureNs.

#include "libkvel/nat/mapping_worker.h"
#include "libkvel/nat/port_map_result.h"
#include "libkvel/nat/upnp_description.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace libkvel {

struct UpnpMapping {
    uint8_t protocol = kMapTcp;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;  // asked for; after a success the one granted
    std::string description;
    bool mapped = false;
    int64_t renew_at = 0;  // clock ns; meaningful while mapped
};

class UpnpClient {
public:
    using Clock = std::function<int64_t()>;  // steady-clock ns
    using ResultCallback = std::function<void(const PortMapResult&)>;

    static constexpr uint32_t kDefaultLeaseSeconds = 3600;
    static constexpr int64_t kRenewFloorNs = 60'000'000'000;
    static constexpr int64_t kPermanentRenewNs = 1'800'000'000'000;
    // The earliest retry of a mapping whose request failed, so that a
    // gateway that fails every request at once cannot spin the worker.
    static constexpr int64_t kRetryAfterFailureNs = 10'000'000'000;
    static constexpr size_t kMaxLocations = 32;  // distinct SSDP locations tried per discovery

    // The clock paces renewals and retries; empty means the steady clock.
    explicit UpnpClient(Clock clock = {});
    // Stops the worker first.
    ~UpnpClient();
    UpnpClient(const UpnpClient&) = delete;
    UpnpClient& operator=(const UpnpClient&) = delete;

    // Both are set by the owner before start. The callback runs on the worker.
    void set_result_callback(ResultCallback callback) { result_callback_ = std::move(callback); }
    // 0 asks for a permanent mapping.
    void set_lease_seconds(uint32_t seconds) { lease_seconds_ = seconds; }

    // Registers a wanted mapping; external port 0 asks for the internal port.
    // A second registration of the same protocol and internal port changes
    // nothing. Any thread; while the worker runs it maps the entry at once.
    void record_mapping(uint8_t protocol, uint16_t internal_port, uint16_t external_port,
                        const std::string& description);
    // Starts the worker; false when it already runs. A client is started once.
    bool start();
    // Wakes and joins the worker, which deletes its mappings first. Only the
    // first call acts; never call it from the result callback.
    void stop();

    // The worker's steps, public so that tests can drive one at a time. They
    // block on the network and belong to the worker thread while it runs.
    bool discover(UpnpDevice& device);
    // One description at `location`, which must be an http URL on
    // `responder` (the host that answered the search). `local_ip` may be empty.
    bool read_description(const std::string& location, const IpAddress& responder, const std::string& local_ip,
                          UpnpDevice& device);
    bool soap_call(const UpnpDevice& device, const std::string& action, const std::string& arguments,
                   std::string& response_body, int32_t* error_code);
    bool add_port_mapping(const UpnpDevice& device, UpnpMapping& mapping);
    bool delete_port_mapping(const UpnpDevice& device, const UpnpMapping& mapping);
    // Stores the address the gateway reports when it is an IP literal.
    bool external_ip(const UpnpDevice& device);

    std::string external_ip_text() const;
    std::vector<UpnpMapping> mappings() const;
    bool permanent_leases_only() const { return permanent_only_.load(); }

private:
    friend struct MappingClientTestAccess;

    bool http_request(const std::string& host, uint16_t port, const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body, int32_t& status, std::string& response,
                      const WakeSignal* abort);
    void run();
    void publish_result(const UpnpMapping& mapping, bool success, const std::string& error);

    const Clock clock_;
    ResultCallback result_callback_;
    uint32_t lease_seconds_ = kDefaultLeaseSeconds;
    std::atomic<bool> permanent_only_{false};

    mutable std::mutex registry_mutex_;
    std::vector<UpnpMapping> registry_;
    std::string external_ip_;
    UpnpDevice device_;

    MappingWorker worker_;
};

// The local IPv4 address that the routing table would use toward `ip`
// (dotted text); empty when there is none. Sends nothing.
std::string local_ipv4_toward(const std::string& ip, uint16_t port);

}  // namespace libkvel
