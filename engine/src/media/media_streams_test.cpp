// Streams and the media path over a room of in-memory sessions: publishing,
// subscribing, sealing once per frame, key-frame pacing and repair, key
// rotation when a viewer leaves, and a publisher that starts again.
#include "engine/src/media/media_session.h"
#include "engine/src/media/peer_order.h"

#include "engine/src/media/media_packet.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace tolvenbridge {
namespace {

using libkvel::PeerId;
using testing::camera;
using testing::kStart;
using testing::link_of;
using testing::Member;
using testing::member_config;
using testing::NodeMedia;
using testing::peer;
using testing::Room;
using testing::Sent;
using testing::view_of;
using testing::voice;

constexpr uint8_t kSubscribeKind = 4, kStreamKeyKind = 18;

EncodedFrame header_of(int64_t n, bool key, std::optional<int64_t> reference = std::nullopt) {
    EncodedFrame f;
    f.frame_number = n;
    f.timestamp = n * 33'333;
    f.key_frame = key;
    if (reference) {
        f.references[0] = *reference;
        f.reference_count = 1;
    }
    return f;
}

// A payload in a pooled block with the headroom a media header needs.
Buffer payload_of(size_t n, uint8_t fill) {
    Buffer b = Buffer::allocate(n, kMediaHeadroom);
    std::fill_n(b.extend(n), n, fill);
    return b;
}

std::vector<uint8_t> bytes_of(const Buffer& b) { return {b.data(), b.data() + b.size()}; }

// What the media packet says: its header and, when sealed, the SFrame
// header's key id and counter.
struct Seen {
    EncodedFrame header;
    bool sealed = false;
    uint64_t key_id = 0;
    uint64_t counter = 0;
};
Seen read_packet(const Buffer& packet) {
    auto p = MediaPacket::read(view_of(packet));
    EXPECT_TRUE(p.ok());
    Seen s;
    if (!p.ok()) return s;
    s.header = p.value().header;
    s.sealed = p.value().sealed;
    if (s.sealed) {
        auto h = SFrame::parse_header(view_of(packet).subspan(p.value().payload_offset));
        EXPECT_TRUE(h.ok());
        if (h.ok()) {
            s.key_id = h.value().key_id;
            s.counter = h.value().counter;
        }
    }
    return s;
}

// A publisher and two viewers, all linked and identified, the viewers
// subscribed to the publisher's camera and voice.
class StreamRoomTest : public ::testing::Test {
protected:
    void SetUp() override { make(member_config()); }
    void make(MediaServiceConfig config) {
        p = &room.add(0xa1, config);
        v1 = &room.add(0xb1, config);
        v2 = &room.add(0xc1, config);
        room.link(*p, *v1);
        room.link(*p, *v2);
        room.link(*v1, *v2);
        ASSERT_TRUE(p->session->publish(camera()).ok());
        ASSERT_TRUE(p->session->publish(voice()).ok());
        room.pump();
        for (Member* v : {v1, v2}) {
            ASSERT_TRUE(v->session->subscribe(p->id, camera().id).ok());
            ASSERT_TRUE(v->session->subscribe(p->id, voice().id).ok());
        }
        room.pump();
    }
    void advance(int64_t us) {
        for (Member* m : {p, v1, v2}) m->clock.advance(us);
    }
    std::vector<std::pair<PeerId, EncodedFrame>> frames_of(Member& v, uint32_t stream) {
        std::vector<std::pair<PeerId, EncodedFrame>> out;
        for (auto& f : v.frames_seen())
            if (f.second.stream_id == stream) out.push_back(f);
        return out;
    }
    Room room;
    Member* p = nullptr;
    Member* v1 = nullptr;
    Member* v2 = nullptr;
};

TEST_F(StreamRoomTest, FramesReachBothViewersInOrderSealedOnce) {
    EXPECT_EQ(p->session->stream_viewers(camera().id), (std::vector<PeerId>{v1->id, v2->id}));
    p->network.clear_media();
    std::vector<const uint8_t*> payload_at;
    for (int64_t n = 0; n < 6; ++n) {
        Buffer video = payload_of(1000 + static_cast<size_t>(n), static_cast<uint8_t>(n));
        Buffer audio = payload_of(80, static_cast<uint8_t>(0x80 + n));
        ASSERT_TRUE(p->session->send_frame(camera().id, header_of(n, n % 3 == 0, n % 3 ? std::optional(n - 1) : std::nullopt),
                                           video)
                        .ok());
        ASSERT_TRUE(p->session->send_frame(voice().id, header_of(n, true), audio).ok());
        advance(33'333);
    }
    room.pump();

    // Every frame became one packet, sealed once (one SFrame counter) and
    // handed by that one Buffer to both viewers.
    const auto sends = p->network.media();
    ASSERT_EQ(sends.size(), 24u);
    std::map<uint64_t, std::vector<NodeMedia::MediaSend>> by_counter;
    for (const auto& s : sends) {
        const Seen seen = read_packet(s.packet);
        EXPECT_TRUE(seen.sealed);
        EXPECT_EQ(seen.key_id, 0u);
        by_counter[seen.counter].push_back(s);
    }
    ASSERT_EQ(by_counter.size(), 12u);
    uint64_t expected_counter = 0;
    for (const auto& [counter, both] : by_counter) {
        EXPECT_EQ(counter, expected_counter++);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[0].packet.data(), both[1].packet.data()) << "one packet for every viewer";
        EXPECT_NE(both[0].to, both[1].to);
    }

    for (Member* v : {v1, v2}) {
        SCOPED_TRACE(v->id.short_hex());
        const auto video = frames_of(*v, camera().id);
        const auto audio = frames_of(*v, voice().id);
        ASSERT_EQ(video.size(), 6u);
        ASSERT_EQ(audio.size(), 6u);
        for (int64_t n = 0; n < 6; ++n) {
            EXPECT_EQ(video[n].first, p->id);
            EXPECT_EQ(video[n].second.frame_number, n);
            EXPECT_EQ(video[n].second.key_frame, n % 3 == 0);
            EXPECT_EQ(bytes_of(video[n].second.payload), bytes_of(payload_of(1000 + static_cast<size_t>(n), static_cast<uint8_t>(n))));
            EXPECT_EQ(bytes_of(audio[n].second.payload), bytes_of(payload_of(80, static_cast<uint8_t>(0x80 + n))));
        }
        const auto stats = v->session->incoming_stream_stats(p->id, camera().id);
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->frames_sealed, 6u);
        EXPECT_EQ(stats->frames_unopened, 0u);
    }
    const auto out = p->session->outgoing_stream_stats(camera().id);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames_sent, 6u);
    EXPECT_EQ(out->key_frames_sent, 2u);
    EXPECT_EQ(out->packets, 12u);
    EXPECT_EQ(out->viewers, 2u);
}

