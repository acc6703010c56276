#include "libkvel/udp/loss_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "libkvel/udp/bbr.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
// Out of line, so that the compiler does not pair a library allocation with
// this free() at an inlined call site.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs;
constexpr int kReno = 1;
constexpr int kBbr = 0;

// The connection's side: remembers which packets' frames came back acked or
// lost. Every packet carries one stream frame whose value is its number.
class Sink : public FrameSink {
public:
    void on_frames_acked(const FrameRing& frames, size_t first, size_t count) override {
        for (size_t i = first; i < first + count; ++i) acked.push_back(frames[i].value);
    }
    void on_frames_lost(const FrameRing& frames, size_t first, size_t count) override {
        for (size_t i = first; i < first + count; ++i) lost.push_back(frames[i].value);
    }
    bool has_pending() const override { return pending; }

    std::vector<uint64_t> acked;
    std::vector<uint64_t> lost;
    bool pending = false;
};

class LossRecoveryTest : public ::testing::Test {
protected:
    explicit LossRecoveryTest(int kind = kReno) : r(kind, kT0, 7) {}

    void send(int64_t t, bool ack_eliciting = true) {
        FrameRecord f;
        f.kind = FrameRecord::StreamData;
        f.length = 1000;
        f.value = r.next_packet_number();
        const uint64_t before = g_allocations.load();
        r.add_frame(f);
        r.on_packet_sent(t, 1220, ack_eliciting, true, false);
        recovery_allocations += g_allocations.load() - before;
    }
    // ranges: (low, high) pairs, highest first.
    bool ack(std::vector<std::pair<uint64_t, uint64_t>> ranges, int64_t t, uint64_t delay_field = 0) {
        std::vector<uint64_t> lows;
        std::vector<uint64_t> highs;
        for (auto [low, high] : ranges) {
            lows.push_back(low);
            highs.push_back(high);
        }
        frame.resize(ack_frame_size(lows.data(), highs.data(), lows.size(), delay_field));
        write_ack_frame(frame.data(), lows.data(), highs.data(), lows.size(), delay_field);
        FrameReader reader(frame.data(), frame.size());
        ParsedFrame parsed;
        EXPECT_TRUE(reader.next(parsed));
        const uint64_t before = g_allocations.load();
        const bool accepted = r.on_ack_received(parsed.ack, t, sink);
        recovery_allocations += g_allocations.load() - before;
        return accepted;
    }
    int timer(int64_t t) {
        const uint64_t before = g_allocations.load();
        const int result = r.on_timer(t, sink);
        recovery_allocations += g_allocations.load() - before;
        return result;
    }

    LossRecovery r;
    Sink sink;
    void expect_no_allocation_in_steady_state();

    std::vector<uint8_t> frame;
    uint64_t recovery_allocations = 0;  // made inside the recovery's operations
};

class BbrRecoveryTest : public LossRecoveryTest {
protected:
    BbrRecoveryTest() : LossRecoveryTest(kBbr) {}
};

TEST_F(LossRecoveryTest, RoundTripEstimate) {
    EXPECT_FALSE(r.has_rtt_sample());
    EXPECT_EQ(r.rto(), 500 * kMs);
    EXPECT_EQ(r.probe_interval(), 500 * kMs);
    EXPECT_EQ(r.probe_timeout(), 500 * kMs);
    EXPECT_EQ(r.reordering_window(), 1 * kMs);

    send(kT0);
    ASSERT_TRUE(ack({{0, 0}}, kT0 + 100 * kMs));
    EXPECT_EQ(r.srtt(), 100 * kMs);
    EXPECT_EQ(r.rttvar(), 50 * kMs);
    EXPECT_EQ(r.rto(), 320 * kMs);
    EXPECT_EQ(r.min_rtt(), 100 * kMs);
}

