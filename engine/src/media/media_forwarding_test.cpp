// Delegated forwarding over a room of in-memory sessions: a publisher, one
// or two servers and viewers, some of them reached only through a relay.
#include "engine/src/media/media_session.h"

#include "engine/src/media/media_packet.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenbridge {

// The session's kept upload plan and one made fresh from the same inputs,
// each written out in a form that does not depend on table order.
struct UploadPlanTestAccess {
    static std::shared_ptr<const void> kept_identity(MediaSession& session) { return session.upload_plan(); }
    static std::string kept(MediaSession& session) { return written(*session.upload_plan()); }
    static std::string fresh(MediaSession& session) { return written(*session.build_upload_plan()); }
    static size_t planned_peers(MediaSession& session) { return session.upload_plan()->upload.peers.size(); }

private:
    static std::string written(const MediaSession::UploadPlan& plan) {
        std::vector<std::string> lines;
        for (const auto& [peer, rate] : plan.upload.peers)
            lines.push_back("upload " + peer.short_hex() + " " + std::to_string(std::llround(rate)));
        for (const auto& [peer, routes] : plan.routes) {
            for (const auto& [id, stream] : routes.own)
                lines.push_back("own " + peer.short_hex() + " " + std::to_string(id) + (stream.expired() ? " gone" : ""));
            for (const auto& [key, stream] : routes.passed)
                lines.push_back("passed " + peer.short_hex() + " " + key.publisher.short_hex() + "/" +
                                std::to_string(key.stream_id) + (stream.expired() ? " gone" : ""));
        }
        std::sort(lines.begin(), lines.end());
        std::string out = "total " + std::to_string(std::llround(plan.upload.total)) + "\n";
        for (const std::string& line : lines) out += line + "\n";
        return out;
    }
};

namespace {

using libkvel::PeerId;
using testing::camera;
using testing::media_payload;
using testing::Member;
using testing::member_config;
using testing::peer;
using testing::Room;
using testing::server_config;
using testing::video_frame;
using testing::view_of;

constexpr uint8_t kUnsubscribeKind = 5, kForwardRequestKind = 12, kForwardRefusedKind = 16, kStreamKeyKind = 18;
constexpr RateRange kRates{100'000, 1'000'000, 2'000'000};

MediaServiceConfig publisher_config() {
    MediaServiceConfig c;
    c.forwarding = true;
    return c;
}

ForwardRequest request_of(const testing::Sent& sent) { return std::get<ForwardRequest>(sent.decoded()); }

// A 10 Mbit/s path sample with this many bytes delivered and frames expired so far.
libkvel::PathStats path(uint64_t delivered, uint64_t expired) {
    libkvel::PathStats s;
    s.established = true;
    s.bandwidth = s.pacing_rate = 10'000'000;
    s.smoothed_rtt_us = s.min_rtt_us = 20'000;
    s.delivered = delivered;
    s.live_expired = expired;
    return s;
}

// A publisher with a rated camera, servers and viewers; every viewer is
// linked to the publisher and to every server. Viewers marked relayed reach
// the publisher only through a relay circuit.
class ForwardingRoom {
public:
    ForwardingRoom(size_t viewers, size_t servers, std::vector<size_t> relayed,
                   MediaServiceConfig config = publisher_config()) {
        p = &room.add(0xa1, config);
        for (size_t i = 0; i < servers; ++i) s.push_back(&room.add(static_cast<uint8_t>(0xe1 + i), server_config()));
        for (size_t i = 0; i < viewers; ++i) v.push_back(&room.add(static_cast<uint8_t>(i + 1)));
        for (size_t i : relayed) p->node.set_relayed(v[i]->id);
        for (Member* server : s) room.link(*p, *server);
        for (Member* viewer : v) {
            room.link(*p, *viewer);
            for (Member* server : s) room.link(*server, *viewer);
        }
    }
    void publish(const StreamDescription& d = camera(), std::optional<RateRange> rates = kRates) {
        ASSERT_TRUE(p->session->publish(d, rates).ok());
        room.pump();
    }
    void subscribe_all(uint32_t id = camera().id) {
        for (Member* viewer : v) ASSERT_TRUE(viewer->session->subscribe(p->id, id).ok());
        room.pump();
    }
    uint64_t forwarded() { return p->session->outgoing_stream_stats(camera().id).value().forwarded; }
    std::vector<ForwardRequest> requests_to(Member& server) {
        std::vector<ForwardRequest> out;
        for (const auto& sent : room.wire.sent(p->id, server.id, kForwardRequestKind)) out.push_back(request_of(sent));
        return out;
    }
    Room room;
    Member* p = nullptr;
    std::vector<Member*> s;
    std::vector<Member*> v;
};

TEST(ForwardingTest, RelayedViewerIsHandedToAServerThatPassesTheStreamOnSealed) {
    ForwardingRoom r(2, 1, {0});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();

    EXPECT_EQ(r.forwarded(), 1u);
    EXPECT_EQ(r.p->session->stream_viewers(camera().id), (std::vector<PeerId>{r.v[0]->id, r.v[1]->id}));
    const auto requests = r.requests_to(server);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].peers, std::vector<PeerId>{r.v[0]->id});
    EXPECT_EQ(requests[0].max_bitrate, kRates.maximum);
    EXPECT_TRUE(r.room.wire.sent(r.p->id, server.id, kStreamKeyKind).empty()) << "a server gets no key";

