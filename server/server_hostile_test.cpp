// The program against hostile clients on loopback: many identities of one
// address filling the tables, a register and take-back loop under watchers,
// a room member who keeps a forwarded stream after leaving the room, a
// relayed pair that declares the largest windows, and requesters whose
// opens toward silent targets would hold every relay circuit.
// Clients bind to several 127.0.0.x addresses, so that each host is an
// address of its own, as it would be on the internet.

#include "engine/src/media/media_service.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/relay/relay.h"
#include "libkvel/relay/relay_frames.h"
#include "libkvel/relay/relay_testing.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "libkvel/rendezvous/rendezvous_frames.h"
#include "server/server.h"
#include "server/server_options.h"
#include "server/server_testing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using libkvel::PeerId;
using libkvel::testing::wait_until;
namespace relay = libkvel::relay;
namespace rv = libkvel::rendezvous;

const std::string kProgram = TB_SERVER_PROGRAM;

// A client node on one loopback address that reaches the server over UDP
// only, so that every link it makes comes from that address.
libkvel::NodeConfig client_from(const std::string& host, bool listen = false) {
    libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
    config.bind_address = host;
    config.enable_listen = listen;
    config.enable_tcp = false;
    config.protocol = kDefaultProtocol;
    return config;
}

// A client without services: it sends the rendezvous frames a test writes
// and counts those of each kind it receives.
struct RawClient {
    explicit RawClient(const std::string& host) : node(client_from(host)) {
        node.add_frame_handler(rv::kFrameType, [this](const libkvel::Peer&, libkvel::ByteView frame) {
            if (frame.size() >= 2 && frame[1] < kinds.size()) ++kinds[frame[1]];
        });
        node.add_closed_handler([this](const PeerId&, libkvel::CloseReason) { ++closes; });
    }
    uint64_t received(rv::Kind kind) const { return kinds[static_cast<size_t>(kind)].load(); }
    bool send(const PeerId& server, const libkvel::Bytes& frame) {
        return node.send(server, rv::kFrameType, frame, {});
    }

    libkvel::Node node;
    std::array<std::atomic<uint64_t>, 8> kinds{};
    std::atomic<uint64_t> closes{0};
};

// The program on 127.0.0.1 with a statistics line every second.
class HostileClientsTest : public ::testing::Test {
protected:
    // What the program runs with besides its address and statistics.
    virtual std::vector<std::string> options() const { return {}; }

    void SetUp() override {
        std::vector<std::string> args{"--bind", "127.0.0.1", "--port", "0", "--stats-every", "1"};
        for (const std::string& option : options()) args.push_back(option);
        ASSERT_TRUE(server_.start(kProgram, args));
        const std::optional<std::string> line = server_.line_starting("tolvenbridge-server ");
        ASSERT_TRUE(line.has_value()) << server_.out() << server_.err();
        const std::optional<testing::StartLine> start = testing::read_start_line(*line);
        ASSERT_TRUE(start.has_value()) << *line;
        const std::optional<PeerId> id = PeerId::from_hex(start->id);
        ASSERT_TRUE(id.has_value());
        id_ = *id;
        at_ = libkvel::Address::from_host_port("127.0.0.1", start->port);
    }

    // Every node dials the server at once; true once all are connected.
    bool reach(const std::vector<libkvel::Node*>& nodes, std::chrono::seconds patience = 30s) {
        for (libkvel::Node* node : nodes) {
            if (!node->start() || !node->dial(at_, libkvel::TransportKind::udp, libkvel::UdpDialOptions{})) return false;
        }
        return wait_until(
            [&] {
                for (libkvel::Node* node : nodes)
                    if (!node->find_peer(id_)) return false;
                return true;
            },
            patience);
    }

    // The figures of the next statistics line: connected peers, registrations,
    // and the streams forwarded with their receivers.
    struct Figures {
        uint64_t peers = 0;
        uint64_t registered = 0;
        uint64_t forwarding = 0;
        uint64_t receivers = 0;
    };
    std::optional<Figures> next_figures() {
        static const std::regex pattern(
            "peers ([0-9]+) \\(servers [0-9]+\\), registered ([0-9]+), .*forwarding ([0-9]+) to ([0-9]+) .*");
        const std::optional<std::string> line = server_.line_starting("peers ", 5s);
        std::smatch m;
        if (!line || !std::regex_match(*line, m, pattern)) return std::nullopt;
        return Figures{std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[3].str()),
                       std::stoull(m[4].str())};
    }
    // Reads statistics lines until one satisfies `wanted`; that one, or none
    // when the patience runs out first.
    template <typename Wanted>
    std::optional<Figures> figures_until(Wanted wanted, std::chrono::seconds patience = 20s) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<Figures> f = next_figures();
            if (f && wanted(*f)) return f;
        }
        return std::nullopt;
    }

    // True once the program counts `peers` connected: a client's link may be
    // up before the program has taken it in, and an open toward a target
    // it does not know yet is refused.
    bool known(size_t peers) {
        return figures_until([&](const Figures& f) { return f.peers == peers; }).has_value();
    }

    testing::ServerProcess server_;
    PeerId id_;
    libkvel::Address at_;
};

