// Discovery and the mapping worker against a scripted gateway on a router
// namespace, the client on the LAN namespace behind it. Skips without root.

#include "libkvel/nat/upnp_client.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::argument_of;
using testing::FakeGatewayRig;
using testing::ManualClock;
using testing::ScriptedHttpServer;
using testing::ScriptedIgd;
using testing::ScriptedSsdpResponder;
using testing::wait_until;

constexpr auto kSecond = std::chrono::seconds(1);

class UpnpWorker : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = rig_.set_up();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp as well, and some tests do not call start, so
        // client_ may be null. The stop has to come before the members are destroyed: recorder_ is
        // declared after client_ and goes first, while the client still holds its callback.
        if (client_) client_->stop();
    }

    // Makes and starts the client inside the LAN namespace.
    void start(std::vector<std::pair<uint8_t, uint16_t>> wanted, uint32_t lease = 3600) {
        // The lease, the callback and the mappings are set before start, so the worker has them
        // from its first round. The external port 0 passed here comes out as the internal port, as
        // the registry check in a later test shows with 7700.
        ASSERT_TRUE(rig_.in_lan([&] {
            client_ = std::make_unique<UpnpClient>(clock_.function());
            client_->set_lease_seconds(lease);
            client_->set_result_callback(recorder_.callback());
            for (auto [protocol, port] : wanted) client_->record_mapping(protocol, port, 0, "kvel");
            client_->start();
        }));
    }
    // One discovery from the LAN host, as a fresh client's worker would run it.
    bool discover(UpnpDevice& device) {
        bool found = false;
        // EXPECT is used because an ASSERT macro returns without a value, which a function
        // returning bool does not allow.
        EXPECT_TRUE(rig_.in_lan([&] {
            UpnpClient client;
            found = client.discover(device);
        }));
        return found;
    }
    size_t adds() { return rig_.igd().calls_of("AddPortMapping").size(); }
    std::vector<PortMapResult> results() { return recorder_.results(); }

    FakeGatewayRig rig_;
    ManualClock clock_;
    std::unique_ptr<UpnpClient> client_;
    testing::ResultRecorder recorder_;
};

