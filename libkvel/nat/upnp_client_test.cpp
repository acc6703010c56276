// The SOAP side of the UPnP client against a scripted gateway on loopback,
// one worker step at a time. The worker and discovery run in namespaces in
// upnp_worker_test.cpp.

#include "libkvel/nat/upnp_client.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::argument_of;
using testing::ManualClock;
using testing::ScriptedHttpServer;
using testing::ResultRecorder;
using testing::ScriptedIgd;
using testing::upnp_fault;

constexpr int64_t kSecond = 1'000'000'000;

UpnpMapping entry(uint8_t protocol, uint16_t port) {
    UpnpMapping m;
    m.protocol = protocol;
    m.internal_port = port;
    m.external_port = port;
    m.description = "kvel";
    return m;
}

class UpnpSoap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(igd_.ok());
        client_.set_result_callback(reports_.callback());
    }

    ManualClock clock_;
    ScriptedIgd igd_;
    UpnpClient client_{clock_.function()};
    ResultRecorder reports_;
};

TEST_F(UpnpSoap, AddPortMappingIsTheActionAGatewayExpects) {
    UpnpMapping m = entry(kMapUdp, 7700);
    ASSERT_TRUE(client_.add_port_mapping(igd_.device("192.0.2.50"), m));
    const std::vector<ScriptedIgd::Call> calls = igd_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "AddPortMapping");
    EXPECT_EQ(calls[0].body,
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
              "<NewExternalPort>7700</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>7700"
              "</NewInternalPort><NewInternalClient>192.0.2.50</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>kvel</NewPortMappingDescription><NewLeaseDuration>3600"
              "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
    EXPECT_TRUE(m.mapped);
    ASSERT_EQ(reports_.results().size(), 1u);
    const PortMapResult r = reports_.results()[0];
    EXPECT_EQ(r.backend, kBackendUpnp);
    EXPECT_EQ(r.protocol, kMapUdp);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.internal_port, 7700);
    EXPECT_EQ(r.external_port, 7700);
    EXPECT_EQ(r.external_ip, "");  // not asked yet
    EXPECT_EQ(r.error, "");

    ASSERT_TRUE(client_.external_ip(igd_.device()));
    EXPECT_EQ(client_.external_ip_text(), "198.51.100.7");
    ASSERT_TRUE(client_.add_port_mapping(igd_.device(), m));
    EXPECT_EQ(reports_.results().back().external_ip, "198.51.100.7");
}

TEST_F(UpnpSoap, RenewalIntervalFollowsTheLease) {
    struct Row {
        uint32_t lease;
        int64_t renew_after_s;
        const char* on_wire;
    } rows[] = {{3600, 1800, "3600"}, {100, 60, "100"}, {1, 60, "1"}, {0, 1800, "0"}, {7201, 3600, "7201"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lease);
        client_.set_lease_seconds(row.lease);
        UpnpMapping m = entry(kMapTcp, 7700);
        ASSERT_TRUE(client_.add_port_mapping(igd_.device(), m));
        EXPECT_EQ(m.renew_at - clock_.now(), row.renew_after_s * kSecond);
        EXPECT_EQ(argument_of(igd_.calls().back().body, "NewLeaseDuration"), row.on_wire);
    }
}

// What the gateway answers to the successive AddPortMapping requests of one
// attempt (a missing entry: success), and what the attempt must come to.
struct AttemptCase {
    const char* name;
    std::vector<ScriptedHttpServer::Reply> answers;
    bool ok;
    size_t requests;
    const char* error;
    std::vector<const char*> leases;  // NewLeaseDuration of each request
    bool new_ports;                   // requests after the first ask for 49152..65535
};

TEST_F(UpnpSoap, GatewayErrorsDecideRetries) {
    const ScriptedHttpServer::Reply no_response{{"HTTP/1.1 200"}};
    const ScriptedHttpServer::Reply plain_500{{ScriptedHttpServer::response(500, "<html>oops</html>")}};
    const AttemptCase rows[] = {
        {"718 twice, then success", {upnp_fault(718), upnp_fault(718)}, true, 3, "", {"3600", "3600", "3600"}, true},
        {"501 is taken like 718", {upnp_fault(501)}, true, 2, "", {"3600", "3600"}, true},
        {"725 asks again without a lease", {upnp_fault(725)}, true, 2, "", {"3600", "0"}, false},
        {"725 twice ends the attempt", {upnp_fault(725), upnp_fault(725)}, false, 2, "AddPortMapping failed (UPnP error 725)",
         {"3600", "0"}, false},
        {"an errorCode inside a 200 is a failure", {upnp_fault(402, 200)}, false, 1,
         "AddPortMapping failed (UPnP error 402)", {"3600"}, false},
        {"six conflicts in a row", std::vector<ScriptedHttpServer::Reply>(7, upnp_fault(718)), false, 6,
         "AddPortMapping failed (UPnP error 718)", {"3600", "3600", "3600", "3600", "3600", "3600"}, true},
        {"no response", {no_response}, false, 1, "AddPortMapping failed", {"3600"}, false},
        {"a 500 without a code", {plain_500}, false, 1, "AddPortMapping failed", {"3600"}, false},
    };
    for (const AttemptCase& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        ScriptedIgd igd;
        UpnpClient client(clock_.function());
        ResultRecorder reports;
        client.set_result_callback(reports.callback());
        size_t index = 0;
        igd.set_script([&](const ScriptedIgd::Call&) -> std::optional<ScriptedHttpServer::Reply> {
            if (index >= row.answers.size()) return std::nullopt;
            return row.answers[index++];
        });
        UpnpMapping m = entry(kMapTcp, 7700);
        EXPECT_EQ(client.add_port_mapping(igd.device(), m), row.ok);
        const std::vector<ScriptedIgd::Call> calls = igd.calls_of("AddPortMapping");
        ASSERT_EQ(calls.size(), row.requests);
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(argument_of(calls[i].body, "NewLeaseDuration"), row.leases[i]);
            const int port = std::stoi(argument_of(calls[i].body, "NewExternalPort"));
            if (i == 0 || !row.new_ports) {
                EXPECT_EQ(port, 7700);
            } else {
                EXPECT_GE(port, 49152);
                EXPECT_LE(port, 65535);
            }
        }
        ASSERT_EQ(reports.results().size(), 1u);
        const PortMapResult r = reports.results()[0];
        EXPECT_EQ(r.success, row.ok);
        EXPECT_EQ(r.error, row.error);
        // The report names the port last asked for, which a success was granted.
        EXPECT_EQ(std::to_string(r.external_port), argument_of(calls.back().body, "NewExternalPort"));
        EXPECT_EQ(m.external_port, r.external_port);
        if (!row.ok) {
            EXPECT_NE(log.text().find(std::string("UPnP ") + row.error + " for TCP port 7700"), std::string::npos)
                << log.text();
        }
    }
}