    r.p->network.clear_media();
    for (int64_t n = 0; n < 3; ++n) ASSERT_TRUE(r.p->session->send_frame(1, video_frame(n, n == 0), media_payload(500, 7)).ok());
    r.room.pump();

    std::vector<PeerId> direct;
    for (const auto& m : r.p->network.media()) direct.push_back(m.to);
    EXPECT_EQ(direct, (std::vector<PeerId>{server.id, r.v[1]->id, server.id, r.v[1]->id, server.id, r.v[1]->id}));
    const auto relayed = server.network.media();
    ASSERT_EQ(relayed.size(), 3u);
    for (const auto& m : relayed) {
        EXPECT_EQ(m.to, r.v[0]->id);
        auto frame = read_relayed_frame(view_of(m.packet));
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(frame.value().publisher, r.p->id);
    }
    EXPECT_EQ(r.v[0]->frames_seen().size(), 3u);
    EXPECT_EQ(r.v[1]->frames_seen().size(), 3u);
    EXPECT_TRUE(server.frames_seen().empty());
    const auto at_server = server.session->incoming_stream_stats(r.p->id, camera().id).value();
    EXPECT_EQ(at_server.forward_count, 1u);
    EXPECT_EQ(at_server.forward_packets, 3u);
    EXPECT_EQ(at_server.frames_sealed + at_server.frames_unopened, 0u) << "a server opens nothing";
}

