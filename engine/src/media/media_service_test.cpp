// The media service on its own and on real nodes: deadlines handed to the
// node, the network calls before and after attach, the tick thread's start
// and stop, and a room of five nodes over loopback UDP in which a publisher
// hands viewers to a server once it finds its upload limited.
#include "engine/src/media/media_service.h"

#include "engine/src/media/media_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvenbridge {
namespace {

using libkvel::PeerId;
using testing::camera;
using testing::media_payload;
using testing::peer;
using testing::video_frame;
using namespace std::chrono_literals;

// Linux lists a process's threads as entries of /proc/self/task, named by thread id; the test on
// the dot leaves out "." and "..". If the directory cannot be opened the count is 0.
size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The rows sit on the edges: 1,000 µs is still 1 ms and 1,001 µs is already 2. INT64_MAX leaves a
// remainder of 807, so the quotient plus 1 is expected, a result that adding 999 first could not
// reach without overflow.
TEST(MediaServiceTest, DeadlinesGoToTheNodeInWholeMillisecondsRoundedUp) {
    struct Row {
        int64_t us;
        int64_t ms;
    } rows[] = {{1, 1}, {999, 1}, {1'000, 1}, {1'001, 2}, {400'000, 400}, {0, 1}, {-5, 1}, {INT64_MAX, INT64_MAX / 1000 + 1}};
    for (const Row& row : rows) EXPECT_EQ(MediaService::deadline_ms(row.us), row.ms) << row.us << " µs";
}

TEST(MediaServiceTest, NetworkCallsReachTheNodeOnlyOnceAttached) {
    MediaService service({}, MediaServiceConfig{});
    // Called through the interface the session itself sends by. The service is never started here,
    // so no tick thread takes part.
    MediaNetwork& network = service;
    const PeerId other = peer(0x22);
    EXPECT_FALSE(network.send_media(other, media_payload(10, 1), 1'000, 0, 0));
    EXPECT_FALSE(network.can_send(other));
    EXPECT_FALSE(network.is_relayed(other));
    EXPECT_TRUE(network.local_id().is_zero());
    // These two return nothing; the test only shows that they can be called with no network
    // attached.
    network.send_control(other, media_payload(10, 1));
    network.set_peer_rate(other, 1'000);
    EXPECT_EQ(network.max_message_size(), 4'194'304u);

    testing::MemoryWire wire;
    testing::MemoryPeerNetwork node(wire, peer(0x11));
    libkvel::EventBus events;
    libkvel::ServiceRegistry registry;
    libkvel::NodeContext context{node, events, registry};
    service.attach(context);
    // Two links, of which one is relayed, so that is_relayed must tell them apart by id and not
    // answer the same for both.
    node.link_up(other);
    node.link_up(peer(0x33));
    node.set_relayed(peer(0x33));
    EXPECT_EQ(network.local_id(), peer(0x11));
    EXPECT_TRUE(network.send_media(other, media_payload(10, 1), 1'000, 0, 0));
    EXPECT_TRUE(network.can_send(other));
    EXPECT_FALSE(network.is_relayed(other));
    EXPECT_TRUE(network.is_relayed(peer(0x33)));
    EXPECT_FALSE(network.is_relayed(peer(0x44))) << "not connected";
    network.set_peer_rate(other, 750'000);
    network.set_peer_rate(other, 0);
    // The rate of 1,000 set before attach is absent: it was dropped, not kept for later. The 0 is
    // passed on like any other rate.
    EXPECT_EQ(node.send_rates(), (std::vector<std::pair<PeerId, uint64_t>>{{other, 750'000}, {other, 0}}));
}

// A key-frame request that came too soon is deferred, and only the tick
// hands it to the encoder: it shows that the thread ticks, and on which
// thread.
TEST(MediaServiceTest, StartAndStopTwiceRunOneTickThread) {
    // Guards requests, which the handler fills from both the test thread and the tick thread.
    std::mutex mutex;
    std::vector<std::thread::id> requests;
    SessionHandlers handlers;
    handlers.key_frame_request = [&](uint32_t) {
        std::lock_guard lock(mutex);
        requests.push_back(std::this_thread::get_id());
    };
    // Declared after mutex and requests, so it is destroyed first and its thread has ended before
    // the things its handler refers to go away.
    MediaService service(std::move(handlers), MediaServiceConfig{}, 10'000);
    MediaSession& session = service.session();
    ASSERT_TRUE(session.publish(camera()).ok());
    const PeerId viewer = peer(0x22);
    session.on_control(viewer, Subscribe{1});  // passes a request at once
    session.on_control(viewer, KeyFrameRequest{1});  // deferred for 200 ms

    // A sanitizer starts a helper thread of its own with the first thread.
    std::thread([] {}).join();
    const size_t before = thread_count();
    service.start();
    service.start();
    // The second start found running_ already set and made no thread.
    EXPECT_EQ(thread_count(), before + 1);
    ASSERT_TRUE(libkvel::testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return requests.size() == 2;
    }, 5s));
    {
        // The tick thread is still running, so reading the list needs the lock even after the
        // wait.
        std::lock_guard lock(mutex);
        EXPECT_EQ(requests[0], std::this_thread::get_id());
        EXPECT_NE(requests[1], std::this_thread::get_id()) << "the deferred request comes from the tick thread";
    }
    service.stop();
    // Returns at once, since the first stop cleared running_ and joined the thread.
    service.stop();
    // A joined thread leaves the process's task list a moment after the join
    // returns, when the kernel reaps it.
    EXPECT_TRUE(libkvel::testing::wait_until([&] { return thread_count() == before; }, 2s)) << thread_count();
    // Started again after a stop, it ticks again.
    session.on_control(viewer, KeyFrameRequest{1});
    service.start();
    // Exact only because the wait above saw the old thread leave the list; otherwise it could be
    // counted along with the new one.
    EXPECT_EQ(thread_count(), before + 1);
    service.stop();
}

TEST(MediaServiceTest, StopFromTheTickThreadFailsAsAJoinOfItselfWould) {
    // The handler has to be given to the constructor before the service exists, so it finds the
    // service through this pointer, filled in later.
    std::atomic<MediaService*> service_of{nullptr};
    std::atomic<int> outcome{0};  // 1 the deadlock error, 2 anything else
    SessionHandlers handlers;
    handlers.key_frame_request = [&](uint32_t) {
        MediaService* service = service_of.load();
        // Subscribe passes a request at once on the test thread, while the pointer is still null.
        // Without this return, stop would find nothing running, return quietly, and set the
        // outcome to 2 before the tick thread had its turn.
        if (service == nullptr) return;
        try {
            service->stop();
            outcome = 2;
        } catch (const std::system_error& e) {
            outcome = e.code() == std::errc::resource_deadlock_would_occur ? 1 : 2;
        }
    };
    auto service = std::make_unique<MediaService>(std::move(handlers), MediaServiceConfig{}, 10'000);
    ASSERT_TRUE(service->session().publish(camera()).ok());
    service->session().on_control(peer(0x22), Subscribe{1});
    service->session().on_control(peer(0x22), KeyFrameRequest{1});
    // Set after the immediate request and before the thread starts, so that the deferred request
    // is the first to reach stop.
    service_of = service.get();
    service->start();
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return outcome.load() != 0; }, 5s));
    EXPECT_EQ(outcome.load(), 1);
    // Here the destructor runs on the test thread with running_ already false, the case in which
    // only its own join ends the thread properly.
    service.reset();  // the thread that was told to stop is joined here
}

// ---- Real nodes ----

// A node that speaks the media channel by hand: what it is sent is kept.
class RawMedia final : public libkvel::Subsystem {
public:
    // Takes frames of the media type straight from the network, with no session in between, and
    // ignores their deadlines.
    void attach(libkvel::NodeContext& context) override {
        network = &context.network;
        network->add_timed_frame_handler(MediaService::kFrameType,
                                         [this](const libkvel::Peer& p, libkvel::ByteView bytes, auto) {
                                             std::lock_guard lock(mutex_);
                                             // Copied because got decodes the message later, on
                                             // the test's thread, after this handler has returned.
                                             got_.push_back({p.id, p.id, Buffer::copy_of(bytes)});
                                         });
    }
    void start() override {}
    void stop() override {}
    // The message goes out just as the test built it, with default send options, so the test can
    // ask for targets the server must refuse. attach must have set network first.
    void send(const PeerId& to, const ControlMessage& m) {
        Buffer b = encode_control(m);
        network->send(to, MediaService::kFrameType, testing::view_of(b), {});
    }
    // Decodes the kept messages of one kind in order of arrival. Nothing is ever removed, so the
    // counts are totals since the node was attached and a later call can only return as many or
    // more.
    std::vector<ControlMessage> got(uint8_t kind) {
        std::lock_guard lock(mutex_);
        std::vector<ControlMessage> out;
        for (const auto& s : got_)
            if (s.kind() == kind) out.push_back(s.decoded());
        return out;
    }
    libkvel::PeerNetwork* network = nullptr;

private:
    std::mutex mutex_;
    std::vector<testing::Sent> got_;
};

// With TCP off, the connections this test makes can only run over UDP, the transport it names in
// connect_nodes.
libkvel::NodeConfig udp_node() {
    libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
    config.enable_tcp = false;
    return config;
}

struct Viewer {
    // Raised by the service's frame handler, which holds a reference to this Viewer. Being
    // declared before node, it outlives the node and the service in it.
    std::atomic<uint64_t> frames{0};
    std::unique_ptr<libkvel::Node> node;
    // Not owned: the node holds the service, so this pointer is good only as long as node is.
    MediaService* service = nullptr;
};

TEST(MediaServiceLoopbackTest, LimitedPublisherHandsViewersToAServerThatForwardsSealedFrames) {
    constexpr uint32_t kStream = 1;
    constexpr RateRange kRates{200'000, 2'400'000, 3'000'000};
    // The publisher's links to the viewers carry 300 kbit/s each, and its
    // node pauses a link with 24 KiB queued: what a 10 Mbit/s upload
    // shared by a room looks like, made small.
    constexpr uint64_t kViewerCap = 300'000;
    // At 30 frames a second this is 15,000 * 8 * 30 = 3.6 Mbit/s, twelve times the cap of one
    // viewer link, so the direct links cannot keep up.
    constexpr size_t kFrameBytes = 15'000;

    // Written by the publisher's handlers and read by the encoder thread below, hence atomic, as
    // is key_wanted.
    std::atomic<uint32_t> bitrate{kRates.start};
    std::atomic<bool> key_wanted{false};
    SessionHandlers publisher_handlers;
    publisher_handlers.bitrate = [&](uint32_t, uint32_t rate) { bitrate = rate; };
    publisher_handlers.key_frame_request = [&](uint32_t) { key_wanted = true; };
    MediaServiceConfig publisher_config;
    publisher_config.forwarding = true;
    libkvel::NodeConfig limited = udp_node();
    limited.send_queue_limit = 96 * 1024;
    libkvel::Node a(limited);
    auto publisher_service = std::make_unique<MediaService>(std::move(publisher_handlers), publisher_config);
    // Taken before the service moves into the node. Moving the unique_ptr leaves the object where
    // it is, so the reference holds for the life of the node.
    MediaSession& publisher = publisher_service->session();
    a.add_subsystem(std::move(publisher_service));

    std::atomic<uint64_t> server_frames{0};
    SessionHandlers server_handlers;
    // Counts frames handed to the server's own application. It has to stay 0, since the server
    // only passes packets on.
    server_handlers.frame = [&](const PeerId&, EncodedFrame) { ++server_frames; };
    libkvel::Node s(udp_node());
    auto server_service = std::make_unique<MediaService>(std::move(server_handlers), testing::server_config());
    MediaService& server = *server_service;
    s.add_subsystem(std::move(server_service));

    // A plain array, so its elements never move and the references kept by the frame handlers stay
    // valid.
    Viewer viewers[2];
    for (Viewer& v : viewers) {
        SessionHandlers h;
        h.frame = [&v](const PeerId&, EncodedFrame) { ++v.frames; };
        v.node = std::make_unique<libkvel::Node>(udp_node());
        auto service = std::make_unique<MediaService>(std::move(h), MediaServiceConfig{});
        v.service = service.get();
        v.node->add_subsystem(std::move(service));
    }
    libkvel::Node h(udp_node());
    auto raw = std::make_unique<RawMedia>();
    RawMedia& hostile = *raw;
    h.add_subsystem(std::move(raw));

    // Two rooms meet on the server: the publisher's with both viewers, and
    // the hostile node's with the second viewer only.
    const PeerId pa = a.local_id(), ph = h.local_id(), v1 = viewers[0].node->local_id(), v2 = viewers[1].node->local_id();
    // The ids are captured by value. The publisher may reach both viewers and the hostile node the
    // second only; for a publisher that is neither, the last line gives false.
    server.set_forward_check([=](const PeerId& from, const PeerId& target) {
        if (from == pa) return target == v1 || target == v2;
        return from == ph && target == v2;
    });
    for (libkvel::Node* n : {&a, &s, viewers[0].node.get(), viewers[1].node.get(), &h}) ASSERT_TRUE(n->start());
    // The publisher is linked to the server and both viewers, and each viewer to the server as
    // well, which gives frames a second way round. The hostile node is linked to the server alone.
    ASSERT_TRUE(libkvel::testing::connect_nodes(a, s, libkvel::TransportKind::udp));
    for (Viewer& v : viewers) {
        ASSERT_TRUE(libkvel::testing::connect_nodes(a, *v.node, libkvel::TransportKind::udp));
        ASSERT_TRUE(libkvel::testing::connect_nodes(*v.node, s, libkvel::TransportKind::udp));
    }
    ASSERT_TRUE(libkvel::testing::connect_nodes(h, s, libkvel::TransportKind::udp));

    ASSERT_TRUE(publisher.publish(camera(), kRates).ok());
    for (Viewer& v : viewers) {
        // The stream has to be known to the viewer's session before it can be subscribed to.
        ASSERT_TRUE(libkvel::testing::wait_until([&] { return !v.service->session().incoming_streams().empty(); }, 10s));
        ASSERT_TRUE(v.service->session().subscribe(pa, kStream).ok());
    }
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return publisher.stream_viewers(kStream).size() == 2; }, 10s));
    // Only the direct links to the viewers are capped. The link to the server keeps its rate, so
    // handing viewers over is a real way out of the limit.
    for (const PeerId& v : {v1, v2}) a.set_send_rate(v, kViewerCap);

    // Frames of 15 KB at 30 a second until the publisher has delegated,
    // then at the rate it asks for.
    std::atomic<bool> sending{true};
    std::atomic<int64_t> frame_number{0};
    std::thread encoder([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = 0; sending.load(); ++n) {
            // Slept until a time counted from the start, not for a fixed span, so a slow frame
            // does not delay those after it.
            std::this_thread::sleep_until(start + std::chrono::microseconds(n * 33'333));
            const bool delegated = publisher.outgoing_stream_stats(kStream).value().forwarded > 0;
            // The rate is in bits per second: 2,400,000 / 8 / 30 gives frames of 10,000 bytes, and
            // from 3.6 Mbit/s upward the size stays at 15,000.
            const size_t bytes = delegated ? std::min<size_t>(kFrameBytes, bitrate.load() / 8 / 30) : kFrameBytes;
            // On every thirtieth frame the exchange is not evaluated, so a request pending then
            // stays set and makes the following frame a key frame too.
            const bool key = n % 30 == 0 || key_wanted.exchange(false);
            if (!publisher.send_frame(kStream, video_frame(n, key), media_payload(bytes, static_cast<uint8_t>(n))).ok())
                return;
            frame_number = n;
        }
    });
    // Kept in a variable and asserted only after the join: a failing ASSERT returns from the test,
    // and leaving while encoder is still joinable would end the whole program. The waits below
    // follow the same rule.
    const bool delegated = libkvel::testing::wait_until(
        [&] { return publisher.outgoing_stream_stats(kStream).value().forwarded > 0; }, 20s);
    // Frames that arrived before the handover was seen are subtracted later, so that they do not
    // count as its result.
    const uint64_t before[2] = {viewers[0].frames.load(), viewers[1].frames.load()};
    bool relayed_frames = false, reported = false;
    if (delegated) {
        relayed_frames = libkvel::testing::wait_until([&] {
            // Empty for as long as the server does not know the stream, so it is tested before
            // use.
            const auto at_server = server.session().incoming_stream_stats(pa, kStream);
            return at_server && at_server->forward_packets >= 30;
        }, 10s);
        reported = libkvel::testing::wait_until(
            [&] { return publisher.outgoing_stream_stats(kStream).value().forwarding_reports > 0; }, 10s);
        // Lets more frames arrive at the viewers before the encoder stops.
        std::this_thread::sleep_for(1s);
    }
    sending = false;
    encoder.join();

    ASSERT_TRUE(delegated) << "no upload limit found in 20 s; limit " << publisher.upload_limit().value_or(0);
    EXPECT_TRUE(relayed_frames);
    EXPECT_TRUE(reported) << "no forwarding report reached the publisher";
    const auto out = publisher.outgoing_stream_stats(kStream).value();
    const auto at_server = server.session().incoming_stream_stats(pa, kStream).value();
    EXPECT_TRUE(at_server.subscribed);
    // One viewer or both may have been handed over by now, so the server's count is compared with
    // the publisher's and not with a fixed 2.
    EXPECT_EQ(at_server.forward_count, out.forwarded);
    // Both counts are unsigned, so a sum of 0 is taken as neither having risen.
    EXPECT_EQ(at_server.frames_sealed + at_server.frames_unopened, 0u) << "the server opens nothing";
    EXPECT_EQ(server_frames.load(), 0u);
    uint64_t after_delegation = 0;
    for (int i = 0; i < 2; ++i) {
        const auto in = viewers[i].service->session().incoming_stream_stats(pa, kStream).value();
        EXPECT_EQ(in.frames_unopened, 0u) << "viewer " << i << " opens every frame with the publisher's key";
        // Added up over both viewers, since the handover may concern only one of them.
        after_delegation += viewers[i].frames.load() - before[i];
    }
    EXPECT_GT(after_delegation, 0u) << "frames reach the viewers through the server";

    // The hostile publisher: its stream offered to the server, then targets
    // of another room and an unknown one, then one it may have, then none.
    StreamDescription theirs = camera();
    // The server looks streams up by publisher and id together, and this id also differs from the
    // publisher's 1.
    theirs.id = 7;
    hostile.send(s.local_id(), theirs);
    // The request below names stream 7, so the server must have taken in its description first.
    ASSERT_TRUE(libkvel::testing::wait_until([&] {
        for (const auto& info : server.session().incoming_streams())
            if (info.publisher == ph) return true;
        return false;
    }, 5s));
    // v1 is connected but not allowed to this publisher, 0x77 is a peer no node here has, and v2
    // is allowed. The repeats check that a target is refused once per request: five entries give
    // two refusals and one forward.
    hostile.send(s.local_id(), ForwardRequest{7, 0, {v1, peer(0x77), v1, peer(0x77), v2}});
    // Kind 16 is decoded as ForwardRefused below. At least two suffice here; the exact number is
    // checked once late ones have had time to arrive.
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return hostile.got(16).size() >= 2; }, 5s));
    ASSERT_TRUE(libkvel::testing::wait_until(
        [&] { return server.session().incoming_stream_stats(ph, 7).value().forward_count == 1; }, 5s));
    // An empty list takes back the last target. The server then has no one to forward to and gives
    // up its own subscription, seen here as a message of kind 5, an Unsubscribe.
    hostile.send(s.local_id(), ForwardRequest{7, 0, {}});
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return !hostile.got(5).empty(); }, 5s));
    // Time for a surplus refusal to turn up, without which the exact count below would prove
    // little.
    std::this_thread::sleep_for(200ms);
    const auto refusals = hostile.got(16);
    ASSERT_EQ(refusals.size(), 2u) << "one refusal per refused target";
    // Refusals come in the order in which the targets first appear in the request.
    EXPECT_EQ(std::get<ForwardRefused>(refusals[0]), (ForwardRefused{7, v1}));
    EXPECT_EQ(std::get<ForwardRefused>(refusals[1]), (ForwardRefused{7, peer(0x77)}));
    EXPECT_EQ(std::get<Unsubscribe>(hostile.got(5).at(0)).stream_id, 7u);
    // The server still knows the stream, as value() needs, but no longer takes it.
    EXPECT_FALSE(server.session().incoming_stream_stats(ph, 7).value().subscribed);

    std::printf("delegated %llu of 2 viewers; server passed on %llu packets; %llu reports; %llu frames after\n",
                static_cast<unsigned long long>(out.forwarded),
                static_cast<unsigned long long>(at_server.forward_packets),
                static_cast<unsigned long long>(out.forwarding_reports),
                static_cast<unsigned long long>(after_delegation));
    // Stopped in the reverse of the order in which they were started. The counters their handlers
    // refer to were declared before the nodes and so outlive them, also when a failed ASSERT
    // leaves the test without reaching this loop.
    for (libkvel::Node* n : {&h, viewers[1].node.get(), viewers[0].node.get(), &s, &a}) n->stop();
}

}  // namespace
}  // namespace tolvenbridge