TEST_F(UpnpWorker, DiscoveryAcceptsTheUsualReplyShapesAndFetchesEachLocationOnce) {
    const std::string location = rig_.igd().location();
    struct Row {
        const char* name;
        std::vector<std::string> replies;
    } rows[] = {
        {"the usual reply", {ScriptedSsdpResponder::reply(location)}},
        {"mixed case, padded", {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLoCaTiOn:\t  " + location + " \t\r\n\r\n"}},
        {"no line end after the location", {"HTTP/1.1 200 OK\r\nlocation: " + location}},
        {"the same location three times", {ScriptedSsdpResponder::reply(location), ScriptedSsdpResponder::reply(location),
                                           ScriptedSsdpResponder::reply(location)}},
    };
    size_t fetched = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig_.set_ssdp_replies([replies = row.replies](const std::string&) { return replies; });
        UpnpDevice device;
        EXPECT_TRUE(discover(device));
        EXPECT_EQ(device.control_url, "http://192.168.90.1:" + std::to_string(rig_.igd().port()) + "/ctl/IPConn");
        EXPECT_EQ(device.service_type, ScriptedIgd::kServiceType);
        EXPECT_EQ(device.control_host, "192.168.90.1");
        EXPECT_EQ(device.control_path, "/ctl/IPConn");
        EXPECT_EQ(device.local_ip, FakeGatewayRig::kLanHost);
        // The gateway counts over all rows while each row gets a new client with no remembered
        // locations, so every row must add exactly one fetch: the total goes 1, 2, 3, 4.
        EXPECT_EQ(rig_.igd().description_fetches(), ++fetched);
    }
}

// Whoever answers a search may name any URL. Only the answering host is
// asked for a description, its control URL must stay on that host, and
// nothing is asked of this host's own loopback services.
TEST_F(UpnpWorker, DiscoveryFollowsNoReplyAwayFromTheAnsweringHost) {
    // The other device gets an address in the LAN's own subnet, so the client could reach it; a
    // count of zero below then shows a refusal and not a missing route.
    ASSERT_TRUE(rig_.namespaces().run("router", "ip addr add 192.168.90.3/24 dev rlan0").empty());
    std::unique_ptr<ScriptedIgd> elsewhere;
    ASSERT_TRUE(rig_.in_router([&] { elsewhere = std::make_unique<ScriptedIgd>("192.168.90.3"); }));
    std::unique_ptr<ScriptedHttpServer> own;
    ASSERT_TRUE(rig_.in_lan([&] {
        own = std::make_unique<ScriptedHttpServer>([](const ScriptedHttpServer::Request&) {
            return ScriptedHttpServer::Reply{{ScriptedHttpServer::response(200, testing::igd_description(
                                                                                   ScriptedIgd::kServiceType, "/c"))}};
        });
    }));
    // The real gateway passes the location check but names a control URL on the other device,
    // which exercises the second host check in read_description.
    rig_.igd().set_description(
        testing::igd_description(ScriptedIgd::kServiceType, elsewhere->device().control_url));
    const std::string port = std::to_string(rig_.igd().port());
    // Made once: the responder's thread outlives the servers named here.
    const std::vector<std::string> replies{
        ScriptedSsdpResponder::reply("https://192.168.90.1:" + port + "/rootDesc.xml"),
        ScriptedSsdpResponder::reply(elsewhere->location()),
        ScriptedSsdpResponder::reply("http://127.0.0.1:" + std::to_string(own->port()) + "/rootDesc.xml"),
        ScriptedSsdpResponder::reply("http://0.0.0.0:" + std::to_string(own->port()) + "/rootDesc.xml"),
        ScriptedSsdpResponder::reply("http://192.168.90.1:" + port + "/root Desc.xml"),
        ScriptedSsdpResponder::reply("http://gateway.invalid:" + port + "/rootDesc.xml"),
        ScriptedSsdpResponder::reply(std::string(3000, 'x') + rig_.igd().location()),
        ScriptedSsdpResponder::reply(rig_.igd().location()),
    };
    rig_.set_ssdp_replies([replies](const std::string&) { return replies; });
    LogCapture log;
    UpnpDevice device;
    // No location gives a device, so discovery goes through all its passes and takes at least 6
    // seconds. The gateway still sees a single fetch, because its location is remembered from one
    // pass to the next.
    EXPECT_FALSE(discover(device));
    EXPECT_EQ(elsewhere->description_fetches(), 0u);
    EXPECT_EQ(own->request_count(), 0u);
    EXPECT_EQ(rig_.igd().description_fetches(), 1u);  // its control URL leads away
    EXPECT_NE(log.text().find("Ignoring control URL http://192.168.90.3:"), std::string::npos) << log.text();
}

// A crowd of distinct locations from one host must not buy it an endless
// run of fetches (or an endless list of them).
TEST_F(UpnpWorker, DiscoveryTriesABoundedNumberOfLocations) {
    // The description is complete but offers no WAN service, so discovery goes on to the next
    // location after each fetch. A usable one would end it after the first.
    rig_.igd().set_description("<root><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
                               "Layer3Forwarding:1</serviceType><controlURL>/l3</controlURL></service></serviceList></root>");
    std::vector<std::string> replies;
    for (int i = 0; i < 40; ++i) {
        // Locations are compared as whole strings, so the query alone makes each one new. The
        // count of 40 must stay above kMaxLocations, or the limit would not be reached.
        replies.push_back(ScriptedSsdpResponder::reply(rig_.igd().location() + "?n=" + std::to_string(i)));
    }
    rig_.set_ssdp_replies([replies](const std::string&) { return replies; });
    UpnpDevice device;
    EXPECT_FALSE(discover(device));
    EXPECT_EQ(rig_.igd().description_fetches(), UpnpClient::kMaxLocations);
}

TEST_F(UpnpWorker, MapsEveryRegistrationAndDeletesTheGrantedPortsOnStop) {
    // TCP's port is taken on the gateway, so it is granted another one.
    rig_.igd().set_script([](const ScriptedIgd::Call& c) -> std::optional<ScriptedHttpServer::Reply> {
        // Only TCP on 7700 is refused. The next try with another port falls through to nullopt and
        // gets the gateway's usual answer, and so does UDP on the same number.
        if (c.action == "AddPortMapping" && argument_of(c.body, "NewProtocol") == "TCP" &&
            argument_of(c.body, "NewExternalPort") == "7700") {
            return testing::upnp_fault(718);
        }
        return std::nullopt;
    });
    start({{kMapTcp, 7700}, {kMapUdp, 7700}});
    ASSERT_TRUE(wait_until([&] { return results().size() == 2; }));
    const std::vector<ScriptedIgd::Call> calls = rig_.igd().calls();
    // One call for the external address, two adds for TCP, the first of them refused, and one add
    // for UDP make four.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].action, "GetExternalIPAddress");
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(calls[i].action, "AddPortMapping");
        EXPECT_EQ(argument_of(calls[i].body, "NewInternalClient"), FakeGatewayRig::kLanHost);
    }
    const std::vector<PortMapResult> got = results();
    EXPECT_EQ(got[0].protocol, kMapTcp);
    EXPECT_EQ(got[1].protocol, kMapUdp);
    for (const PortMapResult& r : got) {
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.external_ip, "198.51.100.7");
    }
    EXPECT_GE(got[0].external_port, 49152);
    EXPECT_EQ(got[1].external_port, 7700);

    // The deletes are read right after stop returns, so stop must not return before they are sent.
    // For TCP the delete has to name the port that was granted, not the 7700 that was asked for.
    client_->stop();
    const std::vector<ScriptedIgd::Call> deletes = rig_.igd().calls_of("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(argument_of(deletes[0].body, "NewProtocol"), "TCP");
    EXPECT_EQ(argument_of(deletes[0].body, "NewExternalPort"), std::to_string(got[0].external_port));
    EXPECT_EQ(argument_of(deletes[1].body, "NewProtocol"), "UDP");
    EXPECT_EQ(argument_of(deletes[1].body, "NewExternalPort"), "7700");
}