TEST(ForwardingTest, OnlyRatedVideoIsEverDelegated) {
    StreamDescription voice = testing::voice();
    voice.id = 1;
    struct Row {
        const char* name;
        bool forwarding;
        StreamDescription description;
        std::optional<RateRange> rates;
    } rows[] = {
        {"forwarding off", false, camera(), kRates},
        {"audio", true, voice, kRates},
        {"video without a controller", true, camera(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MediaServiceConfig config = publisher_config();
        config.forwarding = row.forwarding;
        ForwardingRoom r(1, 1, {0}, config);
        r.publish(row.description, row.rates);
        r.subscribe_all(row.description.id);
        EXPECT_EQ(r.forwarded(), 0u);
        EXPECT_TRUE(r.requests_to(*r.s[0]).empty());
    }
}

TEST(ForwardingTest, RefusedTargetIsAnsweredOnceAndServedDirectlyFromThenOn) {
    struct Row {
        const char* name;
        bool server_knows_viewer;
        bool check_refuses;
    } rows[] = {
        {"a peer the server does not know", false, false},
        {"a peer the forward check refuses", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room;
        Member& p = room.add(0xa1, publisher_config());
        Member& server = room.add(0xe1, server_config());
        Member& viewer = room.add(0x01);
        std::vector<std::pair<PeerId, PeerId>> asked;
        server.session->set_forward_check([&](const PeerId& publisher, const PeerId& target) {
            asked.emplace_back(publisher, target);
            return !row.check_refuses;
        });
        p.node.set_relayed(viewer.id);
        room.link(p, server);
        room.link(p, viewer);
        if (row.server_knows_viewer) room.link(server, viewer);
        ASSERT_TRUE(p.session->publish(camera(), kRates).ok());
        room.pump();
        ASSERT_TRUE(viewer.session->subscribe(p.id, 1).ok());
        room.pump();

        const auto refusals = room.wire.sent(server.id, p.id, kForwardRefusedKind);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(std::get<ForwardRefused>(refusals[0].decoded()), (ForwardRefused{1, viewer.id}));
        if (row.check_refuses) {
            EXPECT_EQ(asked, (std::vector<std::pair<PeerId, PeerId>>{{p.id, viewer.id}}));
        }
        // Asked once, told to stop, and never asked again for that viewer.
        std::vector<std::vector<PeerId>> lists;
        for (const auto& sent : room.wire.sent(p.id, server.id, kForwardRequestKind))
            lists.push_back(request_of(sent).peers);
        EXPECT_EQ(lists, (std::vector<std::vector<PeerId>>{{viewer.id}, {}}));
        EXPECT_EQ(p.session->outgoing_stream_stats(1).value().forwarded, 0u);
        EXPECT_EQ(p.session->stream_viewers(1), std::vector<PeerId>{viewer.id});
        ASSERT_TRUE(p.session->send_frame(1, video_frame(0, true), media_payload(100, 1)).ok());
        room.pump();
        EXPECT_EQ(viewer.frames_seen().size(), 1u);
        EXPECT_FALSE(server.session->incoming_stream_stats(p.id, 1).value().subscribed);
    }
}

TEST(ForwardingTest, EmptyListMakesTheServerDropItsTargetsAndUnsubscribe) {
    ForwardingRoom r(2, 1, {0});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();
    ASSERT_EQ(r.forwarded(), 1u);
    ASSERT_TRUE(server.session->incoming_stream_stats(r.p->id, 1).value().subscribed);

    r.v[0]->session->unsubscribe(r.p->id, 1);
    r.room.pump();

    const auto requests = r.requests_to(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].peers.empty());
    EXPECT_EQ(r.room.wire.sent(server.id, r.p->id, kUnsubscribeKind).size(), 1u);
    const auto at_server = server.session->incoming_stream_stats(r.p->id, 1).value();
    EXPECT_FALSE(at_server.subscribed);
    EXPECT_EQ(at_server.forward_count, 0u);
    // The server left the stream's subscribers when it forwarded to nobody.
    r.p->network.clear_media();
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(0, true), media_payload(100, 1)).ok());
    ASSERT_EQ(r.p->network.media().size(), 1u);
    EXPECT_EQ(r.p->network.media()[0].to, r.v[1]->id);
}