// 256 identities of 127.0.0.1 register 16 keys each, which once filled the
// key table; a 257th is turned away. Two members of a new room, from two
// other addresses, still meet through the server.
TEST_F(HostileClientsTest, IdentitiesOfOneAddressLeaveANewRoomAbleToMeet) {
    constexpr size_t kIdentities = 256;
    constexpr size_t kKeysEach = 16;
    // Each crowd member's last registration is of this key: the answer, a
    // told-of frame naming its holder, says the server has read the rest.
    RawClient holder("127.0.0.4");
    ASSERT_TRUE(reach({&holder.node}));
    const rv::KeyHash probe = rv::key_hash("probe");
    ASSERT_TRUE(holder.send(id_, rv::write_key_frame(rv::Kind::Register, probe)));

    std::vector<std::unique_ptr<RawClient>> crowd;
    std::vector<libkvel::Node*> nodes;
    for (size_t i = 0; i < kIdentities; ++i) {
        crowd.push_back(std::make_unique<RawClient>("127.0.0.1"));
        nodes.push_back(&crowd.back()->node);
    }
    ASSERT_TRUE(reach(nodes, 60s));
    for (size_t i = 0; i < kIdentities; ++i) {
        for (size_t k = 0; k < kKeysEach; ++k) {
            const rv::KeyHash key = rv::key_hash("crowd " + std::to_string(i) + " " + std::to_string(k));
            ASSERT_TRUE(crowd[i]->send(id_, rv::write_key_frame(rv::Kind::Register, key)));
        }
        ASSERT_TRUE(crowd[i]->send(id_, rv::write_key_frame(rv::Kind::Register, probe)));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& c : crowd)
                if (c->received(rv::Kind::ToldOf) == 0) return false;
            return true;
        },
        30s));
    const std::optional<Figures> held = figures_until([&](const Figures& f) { return f.peers == kIdentities + 1; });
    ASSERT_TRUE(held.has_value());

    RawClient one_more("127.0.0.1");
    ASSERT_TRUE(one_more.node.start());
    ASSERT_TRUE(one_more.node.dial(at_, libkvel::TransportKind::udp, libkvel::UdpDialOptions{}));
    EXPECT_TRUE(wait_until([&] { return one_more.closes.load() > 0; }, 10s))
        << "the address's 257th identity is let in";

    libkvel::RendezvousConfig room;
    room.servers = {libkvel::ServerSpec{"127.0.0.1", at_.port}};
    room.keys = {"a new room"};
    libkvel::Node a(client_from("127.0.0.2", true));
    libkvel::Node b(client_from("127.0.0.3", true));
    a.add_subsystem(std::make_unique<libkvel::Rendezvous>(room));
    b.add_subsystem(std::make_unique<libkvel::Rendezvous>(room));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const auto started = std::chrono::steady_clock::now();
    const bool met = wait_until([&] { return a.find_peer(b.local_id()) && b.find_peer(a.local_id()); }, 15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::optional<Figures> after = next_figures();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(met) << "the room's members did not meet in " << took.count() << " ms; the server holds "
                     << after->registered << " registrations";
    std::printf("new room met: %s after %lld ms; registrations held: %llu\n", met ? "yes" : "no",
                static_cast<long long>(took.count()), static_cast<unsigned long long>(after->registered));
    a.stop();
    b.stop();
    one_more.node.stop();
    for (auto& c : crowd) c->node.stop();
}