TEST_F(UpnpWorker, ARegistrationWhileTheWorkerWaitsIsMappedAtOnceAndARepeatIsIgnored) {
    start({{kMapTcp, 7700}});
    ASSERT_TRUE(wait_until([&] { return results().size() == 1; }));
    // The same protocol and internal port make this a repeat, whatever the external port and
    // description say. It goes in before the UDP entry on purpose of order: were it mapped, its
    // result would come second and the protocol check below would see TCP.
    client_->record_mapping(kMapTcp, 7700, 9000, "other");
    client_->record_mapping(kMapUdp, 7700, 0, "kvel");
    // The manual clock is not moved in this test, so the UDP mapping must come from the
    // registration itself and not from elapsed time.
    ASSERT_TRUE(wait_until([&] { return results().size() == 2; }));
    EXPECT_EQ(results()[1].protocol, kMapUdp);
    const std::vector<UpnpMapping> registry = client_->mappings();
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0].external_port, 7700);
    EXPECT_EQ(registry[0].description, "kvel");
}

TEST_F(UpnpWorker, RenewsWhenHalfTheLeaseIsGoneAndRetriesAFailedRenewalOnlyAfterAPause) {
    start({{kMapTcp, 7700}}, 100);
    ASSERT_TRUE(wait_until([&] { return adds() == 1; }));
    // The gateway counts the call before the client has handled the answer, so the test also waits
    // for the client to settle before it moves the clock.
    ASSERT_TRUE(wait_until([&] { return MappingClientTestAccess::settled(*client_); }));
    // With a lease of 100 seconds nothing is sent at 59 seconds, and the renewal goes out at 60.
    clock_.advance(59 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(adds(), 1u);
    clock_.advance(1 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(adds(), 2u);

    // From now on the gateway refuses. The renewal must not be repeated
    // back to back, however fast the refusals come.
    rig_.igd().set_script([](const ScriptedIgd::Call&) { return std::optional(testing::upnp_fault(402)); });
    // At 120 seconds the next renewal is tried and refused. A further cycle at the same clock time
    // sends nothing, and one 10 seconds later tries again.
    clock_.advance(60 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(adds(), 3u);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(adds(), 3u);
    clock_.advance(10 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(adds(), 4u);
    EXPECT_FALSE(results().back().success);
    // A failed renewal keeps the entry mapped: the stop still deletes it.
    client_->stop();
    // The script refuses the delete as well, but calls_of counts what the gateway received, so the
    // attempt is what is checked.
    EXPECT_EQ(rig_.igd().calls_of("DeletePortMapping").size(), 1u);
}

TEST(UpnpWorkerAlone, AStopDuringDiscoveryEndsTheWorkerWithoutAnyRequest) {
    LogCapture log;
    const std::string why = run_in_network_namespace([&] {
        UpnpClient client;
        // A mapping is registered so that the worker would have something to send; without one,
        // the missing SOAP line in the log would prove little.
        client.record_mapping(kMapTcp, 7700, 0, "kvel");
        ASSERT_TRUE(client.start());
        EXPECT_FALSE(client.start());
        client.stop();
    });
    if (!why.empty()) GTEST_SKIP() << why;
    // The log is read after stop has returned and the client is destroyed, so the message about
    // the missing gateway is already in it.
    const std::string text = log.text();
    EXPECT_NE(text.find("UPnP disabled: no Internet Gateway Device found"), std::string::npos) << text;
    EXPECT_EQ(text.find("SOAP"), std::string::npos);
}

}  // namespace
}  // namespace libkvel