TEST_F(UpnpSoap, OnceOnlyPermanentLeasesWorkEveryLaterRequestAsksForOne) {
    bool refused = false;
    igd_.set_script([&](const ScriptedIgd::Call& c) -> std::optional<ScriptedHttpServer::Reply> {
        if (refused || argument_of(c.body, "NewLeaseDuration") == "0") return std::nullopt;
        refused = true;
        return upnp_fault(725);
    });
    UpnpMapping tcp = entry(kMapTcp, 7700);
    ASSERT_TRUE(client_.add_port_mapping(igd_.device(), tcp));
    EXPECT_TRUE(client_.permanent_leases_only());
    EXPECT_EQ(tcp.renew_at - clock_.now(), 1800 * kSecond);
    UpnpMapping udp = entry(kMapUdp, 7700);
    ASSERT_TRUE(client_.add_port_mapping(igd_.device(), udp));
    UpnpMapping renewal = tcp;
    ASSERT_TRUE(client_.add_port_mapping(igd_.device(), renewal));
    const std::vector<ScriptedIgd::Call> calls = igd_.calls_of("AddPortMapping");
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(argument_of(calls[i].body, "NewLeaseDuration"), "0");
}

TEST_F(UpnpSoap, DeleteNamesTheGrantedPortAndProtocol) {
    LogCapture log;
    UpnpMapping m = entry(kMapUdp, 7700);
    m.external_port = 51000;
    ASSERT_TRUE(client_.delete_port_mapping(igd_.device(), m));
    const std::vector<ScriptedIgd::Call> calls = igd_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "DeletePortMapping");
    EXPECT_NE(calls[0].body.find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>51000</NewExternalPort><NewProtocol>"
                                 "UDP</NewProtocol></u:DeletePortMapping>"),
              std::string::npos);
    EXPECT_NE(log.text().find("UPnP removed mapping UDP external 51000"), std::string::npos);
    igd_.set_script([](const ScriptedIgd::Call&) { return std::optional(upnp_fault(714)); });
    EXPECT_FALSE(client_.delete_port_mapping(igd_.device(), m));
}

TEST_F(UpnpSoap, OnlyAnAddressLiteralIsTakenAsTheExternalAddress) {
    struct Row {
        const char* name;
        std::string answer;
        bool ok;
        const char* stored;
    } rows[] = {
        {"address", "<NewExternalIPAddress> 203.0.113.9 </NewExternalIPAddress>", true, "203.0.113.9"},
        {"empty", "<NewExternalIPAddress></NewExternalIPAddress>", false, "203.0.113.9"},
        {"a forged log line", "<NewExternalIPAddress>1.2.3.4\n[INFO ] [node] forged</NewExternalIPAddress>", false,
         "203.0.113.9"},
        {"a name", "<NewExternalIPAddress>example.org</NewExternalIPAddress>", false, "203.0.113.9"},
        {"error code", "<errorCode>501</errorCode><NewExternalIPAddress>192.0.2.9</NewExternalIPAddress>", false,
         "203.0.113.9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        igd_.set_script([&](const ScriptedIgd::Call&) {
            return std::optional(ScriptedHttpServer::Reply{
                {ScriptedHttpServer::response(200, testing::soap_envelope(row.answer))}});
        });
        EXPECT_EQ(client_.external_ip(igd_.device()), row.ok);
        EXPECT_EQ(client_.external_ip_text(), row.stored);
    }
}

// A reply from this host's own loopback would aim the client at services
// that only trust local callers.
TEST_F(UpnpSoap, NoDescriptionIsReadFromALoopbackHostEvenWhenItAnswered) {
    UpnpDevice device;
    for (const char* responder : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(responder);
        EXPECT_FALSE(client_.read_description(igd_.location(), *IpAddress::parse(responder), "", device));
    }
    EXPECT_EQ(igd_.description_fetches(), 0u);
    EXPECT_FALSE(device.found());
}

}  // namespace
}  // namespace libkvel
