#pragma once

// The node's port-mapping service: asks the home router to forward the
// node's listen port, by UPnP IGD and NAT-PMP at once, one mapping per
// listening transport; logs every outcome under "portmap", warns once when
// the router itself sits behind another NAT, and announces each usable
// mapping. A change of the host's addresses tears both clients down and
// builds them again.
//
// The service reaches the node through PortMappingHost: the listen port, the
// running transports and the announcement of a mapping (the node's
// PortMapped event).

#include "libkvel/nat/port_map_result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace libkvel {

class NatPmpClient;
class UpnpClient;

struct PortMappingConfig {
    bool enabled = true;
    bool upnp = true;
    bool natpmp = true;
    uint32_t lease_seconds = 3600;  // asked of each mapping; 0 (UPnP: permanent; NAT-PMP asks 3600)
};

// What the service needs of the node it maps ports for.
class PortMappingHost {
public:
    virtual ~PortMappingHost() = default;
    // The bound listen port; 0 when the node does not listen.
    virtual uint16_t listen_port() const = 0;
    // Bit 0: the TCP listener runs; bit 1: the UDP transport runs.
    virtual uint8_t transports() const = 0;
    // A mapping that makes the node reachable from outside, with the
    // gateway's external address (an IP literal, or empty when the gateway
    // gave none). Called on a mapping client's worker thread.
    virtual void port_mapped(uint8_t protocol, const std::string& external_address, uint16_t external_port) = 0;
};

class PortMappingService {
public:
    explicit PortMappingService(PortMappingConfig config) : config_(config) {}
    // Stops first.
    ~PortMappingService();
    PortMappingService(const PortMappingService&) = delete;
    PortMappingService& operator=(const PortMappingService&) = delete;

    // Keeps the host, which must outlive the service. Before start.
    void attach(PortMappingHost& host) { host_ = &host; }
    // Builds and starts the clients for the transports that run now. A second
    // start while they run changes nothing. The thread that starts and stops
    // the node, or the network-change worker.
    void start();
    // Stops both clients, which first remove their mappings from the router.
    void stop();
    // Stop, then start again from scratch (a new gateway search included).
    void on_network_changed();
    // A client's report; on that client's worker thread.
    void on_result(const PortMapResult& result);

private:
    const PortMappingConfig config_;
    PortMappingHost* host_ = nullptr;
    std::mutex mutex_;  // the two clients and the warning flag
    std::unique_ptr<UpnpClient> upnp_;
    std::unique_ptr<NatPmpClient> natpmp_;
    bool double_nat_warned_ = false;  // for the life of the service
};

}  // namespace libkvel
