#include "libkvel/nat/port_mapping_service.h"

#include "libkvel/core/logger.h"
#include "libkvel/nat/natpmp_client.h"
#include "libkvel/nat/upnp_client.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/peer_network.h"

#include <vector>

namespace libkvel {

namespace {

constexpr const char* kCat = "portmap";

// The node as the service's host: what its peer network tells, and its bus.
class NodeHost final : public PortMappingHost {
public:
    NodeHost(PeerNetwork& network, EventBus& events) : network_(network), events_(events) {}

    uint16_t listen_port() const override { return network_.listen_port(); }
    uint8_t transports() const override { return network_.transports(); }
    void port_mapped(uint8_t protocol, const std::string& external_address, uint16_t external_port) override {
        events_.publish(PortMapped{protocol, external_address, external_port});
    }

private:
    PeerNetwork& network_;
    EventBus& events_;
};

}  // namespace

PortMappingService::PortMappingService(PortMappingConfig config) : config_(config) {}

PortMappingService::~PortMappingService() { stop(); }

void PortMappingService::attach(NodeContext& context) {
    node_host_ = std::make_unique<NodeHost>(context.network, context.events);
    host_ = node_host_.get();
    context.events.subscribe<NetworkChanged>([this](const NetworkChanged&) { on_network_changed(); });
}

void PortMappingService::start() {
    if (!config_.enabled) {
        KVEL_DEBUG(kCat, "Automatic port forwarding disabled by config");
        return;
    }
    const uint16_t port = host_ != nullptr ? host_->listen_port() : 0;
    if (port == 0) {
        KVEL_WARN(kCat, "Skipping port mapping: node has no listen port");
        return;
    }
    const uint8_t transports = host_->transports();
    std::vector<uint8_t> protocols;
    if ((transports & 1) != 0) protocols.push_back(kMapTcp);
    if ((transports & 2) != 0) protocols.push_back(kMapUdp);
    if (protocols.empty()) {
        KVEL_WARN(kCat, "Skipping port mapping: node reports no running transport");
        return;
    }
    const auto report = [this](const PortMapResult& r) { on_result(r); };
    std::unique_ptr<UpnpClient> upnp;
    if (config_.upnp) {
        upnp = std::make_unique<UpnpClient>();
        upnp->set_lease_seconds(config_.lease_seconds);
        upnp->set_result_callback(report);
        for (uint8_t p : protocols) upnp->record_mapping(p, port, 0, "kvel");
    }
    std::unique_ptr<NatPmpClient> natpmp;
    if (config_.natpmp) {
        natpmp = std::make_unique<NatPmpClient>();
        natpmp->set_lease_seconds(config_.lease_seconds != 0 ? config_.lease_seconds
                                                             : NatPmpClient::kDefaultLeaseSeconds);
        natpmp->set_result_callback(report);
        for (uint8_t p : protocols) natpmp->record_mapping(p, port, 0);
    }
    {
        std::lock_guard lock(mutex_);
        if (upnp_ || natpmp_) return;  // already running; the new clients go unstarted
        upnp_ = std::move(upnp);
        natpmp_ = std::move(natpmp);
        if (upnp_) upnp_->start();
        if (natpmp_) natpmp_->start();
    }
    std::string names;
    for (uint8_t p : protocols) names += (names.empty() ? "" : "+") + std::string(map_protocol_name(p));
    KVEL_INFO(kCat, "Started automatic port forwarding for " << names << " port " << port << " (upnp="
                                                             << (config_.upnp ? 1 : 0) << " natpmp="
                                                             << (config_.natpmp ? 1 : 0) << " lease="
                                                             << config_.lease_seconds << "s)");
}

void PortMappingService::stop() {
    std::unique_ptr<UpnpClient> upnp;
    std::unique_ptr<NatPmpClient> natpmp;
    {
        // The clients' workers report through on_result, which takes this
        // lock: they are stopped outside it.
        std::lock_guard lock(mutex_);
        upnp = std::move(upnp_);
        natpmp = std::move(natpmp_);
    }
    if (!upnp && !natpmp) return;
    KVEL_INFO(kCat, "Removing port mappings and stopping backends");
    if (upnp) upnp->stop();
    if (natpmp) natpmp->stop();
    natpmp.reset();
    upnp.reset();
}

void PortMappingService::on_network_changed() {
    if (!config_.enabled) return;
    KVEL_INFO(kCat, "Network changed — renewing port mappings");
    stop();
    if (host_ != nullptr) start();
}

void PortMappingService::on_result(const PortMapResult& result) {
    const bool private_address = !result.external_ip.empty() && !is_public_address(result.external_ip);
    bool warn = false;
    if (result.success && private_address) {
        std::lock_guard lock(mutex_);
        warn = !double_nat_warned_;
        double_nat_warned_ = true;
    }
    const std::string_view backend = map_backend_name(result.backend);
    if (!result.success) {
        KVEL_DEBUG(kCat, backend << " mapping failed: " << result.error);
        return;
    }
    KVEL_INFO(kCat, backend << " mapped " << map_protocol_name(result.protocol) << " port " << result.internal_port
                            << " -> external " << (result.external_ip.empty() ? "?" : result.external_ip) << ":"
                            << result.external_port
                            << (private_address ? " (gateway external IP is private — not a usable public address)"
                                                : ""));
    if (warn) {
        KVEL_WARN(kCat, "Gateway reports a private external IP ("
                            << result.external_ip
                            << ") — likely double-NAT. Port forwarding alone won't make this host publicly "
                               "reachable.");
    }
    if (!private_address && host_ != nullptr) host_->port_mapped(result.protocol, result.external_ip, result.external_port);
}

}  // namespace libkvel