// A forward request holds at most 64 peers, so no forwarder is given more.
TEST(ForwardingTest, SixtyFiveRelayedViewersAreSplitOrKeptDirect) {
    struct Row {
        const char* name;
        size_t servers;
        uint64_t forwarded;
        std::vector<uint64_t> per_server;
    } rows[] = {
        {"one server: the 65th stays direct", 1, 64, {64}},
        {"two servers: 64 and 1", 2, 65, {64, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<size_t> all(65);
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        ForwardingRoom r(65, row.servers, all);
        r.publish();
        r.subscribe_all();
        EXPECT_EQ(r.forwarded(), row.forwarded);
        for (size_t i = 0; i < row.servers; ++i) {
            for (const ForwardRequest& request : r.requests_to(*r.s[i])) EXPECT_LE(request.peers.size(), kMaxForwardPeers);
            EXPECT_EQ(r.s[i]->session->incoming_stream_stats(r.p->id, 1).value().forward_count, row.per_server[i]);
        }
        EXPECT_EQ(r.p->session->undecodable(), 0u);
        for (Member* server : r.s) EXPECT_EQ(server->session->undecodable(), 0u);
        r.p->network.clear_media();
        ASSERT_TRUE(r.p->session->send_frame(1, video_frame(0, true), media_payload(100, 1)).ok());
        r.room.pump();
        for (Member* viewer : r.v) EXPECT_EQ(viewer->frames_seen().size(), 1u) << "every viewer is served";
    }
}

TEST(ForwardingTest, ForwarderUploadLimitTakesOneViewerBack) {
    ForwardingRoom r(2, 1, {0, 1});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();
    ASSERT_EQ(r.forwarded(), 2u);
    r.p->clock.advance(300'000);  // past the pacing of the subscriptions' requests
    const size_t before = r.p->key_requests_seen();

    r.p->session->on_control(server.id, UploadLimit{5'000'000});
    r.room.pump();

    EXPECT_EQ(r.forwarded(), 1u) << "at most one viewer per stream moves";
    EXPECT_EQ(r.requests_to(server).back().peers, std::vector<PeerId>{r.v[0]->id});
    EXPECT_EQ(r.p->key_requests_seen(), before + 1) << "the viewer back at the publisher needs a key frame";
}

TEST(ForwardingTest, ReportsAreTakenOnlyFromTheViewersForwarder) {
    ForwardingRoom r(2, 1, {0});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();
    ASSERT_EQ(r.forwarded(), 1u);
    ForwardingReport slow;
    slow.stream_id = 1;
    slow.subscriber = r.v[0]->id;
    slow.figures.round_trip = 2'000'000;  // far above 3/4 of the 400 ms budget

    // Not the viewer's forwarder, an unknown stream, a viewer served directly.
    r.p->session->on_control(r.v[1]->id, slow);
    ForwardingReport unknown = slow;
    unknown.stream_id = 9;
    r.p->session->on_control(server.id, unknown);
    ForwardingReport direct = slow;
    direct.subscriber = r.v[1]->id;
    r.p->session->on_control(server.id, direct);
    EXPECT_EQ(r.p->session->outgoing_stream_stats(1).value().forwarding_reports, 0u);

    // Too slow, but the viewer can be reached no other way.
    r.p->session->on_control(server.id, slow);
    EXPECT_EQ(r.p->session->outgoing_stream_stats(1).value().forwarding_reports, 1u);
    EXPECT_EQ(r.forwarded(), 1u);

    // Too slow once the viewer has a direct link: it comes back, for good.
    r.p->node.set_relayed(r.v[0]->id, false);
    r.p->session->on_control(server.id, slow);
    r.room.pump();
    EXPECT_EQ(r.forwarded(), 0u);
    r.p->node.set_relayed(r.v[0]->id);
    r.v[1]->session->unsubscribe(r.p->id, 1);  // replans the stream
    r.room.pump();
    EXPECT_EQ(r.forwarded(), 0u) << "the server is never asked again for that viewer";
}

TEST(ForwardingHostileTest, ForwardRequestsBuyBoundedWork) {
    Room room;
    Member& publisher = room.add(0xa1, publisher_config());
    Member& server = room.add(0xe1, server_config());
    room.link(publisher, server);
    ASSERT_TRUE(publisher.session->publish(camera(), kRates).ok());
    room.pump();
    room.wire.clear_log();

    struct Row {
        const char* name;
        ForwardRequest request;
        size_t refusals;
    } rows[] = {
        {"64 copies of one unknown id", {1, 0, std::vector<PeerId>(64, peer(0x77))}, 1},
        {"64 distinct unknown ids", {1, 0, {}}, 64},
        {"a stream never offered", {9, 0, {peer(0x77)}}, 0},
        {"the publisher itself", {1, 0, {publisher.id}}, 0},
    };
    for (uint8_t i = 0; i < 64; ++i) rows[1].request.peers.push_back(peer(static_cast<uint8_t>(0x10 + i)));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        room.wire.clear_log();
        server.session->on_control(publisher.id, row.request);
        EXPECT_EQ(room.wire.sent(server.id, publisher.id, kForwardRefusedKind).size(), row.refusals);
        EXPECT_EQ(server.session->incoming_stream_stats(publisher.id, 1).value().forward_count, 0u);
    }
    // 65 ids do not even read: counted, not answered.
    std::vector<uint8_t> wire;
    {
        Buffer b = encode_control(ForwardRequest{1, 0, std::vector<PeerId>(64, peer(0x77))});
        wire.assign(b.data(), b.data() + b.size());
    }
    room.wire.clear_log();
    const uint64_t undecodable = server.session->undecodable();
    // The count of peers follows the kind, the stream id and the rate as
    // single-byte varints here; one more peer than the reader takes.
    ASSERT_EQ(wire[3], 64);
    wire[3] = 65;
    wire.insert(wire.end(), 32, 0x77);
    Buffer b = Buffer::copy_of({wire.data(), wire.size()});
    server.node.arrive(publisher.id, b);
    EXPECT_EQ(server.session->undecodable(), undecodable + 1);
    EXPECT_TRUE(room.wire.sent(server.id, publisher.id, kForwardRefusedKind).empty());
}

// A frame sealed under a key from the wire log, as any holder of the key can.
Buffer sealed_frame(const StreamKey& key, int64_t n, bool key_frame) {
    EncodedFrame h = video_frame(n, key_frame);
    h.stream_id = camera().id;
    uint8_t header[kMaxMediaHeaderSize];
    MediaPacket::write_header(h, true, header);
    const Buffer sealed = SFrame::derive(key.key_id, key.base_key)
                              .seal(1'000'000, {header, static_cast<size_t>(MediaPacket::header_size(h))},
                                    libkvel::as_bytes("forged picture"));
    return MediaPacket::write(h, sealed, true).value();
}

// Every viewer holds the publisher's key. A frame numbered 2^40, relayed by
// a co-viewer or by a server, is not shown and does not stop the stream.
TEST(ForwardingHostileTest, ForgedFarAheadFrameNeitherShowsNorKillsTheStream) {
    for (bool from_server : {false, true}) {
        SCOPED_TRACE(from_server ? "relayed by a server" : "relayed by a co-viewer");
        Room room;
        Member& p = room.add(0xa1);
        Member& v = room.add(0xb1);
        Member& c = room.add(0xc1);
        Member& s = room.add(0xe1, server_config());
        room.link(p, v);
        room.link(p, c);
        room.link(v, c);
        room.link(s, v);
        ASSERT_TRUE(p.session->publish(camera()).ok());
        room.pump();
        for (Member* m : {&v, &c}) ASSERT_TRUE(m->session->subscribe(p.id, camera().id).ok());
        room.pump();
        int64_t n = 0;
        auto send = [&](int frames) {
            for (int i = 0; i < frames; ++i, ++n)
                ASSERT_TRUE(p.session->send_frame(camera().id, video_frame(n, n % 30 == 0), media_payload(300, 1)).ok());
            room.pump();
        };
        send(10);
        const auto keys = room.wire.sent(p.id, c.id, kStreamKeyKind);
        ASSERT_FALSE(keys.empty());
        const StreamKey key = std::get<StreamKey>(keys[0].decoded());
        const PeerId forger = from_server ? s.id : c.id;
        v.node.arrive(forger, write_relayed_frame(p.id, view_of(sealed_frame(key, int64_t{1} << 40, true))));
        send(90);
        const auto frames = v.frames_seen();
        EXPECT_EQ(frames.size(), 100u);
        EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                                 [](const auto& f) { return f.second.frame_number == int64_t{1} << 40; }));
        EXPECT_EQ(v.session->incoming_stream_stats(p.id, camera().id)->frames_refused, 1u);
        // A key frame straight from the publisher moves the position as far
        // as it likes, as when a stream resumes after a long pause.
        n += 5'000;
        n -= n % 30;
        send(30);
        EXPECT_EQ(v.frames_seen().size(), 130u);
        // After a silence as long as the stream's latency, a server's key
        // frame moves it too: a viewer it serves gets none from the publisher.
        v.clock.advance(camera().latency);
        n += 5'000;
        v.node.arrive(forger, write_relayed_frame(p.id, view_of(sealed_frame(key, n, true))));
        EXPECT_EQ(v.frames_seen().size(), from_server ? 131u : 130u);
    }
}

