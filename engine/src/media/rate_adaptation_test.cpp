// Rate adaptation from synthetic path samples: what a sample says, how a
// stream's controller moves, when this node's own upload is found to be the
// limit, and how the session shares that limit out.
#include "engine/src/media/rate_adaptation.h"

#include "engine/src/media/media_session.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvenbridge {
namespace {

using libkvel::PathStats;
using libkvel::PeerId;
using testing::camera;
using testing::link_of;
using testing::Member;
using testing::peer;
using testing::Room;

constexpr int64_t kMs = 1'000;
constexpr int64_t kS = 1'000'000;

PathStats sample(uint64_t bandwidth, uint32_t rtt_us, uint64_t delivered, uint64_t queued = 0) {
    PathStats s;
    s.established = true;
    s.bandwidth = bandwidth;
    s.pacing_rate = bandwidth;
    s.smoothed_rtt_us = rtt_us;
    s.min_rtt_us = rtt_us;
    s.delivered = delivered;
    s.queued = queued;
    return s;
}

PathFigures delivered_at(uint64_t delivery) {
    PathFigures f;
    f.round_trip = 20'000;
    f.delivery = delivery;
    return f;
}

// ---- What one sample says ----

// A long path keeps a bandwidth-delay product of bytes in flight: that is
// the path working, not a queue. Only the bytes still waiting to leave count.
TEST(PathHistoryTest, HealthyLongPathIsNotCongested) {
    PathHistory h;
    const uint64_t rate = 10'000'000;
    const uint64_t in_flight = rate / 8 / 5;  // 200 ms worth
    PathStats s = sample(rate, 200'000, 0, 5'000);
    s.in_flight = in_flight;
    h.update(s, 0);
    s.delivered = rate / 8 / 10;
    const PathFigures f = h.update(s, 100 * kMs);
    EXPECT_EQ(f.queue_delay, 4'000u);
    EXPECT_FALSE(congested(f, 400'000));
    EXPECT_EQ(f.delivery, rate);
    EXPECT_EQ(f.goodput, rate);

    // The same path with those bytes queued instead is congested, once two
    // samples in a row say so.
    PathHistory q;
    PathStats busy = sample(rate, 200'000, 0, in_flight);
    EXPECT_FALSE(congested(q.update(busy, 0), 400'000));
    busy.delivered = rate / 8 / 10;
    const PathFigures f2 = q.update(busy, 100 * kMs);
    EXPECT_EQ(f2.queue_delay, 200'000u);
    EXPECT_TRUE(congested(f2, 400'000));
}

// Samples come ten times a second: rates over intervals shorter than a
// second must still come out, and two samples at one instant give none.
TEST(PathHistoryTest, RatesOverShortAndZeroIntervals) {
    struct Case {
        const char* what;
        int64_t interval;
        uint64_t bytes;
        std::optional<uint64_t> delivery;
    };
    const Case cases[] = {
        {"100 ms", 100 * kMs, 12'500, 1'000'000},
        {"1 ms", 1 * kMs, 125, 1'000'000},
        {"1.5 s", 1500 * kMs, 187'500, 1'000'000},
        {"same instant", 0, 12'500, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PathHistory h;
        h.update(sample(2'000'000, 20'000, 1000), 5 * kS);
        const PathFigures f = h.update(sample(2'000'000, 20'000, 1000 + c.bytes), 5 * kS + c.interval);
        EXPECT_EQ(f.delivery, c.delivery);
        EXPECT_EQ(f.interval, static_cast<uint64_t>(c.interval));
        if (c.delivery) {
            EXPECT_EQ(f.goodput, c.delivery);
            EXPECT_EQ(f.capacity, 2'000'000u);
        }
    }
}

TEST(PathHistoryTest, WhatMarksAPathAndWhatDoesNot) {
    // Expired frames mark it even with an empty queue.
    PathHistory h;
    PathStats s = sample(5'000'000, 30'000, 0);
    h.update(s, 0);
    s.live_expired = 3;
    PathFigures f = h.update(s, 100 * kMs);
    EXPECT_TRUE(f.expired_grew);
    EXPECT_TRUE(congested(f, 400'000));
    EXPECT_FALSE(h.update(s, 200 * kMs).expired_grew) << "only growth counts";

    // A probing path never is, whatever it says.
    f.probing = true;
    f.queue_delay = 10 * kS;
    EXPECT_FALSE(congested(f, 400'000));

    // Application-limited samples measure the application: no rates. A
    // bandwidth estimate that jumps is no capacity yet.
    PathHistory limited;
    PathStats a = sample(5'000'000, 30'000, 0);
    limited.update(a, 0);
    a.app_limited = true;
    a.delivered = 10'000;
    f = limited.update(a, 100 * kMs);
    EXPECT_FALSE(f.delivery);
    EXPECT_FALSE(f.capacity);
    EXPECT_TRUE(f.goodput);
    a.app_limited = false;
    a.bandwidth = 7'000'000;
    a.pacing_rate = 7'000'000;
    a.delivered = 20'000;
    f = limited.update(a, 200 * kMs);
    EXPECT_FALSE(f.delivery) << "the previous sample was application-limited";
    a.bandwidth = 9'000'000;
    a.pacing_rate = 9'000'000;
    a.delivered = 30'000;
    f = limited.update(a, 300 * kMs);
    EXPECT_EQ(f.delivery, 800'000u);
    EXPECT_FALSE(f.capacity) << "9 Mbit/s is more than 1.25 x 7";

    // The round-trip floor of the last ten seconds.
    PathHistory r;
    r.update(sample(1'000'000, 30'000, 0), 0);
    EXPECT_EQ(r.update(sample(1'000'000, 50'000, 0), 1 * kS).round_trip_excess, 20'000u);
    EXPECT_EQ(r.update(sample(1'000'000, 50'000, 0), 10 * kS + 1).round_trip_excess, 0u);

    // An invalid sample says nothing and changes nothing.
    PathStats invalid = sample(1'000'000, 50'000, 99'999);
    invalid.established = false;
    EXPECT_EQ(r.update(invalid, 11 * kS), PathFigures{});
}

// ---- A stream's controller ----

TEST(BitrateControllerTest, DecreaseFollowsWhatWasDelivered) {
    struct Case {
        const char* what;
        PathFigures figures;
        uint32_t after;
    };
    PathFigures capacity_only;
    capacity_only.capacity = 600'000;
    PathFigures both = delivered_at(900'000);
    both.capacity = 700'000;
    const Case cases[] = {
        {"delivery 300,000: halved, then 0.85", delivered_at(300'000), 425'000},
        {"delivery 900,000", delivered_at(900'000), 765'000},
        {"more than the rate", delivered_at(3'000'000), 850'000},
        {"capacity alone", capacity_only, 510'000},
        {"the smaller of capacity and delivery", both, 595'000},
        {"nothing measured", PathFigures{}, 850'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitrateController b(100'000, 1'000'000, 2'000'000, 400'000);
        EXPECT_EQ(b.decrease(0, c.figures), c.after);
        EXPECT_EQ(b.current(), c.after);
    }
    BitrateController floor(500'000, 1'000'000, 2'000'000, 400'000);
    EXPECT_EQ(floor.decrease(0, delivered_at(300'000)), 500'000u) << "never below the minimum";
}

TEST(BitrateControllerTest, OneDecreasePerRoundTripAndLatency) {
    BitrateController b(100'000, 1'000'000, 2'000'000, 400'000);
    ASSERT_TRUE(b.decrease(0, delivered_at(900'000)));
    EXPECT_FALSE(b.decrease(419 * kMs, delivered_at(300'000)));
    EXPECT_EQ(b.current(), 765'000u);
    EXPECT_TRUE(b.decrease(420 * kMs, delivered_at(300'000)));
}

TEST(BitrateControllerTest, BackoffDoublesWhileThePathFailsNearTheSameRate) {
    BitrateController b(100'000, 1'000'000, 2'000'000, 400'000);
    EXPECT_EQ(b.decrease(0, delivered_at(900'000)), 765'000u);
    EXPECT_EQ(b.backoff(), 1'000'000u);
    EXPECT_EQ(b.decrease(1 * kS, delivered_at(765'000)), 650'250u);
    EXPECT_EQ(b.backoff(), 2'000'000u);
    EXPECT_EQ(b.decrease(2 * kS, delivered_at(650'250)), 552'713u);
    EXPECT_EQ(b.backoff(), 4'000'000u);
    EXPECT_FALSE(b.increase(2 * kS, std::nullopt, std::nullopt)) << "the first call only arms";
    EXPECT_FALSE(b.increase(4'500 * kMs, std::nullopt, std::nullopt)) << "within the back-off";
    EXPECT_EQ(b.increase(6 * kS, std::nullopt, std::nullopt), 596'930u) << "1.08 x";
    // Far below what failed, the back-off is for the rates near it.
    EXPECT_EQ(b.decrease(7 * kS, delivered_at(100'000)), 253'695u);
    EXPECT_EQ(b.backoff(), 1'000'000u);
}

TEST(BitrateControllerTest, IncreasesClimbBackTowardsWhatFailed) {
    BitrateController b(100'000, 1'000'000, 2'000'000, 400'000);
    ASSERT_EQ(b.decrease(0, delivered_at(900'000)), 765'000u);
    ASSERT_EQ(b.cap(400'000), 360'000u);
    EXPECT_FALSE(b.increase(500 * kMs, std::nullopt, std::nullopt));
    EXPECT_FALSE(b.increase(1'999 * kMs, std::nullopt, std::nullopt)) << "two seconds after a decrease";
    // A step under 5 % is not taken; none goes above 0.9 x capacity.
    EXPECT_FALSE(b.increase(2 * kS, 390'000, std::nullopt));
    EXPECT_EQ(b.increase(2 * kS, 500'000, std::nullopt), 450'000u);
    EXPECT_EQ(b.increase(3 * kS, std::nullopt, std::nullopt), 675'000u) << "1.5 x";
    EXPECT_EQ(b.increase(4 * kS, std::nullopt, std::nullopt), 765'000u) << "up to 0.85 x the failed rate";
    EXPECT_FALSE(b.increase(4'500 * kMs, std::nullopt, std::nullopt)) << "a second between increases";
    EXPECT_EQ(b.increase(5 * kS, std::nullopt, std::nullopt), 826'200u) << "then 1.08 x";
    // Goodput well above the failed rate forgets it.
    EXPECT_EQ(b.increase(6 * kS, std::nullopt, 1'100'000), 1'239'300u);
    EXPECT_EQ(b.reset(), 1'000'000u);
    EXPECT_FALSE(b.cap(2'000'000));
}

// ---- This node's upload ----

PathFigures goodput_of(uint64_t goodput, uint64_t interval = 100'000) {
    PathFigures f;
    f.goodput = goodput;
    f.interval = interval;
    return f;
}

TEST(UploadEstimatorTest, TwoCongestedReceiversWithinASecondSetTheLimit) {
    UploadEstimator u;
    const PeerId a = peer(1), b = peer(2);
    EXPECT_FALSE(u.update(a, goodput_of(1'500'000), true, 2, 10 * kS));
    EXPECT_TRUE(u.update(b, goodput_of(1'500'000), true, 2, 10 * kS + 400 * kMs));
    EXPECT_EQ(u.limit(), 3'000'000u);
    // It grows only through new detections and lapses after a minute.
    EXPECT_FALSE(u.update(a, goodput_of(1'000'000), true, 2, 11 * kS));
    EXPECT_EQ(u.limit(), 3'000'000u);
    EXPECT_FALSE(u.update(a, goodput_of(1'000'000), false, 2, 71 * kS));
    EXPECT_FALSE(u.limit());

    UploadEstimator lone;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(lone.update(a, goodput_of(1'500'000), true, 1, i * 100 * kMs));
    EXPECT_FALSE(lone.limit());
}

TEST(UploadEstimatorTest, ALateSampleSuppressesDetectionForASecond) {
    UploadEstimator u;
    const PeerId a = peer(1), b = peer(2);
    EXPECT_FALSE(u.update(a, goodput_of(1'500'000, 301'000), true, 2, 10 * kS));
    EXPECT_FALSE(u.update(b, goodput_of(1'500'000), true, 2, 10 * kS + 500 * kMs));
    EXPECT_FALSE(u.update(a, goodput_of(1'500'000), true, 2, 11 * kS)) << "a second after the gap, still";
    EXPECT_FALSE(u.limit());
    EXPECT_FALSE(u.update(a, goodput_of(1'500'000), true, 2, 11'100 * kMs));
    EXPECT_TRUE(u.update(b, goodput_of(1'500'000), true, 2, 11'200 * kMs));
    EXPECT_EQ(u.limit(), 3'000'000u);
}

// ---- The session ----

// A publisher whose two viewers' paths expire frames in the same second:
// its upload is the limit, every peer hears it, the controllers are capped
// to share it, and each viewer's send rate is its share of it.
class SessionRatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        p = &room.add(0xa1);
        a = &room.add(0xb1);
        b = &room.add(0xc1);
        room.link(*p, *a);
        room.link(*p, *b);
        ASSERT_TRUE(p->session->publish(camera(), RateRange{100'000, 4'000'000, 4'000'000}).ok());
        room.pump();
        for (Member* v : {a, b}) ASSERT_TRUE(v->session->subscribe(p->id, camera().id).ok());
        room.pump();
    }
    void stats_for(Member& v, uint64_t delivered, uint64_t expired) {
        PathStats s = sample(10'000'000, 20'000, delivered);
        s.live_expired = expired;
        p->session->on_path_stats(link_of(v.id), s);
    }
    // Both viewers' paths expire a frame within the same second: the limit is 3,000,000.
    void limit_upload() {
        stats_for(*a, 0, 0);
        stats_for(*b, 0, 0);
        p->clock.advance(100 * kMs);
        stats_for(*a, 18'750, 1);
        stats_for(*b, 18'750, 1);
    }
    std::vector<uint64_t> rates_to(const PeerId& v) {
        std::vector<uint64_t> out;
        for (const auto& [id, rate] : p->node.send_rates())
            if (id == v) out.push_back(rate);
        return out;
    }
    Room room;
    Member* p = nullptr;
    Member* a = nullptr;
    Member* b = nullptr;
};

TEST_F(SessionRatesTest, UploadLimitExample) {
    stats_for(*a, 0, 0);
    stats_for(*b, 0, 0);
    p->clock.advance(100 * kMs);
    stats_for(*a, 18'750, 1);  // 1.5 Mbit/s delivered, a frame expired
    ASSERT_EQ(p->bitrates.size(), 1u);
    EXPECT_EQ(p->bitrates[0].second, 1'700'000u) << "a's own path: halved to 2,000,000, times 0.85";
    EXPECT_FALSE(p->session->upload_limit());
    stats_for(*b, 18'750, 1);
    EXPECT_EQ(p->session->upload_limit(), 3'000'000u);
    for (Member* v : {a, b}) {
        const auto limits = room.wire.sent(p->id, v->id, 15);
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(std::get<UploadLimit>(limits[0].decoded()).bits_per_second, 3'000'000u);
    }
    // Capped at 0.9 x maximum x (3,000,000 x 0.85 / planned 8,000,000).
    ASSERT_EQ(p->bitrates.size(), 2u);
    EXPECT_EQ(p->bitrates[1], std::make_pair(camera().id, uint32_t{1'147'500}));
    EXPECT_EQ(rates_to(a->id), std::vector<uint64_t>{1'500'000});
    EXPECT_EQ(rates_to(b->id), std::vector<uint64_t>{1'500'000});
    const auto out = p->session->outgoing_stream_stats(camera().id);
    EXPECT_EQ(out->bitrate, 1'147'500u);
    EXPECT_EQ(out->rate_decreases, 2u);

    // A minute later the limit lapses, and every peer hears that too.
    p->clock.advance(61 * kS);
    stats_for(*a, 37'500, 1);
    EXPECT_FALSE(p->session->upload_limit());
    for (Member* v : {a, b}) {
        const auto limits = room.wire.sent(p->id, v->id, 15);
        ASSERT_EQ(limits.size(), 2u);
        EXPECT_FALSE(std::get<UploadLimit>(limits[1].decoded()).bits_per_second);
    }
    // With its last viewer gone, the stream starts again at its start rate.
    for (Member* v : {a, b}) v->session->unsubscribe(p->id, camera().id);
    room.pump();
    EXPECT_EQ(p->bitrates.back(), std::make_pair(camera().id, uint32_t{4'000'000}));
}

// A peer's send rate moves only when its share changes by more than 5 %.
TEST_F(SessionRatesTest, SendRatesMoveOnlyPastFivePercent) {
    limit_upload();
    ASSERT_EQ(rates_to(a->id).size(), 1u);

    struct Case {
        uint32_t id;
        uint32_t maximum;
        size_t calls;
    };
    // a also watches a small stream: its share grows by 2.4 %, b's falls as
    // much; then a larger one: 13 % more for a.
    for (const Case& c : {Case{5, 200'000, 1}, Case{6, 1'000'000, 2}}) {
        SCOPED_TRACE(c.id);
        StreamDescription d = camera();
        d.id = c.id;
        ASSERT_TRUE(p->session->publish(d, RateRange{100'000, c.maximum, c.maximum}).ok());
        p->session->on_control(a->id, Subscribe{c.id});
        p->clock.advance(100 * kMs);
        stats_for(*a, 37'500, 1);
        EXPECT_EQ(rates_to(a->id).size(), c.calls);
        EXPECT_EQ(rates_to(b->id).size(), c.calls);
    }
    EXPECT_EQ(rates_to(a->id).back(), 1'695'652u);  // 3,000,000 x 5.2 / 9.2
    EXPECT_EQ(rates_to(b->id).back(), 1'304'348u);

    // With one receiver left there is nothing to share: its rate is cleared.
    room.unlink(*p, *b);
    p->clock.advance(100 * kMs);
    stats_for(*a, 56'250, 1);
    EXPECT_EQ(rates_to(a->id).back(), 0u);
    EXPECT_EQ(rates_to(b->id).size(), 2u);
}

// The shares follow every change to what is planned, each seen by the
// next path sample of a viewer: a kept plan that missed one would leave the
// rates where they were.
TEST_F(SessionRatesTest, SharesFollowEveryChangeToThePlan) {
    limit_upload();
    ASSERT_EQ(p->session->upload_limit(), 3'000'000u);
    ASSERT_EQ(rates_to(a->id), std::vector<uint64_t>{1'500'000});

    constexpr uint32_t kSmall = 6;
    StreamDescription small = camera();
    small.id = kSmall;
    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t a, b;  // 3,000,000 x each one's planned / the total
    };
    const Step steps[] = {
        {"a subscribes to a 1 Mbit/s stream",
         [&] {
             ASSERT_TRUE(p->session->publish(small, RateRange{100'000, 1'000'000, 1'000'000}).ok());
             p->session->on_control(a->id, Subscribe{kSmall});
         },
         1'666'667, 1'333'333},  // 5 / 9, 4 / 9
        {"its maximum rises to 3 Mbit/s",
         [&] { ASSERT_TRUE(p->session->set_rate_range(kSmall, RateRange{100'000, 1'000'000, 3'000'000}).ok()); },
         1'909'091, 1'090'909},  // 7 / 11, 4 / 11
        {"a unsubscribes", [&] { p->session->on_control(a->id, Unsubscribe{kSmall}); }, 1'500'000, 1'500'000},
        {"b subscribes", [&] { p->session->on_control(b->id, Subscribe{kSmall}); }, 1'090'909, 1'909'091},
        {"the stream is unpublished", [&] { p->session->unpublish(kSmall); }, 1'500'000, 1'500'000},
    };
    uint64_t delivered = 18'750;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        p->clock.advance(100 * kMs);
        delivered += 18'750;
        stats_for(*a, delivered, 1);  // no new expiry: the limit stays
        ASSERT_EQ(p->session->upload_limit(), 3'000'000u);
        EXPECT_EQ(rates_to(a->id).back(), step.a);
        EXPECT_EQ(rates_to(b->id).back(), step.b);
    }
}

// A raised bitrate setting moves the window itself: before, adaptation
// stops at the maximum given at publication; after, it climbs past it. A
// window below the current rate brings the encoder down at once.
TEST_F(SessionRatesTest, NewWindowMovesWhereAdaptationMayGo) {
    uint64_t delivered = 0;
    auto clear_seconds = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            p->clock.advance(kS);
            delivered += 2'500'000;  // 20 Mbit/s, well under the path's bandwidth
            for (Member* v : {a, b}) {
                PathStats st = sample(100'000'000, 20'000, delivered);
                p->session->on_path_stats(link_of(v->id), st);
            }
        }
    };
    clear_seconds(5);
    EXPECT_EQ(p->session->outgoing_stream_stats(camera().id)->bitrate, 4'000'000u) << "held at the old maximum";
    ASSERT_TRUE(p->session->set_rate_range(camera().id, RateRange{100'000, 4'000'000, 8'000'000}).ok());
    clear_seconds(5);
    EXPECT_GT(p->session->outgoing_stream_stats(camera().id)->bitrate, 4'000'000u);
    EXPECT_LE(p->session->outgoing_stream_stats(camera().id)->bitrate, 8'000'000u);

    const size_t told = p->bitrates.size();
    ASSERT_TRUE(p->session->set_rate_range(camera().id, RateRange{100'000, 1'000'000, 2'000'000}).ok());
    ASSERT_EQ(p->bitrates.size(), told + 1);
    EXPECT_EQ(p->bitrates.back(), std::make_pair(camera().id, uint32_t{2'000'000}));
    EXPECT_EQ(p->session->outgoing_stream_stats(camera().id)->bitrate, 2'000'000u);

    EXPECT_EQ(p->session->set_rate_range(9, RateRange{100'000, 1'000'000, 2'000'000}).error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(p->session->set_rate_range(camera().id, RateRange{0, 1'000'000, 2'000'000}).error(),
              ErrorCode::InvalidArgument);
    ASSERT_TRUE(p->session->publish(testing::voice()).ok());
    EXPECT_EQ(p->session->set_rate_range(testing::voice().id, RateRange{100'000, 1'000'000, 2'000'000}).error(),
              ErrorCode::InvalidArgument)
        << "a stream published without a window";
}

}  // namespace
}  // namespace tolvenbridge