// Without sealing, the media header goes into the payload's own headroom:
// the packet is the caller's block, not a copy of it.
TEST(StreamPathTest, UnsealedPacketIsThePayloadsOwnBlock) {
    MediaServiceConfig config = member_config();
    config.sframe = false;
    Room room;
    Member& p = room.add(0xa1, config);
    Member& v1 = room.add(0xb1, config);
    Member& v2 = room.add(0xc1, config);
    room.link(p, v1);
    room.link(p, v2);
    ASSERT_TRUE(p.session->publish(camera()).ok());
    room.pump();
    ASSERT_TRUE(v1.session->subscribe(p.id, 1).ok());
    ASSERT_TRUE(v2.session->subscribe(p.id, 1).ok());
    room.pump();
    Buffer payload = payload_of(5000, 7);
    const uint8_t* at = payload.data();
    const EncodedFrame h = header_of(0, true);
    ASSERT_TRUE(p.session->send_frame(1, h, payload).ok());
    const auto sends = p.network.media();
    ASSERT_EQ(sends.size(), 2u);
    for (const auto& s : sends) {
        EXPECT_EQ(s.packet.data() + MediaPacket::header_size(h), at);
        EXPECT_FALSE(read_packet(s.packet).sealed);
    }
    room.pump();
    EXPECT_EQ(v1.frames.size(), 1u);
    EXPECT_EQ(v2.frames.size(), 1u);
    // No key is ever handed out with sealing off.
    for (Member* v : {&v1, &v2}) EXPECT_TRUE(room.wire.sent(p.id, v->id, kStreamKeyKind).empty());
}

TEST_F(StreamRoomTest, KeyFrameRequestsReachTheEncoderAtMostEvery200ms) {
    // The two subscriptions asked once: the second came within the interval.
    EXPECT_EQ(p->key_requests, std::vector<uint32_t>{camera().id});
    advance(100'000);
    v1->session->request_key_frame(p->id, camera().id);
    room.pump();
    EXPECT_EQ(p->key_requests.size(), 1u) << "deferred: within 200 ms of the last";
    advance(100'000);
    v2->session->request_key_frame(p->id, camera().id);
    room.pump();
    EXPECT_EQ(p->key_requests.size(), 2u);
    // A key frame sent resets the clock for requests.
    p->network.clear_media();
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(0, true), payload_of(100, 1)).ok());
    for (const auto& s : p->network.media()) p->session->on_delivery(s.to, s.message_id, true);
    advance(150'000);
    v1->session->request_key_frame(p->id, camera().id);
    room.pump();
    EXPECT_EQ(p->key_requests.size(), 2u);
    // Requests for sound are counted but never reach an encoder.
    v1->session->request_key_frame(p->id, voice().id);
    advance(300'000);
    v1->session->request_key_frame(p->id, voice().id);
    room.pump();
    EXPECT_EQ(p->key_requests.size(), 2u);
    EXPECT_EQ(p->session->outgoing_stream_stats(voice().id)->requests_received, 2u);
}

TEST_F(StreamRoomTest, ViewerLeavingRotatesTheKeyOnceAndFramesStayDecodable) {
    int64_t n = 0;
    auto send_video = [&] {
        const bool key = n == 0;
        ASSERT_TRUE(p->session->send_frame(camera().id, header_of(n, key, key ? std::nullopt : std::optional(n - 1)),
                                           payload_of(300, static_cast<uint8_t>(n)))
                        .ok());
        ++n;
    };
    send_video();
    room.pump();
    room.wire.clear_log();
    p->network.clear_media();
    room.unlink(*p, *v1);
    EXPECT_TRUE(room.wire.sent(p->id, v1->id, kStreamKeyKind).empty());
    const auto keys = room.wire.sent(p->id, v2->id, kStreamKeyKind);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(std::get<StreamKey>(keys[0].decoded()).key_id, 1u);

    // For a second the old key still seals, then the new one.
    for (int i = 0; i < 15; ++i) {
        send_video();
        advance(100'000);
        room.pump();
    }
    std::vector<uint64_t> key_ids;
    for (const auto& s : p->network.media()) key_ids.push_back(read_packet(s.packet).key_id);
    ASSERT_EQ(key_ids.size(), 15u);
    EXPECT_EQ(std::count(key_ids.begin(), key_ids.end(), 0u), 10);
    EXPECT_EQ(std::count(key_ids.begin(), key_ids.end(), 1u), 5);
    EXPECT_TRUE(std::is_sorted(key_ids.begin(), key_ids.end()));
    EXPECT_EQ(frames_of(*v2, camera().id).size(), 16u) << "every frame opened across the switch";
    EXPECT_EQ(v2->session->incoming_stream_stats(p->id, camera().id)->frames_unopened, 0u);
    EXPECT_EQ(room.wire.sent(p->id, v2->id, kStreamKeyKind).size(), 1u);
}

TEST_F(StreamRoomTest, LostKeyFrameBringsANewOne) {
    p->network.clear_media();
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(0, true), payload_of(2000, 1)).ok());
    const auto sends = p->network.media();
    ASSERT_EQ(sends.size(), 2u);
    const uint64_t id = sends[0].message_id;
    EXPECT_EQ(id & 0xffff'ffff'ffffull, 1u) << "frame number + 1";
    const size_t asked = p->key_requests.size();
    advance(250'000);
    // Delivered to one viewer; lost on the way to the other.
    p->session->on_delivery(v1->id, id, true);
    EXPECT_EQ(p->key_requests.size(), asked);
    p->session->on_delivery(v2->id, id, false);
    ASSERT_EQ(p->key_requests.size(), asked + 1);

    // A delta frame lost after a newer key frame went out needs nothing.
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(1, false, 0), payload_of(200, 2)).ok());
    advance(250'000);
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(2, true), payload_of(200, 3)).ok());
    advance(250'000);
    const auto later = p->network.media();
    uint64_t delta_id = 0;
    for (const auto& s : later)
        if (read_packet(s.packet).header.frame_number == 1) delta_id = s.message_id;
    p->session->on_delivery(v1->id, delta_id, false);
    EXPECT_EQ(p->key_requests.size(), asked + 1);
}