// No message names the member a limited publisher chose to forward to a
// viewer: the first member to relay stands for it until it falls silent for
// the stream's latency, and without a limit no member relays at all.
TEST(ForwardingHostileTest, MemberRelaysOnlyForALimitedPublisherOneAtATime) {
    Room room;
    Member& p = room.add(0xa1);
    Member& v = room.add(0xb1);
    Member& x = room.add(0xc1);
    Member& y = room.add(0xd1);
    for (Member* m : {&v, &x, &y}) room.link(p, *m);
    room.link(v, x);
    room.link(v, y);
    ASSERT_TRUE(p.session->publish(camera()).ok());
    room.pump();
    ASSERT_TRUE(v.session->subscribe(p.id, camera().id).ok());
    room.pump();
    const StreamKey key = std::get<StreamKey>(room.wire.sent(p.id, v.id, kStreamKeyKind).at(0).decoded());
    int64_t n = 0;
    auto relay = [&](Member& from, bool key_frame = false) {
        v.node.arrive(from.id, write_relayed_frame(p.id, view_of(sealed_frame(key, n, key_frame || n == 0))));
        ++n;
    };
    relay(x);
    EXPECT_TRUE(v.frames_seen().empty()) << "no limit, no member forwarding";
    v.session->on_control(p.id, UploadLimit{1'000'000});
    n = 0;
    for (int i = 0; i < 5; ++i) relay(x);
    relay(y);
    EXPECT_EQ(v.frames_seen().size(), 5u);
    v.clock.advance(camera().latency + 1);
    relay(y, true);
    EXPECT_EQ(v.frames_seen().size(), 6u) << "the first forwarder fell silent";
    relay(x);
    EXPECT_EQ(v.frames_seen().size(), 6u);
    EXPECT_EQ(v.session->incoming_stream_stats(p.id, camera().id)->frames_refused, 3u);
}

