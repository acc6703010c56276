// The program as the rooms use it, in the shared NAT rig: the server runs on
// the public bridge, and two clients, each behind a router of its own, meet
// through it by a room key, find the best link the routers allow (direct,
// or a circuit the server carries), and one watches the other's camera
// through the server's forwarding. The server sees only sealed frames: it
// was never a member, so it never got a key. The test reads the server only
// from its output, as a user would.

#include "engine/src/media/media_service.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "server/server_testing.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using libkvel::NatRig;
using libkvel::PeerId;
using libkvel::RouterMapping;
using libkvel::TransportKind;
using testing::ServerProcess;

const std::string kProgram = TB_SERVER_PROGRAM;
constexpr const char* kRoom = "the rig's room";
constexpr uint32_t kStream = 1;
constexpr RateRange kRates{200'000, 1'000'000, 2'000'000};
constexpr size_t kFrameBytes = 10'000;

// What one statistics line says, in its order.
struct StatsLine {
    uint64_t peers = 0;
    uint64_t servers = 0;
    uint64_t registered = 0;
    uint64_t relaying = 0;
    double relayed_mb = 0;
    uint64_t punches = 0;
    uint64_t forwarding = 0;
    uint64_t receivers = 0;
    double forwarded_mb = 0;
};

std::optional<StatsLine> read_stats_line(const std::string& line) {
    static const std::regex pattern(
        "peers ([0-9]+) \\(servers ([0-9]+)\\), registered ([0-9]+), relaying ([0-9]+) \\(([0-9]+\\.[0-9]) MB so "
        "far\\), punches ([0-9]+), forwarding ([0-9]+) to ([0-9]+) \\(([0-9]+\\.[0-9]) MB\\)");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return std::nullopt;
    auto count = [&](size_t i) { return static_cast<uint64_t>(std::stoull(m[i].str())); };
    return StatsLine{count(1), count(2), count(3), count(4), std::stod(m[5].str()),
                     count(6), count(7), count(8), std::stod(m[9].str())};
}

// The server program started inside the rig's public namespace, bound to
// the bridge's first address, with a statistics line every second.
class RigServer {
public:
    // Empty when it runs and said where; else what went wrong.
    std::string start(const NatRig& rig) {
        bool spawned = false;
        rig.namespaces().run_inside(NatRig::kPublic, [&] {
            spawned = process_.start(kProgram, {"--bind", rig.public_address(0), "--port", "0", "--stats-every", "1"});
        });
        if (!spawned) return "cannot run " + kProgram + " in the public namespace";
        const std::optional<std::string> line = process_.line_starting("tolvenbridge-server ");
        const std::optional<testing::StartLine> start = line ? testing::read_start_line(*line) : std::nullopt;
        if (!start) return "no start-up line; errors: " + process_.err();
        const std::optional<PeerId> id = PeerId::from_hex(start->id);
        if (!id) return "not an id: " + start->id;
        id_ = *id;
        port_ = start->port;
        return {};
    }

    const PeerId& id() const { return id_; }
    uint16_t port() const { return port_; }

    // The first statistics line printed from now on that `holds`, or none
    // within the patience; the lines printed before are passed over.
    template <typename Holds>
    std::optional<StatsLine> stats_until(Holds holds, std::chrono::seconds patience = 20s) {
        while (process_.line_starting("peers ", 1ms)) {
        }
        const auto end = std::chrono::steady_clock::now() + patience;
        std::optional<StatsLine> last;
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<std::string> line = process_.line_starting("peers ", 3s);
            if (!line) break;
            last = read_stats_line(*line);
            if (!last) {
                ADD_FAILURE() << "not a statistics line: " << *line;
                return std::nullopt;
            }
            if (holds(*last)) return last;
        }
        ADD_FAILURE() << "the statistics never showed it; the output:\n" << process_.out();
        return std::nullopt;
    }

    // Stops it as a user does; its exit status.
    std::optional<int> stop() {
        process_.signal(SIGTERM);
        return process_.wait_exit();
    }
    const std::string& errors() const { return process_.err(); }

private:
    ServerProcess process_;
    PeerId id_;
    uint16_t port_ = 0;
};

// A client node as a call would build it: the media service, rendezvous in
// its client role with the server as its one server and the room's key,
// hole punching and the relay, with the client settings of each but one
// wait that the rig lets be shorter.
struct Client {
    std::unique_ptr<libkvel::Node> node;
    MediaService* media = nullptr;
    // Frames of the other's stream that came out of the session, opened.
    std::atomic<uint64_t> frames{0};
    // Of those, the ones whose payload is not what was sent.
    std::atomic<uint64_t> broken{0};