TEST_F(StreamRoomTest, DeadlinesAndPrioritiesFollowTheFrameClass) {
    p->network.clear_media();
    ASSERT_TRUE(p->session->send_frame(voice().id, header_of(0, true), payload_of(60, 1)).ok());
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(0, true), payload_of(600, 1)).ok());
    advance(40'000);
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(1, false, 0), payload_of(600, 2)).ok());
    advance(40'000);
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(2, false, 1), payload_of(600, 3)).ok());
    std::vector<std::tuple<int64_t, uint64_t, int>> to_v1;
    for (const auto& s : p->network.media())
        if (s.to == v1->id) to_v1.emplace_back(s.deadline_us, s.message_id >> 48, s.priority);
    const int64_t base = camera().latency;
    ASSERT_EQ(to_v1.size(), 4u);
    EXPECT_EQ(to_v1[0], std::make_tuple(voice().latency, uint64_t{0}, 0)) << "voice: no report asked";
    EXPECT_EQ(std::get<0>(to_v1[1]), base + 400'000) << "first key frame, round trip unknown";
    EXPECT_EQ(std::get<2>(to_v1[1]), 1);
    EXPECT_NE(std::get<1>(to_v1[1]), 0u);
    EXPECT_EQ(std::get<0>(to_v1[2]), base + 380'000) << "shrinks by half the time since";
    EXPECT_EQ(std::get<2>(to_v1[2]), 2);
    EXPECT_EQ(std::get<0>(to_v1[3]), base + 360'000);
}

TEST_F(StreamRoomTest, SendFrameRefusesWhatItCannotSend) {
    const uint64_t header = MediaPacket::header_size(header_of(1, true));
    const uint64_t most = 4'194'304 - 66 - header;
    struct Case {
        const char* what;
        uint32_t stream;
        EncodedFrame frame;
        uint64_t size;
        bool ok;
    };
    EncodedFrame bad_reference = header_of(5, false, 5);
    EncodedFrame bad_layer = header_of(6, true);
    bad_layer.layer = 8;
    const Case cases[] = {
        {"unknown stream", 99, header_of(0, true), 10, false},
        {"first frame", 1, header_of(0, true), 10, true},
        {"same number again", 1, header_of(0, true), 10, false},
        {"largest payload", 1, header_of(1, true), most, true},
        {"one byte more", 1, header_of(2, true), most + 1, false},
        {"reference not below", 1, bad_reference, 10, false},
        {"layer above 7", 1, bad_layer, 10, false},
        {"numbers may skip", 1, header_of(9, true), 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer payload = Buffer::allocate(c.size, kMediaHeadroom);
        payload.extend(c.size);
        EXPECT_EQ(p->session->send_frame(c.stream, c.frame, payload).ok(), c.ok);
    }
    EXPECT_EQ(p->session->outgoing_stream_stats(1)->frames_sent, 3u);
}

TEST_F(StreamRoomTest, BlockedViewerSkipsFramesAndRestartsAtAKeyFrame) {
    p->network.clear_media();
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(0, true), payload_of(100, 0)).ok());
    p->network.refuse_media = true;
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(1, false, 0), payload_of(100, 1)).ok());
    p->network.refuse_media = false;
    // Both refused: both peers are blocked, and the next usable frame is withheld.
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(2, false, 1), payload_of(100, 2)).ok());
    EXPECT_EQ(p->network.media().size(), 4u);
    p->session->on_writable(link_of(v1->id));
    p->session->on_writable(link_of(v2->id));
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(3, false, 2), payload_of(100, 3)).ok());
    EXPECT_EQ(p->network.media().size(), 4u) << "a delta frame is no use to them now";
    advance(250'000);
    ASSERT_TRUE(p->session->send_frame(camera().id, header_of(4, true), payload_of(100, 4)).ok());
    EXPECT_EQ(p->network.media().size(), 6u);
    const auto stats = p->session->outgoing_stream_stats(camera().id);
    EXPECT_EQ(stats->resets, 2u);
    EXPECT_EQ(stats->waiting, 2u);
}