TEST_F(LossRecoveryTest, AckDelayOnLaterSamples) {
    struct Case {
        const char* name;
        int64_t rtt;
        uint64_t delay_field;
        int64_t srtt;
        int64_t rttvar;
    };
    // After a first sample of 100 ms: srtt 100, rttvar 50.
    const Case cases[] = {
        {"delay subtracted", 140 * kMs, 1250, 7 * 100 * kMs / 8 + 130 * kMs / 8, (150 * kMs + 30 * kMs) / 4},
        {"a field of 5000 counts as 20 ms", 140 * kMs, 5000, 7 * 100 * kMs / 8 + 120 * kMs / 8,
         (150 * kMs + 20 * kMs) / 4},
        {"below min RTT plus delay: raw", 110 * kMs, 2500, 7 * 100 * kMs / 8 + 110 * kMs / 8,
         (150 * kMs + 10 * kMs) / 4},
    };
    for (const Case& c : cases) {
        r.~LossRecovery();
        new (&r) LossRecovery(kReno, kT0, 1);
        send(kT0);
        ASSERT_TRUE(ack({{0, 0}}, kT0 + 100 * kMs));
        send(kT0 + 200 * kMs);
        ASSERT_TRUE(ack({{1, 1}}, kT0 + 200 * kMs + c.rtt, c.delay_field));
        EXPECT_EQ(r.srtt(), c.srtt) << c.name;
        EXPECT_EQ(r.rttvar(), c.rttvar) << c.name;
        EXPECT_EQ(r.latest_rtt(), c.rtt) << c.name;
        EXPECT_EQ(r.min_rtt(), 100 * kMs) << c.name;
    }
}