    PeerId id() const { return node->local_id(); }
    MediaSession& session() { return media->session(); }
    std::optional<libkvel::PeerInfo> link_to(const Client& other) const { return node->find_peer(other.id()); }
};

// Frame n carries kFrameBytes bytes of n's low byte.
bool intact(const EncodedFrame& frame) {
    const Buffer& payload = frame.payload;
    if (static_cast<size_t>(payload.size()) != kFrameBytes) return false;
    const auto fill = static_cast<uint8_t>(frame.frame_number);
    for (size_t i = 0; i < kFrameBytes; ++i) {
        if (payload.data()[i] != fill) return false;
    }
    return true;
}

std::unique_ptr<Client> start_client(const NatRig& rig, size_t lan, uint16_t server_port) {
    auto client = std::make_unique<Client>();
    Client* self = client.get();
    libkvel::NodeConfig config = libkvel::testing::rig_node_config();
    config.protocol = "tolvenbridge/0";
    client->node = std::make_unique<libkvel::Node>(config);

    SessionHandlers handlers;
    // A viewer takes every stream it is offered by a member.
    handlers.stream_offered = [self](const PeerId& from, const StreamDescription& description) {
        if (self->session().is_member(from)) (void)self->session().subscribe(from, description.id);
    };
    handlers.frame = [self](const PeerId&, EncodedFrame frame) {
        ++self->frames;
        if (!intact(frame)) ++self->broken;
    };
    MediaServiceConfig media;
    media.forwarding = true;
    auto media_service = std::make_unique<MediaService>(std::move(handlers), media);
    client->media = media_service.get();
    client->node->add_subsystem(std::move(media_service));

    libkvel::RendezvousConfig rendezvous;
    rendezvous.servers.push_back(libkvel::ServerSpec{rig.public_address(0), server_port});
    rendezvous.keys = {kRoom};
    // In the rig a dial to a told-of peer comes up at once or never.
    rendezvous.told_wait_ms = 1000;
    client->node->add_subsystem(std::make_unique<libkvel::Rendezvous>(rendezvous));
    client->node->add_subsystem(std::make_unique<libkvel::HolePunch>());
    client->node->add_subsystem(std::make_unique<libkvel::Relay>(libkvel::RelayConfig{}));

    bool started = false;
    rig.namespaces().run_inside(rig.lan(lan), [&] { started = client->node->start(); });
    if (!started) return nullptr;
    return client;
}

// Cuts (or mends) the path between the two routers' public addresses, at
// router 0 both ways, while each still reaches the server.
bool cut_between_routers(const NatRig& rig, bool on) {
    const std::string other = rig.router_address(1);
    if (on) {
        return rig.namespaces()
            .run(rig.router(0), "nft 'add table ip apart ; add chain ip apart hold { type filter hook forward "
                                "priority -10 ; } ; add rule ip apart hold ip daddr " +
                                    other + " drop ; add rule ip apart hold ip saddr " + other + " drop'")
            .empty();
    }
    return rig.namespaces().run(rig.router(0), "nft delete table ip apart").empty();
}

bool on_udp_from(const std::optional<libkvel::PeerInfo>& link, const std::string& ip) {
    return link && link->transport == static_cast<uint32_t>(TransportKind::udp) && link->address &&
           link->address->ip.to_string() == ip;
}

bool relayed(const std::optional<libkvel::PeerInfo>& link) {
    return link && link->transport == static_cast<uint32_t>(TransportKind::relay);
}