TEST_F(StreamRoomTest, SubscriptionsAndOffersFollowTheirRules) {
    // Subscribing twice sends one subscribe; unsubscribing what is not
    // subscribed sends nothing.
    room.wire.clear_log();
    EXPECT_TRUE(v1->session->subscribe(p->id, camera().id).ok());
    EXPECT_EQ(v1->session->subscribe(p->id, 77).error(), ErrorCode::InvalidArgument);
    v1->session->unsubscribe(p->id, camera().id);
    v1->session->unsubscribe(p->id, camera().id);
    EXPECT_EQ(room.wire.kinds(v1->id, p->id), std::vector<int>{5});
    room.pump();
    EXPECT_EQ(p->session->stream_viewers(camera().id), std::vector<PeerId>{v2->id});

    // A re-offer keeps the subscription and tells the handler again.
    StreamDescription wider = camera();
    wider.format = VideoInfo{1920, 1080, 30, 1};
    ASSERT_TRUE(p->session->update_stream(wider).ok());
    room.pump();
    EXPECT_TRUE(v2->session->incoming_stream_stats(p->id, camera().id)->subscribed);
    EXPECT_EQ(v2->offered.back().second, wider);

    // Taken ids and invalid descriptions are refused; unpublish withdraws.
    EXPECT_EQ(p->session->publish(camera()).error(), ErrorCode::InvalidArgument);
    StreamDescription instant = camera();
    instant.id = 9;
    instant.latency = 0;
    EXPECT_EQ(p->session->publish(instant).error(), ErrorCode::InvalidArgument);
    instant.latency = 1;
    EXPECT_EQ(p->session->publish(instant, RateRange{0, 1, 2}).error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(p->session->publish(instant, RateRange{3, 2, 4}).error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(p->session->stream_viewers(camera().id), std::vector<PeerId>{v2->id});
    p->session->unpublish(camera().id);
    room.pump();
    EXPECT_EQ(v2->gone.back(), std::make_pair(p->id, camera().id));
    EXPECT_FALSE(v2->session->incoming_stream_stats(p->id, camera().id));
}

// A link identified anew hears the keys again, but only a peer that had
// them; and the viewer's subscriptions go out again.
TEST_F(StreamRoomTest, IdentifyingAgainRepeatsKeysAndSubscriptions) {
    Member& late = room.add(0xd1);
    room.link(*p, late);
    room.wire.clear_log();
    for (Member* m : {v1, &late}) p->session->on_peer_ready(link_of(m->id));
    v1->session->on_peer_ready(link_of(p->id));
    EXPECT_EQ(room.wire.sent(p->id, v1->id, kStreamKeyKind).size(), 1u);
    EXPECT_TRUE(room.wire.sent(p->id, late.id, kStreamKeyKind).empty());
    EXPECT_EQ(room.wire.sent(v1->id, p->id, kSubscribeKind).size(), 2u);
}

TEST(StreamSerialTest, SerialsSkipZeroWhenTheyWrap) {
    Room room;
    Member& p = room.add(0xa1);
    Member& v = room.add(0xb1);
    StreamDescription d = camera();
    for (uint32_t i = 0; i < 65'534; ++i) {
        d.id = 1000 + i;
        ASSERT_TRUE(p.session->publish(d).ok());
        p.session->unpublish(d.id);
    }
    room.link(p, v);
    auto serial_of_next = [&](uint32_t id) {
        d.id = id;
        EXPECT_TRUE(p.session->publish(d).ok());
        room.pump();
        EXPECT_TRUE(v.session->subscribe(p.id, id).ok());
        room.pump();
        p.network.clear_media();
        EXPECT_TRUE(p.session->send_frame(id, header_of(0, true), payload_of(10, 1)).ok());
        const auto sends = p.network.media();
        return sends.empty() ? 0 : sends[0].message_id >> 48;
    };
    EXPECT_EQ(serial_of_next(1), 65'535u);
    EXPECT_EQ(serial_of_next(2), 1u);
}

// A publisher that restarts under the same identity starts again at key id
// 0 under a new base key, and its frame numbers start again: its viewers
// take the new key at once and deliver its frames.
TEST(StreamRestartTest, RestartedPublisherIsHeardAgainAtOnce) {
    Room room;
    Member& v = room.add(0xb1);
    auto first = std::make_unique<Member>(room.wire, 0xa1, member_config(), kStart);
    Member* p = first.get();
    auto deliver_to_viewer = [&](Member& from) {
        while (auto s = room.wire.next()) {
            if (s->to == v.id) v.node.arrive(s->from, s->bytes);
            if (s->to == from.id) from.node.arrive(s->from, s->bytes);
        }
    };
    auto join = [&](Member& publisher) {
        publisher.node.link_up(v.id);
        v.node.link_up(publisher.id);
        deliver_to_viewer(publisher);
        publisher.session->on_peer_ready(link_of(v.id));
        v.session->on_peer_ready(link_of(publisher.id));
        deliver_to_viewer(publisher);
    };
    join(*p);
    ASSERT_TRUE(p->session->publish(camera()).ok());
    deliver_to_viewer(*p);
    ASSERT_TRUE(v.session->subscribe(p->id, 1).ok());
    deliver_to_viewer(*p);
    for (int64_t n = 0; n < 50; ++n)
        ASSERT_TRUE(p->session->send_frame(1, header_of(n, n == 0, n ? std::optional(n - 1) : std::nullopt),
                                           payload_of(500, 1))
                        .ok());
    deliver_to_viewer(*p);
    ASSERT_EQ(v.frames.size(), 50u);

    // The same identity comes back as a new session; the new link is
    // identified before the old one is known to be gone.
    auto second = std::make_unique<Member>(room.wire, 0xa1, member_config(), kStart + 5'000'000);
    first.reset();
    Member& again = *second;
    ASSERT_TRUE(again.session->publish(camera()).ok());
    join(again);
    EXPECT_FALSE(again.key_requests.empty()) << "the viewer's subscription came again";
    for (int64_t n = 0; n < 5; ++n)
        ASSERT_TRUE(again.session->send_frame(1, header_of(n, n == 0, n ? std::optional(n - 1) : std::nullopt),
                                              payload_of(500, 2))
                        .ok());
    deliver_to_viewer(again);
    ASSERT_EQ(v.frames.size(), 55u);
    EXPECT_EQ(v.frames[50].second.frame_number, 0);
    EXPECT_EQ(v.frames.back().second.payload.data()[0], 2);
    EXPECT_EQ(v.session->incoming_stream_stats(again.id, 1)->frames_unopened, 0u);
}

// p publishes its camera and v watches it, linked and identified.
void watch_camera(Room& room, Member& p, Member& v) {
    room.link(p, v);
    ASSERT_TRUE(p.session->publish(camera()).ok());
    room.pump();
    ASSERT_TRUE(v.session->subscribe(p.id, camera().id).ok());
    room.pump();
}

// Frames n, n + 1, ... of p's camera, each delivered; the first one a key
// frame unless told.
void send_camera(Room& room, Member& p, int64_t& n, int frames, bool key_first = true) {
    for (int i = 0; i < frames; ++i, ++n) {
        const bool key = i == 0 && key_first;
        ASSERT_TRUE(p.session->send_frame(camera().id, header_of(n, key, key ? std::nullopt : std::optional(n - 1)),
                                          payload_of(100, 1))
                        .ok());
        room.pump();
    }
}

// Viewers leaving fast: each departure makes a new key, but the one the
// publisher seals with stays in every remaining viewer's ring.
struct DepartureCase {
    const char* name;
    int frames;          // at 30 a second
    int64_t join_every;  // µs between two passing viewers; 0: four viewers leave at once
};

class FastDepartureTest : public ::testing::TestWithParam<DepartureCase> {};

TEST_P(FastDepartureTest, TheKeyInUseIsKept) {
    const DepartureCase& c = GetParam();
    Room room;
    Member& p = room.add(0xa1);
    Member& v = room.add(0xb1);
    watch_camera(room, p, v);
    std::vector<Member*> members{&p, &v};
    uint8_t next_fill = 0x10;
    auto join = [&]() -> Member& {
        Member& w = room.add(next_fill++);
        w.clock.advance(p.clock.now().time_since_epoch().count() - kStart);
        room.link(p, w);
        room.link(v, w);
        EXPECT_TRUE(w.session->subscribe(p.id, camera().id).ok());
        room.pump();
        members.push_back(&w);
        return w;
    };
    std::vector<Member*> leaving;
    if (c.join_every == 0)
        for (int i = 0; i < 4; ++i) leaving.push_back(&join());
    Member* passing = nullptr;
    int64_t since_join = 0;
    for (int64_t n = 0; n < c.frames; ++n) {
        const int64_t t = n * 33'333;
        if (c.join_every == 0) {
            // The four leave within the first 800 ms.
            if (!leaving.empty() && t >= 200'000 * (5 - static_cast<int64_t>(leaving.size()))) {
                room.unlink(p, *leaving.back());
                room.unlink(v, *leaving.back());
                leaving.pop_back();
            }
        } else if (since_join >= c.join_every || n == 0) {
            if (passing) {
                room.unlink(p, *passing);
                room.unlink(v, *passing);
            }
            passing = &join();
            since_join = 0;
        }
        const bool key = n % 30 == 0;
        ASSERT_TRUE(p.session->send_frame(camera().id, header_of(n, key, key ? std::nullopt : std::optional(n - 1)),
                                          payload_of(200, static_cast<uint8_t>(n)))
                        .ok());
        room.pump();
        for (Member* m : members) m->clock.advance(33'333);
        since_join += 33'333;
    }
    const auto stats = v.session->incoming_stream_stats(p.id, camera().id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(v.frames_seen().size(), static_cast<size_t>(c.frames));
    EXPECT_EQ(stats->frames_unopened, 0u);
}

INSTANTIATE_TEST_SUITE_P(Departures, FastDepartureTest,
                         ::testing::Values(DepartureCase{"FourWithinASecond", 90, 0},
                                           DepartureCase{"OneJoiningAndLeavingEvery300ms", 300, 300'000}),
                         [](const auto& param) { return std::string(param.param.name); });

// A publisher that started again with key ids from 0 under a new base key
// is heard at once, however far its old keys had turned; keys sent again
// when a link is identified anew start nothing afresh.
struct RestartCase {
    const char* name;
    int rotations_before;  // of the old session
    int rotations_after;   // of the new one, before the viewer hears it
};

class KeyRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(KeyRestartTest, RestartedPublisherAfterRotationsIsHeard) {
    const RestartCase& c = GetParam();
    Room room;
    Member& v = room.add(0xb1);
    Member& p = room.add(0xa1);
    watch_camera(room, p, v);
    int64_t n = 10'000;
    uint8_t next_fill = 0x10;
    auto send = [&](Member& from, int frames) { send_camera(room, from, n, frames); };
    // Each rotation: a viewer comes and goes, and the new key takes over.
    auto rotate = [&](Member& publisher) {
        Member& w = room.add(next_fill++);
        room.link(publisher, w);
        ASSERT_TRUE(w.session->subscribe(publisher.id, camera().id).ok());
        room.pump();
        room.unlink(publisher, w);
        publisher.clock.advance(1'100'000);
        v.clock.advance(1'100'000);
    };
    send(p, 5);
    for (int i = 0; i < c.rotations_before; ++i) {
        rotate(p);
        send(p, 5);
    }
    const size_t before = v.frames_seen().size();
    ASSERT_EQ(before, static_cast<size_t>(5 * (c.rotations_before + 1)));

    // The same identity as a new session, numbering its frames from 0 again;
    // its new link to the viewer is identified before the old one is known
    // to be gone.
    p.session = std::make_unique<MediaSession>(p.network, p.clock, SessionHandlers{}, member_config());
    ASSERT_TRUE(p.session->publish(camera()).ok());
    n = 0;
    if (c.rotations_after > 0) {
        // Another viewer watches while the new session's keys turn.
        Member& h = room.add(next_fill++);
        room.link(p, h);
        ASSERT_TRUE(h.session->subscribe(p.id, camera().id).ok());
        room.pump();
        for (int i = 0; i < c.rotations_after; ++i) {
            rotate(p);
            send(p, 1);
        }
    }
    p.session->on_peer_connected(link_of(v.id));
    room.pump();
    p.session->on_peer_ready(link_of(v.id));
    v.session->on_peer_ready(link_of(p.id));
    room.pump();
    send(p, 60);
    EXPECT_EQ(v.frames_seen().size() - before, 60u);
    EXPECT_EQ(v.session->incoming_stream_stats(p.id, camera().id)->frames_unopened, 0u);
}

INSTANTIATE_TEST_SUITE_P(Restarts, KeyRestartTest,
                         ::testing::Values(RestartCase{"KeyZeroAfterFourRotations", 4, 0},
                                           RestartCase{"IdBelowEveryKeyHeld", 5, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(KeyRestartTest, KeysSentAgainOnIdentifyAreNoRestart) {
    Room room;
    Member& p = room.add(0xa1);
    Member& v = room.add(0xb1);
    watch_camera(room, p, v);
    int64_t n = 0;
    send_camera(room, p, n, 10);
    // Four departures leave a pending key beside the current one; both come
    // again when the link is identified anew.
    for (uint8_t i = 0; i < 4; ++i) {
        Member& w = room.add(static_cast<uint8_t>(0x10 + i));
        room.link(p, w);
        ASSERT_TRUE(w.session->subscribe(p.id, camera().id).ok());
        room.pump();
        room.unlink(p, w);
    }
    send_camera(room, p, n, 5, false);
    room.wire.clear_log();
    p.session->on_peer_ready(link_of(v.id));
    v.session->on_peer_ready(link_of(p.id));
    room.pump();
    // Each side's identify and its answer to the other's hello may both
    // carry them: the same two keys.
    std::set<uint64_t> ids;
    for (const auto& sent : room.wire.sent(p.id, v.id, kStreamKeyKind))
        ids.insert(std::get<StreamKey>(sent.decoded()).key_id);
    ASSERT_EQ(ids.size(), 2u);
    // Delta frames go on: a restart would have made the viewer wait for a key frame.
    send_camera(room, p, n, 5, false);
    p.clock.advance(1'100'000);
    v.clock.advance(1'100'000);
    send_camera(room, p, n, 5, false);
    EXPECT_EQ(v.frames_seen().size(), 25u);
    EXPECT_EQ(v.session->incoming_stream_stats(p.id, camera().id)->frames_unopened, 0u);
}

// What a hostile peer can make a viewer hold by offers and keys alone.
TEST(StreamHostileTest, OffersAndKeysFromOnePeerAreBounded) {
    Room room;
    Member& v = room.add(0xb1);
    const PeerId evil = peer(0xee);
    v.node.link_up(evil);
    for (uint32_t i = 0; i < 1000; ++i) {
        StreamDescription d = camera();
        d.id = i;
        v.session->on_control(evil, d);
    }
    EXPECT_EQ(v.session->incoming_streams().size(), MediaSession::kMaxOfferedStreams);
    EXPECT_EQ(v.offered.size(), MediaSession::kMaxOfferedStreams);
    // Offers from a peer with no link are not kept at all.
    v.session->on_control(peer(0xdd), camera());
    EXPECT_EQ(v.session->incoming_streams().size(), MediaSession::kMaxOfferedStreams);

    // Keys: a ring of four; a sealed packet under the oldest no longer opens.
    ASSERT_TRUE(v.session->subscribe(evil, 1).ok());
    std::vector<SFrameBaseKey> bases;
    for (uint64_t k = 0; k < 6; ++k) {
        bases.push_back(SFrame::new_base_key());
        v.session->on_control(evil, StreamKey{k, bases.back()});
    }
    auto sealed_under = [&](uint64_t key_id) {
        EncodedFrame h = header_of(0, true);
        h.stream_id = 1;
        uint8_t header[kMaxMediaHeaderSize];
        MediaPacket::write_header(h, true, header);
        const Buffer sealed = SFrame::derive(key_id, bases[key_id])
                                  .seal(0, {header, static_cast<size_t>(MediaPacket::header_size(h))},
                                        libkvel::as_bytes("picture"));
        return MediaPacket::write(h, sealed, true).value();
    };
    v.node.arrive(evil, sealed_under(1));
    EXPECT_EQ(v.session->incoming_stream_stats(evil, 1)->frames_unopened, 1u);
    v.node.arrive(evil, sealed_under(2));
    EXPECT_EQ(v.session->incoming_stream_stats(evil, 1)->frames_unopened, 1u);
    EXPECT_EQ(v.frames.size(), 1u);
}

// Frames that wait for a predecessor that never comes are held, but a peer
// chooses their sizes: what one stream holds is bounded in bytes as well.
TEST(StreamHostileTest, FramesWaitingForAGapAreBoundedInBytes) {
    Room room;
    Member& v = room.add(0xb1);
    const PeerId evil = peer(0xee);
    v.node.link_up(evil);
    v.session->on_control(evil, camera());
    ASSERT_TRUE(v.session->subscribe(evil, 1).ok());
    auto arrive = [&](int64_t n, bool key, size_t size) {
        EncodedFrame h = header_of(n, key, key ? std::nullopt : std::optional(n - 1));
        h.stream_id = 1;
        const Buffer packet = MediaPacket::write(h, payload_of(size, 1), false).value();
        v.session->on_message(link_of(evil), view_of(packet), std::nullopt);
    };
    arrive(0, true, 1000);
    ASSERT_EQ(v.frames.size(), 1u);
    const uint64_t before = BufferPool::default_pool().stats().blocks_in_use;
    constexpr size_t kBig = 3 << 20;
    for (int64_t n = 2; n < 60; ++n) arrive(n, false, kBig);
    const uint64_t held = BufferPool::default_pool().stats().blocks_in_use - before;
    EXPECT_LE(held, MediaSession::kMaxHeldBytes / kBig);
    EXPECT_GE(held, MediaSession::kMaxHeldBytes / kBig - 1);
    EXPECT_EQ(v.frames.size(), 1u);
}

// The same across one publisher's streams, and across publishers: what
// waits for gaps is bounded per publisher and for the session as a whole.
TEST(StreamHostileTest, FramesWaitingForGapsAreBoundedPerPublisherAndSession) {
    struct Row {
        const char* name;
        uint8_t publishers;
        uint32_t streams;
        uint64_t bound;
    } rows[] = {
        {"one member's six cameras", 1, 6, MediaSession::kMaxHeldBytesPerPublisher},
        {"five members' cameras", 5, 1, MediaSession::kMaxHeldBytesPerSession},
    };
    constexpr size_t kBig = 3 << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room;
        Member& v = room.add(0xb1);
        const uint64_t before = BufferPool::default_pool().stats().blocks_in_use;
        for (uint8_t e = 0; e < row.publishers; ++e) {
            const PeerId evil = peer(static_cast<uint8_t>(0xe0 + e));
            v.node.link_up(evil);
            for (uint32_t id = 1; id <= row.streams; ++id) {
                StreamDescription d = camera();
                d.id = id;
                v.session->on_control(evil, d);
                ASSERT_TRUE(v.session->subscribe(evil, id).ok());
                // A key frame, then frames that wait for frame 1, which never comes.
                for (int64_t n = 0; n < 30; ++n) {
                    if (n == 1) continue;
                    EncodedFrame h = header_of(n, n == 0, n ? std::optional(n - 1) : std::nullopt);
                    h.stream_id = id;
                    const Buffer packet = MediaPacket::write(h, payload_of(n == 0 ? 100 : kBig, 1), false).value();
                    v.session->on_message(link_of(evil), view_of(packet), std::nullopt);
                }
            }
        }
        EXPECT_EQ(v.frames_seen().size(), static_cast<size_t>(row.publishers * row.streams));
        // Neither the key frames shown nor what the viewer said to the
        // publishers is part of what it holds.
        v.frames.clear();
        room.pump();
        room.wire.clear_log();
        const uint64_t held = BufferPool::default_pool().stats().blocks_in_use - before;
        EXPECT_LE(held, row.bound / kBig) << held << " frames of 3 MiB held";
        EXPECT_GE(held, row.bound / kBig - row.publishers * row.streams);
    }
}

// With sealing on, unsealed media is taken only straight from its publisher.
TEST(StreamPathTest, UnsealedMediaOnlyStraightFromItsPublisher) {
    Room room;
    Member& v = room.add(0xb1);
    const PeerId publisher = peer(0xa1);
    const PeerId server = peer(0x5e);
    v.node.link_up(publisher);
    v.node.link_up(server);
    v.session->on_control(server, ServerHello{});
    v.session->on_control(publisher, camera());
    ASSERT_TRUE(v.session->subscribe(publisher, 1).ok());
    EncodedFrame h = header_of(0, true);
    h.stream_id = 1;
    const Buffer packet = MediaPacket::write(h, payload_of(50, 9), false).value();
    v.node.arrive(server, write_relayed_frame(publisher, view_of(packet)));
    EXPECT_TRUE(v.frames.empty());
    EXPECT_EQ(v.session->incoming_stream_stats(publisher, 1)->frames_unopened, 1u);
    v.node.arrive(publisher, packet);
    EXPECT_EQ(v.frames.size(), 1u);
}

// The media path, stream handlers, delivery reports, path samples and peers
// coming and going, all at once from reactor and engine threads.
TEST(StreamConcurrencyTest, SendersReceiversAndPeerEventsTogether) {
    Room room;
    Member& a = room.add(0xa1);
    ASSERT_TRUE(a.session->publish(camera(), RateRange{100'000, 1'000'000, 2'000'000}).ok());
    ASSERT_TRUE(a.session->publish(voice()).ok());
    std::vector<PeerId> others;
    for (uint8_t i = 1; i <= 4; ++i) others.push_back(peer(i));
    for (const PeerId& o : others) {
        a.node.link_up(o);
        a.session->on_control(o, camera());
        ASSERT_TRUE(a.session->subscribe(o, camera().id).ok());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t r = 0; r < others.size(); ++r) {
        threads.emplace_back([&, r] {
            const PeerId from = others[r];
            libkvel::PathStats stats;
            stats.established = true;
            stats.bandwidth = 5'000'000;
            stats.pacing_rate = 5'000'000;
            stats.smoothed_rtt_us = 30'000;
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                a.session->on_control(from, Subscribe{camera().id});
                a.session->on_control(from, Subscribe{voice().id});
                a.session->on_control(from, KeyFrameRequest{camera().id});
                a.session->on_delivery(from, uint64_t{1} << 48 | static_cast<uint64_t>(i), i % 3 != 0);
                stats.delivered += 10'000;
                stats.live_expired += i % 7 == 0;
                a.session->on_path_stats(link_of(from), stats);
                EncodedFrame h = header_of(i, i % 10 == 0, i % 10 ? std::optional<int64_t>(i - 1) : std::nullopt);
                h.stream_id = camera().id;
                a.node.arrive(from, MediaPacket::write(h, payload_of(100, 1), false).value());
                a.session->on_control(from, StreamKey{static_cast<uint64_t>(i % 6), SFrameBaseKey{}});
                if (i % 50 == 0) a.session->on_control(from, Unsubscribe{camera().id});
                if (i % 200 == 0) {
                    a.session->on_peer_closed(from);
                    a.session->on_peer_connected(link_of(from));
                    a.session->on_control(from, camera());
                    (void)a.session->subscribe(from, camera().id);
                    a.session->on_peer_ready(link_of(from));
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop.load() && i < 3000; ++i) a.session->expire_receive_buffers();
    });
    threads.emplace_back([&] {
        for (int64_t n = 0; n < 2000; ++n) {
            EXPECT_TRUE(a.session->send_frame(camera().id, header_of(n, n % 10 == 0, n % 10 ? std::optional(n - 1) : std::nullopt),
                                              payload_of(200, 2))
                            .ok());
            EXPECT_TRUE(a.session->send_frame(voice().id, header_of(n, true), payload_of(50, 3)).ok());
            (void)a.session->stream_viewers(camera().id);
            (void)a.session->outgoing_stream_stats(camera().id);
            if (n % 100 == 0) a.session->request_key_frame(others[0], camera().id);
            a.clock.advance(5'000);
        }
        stop = true;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.session->outgoing_stream_stats(camera().id)->frames_sent, 2000u);
}

// ---- Members and outsiders ----

// A session whose room admits `outsider` only once `admitted` is set.
struct OutsiderRoom {
    Room room;
    std::shared_ptr<std::atomic<bool>> admitted = std::make_shared<std::atomic<bool>>(false);
    Member& a;
    Member& b;  // an honest member beside the outsider
    Member& o;
    OutsiderRoom()
        : a(room.add(0xa1, config_for(admitted, peer(0x0e)))), b(room.add(0xb1)), o(room.add(0x0e)) {}
    static MediaServiceConfig config_for(std::shared_ptr<std::atomic<bool>> flag, PeerId outsider) {
        MediaServiceConfig c;
        c.is_member = [flag, outsider](const PeerId& p) { return !(p == outsider) || flag->load(); };
        return c;
    }
    bool offered(Member& m, const PeerId& from, uint32_t id) {
        std::lock_guard lock(m.mutex);
        return std::any_of(m.offered.begin(), m.offered.end(),
                           [&](const auto& e) { return e.first == from && e.second.id == id; });
    }
    size_t presences(Member& m, const PeerId& from) {
        std::lock_guard lock(m.mutex);
        return static_cast<size_t>(std::count_if(m.presences.begin(), m.presences.end(),
                                                 [&](const auto& e) { return e.first == from; }));
    }
};

Presence named(const char* name) {
    Presence p;
    p.name = name;
    return p;
}

// An outsider linked to A offers a camera, subscribes to A's, reports a
// playout delay of 10 s, asks for key frames and sets its presence: A
// plays, serves, stores and waits for none of it, and only offers and
// presence go to it. Admitted, what it offered and its presence are taken,
// what was dropped is asked again, and both sides' frames open.
TEST(OutsiderTest, NothingButOffersAndPresenceUntilAdmitted) {
    OutsiderRoom r;
    Member &a = r.a, &b = r.b, &o = r.o;
    ASSERT_TRUE(a.session->set_presence(named("Ann")).ok());
    ASSERT_TRUE(a.session->publish(camera()).ok());
    ASSERT_TRUE(o.session->publish(camera()).ok());
    ASSERT_TRUE(o.session->set_presence(named("Oscar")).ok());
    r.room.link(a, b);
    r.room.link(a, o);
    ASSERT_TRUE(b.session->subscribe(a.id, camera().id).ok());
    ASSERT_TRUE(o.session->subscribe(a.id, camera().id).ok()) << "A's offer reached it";
    a.session->on_control(b.id, DelayReport{100'000});
    a.session->on_control(o.id, DelayReport{10'000'000});
    r.room.pump();
    const size_t requests = a.key_requests_seen();
    a.session->on_control(o.id, KeyFrameRequest{camera().id});
    a.session->on_control(o.id, StreamKey{0, {}});
    a.session->on_control(o.id, UploadLimit{64'000});
    r.room.pump();
    int64_t n = 0;
    send_camera(r.room, a, n, 3);

    EXPECT_FALSE(r.offered(a, o.id, camera().id)) << "its offer is not acted on";
    EXPECT_TRUE(a.session->incoming_streams().empty());
    EXPECT_EQ(r.presences(a, o.id), 0u);
    EXPECT_FALSE(a.session->peer_presence(o.id));
    EXPECT_EQ(a.session->outsiders_held(), 1u) << "held for its admission";
    EXPECT_EQ(a.session->stream_viewers(camera().id), std::vector<PeerId>{b.id}) << "it is not served";
    EXPECT_TRUE(r.room.wire.sent(a.id, o.id, kStreamKeyKind).empty());
    EXPECT_TRUE(o.frames_seen().empty());
    EXPECT_EQ(b.frames_seen().size(), 3u);
    EXPECT_TRUE(r.room.wire.sent(a.id, o.id, 11).empty()) << "no common delay: its report is not taken";
    for (const Sent& s : r.room.wire.sent(a.id, b.id, 11))
        EXPECT_EQ(std::get<CommonDelay>(s.decoded()).delay, std::optional<uint64_t>(100'000u)) << "the room's delay";
    EXPECT_EQ(a.key_requests_seen(), requests) << "its key-frame request reaches no encoder";
    EXPECT_TRUE(r.offered(o, a.id, camera().id)) << "offers go to anyone";
    EXPECT_GE(r.presences(o, a.id), 1u) << "and presence";

    r.admitted->store(true);
    a.session->admit(o.id);
    r.room.pump();
    EXPECT_TRUE(r.offered(a, o.id, camera().id)) << "its held offer is taken";
    EXPECT_EQ(r.presences(a, o.id), 1u);
    EXPECT_EQ(a.session->outsiders_held(), 0u);
    ASSERT_TRUE(a.session->subscribe(o.id, camera().id).ok());
    r.room.pump();
    EXPECT_EQ(a.session->stream_viewers(camera().id), (std::vector<PeerId>{b.id, o.id}))
        << "its subscription was asked again";
    EXPECT_FALSE(r.room.wire.sent(a.id, o.id, kStreamKeyKind).empty());
    send_camera(r.room, a, n, 3);
    int64_t m = 0;
    send_camera(r.room, o, m, 3);
    EXPECT_EQ(o.frames_seen().size(), 3u);
    EXPECT_EQ(a.frames_seen().size(), 3u) << "its keys came";
    EXPECT_EQ(a.session->incoming_stream_stats(o.id, camera().id)->frames_unopened, 0u);
}

// What an outsider buys is bounded: offers and presence held for so many
// linked peers, gone with their links.
TEST(OutsiderTest, HeldOffersAndPresencesAreBoundedAndGoWithTheLink) {
    Room room;
    MediaServiceConfig config;
    config.is_member = [](const PeerId&) { return false; };
    Member& a = room.add(0xa1, config);
    std::vector<PeerId> outsiders;
    for (size_t i = 0; i < MediaSession::kMaxOutsiders + 20; ++i) {
        PeerId id = peer(0x70);
        id.bytes[0] = static_cast<uint8_t>(i);
        id.bytes[1] = static_cast<uint8_t>(i >> 8);
        outsiders.push_back(id);
        a.node.link_up(id);
        a.session->on_control(id, named("visitor"));
        for (uint32_t s = 1; s <= MediaSession::kMaxOfferedStreams + 4; ++s) {
            StreamDescription d = camera();
            d.id = s;
            a.session->on_control(id, d);
        }
    }
    room.pump();
    EXPECT_EQ(a.session->outsiders_held(), MediaSession::kMaxOutsiders);
    EXPECT_TRUE(a.presences.empty());
    EXPECT_TRUE(a.offered.empty());
    for (const PeerId& id : outsiders) a.node.link_down(id);
    EXPECT_EQ(a.session->outsiders_held(), 0u);
    a.session->on_control(outsiders[0], named("gone"));
    EXPECT_EQ(a.session->outsiders_held(), 0u) << "a peer not linked gets nothing held";
}

// Two members that admit each other at different moments, in either
// order and seconds apart, end up watching each other with keys.
TEST(OutsiderTest, AdmissionInEitherOrderEndsInBothWatching) {
    for (const bool a_first : {true, false}) {
        SCOPED_TRACE(a_first ? "A admits first" : "B admits first");
        Room room;
        auto a_admits = std::make_shared<std::atomic<bool>>(false);
        auto b_admits = std::make_shared<std::atomic<bool>>(false);
        const PeerId a_id = peer(0xa1), b_id = peer(0xb1);
        MediaServiceConfig ca, cb;
        ca.is_member = [a_admits, b_id](const PeerId& p) { return !(p == b_id) || a_admits->load(); };
        cb.is_member = [b_admits, a_id](const PeerId& p) { return !(p == a_id) || b_admits->load(); };
        Member& a = room.add(0xa1, ca);
        Member& b = room.add(0xb1, cb);
        ASSERT_TRUE(a.session->publish(camera()).ok());
        ASSERT_TRUE(b.session->publish(camera()).ok());
        room.link(a, b);
        // Each side subscribes to what it was offered, as the call does on an offer.
        const auto watch = [&](Member& m, const PeerId& other) { (void)m.session->subscribe(other, camera().id); };
        const auto admit = [&](Member& m, std::atomic<bool>& flag, const PeerId& other) {
            flag.store(true);
            m.session->admit(other);
            room.pump();
            watch(m, other);
            room.pump();
        };
        watch(a, b_id);
        watch(b, a_id);
        room.pump();
        if (a_first) {
            admit(a, *a_admits, b_id);
        } else {
            admit(b, *b_admits, a_id);
        }
        for (Member* m : {&a, &b}) m->clock.advance(3'000'000);
        for (Member* m : {&a, &b}) m->session->tick();
        room.pump();
        if (a_first) {
            admit(b, *b_admits, a_id);
        } else {
            admit(a, *a_admits, b_id);
        }
        for (Member* m : {&a, &b}) m->session->tick();
        room.pump();
        int64_t na = 0, nb = 0;
        send_camera(room, a, na, 4);
        send_camera(room, b, nb, 4);
        EXPECT_EQ(a.frames_seen().size(), 4u) << "A sees B";
        EXPECT_EQ(b.frames_seen().size(), 4u) << "B sees A";
        EXPECT_EQ(a.session->incoming_stream_stats(b_id, camera().id)->frames_unopened, 0u);
        EXPECT_EQ(b.session->incoming_stream_stats(a_id, camera().id)->frames_unopened, 0u);
    }
}

// A publisher that makes a member its relay for 20 members gets no more
// than the member's own upload passed on, however it asks; an honest plan
// within that upload is delivered; a member with no upload to spare
// refuses every target.
TEST(MemberForwardingTest, WhatAMemberPassesOnFitsItsOwnUpload) {
    struct Row {
        const char* name;
        std::optional<uint64_t> upload;  // what the member may spend, bits a second
        size_t asked;                    // targets named
        uint64_t most_bytes;             // forwarded in the two seconds at most
        size_t served;                   // targets that receive frames
    } rows[] = {
        {"a hostile request for 20 targets", 400'000, 20, 2 * 400'000 / 8 + 4 * 3'100, 4},
        {"an honest plan within the upload", 4'000'000, 2, 2 * 2 * 60 * 3'100, 2},
        {"no upload to spare", 0, 3, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room;
        Member& p = room.add(0xa1);
        Member& f = room.add(0xf1);
        std::vector<Member*> targets;
        for (size_t i = 0; i < row.asked; ++i) {
            targets.push_back(&room.add(static_cast<uint8_t>(0x10 + i)));
            room.link(f, *targets.back());
        }
        watch_camera(room, p, f);
        f.session->set_forward_upload(row.upload);
        ForwardRequest request{camera().id, 0, {}};
        for (Member* t : targets) request.peers.push_back(t->id);
        f.session->on_control(p.id, request);
        room.pump();
        // Two seconds of 3 KB pictures at 60 a second.
        for (int64_t n = 0; n < 120; ++n) {
            ASSERT_TRUE(p.session->send_frame(camera().id, header_of(n, n == 0, n == 0 ? std::nullopt : std::optional(n - 1)),
                                              payload_of(3'000, 1))
                            .ok());
            room.pump();
            f.clock.advance(16'667);
        }
        const uint64_t passed = f.session->incoming_stream_stats(p.id, camera().id)->forward_bytes;
        EXPECT_LE(passed, row.most_bytes);
        // What the member's node was handed for the targets, as it uploads it.
        uint64_t uploaded = 0;
        std::set<PeerId, PeerIdLess> served;
        for (const auto& sent : f.network.media()) {
            if (std::none_of(targets.begin(), targets.end(), [&](Member* t) { return t->id == sent.to; })) continue;
            uploaded += sent.packet.size();
            served.insert(sent.to);
        }
        EXPECT_LE(uploaded, row.most_bytes + served.size() * 120 * 64) << "with the relay framing";
        EXPECT_EQ(served.size(), row.served);
        if (row.upload == 0) {
            EXPECT_EQ(room.wire.sent(f.id, p.id, 16).size(), row.asked) << "each target refused";
        } else {
            EXPECT_GT(passed, 0u);
        }
    }
}

}  // namespace
}  // namespace tolvenbridge
