/*
 * Drives calls over loopback and checks what their owners and the other members can observe: who
 * joins, what is sent or withheld, and what is logged. The assembly tests compare the plan made
 * from a configuration with the services really built; the others run single calls with fake
 * sources, or rooms of several calls that meet through a local server. Events reach the logs from
 * other threads, so an expected event is awaited with eventually, while an absence is checked
 * after a fixed sleep. Test access classes cause what the public interface cannot, such as a
 * broken link.
 */
#include "engine/src/call/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/call/audio_publisher.h"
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

// Keeps the order of the plan, so a row lists its services as plain text and a failed comparison
// prints names.
std::vector<std::string> names_of(const std::vector<CallService>& services) {
    std::vector<std::string> out;
    for (CallService s : services) out.push_back(call_service_name(s));
    return out;
}

// Recognises the node's services by their dynamic type and gives them the names that
// call_service_name gives the planned ones, so one list in a row checks both, order included. A
// type not known here becomes "other", which no row expects, so an unplanned service fails the
// comparison.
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

// One byte repeated through the whole id, so two different numbers give two different peers.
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
    // Three of them, so that choosing 2 and choosing every known server give different numbers.
    const std::vector<ServerAddress> known{{"192.0.2.1", 7700}, {"192.0.2.2", 7700}, {"192.0.2.3", 7700}};
    const RoomId room{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    const libkvel::PeerId own = id_of(0xAA);
    const libkvel::PeerId wanted = id_of(0xBB);
    struct Row {
        const char* name;
        std::function<void(CallConfig&)> adjust;
        std::vector<std::string> services;
        std::vector<std::string> keys;
        // How many servers to pick, beside the number of known ones to pick from. The two are
        // separate: with a count of 2, all three candidates are handed over and choose is 2.
        uint64_t choose;
        size_t candidates;
        // In these rows can_name is true where a room or peer target comes with a configured
        // server, with known servers in use or with the DHT, and false elsewhere.
        bool relay_at_once, upgrade_direct, can_name, listens;
    };
    // The key depends on what is sought: the room's topic, the wanted peer's id, or the call's own
    // id when it is to be findable.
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
             // With a server to relay through, hole punching leaves the list, relaying begins at
             // once and no upgrade to a direct path is tried.
             c.room = true;
             c.target = room;
             c.relay_only = true;
             c.servers = {server};
         },
         {"media", "rendezvous", "relay", "peer exchange", "reconnection"}, {room_key}, 2, 0, true, false, true, true},
        {"relay only without servers has no effect",
         [&](CallConfig& c) {
             // No server is configured to relay through, so the services are those of an ordinary
             // room and hole punching stays.
             c.room = true;
             c.target = room;
             c.relay_only = true;
         },
         {"media", "rendezvous", "hole punch", "relay", "peer exchange", "reconnection"}, {room_key}, 2, 0, false, true,
         false, true},
        {"known server count 0 hands no known servers",
         [&](CallConfig& c) {
             // plan_call is given the three known servers in every row; a count of 0 leaves the
             // candidates empty, while the configured server still makes can_name true.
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
             // Here choose rises from 2 to the number of servers known, 3.
             c.target = room;
             c.known_server_count = -1;
         },
         {"media", "rendezvous", "hole punch", "relay", "reconnection"}, {room_key}, 3, 3, false, true, true, true},
        {"known servers are not handed over in relay only",
         [&](CallConfig& c) {
             // A count of 2 is set, and yet there are no candidates: relay only keeps to the
             // configured server.
             c.target = room;
             c.servers = {server};
             c.relay_only = true;
             c.known_server_count = 2;
         },
         {"media", "rendezvous", "relay", "reconnection"}, {room_key}, 2, 0, true, false, true, true},
        {"a peer target with the DHT",
         [&](CallConfig& c) {
             // Listening is switched off in the configuration, but this node is still expected to
             // listen. In the address row further down the same setting does hold.
             c.target = wanted;
             c.dht = true;
             c.listen = false;
         },
         {"media", "port mapping", "dht", "rendezvous", "hole punch", "relay", "reconnection"}, {peer_key}, 2, 0, false,
         true, true, true},
        {"a DHT of the test's own seeds maps no port",
         [&](CallConfig& c) {
             // With seeds of its own the DHT also does without STUN, as checked below the table.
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
             // Nothing has to be met under a key, so rendezvous, hole punching and relay are all
             // absent, and a reconnect window of 0 removes reconnection too. Only media is left.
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
        // The DHT searches under the same key the rendezvous uses, so both lead to the same
        // meeting place. A row with the DHT therefore needs a key, or at(0) throws.
        if (plan.has(CallService::Dht)) {
            EXPECT_EQ(plan.dht.topic, row.keys.at(0));
            EXPECT_EQ(plan.dht.search_interval, 10'000);
            EXPECT_EQ(plan.dht.stun, c.dht_seeds.empty());
        }

        // Only the configuration goes into the build. The made-up id and known servers were for
        // the plan alone, so what is compared here is the list of services.
        auto built = CallTestAccess::build(c);
        EXPECT_EQ(kinds_of(built->node()), row.services);
        EXPECT_FALSE(built->node().running());
    }
}

TEST(CallAssembly, ValuesHandedOn) {
    CallConfig c = loopback_call();
    c.pass_on = false;
    // Durations in a call's configuration are microseconds, while the node and the reconnection
    // service take milliseconds: 15'000'000 becomes 15'000, and the window of 30'000'000 becomes
    // 30'000.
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
    // Partial files lie beneath the chosen folder itself and not in the system's temporary one.
    EXPECT_EQ(plan.files.temp_dir, "/nonexistent/files/.partial");
    const libkvel::NodeConfig n = call_node_config(c);
    EXPECT_EQ(n.udp_idle_timeout_ms, 15'000u);
    EXPECT_EQ(n.protocol, "tolvenbridge/test");
    EXPECT_EQ(n.listen_port, 4321);
    EXPECT_EQ(n.data_dir, "/nonexistent/data");
    EXPECT_EQ(n.security, 0u);
}

// Wall-clock microseconds since the epoch, used to date chat messages. The sound of the microphone
// below is stamped with the steady clock instead.
int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A mono voice at 48 kHz in slot 4, the slot number the tests below use for sound. Its bitrate of
// 64'000 is also the upload that the forwarding test reckons with, so the two have to change
// together.
AudioPublisherConfig voice_config() {
    AudioPublisherConfig c;
    c.stream = 4;
    c.name = "voice";
    c.latency = 400'000;
    c.encoder = AudioEncoderConfig{64, {48'000, 1}, false, 64'000, 20'000, false, 15};
    return c;
}

// Feeds a fake microphone 20 ms of quiet sound every 20 ms until it ends.
class Microphone {
public:
    // The log is shared with the sources made from it. A test can thus set the answer of a start,
    // or count the stops, after the source itself has gone to the call.
    Microphone() : log(std::make_shared<testing::FakeSourceLog>()) {}
    std::unique_ptr<AudioSource> source() { return std::make_unique<testing::FakeSource>(log); }
    void run() {
        feeder_ = std::jthread([this](std::stop_token stop) {
            // 960 samples at 48'000 a second last 20 ms, the same as the sleep below, so sound is
            // delivered at about the speed of real time.
            const std::vector<float> samples(960, 0.01f);
            while (!stop.stop_requested()) {
                const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count();
                testing::deliver(*log, {48'000, 1}, samples, now);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // May be called more than once, or without run: joinable is false when there is no thread to
    // wait for. Once it returns, the feeder delivers nothing more.
    void end() {
        // The stop has to be requested before the join, because the loop ends only when it sees
        // the request.
        feeder_.request_stop();
        if (feeder_.joinable()) feeder_.join();
    }
    ~Microphone() { end(); }

    std::shared_ptr<testing::FakeSourceLog> log;

private:
    std::jthread feeder_;
};

bool contains(const std::vector<libkvel::PeerId>& ids, const libkvel::PeerId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The third call enters a room that has already met. Its arrival must add one joined event to each
// of the first two without repeating the event they already had for each other.
TEST(CallRoom, TwoAndThenThreeCallsMeetThroughTheServer) {
    CallRig rig(2);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    ASSERT_TRUE(rig.add());
    ASSERT_TRUE(rig.met());
    for (size_t i = 0; i < rig.size(); ++i) {
        SCOPED_TRACE(i);
        const auto peers = rig.call(i).peers();
        EXPECT_EQ(peers.size(), 2u);
        EXPECT_FALSE(contains(peers, server_node_id(rig.server()))) << "the server is no member";
        // The calls deal with the server too, so it could be taken for a member; neither the list
        // of peers nor the joined events may show it.
        EXPECT_EQ(rig.log(i).count(&CallLog::joined, server_node_id(rig.server())), 0u);
        for (size_t j = 0; j < rig.size(); ++j) {
            if (j == i) continue;
            EXPECT_EQ(rig.log(i).count(&CallLog::joined, rig.id(j)), 1u) << "joined once";
        }
    }
}

// The heart of the room's privacy: reaching a member's port is not joining
// the room. Until the server names the outsider it gets offers and
// presence and nothing else, and what it sends that would make A play,
// serve, store or wait (offers, keys, subscriptions, delay reports,
// presence) is not acted on; what A holds for it goes with its link. Once
// named, the keys and the chat held back come, its questions are
// answered and its voice is heard.
TEST(CallRoom, AnOutsiderGetsNothingUntilTheServerNamesIt) {
    // One output for each call, handed out as the calls are configured. They are declared before
    // the rig, so the calls that play to them are destroyed first.
    testing::PacedOutput speakers[3];
    size_t made = 0;
    CallRig rig(3, [&](CallConfig& c) { c.output = &speakers[made++]; });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    const libkvel::PeerId a_id = rig.id(0);
    Microphone mic;
    ASSERT_TRUE(a.publish(mic.source(), voice_config()));
    mic.run();
    // Both members have this message before the outsider arrives, so later the outsider can get it
    // only as history.
    ASSERT_TRUE(a.session().say("before", wall_us(), {}));
    ASSERT_TRUE(eventually([&] { return rig.log(1).chat_count() == 1 && rig.log(2).chat_count() == 1; }));

    Presence visitor;
    visitor.name = "visitor";
    // The largest avatar allowed, so a held presence is tried with the biggest picture it can
    // carry.
    visitor.avatar.assign(kMaxAvatar, 7);
    {
        // One that comes and goes unnamed leaves nothing behind.
        testing::Outsider passing;
        ASSERT_TRUE(passing.started);
        ASSERT_TRUE(passing.session().set_presence(visitor));
        passing.dial(a.node().listen_port());
        // Waiting for a count of 1 first gives the later wait for 0 its meaning: something was
        // held and then dropped.
        ASSERT_TRUE(eventually([&] { return a.session().outsiders_held() == 1; }));
        EXPECT_FALSE(a.presence_of(passing.id()));
    }
    EXPECT_TRUE(eventually([&] { return a.session().outsiders_held() == 0; })) << "dropped with its link";

    // This one knows the server's address, so it can register later. Until then it merely has a
    // link to A.
    testing::Outsider outsider(rig.server_address());
    ASSERT_TRUE(outsider.started);
    testing::Feeder voice;
    std::unique_ptr<AudioSource> source = voice.voice();
    // It publishes under the same number as A's voice. A stream is known by its peer and its
    // number together, so the two do not clash, and this offer is the one that must be taken up
    // after admission.
    AudioPublisher its_voice(outsider.session(), voice_config());
    ASSERT_TRUE(its_voice.start(*source, nullptr));
    voice.run();
    ASSERT_TRUE(outsider.session().set_presence(visitor));
    outsider.dial(a.node().listen_port());
    ASSERT_TRUE(eventually([&] { return outsider.offered(4); })) << "offers reach anyone";
    const FileId file{7};
    // From here the outsider asks for a file, subscribes, and sends a key and delay reports. On
    // its own side these calls succeed, so a refusal can be seen only in what A does afterwards.
    ASSERT_TRUE(outsider.session().ask_file(a_id, file));
    ASSERT_TRUE(outsider.session().subscribe(a_id, 4));
    outsider.send(a_id, StreamKey{0, {}});
    // Ten seconds, far above the 400'000 microseconds of latency the voices use, so a report that
    // was taken into account would stand out.
    outsider.send(a_id, DelayReport{10'000'000});
    outsider.session().report_playout_delay(a_id, 10'000'000);
    // Said while the outsider is linked but not named: it must not arrive now, and must be in the
    // history it gets later.
    ASSERT_TRUE(a.session().say("while", wall_us(), {}));
    // An absence cannot be awaited, so anything wrongly passed on gets 1.5 seconds to arrive. In
    // that time A's microphone delivers about 75 blocks of 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The offer of stream 4 has already been awaited, so these statistics are read without a check
    // for their presence.
    EXPECT_EQ(outsider.session().incoming_stream_stats(a_id, 4)->bytes_received, 0u) << "A's voice is not sent to it";
    EXPECT_EQ(a.session().stream_viewers(4).size(), 2u) << "the two members";
    EXPECT_FALSE(outsider.session().common_playout_delay(a_id)) << "its delay report is not taken";
    EXPECT_EQ(outsider.frames.load(), 0);
    EXPECT_TRUE(outsider.chats().empty()) << "no chat, no history";
    EXPECT_EQ(outsider.file_answers.load(), 0) << "no file answer";
    EXPECT_EQ(a.voice_stats().count(outsider.id()), 0u) << "it is not played";
    EXPECT_EQ(rig.log(0).stream_count(&CallLog::started, outsider.id(), 4), 0u);
    EXPECT_FALSE(a.presence_of(outsider.id())) << "its presence is not kept";
    EXPECT_EQ(a.session().outsiders_held(), 1u) << "held for its admission";
    EXPECT_EQ(rig.log(0).count(&CallLog::joined, outsider.id()), 0u);
    EXPECT_FALSE(contains(a.peers(), outsider.id()));
    EXPECT_FALSE(a.is_member(outsider.id()));

    // Registering under the room's topic is the one step that changes its standing: the server now
    // names it to the room. The link to A and the offers made over it are not renewed.
    outsider.register_key(room_topic(rig.room));
    ASSERT_TRUE(eventually([&] { return rig.log(0).count(&CallLog::joined, outsider.id()) == 1; }));
    EXPECT_TRUE(contains(a.peers(), outsider.id()));
    ASSERT_TRUE(eventually([&] { return outsider.frames.load() > 0; })) << "the keys came";
    // The two are "before", sent before it came, and "while", sent while it was waiting.
    ASSERT_TRUE(eventually([&] { return outsider.chats().size() == 2; })) << "the history came";
    const auto chats = outsider.chats();
    EXPECT_TRUE(std::find(chats.begin(), chats.end(), "before") != chats.end());
    EXPECT_TRUE(std::find(chats.begin(), chats.end(), "while") != chats.end());
    // The first question brought no answer, so it is put again now that the outsider is a member.
    ASSERT_TRUE(outsider.session().ask_file(a_id, file));
    EXPECT_TRUE(eventually([&] { return outsider.file_answers.load() == 1; })) << "answered: not held";
    // Being listed among the voices is not enough: decoded_us above 0 shows that its sound could
    // be opened and decoded.
    EXPECT_TRUE(eventually([&] {
        const auto voices = a.voice_stats();
        return voices.count(outsider.id()) && voices.at(outsider.id()).decoded_us > 0;
    })) << "its voice, offered before, is heard";
    EXPECT_TRUE(eventually([&] { return a.presence_of(outsider.id()).has_value(); })) << "its held presence is taken";
    EXPECT_EQ(a.session().outsiders_held(), 0u);
    // The publisher is stopped first, while the source it reads and the feeder behind that source
    // still exist.
    its_voice.stop();
    voice.end();
    mic.end();
}

class DiscardingTs final : public TsOutput {
public:
    // Drops the data and reports success. A call with a feed output watches a feed unasked, and
    // the wait for the viewer below relies on that.
    Result<void> write(std::span<const uint8_t>) override { return {}; }
};

// A publisher that makes a member its relay: the member passes on no more
// than the call lets it from its own publishing (a 64 kbit/s voice), however
// many linked members the publisher names; a plan that fits is delivered.
TEST(CallHostileMember, WhatAMemberPassesOnFitsItsOwnPublishing) {
    // The first row asks for 4'000 * 8 * 25 = 800'000 bits per second for each target, 3'200'000
    // for four, which is fifty times the member's 64'000. The second needs 50 * 8 * 25 * 2 =
    // 20'000 and fits.
    struct Row {
        const char* name;
        size_t frame_bytes;  // 25 frames a second
        size_t targets;      // linked members named in the request
        bool fits;           // within the member's own upload: delivered
    } rows[] = {
        {"a hostile request: 800 kbit/s for each of four linked members", 4'000, 4, false},
        {"an honest plan: 10 kbit/s for two", 50, 2, true},
    };
    constexpr uint32_t kFeed = 9;
    constexpr uint64_t kOwnUpload = 64'000;  // voice_config's bitrate
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Six calls: number 0 passes the feed on, number 1 publishes it, and 2 to 5 can be named
        // as targets. The outputs are declared before the rig, so the calls writing to them end
        // first.
        DiscardingTs outputs[6];
        size_t made = 0;
        CallRig rig(6, [&](CallConfig& c) { c.feed_output = &outputs[made++]; });
        ASSERT_TRUE(rig.started());
        ASSERT_TRUE(rig.met());
        Call& member = rig.call(0);
        Call& publisher = rig.call(1);
        const libkvel::PeerId member_id = rig.id(0), publisher_id = rig.id(1);
        Microphone mic;
        // The member's own voice is the measure of what it may pass on, so it is published before
        // the request is sent.
        ASSERT_TRUE(member.publish(mic.source(), voice_config()));
        mic.run();
        ASSERT_TRUE(publisher.session().publish(testing::offered_data(kFeed)));
        // Until the member views the feed it receives no frames and has nothing to pass on.
        ASSERT_TRUE(eventually([&] {
            const auto viewers = publisher.session().stream_viewers(kFeed);
            return std::find(viewers.begin(), viewers.end(), member_id) != viewers.end();
        })) << "the member watches the feed";
        ForwardRequest request{kFeed, 0, {}};
        for (size_t i = 0; i < row.targets; ++i) request.peers.push_back(rig.id(2 + i));
        // Sent directly as a control message, so the member gets exactly the targets of the row
        // and not a plan the publisher worked out.
        CallTestAccess::send_control(publisher, member_id, request);

        const auto forwarded = [&] { return member.session().incoming_stream_stats(publisher_id, kFeed)->forward_bytes; };
        const auto start = std::chrono::steady_clock::now();
        const uint64_t before = forwarded();
        for (int64_t n = 0; n < 75; ++n) {
            // Timestamps advance by 40'000 microseconds, in step with the sleep below: 25 frames a
            // second, so 75 frames last three seconds.
            EncodedFrame f = testing::frame(n, n * 40'000);
            // With every frame marked as a key frame, none depends on an earlier one, and a
            // dropped frame does not spoil those after it.
            f.key_frame = true;
            Buffer payload = Buffer::allocate(row.frame_bytes, kMediaHeadroom);
            std::fill_n(payload.extend(row.frame_bytes), row.frame_bytes, uint8_t{0x47});
            ASSERT_TRUE(publisher.session().send_frame(kFeed, f, std::move(payload)));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        // The last frames may still be on their way. This wait falls inside the measured time, so
        // the limit grows along with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t passed = forwarded() - before;
        const uint64_t received = member.session().incoming_stream_stats(publisher_id, kFeed)->bytes_received;
        // The limit over the time, and a frame for each target ahead of it.
        const double most = static_cast<double>(kOwnUpload) / 8 * seconds +
                            static_cast<double>(row.targets * (row.frame_bytes + 100));
        // At about 3.3 seconds the first row allows 8'000 * 3.3 + 4 * 4'100 = 42'800 bytes.
        // Carrying out the request in full would take 75 * 4'000 * 4 = 1'200'000.
        EXPECT_LE(static_cast<double>(passed), most) << passed << " bytes passed on for " << received << " received";
        // Without this check a member that received nothing would meet the limit above. Half of
        // the feed is enough, which leaves room for losses on a slow machine.
        EXPECT_GE(received, 75 * row.frame_bytes / 2) << "the member itself gets the feed";
        if (row.fits) {
            // At least 75 * 50 * 2 / 2 = 3'750 bytes, so passing on nothing at all does not count
            // as keeping the limit.
            EXPECT_GE(passed, 75 * row.frame_bytes * row.targets / 2) << "the plan that fits is delivered";
        }
        mic.end();
    }
}

VideoPublisherConfig share_config(uint32_t slot, const char* name) {
    VideoPublisherConfig c;
    c.id = slot;
    c.name = name;
    c.latency = 100'000;
    return c;
}

// One call alone, with sources the test drives; no picture is ever sent,
// so no encoder opens.
class CallPublications : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Call::create(loopback_call(), log_.handlers());
        ASSERT_TRUE(made);
        call_ = std::move(made.value());
    }
    // Publishes a driven video source; null when refused.
    testing::ScriptedSource* publish_video(uint32_t slot, const char* name) {
        auto source = std::make_unique<testing::ScriptedSource>();
        // The call takes ownership of the source, so this pointer may be used only as long as the
        // call keeps the source.
        testing::ScriptedSource* raw = source.get();
        return call_->publish(std::move(source), share_config(slot, name)) ? raw : nullptr;
    }

    // Declared before the call, whose handlers write into it. Members are destroyed in reverse
    // order, so the call ends while the log still exists.
    CallLog log_;
    std::unique_ptr<Call> call_;
};

TEST_F(CallPublications, ASecondPublishOfATakenSlotIsRefusedAndTheFirstRunsOn) {
    testing::ScriptedSource* first = publish_video(3, "camera");
    ASSERT_NE(first, nullptr);
    auto second = std::make_unique<testing::ScriptedSource>();
    // The source is usable and the configuration equals the accepted one, so the taken slot is the
    // only ground for a refusal.
    const auto refused = call_->publish(std::move(second), share_config(3, "camera"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorCode::InvalidArgument);
    EXPECT_TRUE(first->running());
    // Still one start: the first source was not stopped and started again by the attempt.
    EXPECT_EQ(first->starts, 1);
    ASSERT_EQ(call_->publication_samples().size(), 1u);
    // Slot 2 is free, so here it is the missing source that is refused.
    EXPECT_FALSE(call_->publish(std::unique_ptr<VideoSource>(), share_config(2, "screen"))) << "no source";
}

TEST_F(CallPublications, SwitchingAfterTheSourceEndedIsRefusedWithItsWarning) {
    testing::ScriptedSource* screen = publish_video(1, "screen");
    ASSERT_NE(screen, nullptr);
    // An empty result is an end without error, which reaches the owner as true in the ended entry.
    screen->finish({});
    ASSERT_TRUE(eventually([&] {
        // The entry may be added by another thread while this one polls, so the list is read under
        // the log's lock.
        std::lock_guard lock(log_.mutex);
        return log_.ended.size() == 1;
    }));
    {
        std::lock_guard lock(log_.mutex);
        EXPECT_EQ(log_.ended[0].first, 1u);
        EXPECT_TRUE(log_.ended[0].second);
    }
    // Capturing starts only now, after the source has ended, so the line counted below belongs to
    // the attempted switch.
    libkvel::LogCapture capture;
    const Result<void> switched = call_->switch_source(1, std::make_unique<testing::ScriptedSource>());
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(capture.count("[WARN ] [call] cannot switch screen 1: invalid argument"), 1u);
    EXPECT_EQ(call_->publication_samples().size(), 1u) << "an ended publication stays until stopped";
}

TEST_F(CallPublications, SlotsRefuseWhatTheirKindCannotDo) {
    // Slot 4 holds sound, slot 1 video, and slot 2 stays empty. The microphone is not run, because
    // no row needs any sound.
    Microphone mic;
    ASSERT_TRUE(call_->publish(mic.source(), voice_config()));
    ASSERT_NE(publish_video(1, "screen"), nullptr);
    struct Row {
        const char* name;
        // Run in the loop below, one after another on the same call, so a row meets whatever the
        // rows before it have set.
        std::function<Result<void>()> op;
        bool ok;
    } rows[] = {
        {"bitrate 0 on the share changes nothing", [&] { return call_->set_bitrate(1, 0); }, true},
        {"bitrate on the share", [&] { return call_->set_bitrate(1, 2'000'000); }, true},
        {"bitrate on a sound slot", [&] { return call_->set_bitrate(4, 2'000'000); }, false},
        {"bitrate on an empty slot", [&] { return call_->set_bitrate(2, 2'000'000); }, false},
        {"size limit on the share", [&] { return call_->set_size_limit(1, 720, false); }, true},
        {"size limit on a sound slot", [&] { return call_->set_size_limit(4, 720, false); }, false},
        {"switching a sound slot", [&] { return call_->switch_source(4, std::make_unique<testing::ScriptedSource>()); },
         false},
        {"switching without a source", [&] { return call_->switch_source(1, nullptr); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<void> result = row.op();
        EXPECT_EQ(static_cast<bool>(result), row.ok);
        if (!row.ok) {
            EXPECT_EQ(result.error(), ErrorCode::InvalidArgument);
        }
    }
}

TEST_F(CallPublications, StoppingLogsOnceAndFreesTheSlot) {
    Microphone mic;
    ASSERT_TRUE(call_->publish(mic.source(), voice_config()));
    libkvel::LogCapture capture;
    // Slot 2 was not filled and slot 4 is stopped twice. Neither extra stop is an error and
    // neither writes a line, so three calls leave a single one.
    call_->stop_sending(2);
    call_->stop_sending(4);
    call_->stop_sending(4);
    EXPECT_EQ(capture.count("no longer sending"), 1u);
    EXPECT_EQ(capture.count("[INFO ] [call] no longer sending voice 4"), 1u);
    // The source itself must have been stopped, not just forgotten; more than one stop is
    // accepted.
    EXPECT_GE(mic.log->stops, 1);
    Microphone again;
    EXPECT_TRUE(call_->publish(again.source(), voice_config())) << "the slot is free again";
}

TEST_F(CallPublications, AFailedStartLeavesTheSlotEmpty) {
    Microphone mic;
    // Makes the fake source refuse to start, so publishing fails at that step and not over its
    // arguments.
    mic.log->answer = ErrorCode::Unavailable;
    libkvel::LogCapture capture;
    const auto refused = call_->publish(mic.source(), voice_config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(capture.count("[WARN ] [call] cannot send voice 4: unavailable"), 1u);
    // A failed start is taken back with the same line as an ordinary stop, in addition to the
    // warning.
    EXPECT_EQ(capture.count("no longer sending voice 4"), 1u);
    EXPECT_TRUE(call_->publication_samples().empty());
    Microphone again;
    // Success in the same slot shows that the failed attempt did not keep it occupied.
    EXPECT_TRUE(call_->publish(again.source(), voice_config()));
}

TEST_F(CallPublications, SamplesComeInSlotOrder) {
    Microphone mic;
    // Published as 4, 3, 1, so the expected 1, 3, 4 cannot come from the order of publishing.
    ASSERT_TRUE(call_->publish(mic.source(), voice_config()));
    ASSERT_NE(publish_video(3, "camera"), nullptr);
    ASSERT_NE(publish_video(1, "screen"), nullptr);
    const auto samples = call_->publication_samples();
    ASSERT_EQ(samples.size(), 3u);
    const std::vector<std::pair<uint32_t, std::string>> expected{{1, "screen"}, {3, "camera"}, {4, "voice"}};
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].slot, expected[i].first);
        EXPECT_EQ(samples[i].name, expected[i].second);
        // The index of the variant tells the kind of sender: 0 for video and 1 for sound, which
        // here is slot 4 alone.
        EXPECT_EQ(samples[i].sender.index(), samples[i].slot == 4 ? 1u : 0u);
        EXPECT_EQ(samples[i].relayed_viewers, 0u);
    }
}

// Breaks the call's link to the peer as a broken path would, until the call
// hears of it: a standby link takes the traffic over unheard, and is then
// the one broken.
void reset_link(Call& call, const CallLog& log, const libkvel::PeerId& peer) {
    // A broken link is reported as lost when reconnection is on and as left when it is off. Either
    // one means that the call has noticed.
    const auto heard = [&] { return log.count(&CallLog::lost, peer) + log.count(&CallLog::left, peer); };
    const size_t before = heard();
    ASSERT_TRUE(eventually([&] {
        // Checked before anything is closed, so a link that was redialed after the loss is not
        // broken as well.
        if (heard() > before) return true;
        // Looked up afresh at each attempt, because a standby link is another connection and may
        // belong to another reactor. Between two links there may be none.
        if (const auto link = libkvel::NodeTestAccess::peers(call.node()).connection_of(peer)) {
            // The reason given here is the one the expected log lines quote in brackets.
            libkvel::NodeTestAccess::reactor(call.node(), link->reactor)
                .close_connection(link->connection, libkvel::CloseReason::PeerReset);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return heard() > before;
    }, std::chrono::seconds(5)));
}

// A broken link is lost and redialed while reconnection is on, and left
// without it; a redial that cannot succeed (loopback addresses are no
// redial targets unless allowed) ends in one left when the window closes.
TEST(CallLifecycle, ABrokenLinkTable) {
    struct Row {
        const char* name;
        // In microseconds; 0 switches reconnection off.
        int64_t reconnect_window;
        bool loopback_redials;
        // Counted from the start of the call, first meeting included: a peer that was lost and
        // came back has joined twice.
        size_t lost, left, joined;
        std::vector<std::string> lines;
    };
    // A window of 120 seconds gives a redial ample time to succeed. The window of one second is
    // short enough to close during the test, and loopback redials are not allowed in that row, so
    // the peer cannot come back by one.
    const Row rows[] = {
        {"redialed and back", 120'000'000, true, 1, 0, 2, {" lost (PeerReset); dialed again", " is back"}},
        {"no reconnection: left", 0, true, 0, 1, 1, {" left (PeerReset)"}},
        {"the redial is given up", 1'000'000, false, 1, 1, 1, {" lost (PeerReset); dialed again", " did not come back"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        libkvel::LogCapture capture;
        CallRig rig(2, [&](CallConfig& c) {
            c.reconnect_window = row.reconnect_window;
            c.allow_private_addresses = row.loopback_redials;
        });
        ASSERT_TRUE(rig.started());
        ASSERT_TRUE(rig.met());
        const libkvel::PeerId other = rig.id(1);
        // The rendezvous service hands a told-of peer that is not up at its
        // due time (3 s after the list) to the relay; a link broken before
        // then would come back that way, whatever the row.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        reset_link(rig.call(0), rig.log(0), other);
        CallLog& log = rig.log(0);
        // A dial of the meeting still on its way may bring the peer back
        // once more (slow builds show it), so joined counts at least.
        ASSERT_TRUE(eventually([&] {
            return log.count(&CallLog::lost, other) == row.lost && log.count(&CallLog::left, other) == row.left &&
                   log.count(&CallLog::joined, other) >= row.joined;
        })) << "lost " << log.count(&CallLog::lost, other) << ", left " << log.count(&CallLog::left, other)
            << ", joined " << log.count(&CallLog::joined, other);
        // Each line begins with the other member's id, so what call 1 logs about call 0 is not
        // counted.
        for (const std::string& line : row.lines)
            EXPECT_GE(capture.count("[call] " + other.short_hex() + line), 1u) << line;
        // Nothing more comes of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A redial that was given up must not be reported as left a second time, and a link that
        // came back must not be lost again.
        EXPECT_EQ(log.count(&CallLog::left, other), row.left);
        EXPECT_EQ(log.count(&CallLog::lost, other), row.lost);
    }
}

// Adds up five kinds of event under one lock, so the sum describes a single moment. Two equal sums
// taken at different times are read as nothing heard between them.
size_t entries(const CallLog& log) {
    std::lock_guard lock(log.mutex);
    return log.joined.size() + log.left.size() + log.lost.size() + log.chats.size() + log.ended.size();
}

// Calls destroyed while their maintenance threads tick and joins, chat and
// departures reach them: clean under ThreadSanitizer, and once a call is
// destroyed its owner hears nothing more of it.
TEST(CallLifecycle, DestroyedWhileTicksAndEventsRun) {
    const CallRig::Adjust maintained = [](CallConfig& c) {
        // A camera sink is configured, but what it returns for a peer is an empty function, so no
        // picture has to be handled.
        c.camera_sink = [](const libkvel::PeerId&) { return std::function<void(VideoFrame)>(); };
        c.max_cameras = 2;
    };
    CallRig rig(3, maintained);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    // Round n adds a newcomer and then destroys call n, one of the first three, so three calls are
    // alive again after each round.
    for (size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rig.add(maintained));
        // The newcomer's arrival and a chat are on their way to the others.
        (void)rig.call(rig.size() - 1).session().say("hello", wall_us(), {});
        // Waits of 0, 70 and 140 ms make the destruction fall at different stages of the
        // newcomer's arrival.
        std::this_thread::sleep_for(std::chrono::milliseconds(70 * round));
        rig.drop(round);
        // Read once the drop has returned: events up to the end of the destructor are allowed, and
        // a later one would change the sum. The log outlives its call and keeps its index.
        const size_t heard = entries(rig.log(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(entries(rig.log(round)), heard) << "nothing after the destructor";
    }
}

// A peer that is no server may send what only servers send: a list of
// servers, or a told-of list naming itself and another. The call learns no
// server from it and admits nobody it names.
TEST(CallRoom, WhatAPeerThatIsNoServerTellsChangesNothing) {
    // Declared before the rig, so the folder is still there while the call that was given a file
    // in it is being destroyed.
    libkvel::TempDir dir;
    CallRig rig(1, [&](CallConfig& c) { c.servers_file = dir.file("servers"); });
    ASSERT_TRUE(rig.started());
    Call& a = rig.call(0);
    const libkvel::PeerId a_id = rig.id(0);
    const std::vector<ServerAddress> known_before = CallTestAccess::known_servers(a);
    // Neither of the two is given the server's address or registers for the room, so only the
    // frames sent below could make them known as members.
    testing::Outsider outsider;
    testing::Outsider named;
    ASSERT_TRUE(outsider.started && named.started);
    outsider.dial(a.node().listen_port());
    named.dial(a.node().listen_port());
    // Both links have to be up first. Sending needs one, and a named peer that is already linked
    // would not need to be dialed if the list were believed.
    ASSERT_TRUE(eventually([&] {
        return a.node().find_peer(outsider.id()).has_value() && a.node().find_peer(named.id()).has_value();
    }));

    libkvel::PeerInfo as_server;
    as_server.id = outsider.id();
    as_server.address = libkvel::Address::from_host_port("127.0.0.1", 7700);
    as_server.addresses = {*as_server.address};
    libkvel::PeerInfo other;
    other.id = named.id();
    // The real port of the named outsider, so its entry describes a peer that can indeed be
    // reached.
    other.address = libkvel::Address::from_host_port("127.0.0.1", named.node().listen_port());
    other.addresses = {*other.address};
    const libkvel::rendezvous::PeerSnapshot snapshot{{as_server.id, as_server}, {other.id, other}};
    // The library's own writers make these frames, so they are well formed, and what is tested is
    // who sent them and not whether they can be parsed.
    const auto servers = libkvel::rendezvous::write_server_list({outsider.id()}, snapshot);
    ASSERT_TRUE(servers);
    const libkvel::Bytes told =
        libkvel::rendezvous::write_peer_list(libkvel::rendezvous::Kind::ToldOf, {outsider.id(), named.id()}, snapshot);
    const libkvel::Bytes moved =
        libkvel::rendezvous::write_peer_list(libkvel::rendezvous::Kind::Moved, {outsider.id(), named.id()}, snapshot);
    for (const libkvel::Bytes* frame : {&*servers, &told, &moved}) {
        ASSERT_TRUE(outsider.node().send(a_id, libkvel::rendezvous::kFrameType,
                                         libkvel::ByteView(frame->data(), frame->size()), {}));
    }
    // None of the three frames should have any effect, so there is no event to wait for; a short
    // sleep gives a wrong one time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CallTestAccess::known_servers(a), known_before);
    EXPECT_FALSE(a.is_member(outsider.id()));
    EXPECT_FALSE(a.is_member(named.id()));
    EXPECT_EQ(rig.log(0).count(&CallLog::joined, outsider.id()) + rig.log(0).count(&CallLog::joined, named.id()), 0u);
    EXPECT_TRUE(a.peers().empty());
}

// A member's identity is its presence's certificate, and only when that
// certifies the very node it came from: a certificate of another device,
// however well signed, names nobody.
TEST(CallRoom, IdentityIsACertificateOfThatVeryNode) {
    // The same key signs both certificates, so they differ only in the device they name. It is
    // declared before the rig because the callbacks of the calls refer to it.
    const PersonKey key = new_person_key();
    // Starts with no calls, because the two members need different callbacks and are added one at
    // a time.
    CallRig rig(0);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.add([&](CallConfig& c) {
        c.identity_card = [&](const libkvel::PeerId& device) { return make_certificate(key, device); };
    }));
    ASSERT_TRUE(rig.add([&](CallConfig& c) {
        // The device offered to the callback is ignored and another one is certified. The
        // signature is genuine; only the node does not match.
        c.identity_card = [&](const libkvel::PeerId&) { return make_certificate(key, id_of(0x55)); };
    }));
    ASSERT_TRUE(rig.met());
    const libkvel::PeerId honest = rig.id(0), forger = rig.id(1);
    ASSERT_TRUE(eventually([&] { return rig.call(1).identity_of(honest).has_value(); }));
    const DeviceCertificate card = *rig.call(1).identity_of(honest);
    EXPECT_EQ(card.device, honest);
    EXPECT_EQ(card.person, key.person_id());
    // The second member's presence has to have arrived, and with a certificate in it, or the
    // missing identity below would prove nothing.
    ASSERT_TRUE(eventually([&] { return rig.call(0).session().peer_presence(forger).has_value(); }));
    EXPECT_FALSE(rig.call(0).session().peer_presence(forger)->certificate.empty()) << "it did send one";
    EXPECT_FALSE(rig.call(0).identity_of(forger));
    EXPECT_FALSE(rig.call(0).identity_of(id_of(0x55))) << "nor is the certified device named by it";
}

// The lines a call starts with say what it is and what it looks for.
TEST(CallLifecycle, StartLinesTable) {
    const RoomId room = new_room_id();
    const libkvel::PeerId wanted = id_of(0x42);
    struct Row {
        const char* name;
        std::function<void(CallConfig&)> adjust;
        // Pieces of lines and not whole ones, because the short id and the port between them
        // differ from run to run.
        std::vector<std::string> lines;  // after the own short id where it starts with ","
    };
    const Row rows[] = {
        {"a plain call", [](CallConfig&) {}, {"[call] call started as ", ", no DHT\n"}},
        {"a room with servers",
         [&](CallConfig& c) {
             // One IPv4 and one IPv6 server: the second is expected in brackets, which keep its
             // port apart from the colons of the address.
             c.room = true;
             c.target = room;
             c.servers = {{"127.0.0.1", 9}, {"::1", 9}};
         },
         {"[call] room started as ", ", no DHT, servers 127.0.0.1:9 [::1]:9\n", "[call] meeting the room's members\n"}},
        {"looking for a peer",
         [&](CallConfig& c) { c.target = wanted; },
         {"[call] looking for " + wanted.short_hex() + "\n"}},
        {"dialing an address",
         [&](CallConfig& c) {
             // A call that does not listen is expected to give its port as 0.
             c.target = ServerAddress{"127.0.0.1", 9};
             c.listen = false;
         },
         {"[call] dialing 127.0.0.1:9\n", ", port 0, no DHT\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        libkvel::LogCapture capture;
        CallConfig c = loopback_call();
        row.adjust(c);
        // Created without handlers. The lines are expected to be written by the time create
        // returns, so nothing is awaited, and it does not matter whether anyone answers at these
        // addresses.
        auto call = Call::create(std::move(c), {});
        ASSERT_TRUE(call);
        for (const std::string& line : row.lines) EXPECT_EQ(capture.count(line), 1u) << line;
    }
}

}  // namespace
}  // namespace tolvenbridge