// Sends frames of the publisher's camera at 30 a second while it lives.
class Camera {
public:
    explicit Camera(MediaSession& session)
        : thread_([this, &session] {
              const auto start = std::chrono::steady_clock::now();
              for (int64_t n = 0; running_.load(); ++n) {
                  std::this_thread::sleep_until(start + std::chrono::microseconds(n * 33'333));
                  Buffer payload = testing::media_payload(kFrameBytes, static_cast<uint8_t>(n));
                  if (!session.send_frame(kStream, testing::video_frame(n, n % 15 == 0), std::move(payload)).ok()) {
                      failed_ = true;
                      return;
                  }
              }
          }) {}
    ~Camera() {
        running_ = false;
        thread_.join();
    }
    bool failed() const { return failed_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last
};

// Both rows end on the link the routers allow and carry the camera through
// the server. Per-destination routers never let the clients' datagrams meet,
// so the pair ends on a circuit the server carries, and the publisher hands
// the relayed viewer to the server at once. Endpoint-independent routers let
// a punch through. A publisher hands its only viewer to a server only while
// that viewer is relayed, so there the path between the routers is cut at
// first: the pair meets relayed and the viewer goes to the server as before;
// once the path is mended, hole punching replaces the circuit with a direct
// link, the server lets the circuit go, and the viewer keeps its forwarder
// across the change.
TEST(ServerNatTest, ClientsMeetByRoomKeyEndOnTheLinkTheRoutersAllowAndWatchThroughTheServer) {
    struct Row {
        const char* name;
        RouterMapping mapping;
        bool direct;  // ends on a direct link
    };
    const Row rows[] = {
        {"endpoint-independent routers", RouterMapping::EndpointIndependent, true},
        {"per-destination routers", RouterMapping::PerDestination, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NatRig rig;
        const std::string why = rig.set_up({row.mapping, row.mapping});
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        RigServer server;
        const std::string failure = server.start(rig);
        ASSERT_EQ(failure, "");
        if (row.direct) {
            ASSERT_TRUE(cut_between_routers(rig, true));
        }

        std::unique_ptr<Client> a = start_client(rig, 0, server.port());
        std::unique_ptr<Client> b = start_client(rig, 1, server.port());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Published before the two meet: the offer goes out as the link comes up.
        ASSERT_TRUE(a->session().publish(testing::camera(), kRates).ok());

        // Told of each other, their dials go nowhere, and the relay finds the server.
        ASSERT_TRUE(libkvel::testing::wait_until([&] { return relayed(a->link_to(*b)) && relayed(b->link_to(*a)); },
                                                 20s))
            << "the clients never met through the server's relay";
        EXPECT_TRUE(a->node->find_peer(server.id()) && b->node->find_peer(server.id()))
            << "the server the clients reached is the one the start-up line named";
        std::optional<StatsLine> stats =
            server.stats_until([](const StatsLine& s) { return s.peers == 2 && s.relaying >= 1; });
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->registered, 2u) << "both registered the room's key";

        std::optional<Camera> camera;
        camera.emplace(a->session());
        ASSERT_TRUE(libkvel::testing::wait_until(
            [&] { return a->session().outgoing_stream_stats(kStream).value().forwarded == 1; }, 10s))
            << "the publisher never handed its relayed viewer to the server";
        ASSERT_TRUE(libkvel::testing::wait_until([&] { return b->frames.load() >= 30; }, 10s))
            << b->frames.load() << " frames through the server";
        stats = server.stats_until([](const StatsLine& s) { return s.forwarding == 1 && s.receivers == 1; });
        ASSERT_TRUE(stats.has_value());

        if (row.direct) {
            ASSERT_TRUE(cut_between_routers(rig, false));
            EXPECT_TRUE(libkvel::testing::wait_until(
                [&] {
                    return on_udp_from(a->link_to(*b), rig.router_address(1)) &&
                           on_udp_from(b->link_to(*a), rig.router_address(0));
                },
                30s))
                << "the punch never replaced the circuit with a direct link";
            // The circuit's end closes once its link has drained, and the server lets it go.
            stats = server.stats_until([](const StatsLine& s) { return s.relaying == 0; });
            ASSERT_TRUE(stats.has_value());
            EXPECT_GT(stats->punches, 0u) << "the punch went through the server";
        } else {
            EXPECT_TRUE(relayed(a->link_to(*b)) && relayed(b->link_to(*a)));
            stats = server.stats_until([](const StatsLine&) { return true; });
            ASSERT_TRUE(stats.has_value());
        }

        // Frames go on through the server: its byte count grows from here.
        const double forwarded_mb = stats->forwarded_mb;
        const uint64_t before = b->frames.load();
        ASSERT_TRUE(libkvel::testing::wait_until([&] { return b->frames.load() >= before + 60; }, 10s))
            << "frames stopped after " << b->frames.load();
        stats = server.stats_until([&](const StatsLine& s) { return s.forwarded_mb >= forwarded_mb + 0.2; });
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(a->session().outgoing_stream_stats(kStream).value().forwarded, 1u) << "the viewer kept its forwarder";
        EXPECT_EQ(stats->forwarding, 1u);
        EXPECT_EQ(stats->receivers, 1u);
        if (!row.direct) {
            EXPECT_GE(stats->relaying, 1u) << "the pair still runs on a circuit the server carries";
        }
        EXPECT_FALSE(camera->failed());

        EXPECT_EQ(b->broken.load(), 0u) << "every frame opened to what was sent";
        const IncomingStreamStats seen = b->session().incoming_stream_stats(a->id(), kStream).value();
        EXPECT_EQ(seen.frames_unopened, 0u) << "the viewer opens every frame with the publisher's key";
        EXPECT_TRUE(seen.subscribed);
        EXPECT_EQ(a->session().stream_viewers(kStream), std::vector<PeerId>{b->id()}) << "the viewer is the publisher's one";

        camera.reset();  // before the node it sends on
        a.reset();
        b.reset();
        EXPECT_EQ(server.stop(), 0);
        EXPECT_EQ(server.errors(), "");
    }
}

}  // namespace
}  // namespace tolvenbridge