// A hostile member hands a server frames of another's stream: the server
// passes on only what comes from the stream's publisher.
TEST(ForwardingHostileTest, ServerPassesOnOnlyThePublishersFrames) {
    ForwardingRoom r(1, 1, {0});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();
    ASSERT_EQ(r.forwarded(), 1u);
    Member& evil = r.room.add(0x66);
    r.room.link(evil, server);
    server.network.clear_media();
    for (int64_t n = 0; n < 100; ++n) {
        EncodedFrame h = video_frame(1'000 + n, true);
        h.stream_id = camera().id;
        const Buffer packet = MediaPacket::write(h, media_payload(200, 6), false).value();
        server.node.arrive(evil.id, write_relayed_frame(r.p->id, view_of(packet)));
        server.node.arrive(evil.id, packet);
    }
    EXPECT_TRUE(server.network.media().empty()) << server.network.media().size() << " of 200 injected passed on";
    EXPECT_EQ(server.session->incoming_stream_stats(r.p->id, camera().id)->frames_refused, 100u);
    // The publisher's own frames still pass.
    for (int64_t n = 0; n < 3; ++n) ASSERT_TRUE(r.p->session->send_frame(1, video_frame(n, n == 0), media_payload(500, 7)).ok());
    r.room.pump();
    EXPECT_EQ(server.network.media().size(), 3u);
    EXPECT_EQ(r.v[0]->frames_seen().size(), 3u);
}

// A publisher names many targets to a member that watches its stream: the
// member relays only to a few members it links to, and within the upload
// limit it announced.
TEST(ForwardingHostileTest, MemberForwardingIsBounded) {
    Room room;
    Member& p = room.add(0xa1);
    Member& m = room.add(0xb1);
    Member& server = room.add(0xe1, server_config());
    room.link(p, m);
    room.link(m, server);
    std::vector<Member*> targets;
    for (uint8_t i = 0; i < 6; ++i) {
        targets.push_back(&room.add(static_cast<uint8_t>(0x10 + i)));
        room.link(m, *targets.back());
    }
    ASSERT_TRUE(p.session->publish(camera(), kRates).ok());
    room.pump();
    ASSERT_TRUE(m.session->subscribe(p.id, camera().id).ok());
    room.pump();
    ForwardRequest request{camera().id, kRates.maximum, {}};
    for (Member* t : targets) request.peers.push_back(t->id);
    request.peers.push_back(server.id);
    request.peers.push_back(peer(0x77));  // not linked
    room.wire.clear_log();
    m.session->on_control(p.id, request);
    EXPECT_EQ(m.session->incoming_stream_stats(p.id, camera().id)->forward_count, MediaSession::kMaxMemberForwardTargets);
    std::vector<PeerId> refused;
    for (const auto& sent : room.wire.sent(m.id, p.id, kForwardRefusedKind))
        refused.push_back(std::get<ForwardRefused>(sent.decoded()).subscriber);
    EXPECT_EQ(refused, (std::vector<PeerId>{targets[4]->id, targets[5]->id, server.id, peer(0x77)}));

    // Congested paths to its targets give the member an upload limit.
    for (size_t i = 0; i < 4; ++i) m.session->on_path_stats(testing::link_of(targets[i]->id), path(0, 0));
    m.clock.advance(100'000);
    for (size_t i = 0; i < 2; ++i) m.session->on_path_stats(testing::link_of(targets[i]->id), path(18'750, 1));
    const std::optional<uint64_t> limit = m.session->upload_limit();
    ASSERT_TRUE(limit);
    m.network.clear_media();
    // Two seconds of 50 KB frames, 30 a second, for four targets.
    constexpr size_t kFrame = 50'000;
    for (int64_t n = 0; n < 60; ++n) {
        ASSERT_TRUE(p.session->send_frame(camera().id, video_frame(n, n % 10 == 0), media_payload(kFrame, 1)).ok());
        room.pump();
        m.clock.advance(33'334);
    }
    uint64_t uploaded = 0;
    for (const auto& sent : m.network.media()) uploaded += sent.packet.size();
    const uint64_t received = m.session->incoming_stream_stats(p.id, camera().id)->bytes_received;
    EXPECT_GT(uploaded, 0u) << received;
    EXPECT_LE(uploaded, 2 * *limit / 8) << "uploaded " << uploaded << " for " << received << " received";
}

// An upload limit found while the server already forwards to one viewer
// hands the other two to it as well. The plan the limit is then shared by
// is the one after that hand-over: the server is the only direct receiver,
// so there is nothing to share and no send rate is set.
TEST(ForwardingTest, LimitIsSharedByThePlanAfterItsHandOver) {
    ForwardingRoom r(3, 1, {2});
    Member& server = *r.s[0];
    r.publish();
    r.subscribe_all();
    ASSERT_EQ(r.requests_to(server).back().peers, std::vector<PeerId>{r.v[2]->id});
    const auto sample = [&](Member& v, uint64_t delivered, uint64_t expired) {
        r.p->session->on_path_stats(testing::link_of(v.id), path(delivered, expired));
    };
    for (Member* m : {r.v[0], r.v[1], &server}) sample(*m, 0, 0);
    r.p->clock.advance(100'000);
    sample(*r.v[0], 18'750, 1);
    sample(*r.v[1], 18'750, 1);
    ASSERT_EQ(r.p->session->upload_limit(), 3'000'000u);
    EXPECT_EQ(r.requests_to(server).back().peers, (std::vector<PeerId>{r.v[0]->id, r.v[1]->id, r.v[2]->id}));
    EXPECT_TRUE(r.p->node.send_rates().empty());
}

// A server with an upload limit shares it among its forward targets by
// the rates it forwards to each. The shares follow every change to its
// forward lists, each seen by the next path sample of a target.
TEST(ForwardingTest, ServerSharesFollowEveryChangeToItsForwarding) {
    Room room;
    Member& server = room.add(0xe1, server_config());
    Member& p1 = room.add(0xa1);
    Member& p2 = room.add(0xa2);
    Member& t1 = room.add(0x11);
    Member& t2 = room.add(0x12);
    for (Member* m : {&p1, &p2, &t1, &t2}) room.link(server, *m);
    for (Member* p : {&p1, &p2}) ASSERT_TRUE(p->session->publish(camera(), kRates).ok());
    room.pump();
    const auto forward = [&](Member& from, uint32_t rate, std::vector<PeerId> to) {
        server.session->on_control(from.id, ForwardRequest{camera().id, rate, std::move(to)});
        room.pump();
    };
    forward(p1, 1'000'000, {t1.id});
    forward(p2, 1'000'000, {t2.id});
    const auto sample = [&](Member& t, uint64_t delivered, uint64_t expired) {
        server.session->on_path_stats(testing::link_of(t.id), path(delivered, expired));
    };
    // Both targets' paths expire frames within a second: the limit.
    sample(t1, 0, 0);
    sample(t2, 0, 0);
    server.clock.advance(100'000);
    sample(t1, 18'750, 1);
    sample(t2, 18'750, 1);
    ASSERT_EQ(server.session->upload_limit(), 3'000'000u);
    const auto rate_to = [&](const Member& t) {
        std::optional<uint64_t> last;
        for (const auto& [id, rate] : server.node.send_rates())
            if (id == t.id) last = rate;
        return last;
    };
    ASSERT_EQ(rate_to(t1), 1'500'000u);

    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t t1, t2;  // 3,000,000 x each one's forwarded rate / the total; 0 clears it
    };
    const Step steps[] = {
        {"p2's stream is forwarded at 3 Mbit/s", [&] { forward(p2, 3'000'000, {t2.id}); }, 750'000, 2'250'000},
        {"p1's stream goes to t2 as well", [&] { forward(p1, 1'000'000, {t1.id, t2.id}); }, 600'000, 2'400'000},
        {"p2 forwards to nobody", [&] { forward(p2, 3'000'000, {}); }, 1'500'000, 1'500'000},
        {"p2 forwards to t2 again", [&] { forward(p2, 3'000'000, {t2.id}); }, 600'000, 2'400'000},
        {"p2 leaves", [&] { room.unlink(server, p2); }, 1'500'000, 1'500'000},
        // Nothing is left to share: t1's rate is cleared; t2, gone, is told nothing.
        {"t2 leaves", [&] { room.unlink(server, t2); }, 0, 1'500'000},
    };
    uint64_t delivered = 18'750;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        server.clock.advance(100'000);
        delivered += 18'750;
        sample(t1, delivered, 1);  // no new expiry: the limit stays
        ASSERT_EQ(server.session->upload_limit(), 3'000'000u);
        EXPECT_EQ(rate_to(t1), step.t1);
        EXPECT_EQ(rate_to(t2), step.t2);
    }
}

// "No limit" said again and again replans nothing; lifting a limit does.
TEST(ForwardingHostileTest, RepeatedNoLimitBuysNoReplanning) {
    ForwardingRoom r(1, 1, {});
    r.publish();
    r.subscribe_all();
    const uint64_t asks = r.p->network.relayed_asks.load();
    for (int i = 0; i < 1000; ++i) r.p->session->on_control(r.v[0]->id, UploadLimit{});
    EXPECT_EQ(r.p->network.relayed_asks.load(), asks);
    r.p->session->on_control(r.v[0]->id, UploadLimit{1'000'000});
    r.p->session->on_control(r.v[0]->id, UploadLimit{});
    EXPECT_EQ(r.p->network.relayed_asks.load(), asks + 1);
}

// The upload plan is kept and made again only when what it is made of
// changes. Through a table of subscriptions and rate changes, with path
// samples between them, the kept plan of the publisher and of the server
// it hands two relayed viewers to is the plan made fresh from the same
// inputs, and a sample with nothing changed keeps the plan it had.
TEST(ForwardingTest, KeptUploadPlanIsThePlanMadeFresh) {
    ForwardingRoom r(4, 1, {2, 3});
    Member& server = *r.s[0];
    constexpr uint32_t kSmall = 6;
    StreamDescription small = camera();
    small.id = kSmall;
    struct Step {
        const char* what;
        std::function<void()> change;  // none: only a sample passes
        size_t publisher_peers, server_peers;  // receivers each one plans upload to
    };
    const Step steps[] = {
        {"the camera is published", [&] { r.publish(); }, 0, 0},
        {"every viewer subscribes", [&] { r.subscribe_all(); }, 3, 2},
        {"a sample passes", nullptr, 3, 2},
        {"the camera's maximum rises",
         [&] { ASSERT_TRUE(r.p->session->set_rate_range(camera().id, RateRange{100'000, 1'000'000, 3'000'000}).ok()); },
         3, 2},
        {"a direct viewer unsubscribes", [&] { r.v[0]->session->unsubscribe(r.p->id, camera().id); }, 2, 2},
        {"a relayed viewer unsubscribes", [&] { r.v[3]->session->unsubscribe(r.p->id, camera().id); }, 2, 1},
        {"a second stream goes to a direct and a relayed viewer",
         [&] {
             r.publish(small, RateRange{100'000, 500'000, 500'000});
             for (Member* viewer : {r.v[0], r.v[3]}) ASSERT_TRUE(viewer->session->subscribe(r.p->id, kSmall).ok());
         },
         3, 2},
        {"a sample passes", nullptr, 3, 2},
        {"the second stream's maximum falls",
         [&] { ASSERT_TRUE(r.p->session->set_rate_range(kSmall, RateRange{100'000, 200'000, 200'000}).ok()); }, 3, 2},
        {"a relayed viewer leaves",
         [&] {
             r.room.unlink(*r.p, *r.v[2]);
             r.room.unlink(server, *r.v[2]);
         },
         3, 1},
        {"the camera is unpublished", [&] { r.p->session->unpublish(camera().id); }, 2, 1},
    };
    uint64_t delivered = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::shared_ptr<const void> before = UploadPlanTestAccess::kept_identity(*r.p->session);
        if (step.change) step.change();
        r.room.pump();
        for (Member* m : {r.p, &server}) {
            EXPECT_EQ(UploadPlanTestAccess::kept(*m->session), UploadPlanTestAccess::fresh(*m->session));
        }
        r.p->clock.advance(100'000);
        server.clock.advance(100'000);
        delivered += 18'750;
        for (Member* viewer : r.v) {
            r.p->session->on_path_stats(testing::link_of(viewer->id), path(delivered, 0));
            server.session->on_path_stats(testing::link_of(viewer->id), path(delivered, 0));
        }
        r.p->session->on_path_stats(testing::link_of(server.id), path(delivered, 0));
        for (Member* m : {r.p, &server}) {
            EXPECT_EQ(UploadPlanTestAccess::kept(*m->session), UploadPlanTestAccess::fresh(*m->session));
        }
        EXPECT_EQ(UploadPlanTestAccess::planned_peers(*r.p->session), step.publisher_peers);
        EXPECT_EQ(UploadPlanTestAccess::planned_peers(*server.session), step.server_peers);
        if (!step.change) {
            EXPECT_EQ(UploadPlanTestAccess::kept_identity(*r.p->session), before) << "made again";
        }
    }
}

}  // namespace
}  // namespace tolvenbridge