// Eight identities register and take back a key as fast as they can, in
// front of eight watchers of it: each watcher hears at most one answer a
// period, whatever the loop does.
TEST_F(HostileClientsTest, WatchAnswersOfARegisterLoopAreBoundedPerPeriod) {
    constexpr size_t kWatchers = 8;
    constexpr size_t kLoopers = 8;
    const rv::KeyHash key = rv::key_hash("watched");
    std::vector<std::unique_ptr<RawClient>> watchers;
    std::vector<std::unique_ptr<RawClient>> loopers;
    std::vector<libkvel::Node*> nodes;
    for (size_t i = 0; i < kWatchers; ++i) {
        watchers.push_back(std::make_unique<RawClient>("127.0.0.2"));
        nodes.push_back(&watchers.back()->node);
    }
    for (size_t i = 0; i < kLoopers; ++i) {
        loopers.push_back(std::make_unique<RawClient>("127.0.0.3"));
        nodes.push_back(&loopers.back()->node);
    }
    ASSERT_TRUE(reach(nodes));
    for (auto& w : watchers) ASSERT_TRUE(w->send(id_, rv::write_watch({key})));
    ASSERT_TRUE(wait_until([&] {
        for (const auto& w : watchers)
            if (w->received(rv::Kind::WatchAnswer) == 0) return false;
        return true;
    }));
    std::vector<uint64_t> before;
    for (const auto& w : watchers) before.push_back(w->received(rv::Kind::WatchAnswer));

    const auto started = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    while (std::chrono::steady_clock::now() - started < 2s) {
        for (auto& l : loopers) {
            l->send(id_, rv::write_key_frame(rv::Kind::Register, key));
            l->send(id_, rv::write_key_frame(rv::Kind::TakeBack, key));
            frames += 2;
        }
        std::this_thread::sleep_for(5ms);
    }
    // What the server still reads after the loop ends is answered within a period.
    std::this_thread::sleep_for(500ms);
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                             .count() /
                         libkvel::Rendezvous::kWatchAnswerPeriodMs;
    uint64_t answers = 0;
    for (size_t i = 0; i < kWatchers; ++i) {
        const uint64_t heard = watchers[i]->received(rv::Kind::WatchAnswer) - before[i];
        answers += heard;
        EXPECT_LE(heard, static_cast<uint64_t>(periods + 1)) << "watcher " << i;
    }
    std::printf("%llu frames of the loop made %llu watch answers\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(answers));
    for (auto& n : nodes) n->stop();
}

// A publisher hands its relayed viewer to the server, which forwards the
// stream while both share a room key. Once either takes the key back, the
// server passes nothing more on and the viewer goes back to the publisher.
TEST_F(HostileClientsTest, AForwardStopsWhenEitherEndTakesTheRoomKeyBack) {
    struct Case {
        const char* name;
        bool viewer_leaves;
    } cases[] = {{"the viewer takes it back", true}, {"the publisher takes it back", false}};
    constexpr uint32_t kStream = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Member {
            explicit Member(const std::string& host, SessionHandlers handlers, bool publishes)
                : node(client_from(host)) {
                MediaServiceConfig media;
                media.forwarding = publishes;
                auto service = std::make_unique<MediaService>(std::move(handlers), media);
                this->media = service.get();
                node.add_subsystem(std::move(service));
                libkvel::RelayConfig relay_config;
                relay_config.upgrade_direct = false;  // they reach each other only through the server
                auto relay_service = std::make_unique<libkvel::Relay>(relay_config);
                relay = relay_service.get();
                node.add_subsystem(std::move(relay_service));
            }
            libkvel::Node node;
            MediaService* media = nullptr;
            libkvel::Relay* relay = nullptr;
        };
        std::atomic<uint64_t> frames{0};
        SessionHandlers viewing;
        viewing.frame = [&frames](const PeerId&, EncodedFrame) { ++frames; };
        Member publisher("127.0.0.5", SessionHandlers{}, true);
        Member viewer("127.0.0.6", std::move(viewing), false);
        ASSERT_TRUE(reach({&publisher.node, &viewer.node}));
        const rv::KeyHash room = rv::key_hash(std::string("room ") + c.name);
        for (Member* m : {&publisher, &viewer}) {
            ASSERT_TRUE(m->node.send(id_, rv::kFrameType, rv::write_key_frame(rv::Kind::Register, room), {}));
        }
        ASSERT_TRUE(figures_until([](const Figures& f) { return f.registered == 2; }).has_value());
        const PeerId viewer_id = viewer.node.local_id();
        const PeerId publisher_id = publisher.node.local_id();
        ASSERT_TRUE(wait_until(
            [&] {
                const auto there = publisher.node.find_peer(viewer_id);
                const auto back = viewer.node.find_peer(publisher_id);
                if (there && back && there->transport == 2 && back->transport == 2) return true;
                publisher.relay->reach(viewer_id);
                std::this_thread::sleep_for(500ms);
                return false;
            },
            30s));

        StreamDescription camera = testing::camera();
        camera.id = kStream;
        MediaSession& sending = publisher.media->session();
        ASSERT_TRUE(sending.publish(camera, RateRange{200'000, 1'500'000, 2'500'000}).ok());
        MediaSession& watching = viewer.media->session();
        ASSERT_TRUE(wait_until([&] {
            for (const IncomingStreamInfo& s : watching.incoming_streams())
                if (s.publisher == publisher_id && s.description.id == kStream) return true;
            return false;
        }));
        ASSERT_TRUE(watching.subscribe(publisher_id, kStream).ok());

        std::atomic<bool> quit{false};
        std::thread camera_thread([&] {
            for (int64_t n = 0; !quit; ++n) {
                EncodedFrame frame;
                frame.frame_number = n;
                frame.timestamp = n * 33'333;
                frame.key_frame = n % 30 == 0;
                if (!frame.key_frame) {
                    frame.references[0] = n - 1;
                    frame.reference_count = 1;
                }
                Buffer payload = Buffer::allocate(1000, kMediaHeadroom);
                std::memset(payload.extend(1000), static_cast<int>(n & 0xff), 1000);
                (void)sending.send_frame(kStream, frame, std::move(payload));
                std::this_thread::sleep_for(33ms);
            }
        });
        const std::optional<Figures> forwarded =
            figures_until([](const Figures& f) { return f.forwarding == 1 && f.receivers == 1; });
        EXPECT_TRUE(forwarded.has_value()) << "the server never forwarded the stream";
        if (forwarded) {
            Member& leaving = c.viewer_leaves ? viewer : publisher;
            ASSERT_TRUE(leaving.node.send(id_, rv::kFrameType, rv::write_key_frame(rv::Kind::TakeBack, room), {}));
            const std::optional<Figures> stopped = figures_until([](const Figures& f) { return f.receivers == 0; }, 10s);
            EXPECT_TRUE(stopped.has_value()) << "the server still forwards to a viewer outside the room";
            const uint64_t at_stop = frames.load();
            EXPECT_TRUE(wait_until([&] { return frames.load() > at_stop + 10; }, 10s))
                << "the viewer, back with the publisher, gets the stream from it";
        }
        quit = true;
        camera_thread.join();
        publisher.node.stop();
        viewer.node.stop();
    }
}

// The program at a small relay rate, so that a pair's bound is a few
// megabytes.
class RelayRateTest : public HostileClientsTest {
protected:
    std::vector<std::string> options() const override { return {"--relay-mbps", "4"}; }
};

// The ends of a relayed pair declare the largest windows, grant the largest
// update again and again and each send all the credit the program passes
// them: each direction moves at most the cap on a pair's credit, the burst
// and its rate, whatever they declare.
TEST_F(RelayRateTest, APairDeclaringTheLargestWindowsMovesNoMoreThanItsRateBurstAndCap) {
    const ParsedCommandLine parsed = parse_command_line(options());
    ASSERT_EQ(parsed.action, ParsedCommandLine::Action::Run);
    const libkvel::RelayConfig carrier = server_relay_config(parsed.line.options);
    libkvel::testing::GreedyEnd a(client_from("127.0.0.7"));
    libkvel::testing::GreedyEnd t(client_from("127.0.0.8"));
    ASSERT_TRUE(reach({&a.node, &t.node}));
    ASSERT_TRUE(known(2));
    ASSERT_TRUE(libkvel::testing::open_greedy_pair(a, t, id_));
    libkvel::testing::expect_greedy_pair_bounded(a, t, id_, carrier, 3s);
    a.node.stop();
    t.node.stop();
}

// Requesters whose opens toward targets that never answer would hold every
// circuit the program carries (64, eight for one requester). It holds few
// such pairs per target and per address and resets those whose accept has
// not come within its search time, so that an honest open from elsewhere
// is carried at once or, when silent pairs from many hosts toward many
// targets do fill the table, once they are reset.
struct SilentOpens {
    const char* name;   // of the test
    const char* label;  // in its figures
    std::vector<std::string> attackers;  // one identity per entry, at that address
    size_t silent_targets;               // the attackers' opens go round these
    bool carried_at_once;
    // Every open asks for datagram forwarding, which the program sets up
    // before it weighs its limits, so that the refused ones are undone too.
    bool datagrams = false;
};

// Its label names the case in the test's output.
void PrintTo(const SilentOpens& row, std::ostream* os) { *os << row.label; }

class UnacceptedOpensTest : public HostileClientsTest, public ::testing::WithParamInterface<SilentOpens> {};

TEST_P(UnacceptedOpensTest, LeaveAnHonestOpenCarried) {
    constexpr uint32_t kOpensEach = 8;
    const SilentOpens& row = GetParam();
    using libkvel::testing::carried;
    using libkvel::testing::open_through;
    using libkvel::testing::RawPeer;
    std::vector<std::unique_ptr<RawPeer>> silent;
    std::vector<std::unique_ptr<RawPeer>> attackers;
    std::vector<libkvel::Node*> nodes;
    for (size_t i = 0; i < row.silent_targets; ++i) {
        silent.push_back(std::make_unique<RawPeer>(client_from("127.0.0.21")));
        nodes.push_back(&silent.back()->node);
    }
    for (const std::string& host : row.attackers) {
        attackers.push_back(std::make_unique<RawPeer>(client_from(host)));
        nodes.push_back(&attackers.back()->node);
    }
    RawPeer requester(client_from("127.0.0.31"));
    RawPeer target(client_from("127.0.0.32"));
    nodes.push_back(&requester.node);
    nodes.push_back(&target.node);
    ASSERT_TRUE(reach(nodes));
    ASSERT_TRUE(known(nodes.size()));

    size_t held = 0;
    for (size_t i = 0; i < attackers.size(); ++i) {
        for (uint32_t j = 0; j < kOpensEach; ++j) {
            held += carried(open_through(id_, *attackers[i], 2 + 2 * j, *silent[(i + j) % silent.size()], row.datagrams)) ? 1 : 0;
        }
    }
    const std::optional<libkvel::testing::HeardFrame> first = open_through(id_, requester, 2, target, row.datagrams);
    std::printf("[ figure ] %s: %zu silent pairs held of %zu; the honest open is %s at once\n", row.label, held,
                kOpensEach * attackers.size(), carried(first) ? "carried" : "refused");
    if (row.carried_at_once) {
        EXPECT_TRUE(carried(first)) << "the silent pairs fill the table";
    } else {
        EXPECT_TRUE(libkvel::testing::refused_at_limit(first));
        // Every pair is reset at both ends once the search time is out.
        const auto opened = std::chrono::steady_clock::now();
        const auto patience = std::chrono::milliseconds(server_relay_config(ServerOptions{}).search_timeout_ms) + 4s;
        const bool reset = wait_until(
            [&] {
                for (const auto& end : attackers)
                    if (end->heard.count(relay::Kind::Close) < kOpensEach) return false;
                for (const auto& end : silent)
                    if (end->heard.count(relay::Kind::Close) < held / silent.size()) return false;
                return true;
            },
            patience);
        EXPECT_TRUE(reset) << "the program resets the pairs their targets never accepted";
        const std::optional<libkvel::testing::HeardFrame> second = open_through(id_, requester, 4, target, row.datagrams);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
        std::printf("[ figure ] %s: the honest open is %s %lld ms later\n", row.label,
                    carried(second) ? "carried" : "refused", static_cast<long long>(took.count()));
        EXPECT_TRUE(carried(second));
        for (const auto& end : attackers) {
            for (const libkvel::testing::HeardFrame& f : end->heard.all()) {
                if (f.kind == relay::Kind::Close) {
                    EXPECT_EQ(f.payload, libkvel::Bytes{1}) << "a reset, not a close";
                }
            }
        }
    }
    for (libkvel::Node* node : nodes) node->stop();
}

const std::vector<std::string> kEightHosts = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                                              "127.0.0.15", "127.0.0.16", "127.0.0.17", "127.0.0.18"};

INSTANTIATE_TEST_SUITE_P(
    Opens, UnacceptedOpensTest,
    ::testing::Values(SilentOpens{"EightHostsTowardOneTarget", "eight hosts toward one silent target", kEightHosts, 1,
                                  true},
                      SilentOpens{"EightIdentitiesOfOneHost", "eight identities of one host toward one silent target",
                                  std::vector<std::string>(8, "127.0.0.11"), 1, true},
                      SilentOpens{"EightIdentitiesOfOneHostForwardingDatagrams",
                                  "eight identities of one host toward one silent target, forwarding datagrams",
                                  std::vector<std::string>(8, "127.0.0.11"), 1, true, true},
                      SilentOpens{"EightHostsTowardFourTargets",
                                  "eight hosts toward four silent targets fill the table", kEightHosts, 4, false}),
    [](const ::testing::TestParamInfo<SilentOpens>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tolvenbridge
