#include "engine/src/call/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/call/call_assembly.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/peers/peer_exchange.h"
#include "libkvel/peers/reconnection_service.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "libkvel/rendezvous/rendezvous_frames.h"
#include "libkvel/transfer/file_transfer.h"

namespace tolvenbridge {
namespace {

using testing::CallLog;
using testing::CallRig;
using testing::eventually;
using testing::loopback_call;

std::vector<std::string> names_of(const std::vector<CallService>& services) {
    std::vector<std::string> out;
    for (CallService s : services) out.push_back(call_service_name(s));
    return out;
}

std::vector<std::string> kinds_of(libkvel::Node& node) {
    std::vector<std::string> out;
    for (const auto& service : libkvel::NodeTestAccess::subsystems(node)) {
        const libkvel::Subsystem* s = service.get();
        if (dynamic_cast<const MediaService*>(s)) out.push_back("media");
        else if (dynamic_cast<const libkvel::FileTransfer*>(s)) out.push_back("file transfer");
        else if (dynamic_cast<const libkvel::PortMappingService*>(s)) out.push_back("port mapping");
        else if (dynamic_cast<const libkvel::DhtDiscovery*>(s)) out.push_back("dht");
        else if (dynamic_cast<const libkvel::Rendezvous*>(s)) out.push_back("rendezvous");
        else if (dynamic_cast<const libkvel::HolePunch*>(s)) out.push_back("hole punch");
        else if (dynamic_cast<const libkvel::Relay*>(s)) out.push_back("relay");
        else if (dynamic_cast<const libkvel::PeerExchange*>(s)) out.push_back("peer exchange");
        else if (dynamic_cast<const libkvel::ReconnectionService*>(s)) out.push_back("reconnection");
        else out.push_back("other");
    }
    return out;
}

libkvel::PeerId id_of(uint8_t n) {
    libkvel::PeerId id;
    id.bytes.fill(n);
    return id;
}

// Every service list the configuration can give, and what each service is
// handed. Each row is also built (never started: no row reaches a router or
// the public DHT) and its node must hold exactly the planned services.
TEST(CallAssembly, ServicesAndTheirValuesTable) {
    const ServerAddress server{"127.0.0.1", 7700};
    const std::vector<ServerAddress> known{{"192.0.2.1", 7700}, {"192.0.2.2", 7700}, {"192.0.2.3", 7700}};
    const RoomId room{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    const libkvel::PeerId own = id_of(0xAA);
    const libkvel::PeerId wanted = id_of(0xBB);
    struct Row {
        const char* name;
        std::function<void(CallConfig&)> adjust;
        std::vector<std::string> services;
        std::vector<std::string> keys;
        uint64_t choose;
        size_t candidates;
        bool relay_at_once, upgrade_direct, can_name, listens;
    };
    const std::string room_key = room_topic(room);
    const std::string peer_key = "tolvenbridge/stream/" + wanted.to_hex();
    const std::string own_key = "tolvenbridge/stream/" + own.to_hex();
    const Row rows[] = {
        {"default: no target, only media and reconnection", [](CallConfig&) {},
         {"media", "reconnection"}, {}, 2, 0, false, true, false, true},
        {"room without target, not findable", [](CallConfig& c) { c.room = true; },
         {"media", "rendezvous", "hole punch", "relay", "peer exchange", "reconnection"}, {}, 2, 0, false, true, false,
         true},
        {"room target, relay only with one server",
         [&](CallConfig& c) {
             c.room = true;
             c.target = room;
             c.relay_only = true;
             c.servers = {server};
         },
         {"media", "rendezvous", "relay", "peer exchange", "reconnection"}, {room_key}, 2, 0, true, false, true, true},
        {"relay only without servers has no effect",
         [&](CallConfig& c) {
             c.room = true;
             c.target = room;
             c.relay_only = true;
         },
         {"media", "rendezvous", "hole punch", "relay", "peer exchange", "reconnection"}, {room_key}, 2, 0, false, true,
         false, true},
        {"known server count 0 hands no known servers",
         [&](CallConfig& c) {
             c.target = room;
             c.servers = {server};
         },
         {"media", "rendezvous", "hole punch", "relay", "reconnection"}, {room_key}, 2, 0, false, true, true, true},
        {"known server count 2",
         [&](CallConfig& c) {
             c.target = room;
             c.known_server_count = 2;
         },
         {"media", "rendezvous", "hole punch", "relay", "reconnection"}, {room_key}, 2, 3, false, true, true, true},
        {"known server count -1 takes every known server",
         [&](CallConfig& c) {
             c.target = room;
             c.known_server_count = -1;
         },
         {"media", "rendezvous", "hole punch", "relay", "reconnection"}, {room_key}, 3, 3, false, true, true, true},
        {"known servers are not handed over in relay only",
         [&](CallConfig& c) {
             c.target = room;
             c.servers = {server};
             c.relay_only = true;
             c.known_server_count = 2;
         },
         {"media", "rendezvous", "relay", "reconnection"}, {room_key}, 2, 0, true, false, true, true},
        {"a peer target with the DHT",
         [&](CallConfig& c) {
             c.target = wanted;
             c.dht = true;
             c.listen = false;
         },
         {"media", "port mapping", "dht", "rendezvous", "hole punch", "relay", "reconnection"}, {peer_key}, 2, 0, false,
         true, true, true},
        {"a DHT of the test's own seeds maps no port",
         [&](CallConfig& c) {
             c.target = room;
             c.dht = true;
             c.dht_seeds = {{"127.0.0.1", 6881}};
         },
         {"media", "dht", "rendezvous", "hole punch", "relay", "reconnection"}, {room_key}, 2, 0, false, true, true,
         true},
        {"findable meets under its own name", [&](CallConfig& c) { c.findable = true; },
         {"media", "rendezvous", "hole punch", "relay", "reconnection"}, {own_key}, 2, 0, false, true, false, true},
        {"an address target only dials",
         [&](CallConfig& c) {
             c.target = server;
             c.listen = false;
             c.reconnect_window = 0;
         },
         {"media"}, {}, 2, 0, false, true, false, false},
        {"files and no reconnection",
         [&](CallConfig& c) {
             c.files_folder = "/nonexistent/files";
             c.reconnect_window = 0;
         },
         {"media", "file transfer"}, {}, 2, 0, false, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallConfig c = loopback_call();
        row.adjust(c);
        const CallPlan plan = plan_call(c, own, known);
        EXPECT_EQ(names_of(plan.services), row.services);
        EXPECT_EQ(plan.rendezvous.keys, row.keys);
        EXPECT_EQ(plan.rendezvous.choose, row.choose);
        EXPECT_EQ(plan.rendezvous.candidates.size(), row.candidates);
        EXPECT_EQ(plan.rendezvous.relay_at_once, row.relay_at_once);
        EXPECT_EQ(plan.relay.upgrade_direct, row.upgrade_direct);
        EXPECT_EQ(plan.can_name, row.can_name);
        EXPECT_EQ(call_node_config(c).enable_listen, row.listens);
        EXPECT_EQ(call_node_config(c).listen_port, 0);
        if (plan.has(CallService::Dht)) {
            EXPECT_EQ(plan.dht.topic, row.keys.at(0));
            EXPECT_EQ(plan.dht.search_interval, 10'000);
            EXPECT_EQ(plan.dht.stun, c.dht_seeds.empty());
        }

        auto built = CallTestAccess::build(c);
        EXPECT_EQ(kinds_of(built->node()), row.services);
        EXPECT_FALSE(built->node().running());
    }
}

TEST(CallAssembly, ValuesHandedOn) {
    CallConfig c = loopback_call();
    c.pass_on = false;
    c.node_timeout = 15'000'000;
    c.reconnect_window = 30'000'000;
    c.files_folder = "/nonexistent/files";
    c.protocol = "tolvenbridge/test";
    c.port = 4321;
    c.data_folder = "/nonexistent/data";
    const CallPlan plan = plan_call(c, id_of(1), {});
    EXPECT_FALSE(plan.media.forwarding);
    EXPECT_FALSE(plan.media.server);
    EXPECT_TRUE(plan.media.sframe);
    EXPECT_EQ(plan.media.key_request_interval, 250'000u);
    EXPECT_EQ(plan.media.key_frame_interval, 200'000u);
    EXPECT_EQ(plan.media.receive_capacity, 128u);
    EXPECT_EQ(plan.media.chat_history, 100u);
    EXPECT_EQ(plan.media.clock, nullptr);
    EXPECT_EQ(plan.reconnection.lost_grace_ms, 30'000);
    EXPECT_EQ(plan.reconnection.max_attempts, 0u);
    EXPECT_EQ(plan.reconnection.records_path, "");
    EXPECT_EQ(plan.files.temp_dir, "/nonexistent/files/.partial");
    const libkvel::NodeConfig n = call_node_config(c);
    EXPECT_EQ(n.udp_idle_timeout_ms, 15'000u);
    EXPECT_EQ(n.protocol, "tolvenbridge/test");
    EXPECT_EQ(n.listen_port, 4321);
    EXPECT_EQ(n.data_dir, "/nonexistent/data");
    EXPECT_EQ(n.security, 0u);
}

}  // namespace
}  // namespace tolvenbridge