TEST_F(LossRecoveryTest, GapAndTimeThresholds) {
    send(kT0);
    ASSERT_TRUE(ack({{0, 0}}, kT0 + 50 * kMs));
    const int64_t sent = kT0 + 60 * kMs;
    for (int i = 1; i <= 6; ++i) send(sent);
    // 3 and 5 arrive: 1 and 2 are lost at once (gaps 4 and 3), 4 (gap 1)
    // waits for the time threshold, 6 is above the largest acknowledged.
    ASSERT_TRUE(ack({{5, 5}, {3, 3}}, sent + 50 * kMs));
    EXPECT_EQ(sink.lost, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(sink.acked, (std::vector<uint64_t>{0, 5, 3}));
    EXPECT_TRUE(r.in_recovery());
    EXPECT_EQ(r.bytes_in_flight(), 2 * 1220u);
    EXPECT_EQ(r.lost(), 2 * 1220u);
    EXPECT_EQ(r.delivered(), 3 * 1220u);
    const std::optional<int64_t> deadline = r.next_deadline();
    ASSERT_TRUE(deadline);
    // The threshold: the send time, the round trip of packet 5 and the
    // reordering window.
    EXPECT_EQ(*deadline, sent + 50 * kMs + r.reordering_window());
    EXPECT_EQ(r.on_timer(*deadline - 1, sink), LossRecovery::TimerNothing);
    EXPECT_EQ(sink.lost.size(), 2u);
    EXPECT_EQ(r.on_timer(*deadline, sink), LossRecovery::TimerNothing);
    EXPECT_EQ(sink.lost, (std::vector<uint64_t>{1, 2, 4}));
    // Each packet is declared once: more timer calls and acks do nothing.
    r.on_timer(*deadline + kMs, sink);
    ASSERT_TRUE(ack({{5, 5}, {3, 3}}, *deadline + 2 * kMs));
    EXPECT_EQ(sink.lost.size(), 3u);
}

TEST_F(LossRecoveryTest, SpuriousLossTurnsTheGapRuleOffFor16Episodes) {
    send(kT0);
    ASSERT_TRUE(ack({{0, 0}}, kT0 + 50 * kMs));
    int64_t t = kT0 + 60 * kMs;
    for (int i = 1; i <= 6; ++i) send(t);
    ASSERT_TRUE(ack({{3, 6}}, t + 50 * kMs));
    ASSERT_EQ(sink.lost, (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(r.reordering_seen());
    // Packet 1 was only late: its acknowledgement, within the lost-record
    // lifetime, reveals the reordering.
    ASSERT_TRUE(ack({{3, 6}, {1, 1}}, t + 70 * kMs));
    EXPECT_TRUE(r.reordering_seen());
    EXPECT_EQ(r.acked_after_loss(), 1220u);
    EXPECT_EQ(r.reordering_allowance(), 70 * kMs - 50 * kMs);
    EXPECT_EQ(sink.acked.back(), 1u);

    // With reordering seen, a gap of 5 is not a loss until the time threshold.
    t += 100 * kMs;
    sink.lost.clear();
    for (int i = 0; i < 6; ++i) send(t);  // 7..12
    ASSERT_TRUE(ack({{12, 12}}, t + 50 * kMs));
    EXPECT_TRUE(sink.lost.empty() || sink.lost == std::vector<uint64_t>{2}) << "only the old packet 2 may go";
    const std::vector<uint64_t> before = sink.lost;
    ASSERT_TRUE(r.next_deadline());
    r.on_timer(*r.next_deadline(), sink);
    EXPECT_GT(sink.lost.size(), before.size());
    EXPECT_TRUE(r.in_recovery());

    // Recovery episodes without reordering: the 16th turns the gap rule back on.
    int episodes = 0;
    uint64_t settled_from = 12;  // what is below stays lost
    t += 1000 * kMs;
    while (r.reordering_seen()) {
        ASSERT_LT(episodes, 17);
        send(t);
        ASSERT_TRUE(ack({{settled_from, r.next_packet_number() - 1}}, t + 20 * kMs));
        ASSERT_FALSE(r.in_recovery());
        const uint64_t a = r.next_packet_number();
        settled_from = a + 1;
        send(t);
        send(t);
        ASSERT_TRUE(ack({{a + 1, a + 1}}, t + 20 * kMs));
        ASSERT_TRUE(r.next_deadline());
        t = *r.next_deadline();
        r.on_timer(t, sink);  // a is lost by the time threshold: an episode
        ASSERT_TRUE(r.in_recovery());
        ++episodes;
        t += 10 * kMs;
    }
    EXPECT_EQ(episodes, 15) << "with the episode of packets 7 to 11, 16 since the spurious loss";
    // The gap rule is back: a gap of 3 is a loss at once.
    send(t);
    ASSERT_TRUE(ack({{settled_from, r.next_packet_number() - 1}}, t + 20 * kMs));
    const uint64_t a = r.next_packet_number();
    for (int i = 0; i < 4; ++i) send(t + 30 * kMs);
    sink.lost.clear();
    ASSERT_TRUE(ack({{a + 3, a + 3}}, t + 50 * kMs));
    EXPECT_EQ(sink.lost, (std::vector<uint64_t>{a}));
}

TEST_F(LossRecoveryTest, ProbesThenTimeOutsBackOffThenGiveUp) {
    for (int i = 0; i < 20; ++i) r.add_rtt_sample(20 * kMs, 0);
    // Round-trip variation has faded: probe base 20 + 3.75 + 20 ms, rto 100 ms.
    ASSERT_EQ(r.probe_interval(), 43750000);
    ASSERT_EQ(r.rto(), 100 * kMs);
    send(kT0);
    struct Step {
        int result;
        int64_t interval;
    };
    const Step expected[] = {
        {LossRecovery::TimerProbe, 43750000},  {LossRecovery::TimerProbe, 87500000},
        {LossRecovery::TimerTimeout, 100 * kMs}, {LossRecovery::TimerTimeout, 200 * kMs},
        {LossRecovery::TimerTimeout, 400 * kMs}, {LossRecovery::TimerTimeout, 800 * kMs},
        {LossRecovery::TimerTimeout, 1600 * kMs}, {LossRecovery::TimerTimeout, 3200 * kMs},
        {LossRecovery::TimerTimeout, 6000 * kMs}, {LossRecovery::TimerTimeout, 6000 * kMs},
        {LossRecovery::TimerTimeout, 6000 * kMs}, {LossRecovery::TimerTimeout, 6000 * kMs},
        {LossRecovery::TimerTimeout, 6000 * kMs}, {LossRecovery::TimerTimeout, 6000 * kMs},
        {LossRecovery::TimerGiveUp, 6000 * kMs},
    };
    int64_t previous = kT0;
    int step = 0;
    for (const Step& e : expected) {
        const int64_t deadline = r.timer_deadline();
        EXPECT_EQ(deadline - previous, e.interval) << "step " << step;
        EXPECT_EQ(r.on_timer(deadline - 1, sink), LossRecovery::TimerNothing);
        const int result = r.on_timer(deadline, sink);
        EXPECT_EQ(result, e.result) << "step " << step;
        if (result == LossRecovery::TimerTimeout) {
            // The connection sends its lost data again.
            EXPECT_EQ(r.bytes_in_flight(), 0u);
            send(deadline);
        } else if (result == LossRecovery::TimerProbe) {
            send(deadline);
        }
        previous = deadline;
        ++step;
    }
    EXPECT_EQ(r.timeout_count(), 13u);
}

TEST_F(LossRecoveryTest, AnAcknowledgementAfterTimeOutsStartsOver) {
    for (int i = 0; i < 20; ++i) r.add_rtt_sample(20 * kMs, 0);
    send(kT0);
    int64_t t = kT0;
    int timeouts = 0;
    while (timeouts < 3) {
        t = r.timer_deadline();
        if (r.on_timer(t, sink) == LossRecovery::TimerTimeout) ++timeouts;
        send(t);
    }
    EXPECT_EQ(r.rto(), 800 * kMs);
    EXPECT_EQ(r.timeout_count(), 3u);
    const uint64_t newest = r.next_packet_number() - 1;
    ASSERT_TRUE(ack({{newest, newest}}, t + 20 * kMs));
    EXPECT_EQ(r.timeout_count(), 0u);
    EXPECT_EQ(r.probe_count(), 0u);
    EXPECT_EQ(r.rto(), 100 * kMs);
}

TEST_F(LossRecoveryTest, DelayRisesWhenARoundsMinimumClimbs) {
    // One packet per round: each acknowledgement ends a round.
    struct Step {
        int64_t rtt;
        bool rising;
    };
    const Step steps[] = {
        {40 * kMs, false},
        {44 * kMs, false},  // 40 + max(40 / 8, 4 ms) = 45
        {45 * kMs, true},
        {60 * kMs, true},
        {41 * kMs, false},
    };
    int64_t t = kT0;
    for (const Step& s : steps) {
        send(t);
        ASSERT_TRUE(ack({{r.next_packet_number() - 1, r.next_packet_number() - 1}}, t + s.rtt));
        EXPECT_EQ(r.delay_rising(), s.rising) << s.rtt;
        t += s.rtt + kMs;
    }
}

TEST_F(LossRecoveryTest, LiveDataShortensTheTimeOutAndKeepsTheConnection) {
    send(kT0);
    ASSERT_TRUE(ack({{0, 0}}, kT0 + 10 * kMs));  // srtt 10 ms, rto 100 ms (the floor)
    ASSERT_EQ(r.rto(), 100 * kMs);
    send(kT0 + 20 * kMs);
    const int64_t armed = r.timer_deadline();
    // Live data pending: the probe base (10 + 20 + 20 = 50 ms) but at least
    // 100 ms, and never beyond rto.
    r.set_live_pending(true);
    EXPECT_EQ(r.retransmission_timeout(), 100 * kMs);
    EXPECT_EQ(r.timer_deadline(), armed) << "re-armed from the same start with the same time-out";
    // Time-outs while live data waits, after the first, are not counted:
    // the connection never gives up on them.
    int timeouts = 0;
    for (int i = 0; i < 40; ++i) {
        const int result = timer(r.timer_deadline());
        ASSERT_NE(result, LossRecovery::TimerGiveUp) << i;
        if (result == LossRecovery::TimerTimeout) ++timeouts;
        send(r.timer_deadline() - 1);
    }
    EXPECT_GT(timeouts, 13);
    EXPECT_EQ(r.timeout_count(), 1u);
    // Without live data they count again.
    r.set_live_pending(false);
    int result = LossRecovery::TimerNothing;
    for (int i = 0; i < 40 && result != LossRecovery::TimerGiveUp; ++i) {
        result = timer(r.timer_deadline());
        send(r.timer_deadline() - 1);
    }
    EXPECT_EQ(result, LossRecovery::TimerGiveUp);
}

TEST_F(BbrRecoveryTest, AnAckOfPacketsThatElicitNothingSendsNoEvent) {
    // The controller adopts the round trip in its pacing rate on its next
    // acknowledgement event: the rate tells whether one was sent.
    r.add_rtt_sample(50 * kMs, 0);
    const uint64_t initial = r.controller().pacing_rate().bytes;
    ASSERT_EQ(initial, 13517600u);
    send(kT0, false);
    send(kT0, false);
    ASSERT_TRUE(ack({{0, 1}}, kT0 + 50 * kMs));
    EXPECT_EQ(r.controller().pacing_rate().bytes, initial);
    send(kT0 + 60 * kMs);
    ASSERT_TRUE(ack({{0, 2}}, kT0 + 110 * kMs));
    EXPECT_EQ(r.controller().pacing_rate().bytes, 270352u);
}

TEST_F(LossRecoveryTest, RefusedAndIgnoredAcknowledgements) {
    for (int i = 0; i < 4; ++i) send(kT0);
    EXPECT_FALSE(ack({{4, 4}}, kT0 + 50 * kMs)) << "a packet never sent";
    EXPECT_EQ(r.bytes_in_flight(), 4 * 1220u);
    EXPECT_TRUE(sink.acked.empty());
    EXPECT_FALSE(r.largest_acked());
    ASSERT_TRUE(ack({{0, 1}}, kT0 + 50 * kMs));
    EXPECT_EQ(r.packets_remembered(), 2u);  // 0 and 1 settled and left
    // Ranges below the oldest record and repeats change nothing.
    ASSERT_TRUE(ack({{0, 1}}, kT0 + 60 * kMs));
    ASSERT_TRUE(ack({{0, 2}}, kT0 + 60 * kMs));
    ASSERT_TRUE(ack({{0, 2}}, kT0 + 70 * kMs));
    EXPECT_EQ(sink.acked, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(r.delivered(), 3 * 1220u);
    EXPECT_EQ(r.bytes_in_flight(), 1220u);
}

TEST_F(LossRecoveryTest, FrameRecordsFollowTheirPackets) {
    FrameRecord ack_record;
    ack_record.kind = FrameRecord::AckRecord;
    send(kT0);  // 0: data
    r.add_frame(ack_record);
    r.on_packet_sent(kT0, 60, true, true, false);  // 1: control only
    r.add_frame(ack_record);
    r.drop_unsent_frames();  // an assembly that produced nothing
    EXPECT_EQ(r.frames().size(), 2u);
    std::optional<std::pair<size_t, size_t>> span = r.newest_data_packet();
    ASSERT_TRUE(span);
    EXPECT_EQ(*span, std::make_pair(size_t{0}, size_t{1}));
    send(kT0);  // 2: data, its record reusing the dropped slot
    span = r.newest_data_packet();
    ASSERT_TRUE(span);
    EXPECT_EQ(*span, std::make_pair(size_t{2}, size_t{1}));
    EXPECT_EQ(r.frames()[2].value, 2u);
    ASSERT_TRUE(ack({{0, 0}}, kT0 + 50 * kMs));
    // Packet 0 and its record left: indexes shift with the ring.
    span = r.newest_data_packet();
    ASSERT_TRUE(span);
    EXPECT_EQ(*span, std::make_pair(size_t{1}, size_t{1}));
    ASSERT_TRUE(ack({{2, 2}, {0, 0}}, kT0 + 60 * kMs));
    EXPECT_FALSE(r.newest_data_packet());
}

TEST_F(LossRecoveryTest, NewPathLosesWhatWasInFlightAndStartsOver) {
    for (int i = 0; i < 4; ++i) send(kT0);
    ASSERT_TRUE(ack({{3, 3}}, kT0 + 80 * kMs));  // 0 is declared lost
    ASSERT_TRUE(ack({{3, 3}, {0, 0}}, kT0 + 81 * kMs));  // and was only late
    ASSERT_EQ(r.acked_after_loss(), 1220u);
    send(kT0 + 100 * kMs);
    send(kT0 + 100 * kMs);
    sink.lost.clear();
    r.reset_for_new_path(kT0 + 120 * kMs, sink);
    EXPECT_EQ(sink.lost, (std::vector<uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(r.bytes_in_flight(), 0u);
    EXPECT_EQ(r.timeout_bytes(), 4 * 1220u);
    EXPECT_EQ(r.packets_remembered(), 0u);
    EXPECT_FALSE(r.has_rtt_sample());
    EXPECT_FALSE(r.reordering_seen());
    EXPECT_EQ(r.rto(), 500 * kMs);
    EXPECT_EQ(r.pacer().credit(), 2440u);
    EXPECT_FALSE(r.next_deadline());
    // The counters go on.
    EXPECT_EQ(r.delivered(), 2 * 1220u);
    EXPECT_EQ(r.lost(), 5 * 1220u);
    EXPECT_EQ(r.acked_after_loss(), 1220u);
    EXPECT_EQ(r.controller().congestion_window(), 4880u);
    // Numbering continues on the new path.
    send(kT0 + 130 * kMs);
    ASSERT_TRUE(ack({{6, 6}}, kT0 + 160 * kMs));
    EXPECT_EQ(r.srtt(), 30 * kMs);
    r.forget_all();
    EXPECT_EQ(r.packets_remembered(), 0u);
    EXPECT_EQ(r.pacer().credit(), 0u);
    EXPECT_FALSE(r.next_deadline());
}

// A connection that only receives sends acknowledgement-only packets that
// nobody acknowledges: their records go once no acknowledgement of them can
// still matter, without any arriving.
TEST_F(LossRecoveryTest, RecordsOfPacketsNotInFlightStayBoundedWithoutAcknowledgements) {
    FrameRecord ack_record;
    ack_record.kind = FrameRecord::AckRecord;
    int64_t t = kT0;
    size_t most = 0;
    for (int i = 0; i < 6000; ++i) {  // 60 s, one every 10 ms
        r.add_frame(ack_record);
        r.on_packet_sent(t, 40, false, true, false);
        most = std::max(most, r.packets_remembered());
        t += 10 * kMs;
    }
    const size_t lifetime_worth = static_cast<size_t>(r.lost_record_lifetime() / (10 * kMs)) + 2;
    EXPECT_LE(most, lifetime_worth);
    EXPECT_LE(r.frames().size(), lifetime_worth);

    // One sent just now can still be acknowledged and reach the connection.
    sink.acked.clear();
    const uint64_t newest = r.next_packet_number() - 1;
    ASSERT_TRUE(ack({{newest, newest}}, t));
    EXPECT_EQ(sink.acked.size(), 1u);
}

TEST_F(LossRecoveryTest, AFastStreamOfAcknowledgementOnlyPacketsKeepsAtMostTheCap) {
    FrameRecord ack_record;
    ack_record.kind = FrameRecord::AckRecord;
    for (int i = 0; i < 20000; ++i) {  // far more than one record lifetime holds
        r.add_frame(ack_record);
        r.on_packet_sent(kT0 + i * 5000, 40, false, true, false);
    }
    EXPECT_EQ(r.packets_remembered(), LossRecovery::kMaxUnsettledRecords);
    EXPECT_EQ(r.frames().size(), LossRecovery::kMaxUnsettledRecords);
}

TEST_F(LossRecoveryTest, TrimFreesTheRingsOnceNothingIsLeftToSettle) {
    for (int i = 0; i < 100; ++i) send(kT0);
    ASSERT_GT(r.packet_capacity(), 0u);
    ASSERT_GT(r.frames().capacity(), 0u);
    r.trim(kT0 + 10 * kMs);
    EXPECT_GT(r.packet_capacity(), 0u) << "kept while packets are in flight";
    ASSERT_TRUE(ack({{0, 98}}, kT0 + 40 * kMs));  // 99 waits out the time threshold
    r.trim(kT0 + 45 * kMs);
    EXPECT_GT(r.packet_capacity(), 0u);
    ASSERT_TRUE(ack({{0, 99}}, kT0 + 50 * kMs));
    r.trim(kT0 + 10'000 * kMs);
    EXPECT_EQ(r.packets_remembered(), 0u);
    EXPECT_EQ(r.packet_capacity(), 0u);
    EXPECT_EQ(r.frames().capacity(), 0u);
    // Numbering and frame bookkeeping go on after the release.
    send(kT0 + 10'001 * kMs);
    ASSERT_TRUE(ack({{100, 100}}, kT0 + 10'030 * kMs));
    EXPECT_EQ(sink.acked.back(), 100u);
}

// Rounds of 64 packets, every 16th acknowledged a round late, after the
// rings reached their size: nothing inside the recovery or its controller
// allocates.
void LossRecoveryTest::expect_no_allocation_in_steady_state() {
    int64_t t = kT0;
    uint64_t acked_to = 0;
    auto run = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 64; ++i) send(t);
            t += 10 * kMs;
            const uint64_t newest = r.next_packet_number() - 1;
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            uint64_t high = newest;
            while (high >= acked_to + 16) {
                ranges.push_back({high - 14, high});
                high -= 16;
            }
            ack(ranges, t);
            ack({{acked_to, newest}}, t + kMs);
            acked_to = newest + 1;
            timer(t + kMs);
            sink.acked.clear();
            sink.lost.clear();
        }
    };
    run(50);
    EXPECT_GT(recovery_allocations, 0u) << "the rings grew";
    const uint64_t before = recovery_allocations;
    run(50);
    EXPECT_EQ(recovery_allocations - before, 0u);
    EXPECT_GT(r.lost(), 0u);
    EXPECT_GT(r.acked_after_loss(), 0u);
}

TEST_F(LossRecoveryTest, SteadyStateAllocatesNothingPerPacket) { expect_no_allocation_in_steady_state(); }

TEST_F(BbrRecoveryTest, SteadyStateAllocatesNothingPerPacket) { expect_no_allocation_in_steady_state(); }

}  // namespace
}  // namespace libkvel::udp
