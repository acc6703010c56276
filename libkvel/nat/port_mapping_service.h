#pragma once

// The node's port-mapping service: asks the home router to forward the
// node's listen port, by UPnP IGD and NAT-PMP at once, one mapping per
// listening transport; logs every outcome under "portmap", warns once when
// the router itself sits behind another NAT, and announces each usable
// mapping. A change of the host's addresses tears both clients down and
// builds them again.
//
// Attached to a node, the service reads the node's listen port and running
// transports, announces usable mappings as PortMapped on the node's event
// bus and follows NetworkChanged. It sees the node through PortMappingHost,
// which another owner (a test) may implement instead.

#include "libkvel/nat/port_map_result.h"
#include "libkvel/node/subsystem.h"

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

class PortMappingService final : public Subsystem {
public:
    explicit PortMappingService(PortMappingConfig config);
    // Stops first.
    ~PortMappingService() override;
    PortMappingService(const PortMappingService&) = delete;
    PortMappingService& operator=(const PortMappingService&) = delete;

    // Takes the node's peer network and event bus as the host and follows
    // the bus's NetworkChanged. Once, before start.
    void attach(NodeContext& context) override;
    // Keeps another host, which must outlive the service; instead of attach.
    void attach_host(PortMappingHost& host) { host_ = &host; }
    // Builds and starts the clients for the transports that run now. A second
    // start while they run changes nothing. The thread that starts and stops
    // the node, or the network-change worker.
    void start() override;
    // Stops both clients, which first remove their mappings from the router.
    void stop() override;
    // Stop, then start again from scratch (a new gateway search included).
    void on_network_changed();
    // A client's report; on that client's worker thread.
    void on_result(const PortMapResult& result);

private:
    const PortMappingConfig config_;
    std::unique_ptr<PortMappingHost> node_host_;  // made by attach
    PortMappingHost* host_ = nullptr;
    std::mutex mutex_;  // the two clients and the warning flag
    std::unique_ptr<UpnpClient> upnp_;
    std::unique_ptr<NatPmpClient> natpmp_;
    bool double_nat_warned_ = false;  // for the life of the service
};

}  // namespace libkvel
