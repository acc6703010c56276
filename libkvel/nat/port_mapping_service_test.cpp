// The port-mapping service over both clients, on a LAN namespace behind a
// scripted gateway (skipped without root). Even the cases that should send
// nothing run in a namespace, so that a fault cannot reach a real router.

#include "libkvel/nat/port_mapping_service.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::argument_of;
using testing::FakeGatewayRig;
using testing::ScriptedHttpServer;
using testing::ScriptedIgd;
using testing::ScriptedNatPmpGateway;
using testing::wait_until;

struct Announced {
    uint8_t protocol;
    std::string address;
    uint16_t port;
    friend bool operator==(const Announced&, const Announced&) = default;
};

class FakeHost : public PortMappingHost {
public:
    uint16_t port = 7700;
    uint8_t running = 3;

    uint16_t listen_port() const override { return port; }
    uint8_t transports() const override { return running; }
    void port_mapped(uint8_t protocol, const std::string& address, uint16_t external_port) override {
        std::lock_guard lock(mutex_);
        announced_.push_back({protocol, address, external_port});
    }
    std::vector<Announced> announced() {
        std::lock_guard lock(mutex_);
        return announced_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        announced_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Announced> announced_;
};

size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class PortMapping : public ::testing::Test {
protected:
    void set_up(const std::string& external_ip = "198.51.100.7") {
        const std::string why = rig_.set_up(external_ip);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void make(PortMappingConfig config) {
        service_ = std::make_unique<PortMappingService>(config);
        service_->attach_host(host_);
    }
    void start() { ASSERT_TRUE(rig_.in_lan([&] { service_->start(); })); }
    void network_changed() { ASSERT_TRUE(rig_.in_lan([&] { service_->on_network_changed(); })); }
    // The service has logged `results` outcomes of its clients in all.
    bool reported(const LogCapture& log, size_t results) {
        return wait_until([&] {
            const std::string text = log.text();
            size_t n = 0;
            for (const char* line : {"[portmap] UPnP mapped", "[portmap] NAT-PMP mapped", "[portmap] UPnP mapping failed",
                                     "[portmap] NAT-PMP mapping failed"}) {
                n += count_of(text, line);
            }
            return n >= results;
        });
    }

    FakeGatewayRig rig_;
    FakeHost host_;
    std::unique_ptr<PortMappingService> service_;
};

TEST_F(PortMapping, MapsEachRunningTransportTcpFirstWithBothBackendsAndAnnouncesThem) {
    set_up();
    struct Row {
        uint8_t transports;
        const char* line;
        std::vector<std::string> protocols;
    } rows[] = {
        {1, "Started automatic port forwarding for TCP port 7700 (upnp=1 natpmp=1 lease=3600s)", {"TCP"}},
        {3, "Started automatic port forwarding for TCP+UDP port 7700 (upnp=1 natpmp=1 lease=3600s)", {"TCP", "UDP"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        LogCapture log;
        host_.running = row.transports;
        const size_t adds_before = rig_.igd().calls_of("AddPortMapping").size();
        const size_t maps_before = rig_.natpmp().maps().size();
        make({});
        start();
        ASSERT_TRUE(reported(log, 2 * row.protocols.size()));
        EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
        const std::vector<ScriptedIgd::Call> adds = rig_.igd().calls_of("AddPortMapping");
        const std::vector<ScriptedNatPmpGateway::Request> maps = rig_.natpmp().maps();
        ASSERT_EQ(adds.size() - adds_before, row.protocols.size());
        ASSERT_EQ(maps.size() - maps_before, row.protocols.size());
        for (size_t i = 0; i < row.protocols.size(); ++i) {
            EXPECT_EQ(argument_of(adds[adds_before + i].body, "NewProtocol"), row.protocols[i]);
            EXPECT_EQ(argument_of(adds[adds_before + i].body, "NewPortMappingDescription"), "kvel");
            EXPECT_EQ(argument_of(adds[adds_before + i].body, "NewExternalPort"), "7700");
            EXPECT_EQ(maps[maps_before + i].opcode(), row.protocols[i] == "TCP" ? 2 : 1);
        }
        EXPECT_NE(log.text().find("UPnP mapped TCP port 7700 -> external 198.51.100.7:7700"), std::string::npos);
        EXPECT_NE(log.text().find("NAT-PMP mapped TCP port 7700 -> external 198.51.100.7:7700"), std::string::npos);
        std::vector<Announced> announced = host_.announced();
        EXPECT_EQ(announced.size(), 2 * row.protocols.size());
        for (const Announced& a : announced) EXPECT_EQ(a, (Announced{a.protocol, "198.51.100.7", 7700}));
        service_->stop();
        host_.clear();
    }
}

TEST_F(PortMapping, ALeaseOfZeroIsPermanentForUpnpAndAnHourForNatPmp) {
    set_up();
    LogCapture log;
    make({true, true, true, 0});
    start();
    ASSERT_TRUE(reported(log, 4));
    EXPECT_NE(log.text().find("(upnp=1 natpmp=1 lease=0s)"), std::string::npos);
    for (const ScriptedIgd::Call& c : rig_.igd().calls_of("AddPortMapping")) {
        EXPECT_EQ(argument_of(c.body, "NewLeaseDuration"), "0");
    }
    for (const ScriptedNatPmpGateway::Request& r : rig_.natpmp().maps()) EXPECT_EQ(r.lifetime(), 3600u);
}

TEST_F(PortMapping, APrivateExternalAddressIsLoggedWarnedOnceAndNeverAnnounced) {
    set_up("10.20.30.40");
    LogCapture log;
    make({});
    start();
    ASSERT_TRUE(reported(log, 4));
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "-> external 10.20.30.40:7700 (gateway external IP is private — not a usable public "
                             "address)"),
              4u)
        << text;
    EXPECT_EQ(count_of(text, "Gateway reports a private external IP (10.20.30.40) — likely double-NAT. Port "
                             "forwarding alone won't make this host publicly reachable."),
              1u);
    EXPECT_TRUE(host_.announced().empty());

    // The warning is given once for the life of the service.
    network_changed();
    ASSERT_TRUE(reported(log, 8));
    EXPECT_EQ(count_of(log.text(), "likely double-NAT"), 1u);
    EXPECT_TRUE(host_.announced().empty());
}

// One UPnP action the gateway refuses, and what the service makes of it.
TEST_F(PortMapping, WhatIsAnnouncedWhenTheGatewayRefusesAnAction) {
    set_up();
    struct Row {
        const char* refused;
        const char* line;
        std::vector<Announced> announced;
    } rows[] = {
        // Without an external address the mapping still counts.
        {"GetExternalIPAddress", "[INFO ] [portmap] UPnP mapped TCP port 7700 -> external ?:7700", {{kMapTcp, "", 7700}}},
        // A failure is only a DEBUG line.
        {"AddPortMapping", "[DEBUG] [portmap] UPnP mapping failed: AddPortMapping failed (UPnP error 402)", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused);
        rig_.igd().set_script([refused = std::string(row.refused)](const ScriptedIgd::Call& c)
                                  -> std::optional<ScriptedHttpServer::Reply> {
            if (c.action == refused) return testing::upnp_fault(402);
            return std::nullopt;
        });
        LogCapture log;
        host_.running = 1;
        make({true, true, false, 3600});
        start();
        ASSERT_TRUE(reported(log, 1));
        EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
        EXPECT_EQ(host_.announced(), row.announced);
        service_->stop();
        host_.clear();
    }
}

TEST_F(PortMapping, StopRemovesTheMappingsAndANetworkChangeMapsAgainFromScratch) {
    set_up();
    LogCapture log;
    make({});
    start();
    ASSERT_TRUE(reported(log, 4));
    // A second start while running builds nothing new.
    start();
    EXPECT_EQ(count_of(log.text(), "Started automatic port forwarding"), 1u);

    network_changed();
    ASSERT_TRUE(reported(log, 8));
    const std::string text = log.text();
    EXPECT_NE(text.find("Network changed — renewing port mappings"), std::string::npos);
    EXPECT_EQ(count_of(text, "Removing port mappings and stopping backends"), 1u);
    EXPECT_EQ(rig_.igd().calls_of("DeletePortMapping").size(), 2u);
    EXPECT_TRUE(wait_until([&] { return rig_.natpmp().deletes().size() == 4; }));
    EXPECT_EQ(rig_.igd().description_fetches(), 2u);
    EXPECT_EQ(rig_.igd().calls_of("AddPortMapping").size(), 4u);

    service_->stop();
    EXPECT_EQ(rig_.igd().calls_of("DeletePortMapping").size(), 4u);
    EXPECT_TRUE(wait_until([&] { return rig_.natpmp().deletes().size() == 8; }));
    EXPECT_EQ(count_of(log.text(), "Removing port mappings and stopping backends"), 2u);
    service_->stop();  // idle: nothing more
    EXPECT_EQ(count_of(log.text(), "Removing port mappings"), 2u);
}

// On a node the service reads the node's own port and transports, announces
// on its bus, and follows the bus's NetworkChanged.
TEST_F(PortMapping, OnANodeItMapsTheNodesPortAnnouncesOnItsBusAndFollowsNetworkChanges) {
    set_up();
    LogCapture log;
    NodeConfig config;
    config.watch_network = false;
    Node node(config);
    node.add_subsystem(std::make_unique<PortMappingService>(PortMappingConfig{}));
    std::mutex mutex;
    std::vector<Announced> announced;
    node.events().subscribe<PortMapped>([&](const PortMapped& e) {
        std::lock_guard lock(mutex);
        announced.push_back({e.protocol, e.external_address, e.external_port});
    });
    bool started = false;
    ASSERT_TRUE(rig_.in_lan([&] { started = node.start(); }));
    ASSERT_TRUE(started);
    const uint16_t port = node.listen_port();
    ASSERT_EQ(node.transports(), 3);
    ASSERT_TRUE(reported(log, 4));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(announced.size(), 4u);
        for (const Announced& a : announced) EXPECT_EQ(a, (Announced{a.protocol, "198.51.100.7", port}));
    }
    for (const ScriptedIgd::Call& c : rig_.igd().calls_of("AddPortMapping")) {
        EXPECT_EQ(argument_of(c.body, "NewInternalPort"), std::to_string(port));
    }

    ASSERT_TRUE(rig_.in_lan([&] { node.events().publish(NetworkChanged{{FakeGatewayRig::kLanHost}}); }));
    ASSERT_TRUE(reported(log, 8));
    EXPECT_NE(log.text().find("Network changed — renewing port mappings"), std::string::npos);
    EXPECT_EQ(rig_.igd().calls_of("DeletePortMapping").size(), 2u);

    node.stop();
    EXPECT_EQ(rig_.igd().calls_of("DeletePortMapping").size(), 4u);
}

// The starts that must not map anything, each with the line that says why.
TEST(PortMappingRefusals, DisabledNoListenPortOrNoTransportStartsNoClient) {
    struct Row {
        const char* name;
        PortMappingConfig config;
        uint16_t port;
        uint8_t transports;
        const char* line;  // empty: no line at all
        bool network_change;
    } rows[] = {
        {"disabled", {false, true, true, 3600}, 7700, 3, "[DEBUG] [portmap] Automatic port forwarding disabled by config",
         false},
        {"disabled, then a network change", {false, true, true, 3600}, 7700, 3, "", true},
        {"no listen port", {}, 0, 3, "[WARN ] [portmap] Skipping port mapping: node has no listen port", false},
        {"no transport", {}, 7700, 0, "[WARN ] [portmap] Skipping port mapping: node reports no running transport",
         false},
        {"neither backend", {true, false, false, 3600}, 7700, 2,
         "Started automatic port forwarding for UDP port 7700 (upnp=0 natpmp=0 lease=3600s)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const std::string why = run_in_network_namespace([&] {
            FakeHost host;
            host.port = row.port;
            host.running = row.transports;
            PortMappingService service(row.config);
            service.attach_host(host);
            if (row.network_change) {
                service.on_network_changed();
            } else {
                service.start();
            }
            service.stop();
        });
        if (!why.empty()) GTEST_SKIP() << why;
        const std::string text = log.text();
        if (*row.line == 0) {
            EXPECT_EQ(text.find("[portmap]"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(row.line), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("[upnp]"), std::string::npos) << text;
        EXPECT_EQ(text.find("[natpmp]"), std::string::npos) << text;
        EXPECT_EQ(text.find("Removing port mappings"), std::string::npos);
    }
}

}  // namespace
}  // namespace libkvel
