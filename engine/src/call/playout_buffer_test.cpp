#include "engine/src/call/playout_buffer.h"

#include "engine/src/call/call_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::frame;

constexpr int64_t kFrame = 20'000;
// One delay sample of 0 gives bin 0: a target of one bin plus a frame.
constexpr int64_t kSteadyTarget = 2'000 + kFrame;

TEST(PlayoutBufferTest, ConfigurationFollowsTheLatency) {
    struct Row {
        int64_t latency, min_delay, max_delay;
        uint64_t capacity;
    };
    for (const Row& row : {Row{400'000, 10'000, 400'000, 64}, Row{800'000, 10'000, 800'000, 88},
                           Row{5'000, 5'000, 5'000, 64}, Row{30'000'000, 10'000, 30'000'000, 3008}}) {
        SCOPED_TRACE(row.latency);
        const PlayoutBufferConfig c = PlayoutBufferConfig::for_latency(row.latency);
        EXPECT_EQ(c.min_delay, row.min_delay);
        EXPECT_EQ(c.max_delay, row.max_delay);
        EXPECT_EQ(c.capacity, row.capacity);
        EXPECT_DOUBLE_EQ(c.quantile, 0.985);
        EXPECT_EQ(c.forget_time, 10'000'000);
        EXPECT_EQ(PlayoutBuffer(c).target(), row.max_delay) << "the target starts at the largest delay";
    }
}

TEST(PlayoutBufferTest, InsertRefusals) {
    struct Row {
        const char* name;
        std::vector<int64_t> numbers;
        uint64_t late, dropped;
        size_t size;
        int64_t first;
    };
    std::vector<int64_t> full;
    for (int64_t n = 1; n <= 65; ++n) full.push_back(n);
    std::vector<int64_t> full_then_low = full;
    full_then_low.pop_back();
    full_then_low.push_back(0);
    const Row rows[] = {
        {"the 65th frame evicts the lowest number", full, 0, 1, 64, 2},
        {"a lower 65th frame is itself the lowest", full_then_low, 0, 1, 64, 1},
        {"a frame arriving twice is stored once", {1, 1}, 1, 0, 1, 1},
        {"out of order frames are sorted", {3, 1, 2}, 0, 0, 3, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
        for (int64_t n : row.numbers) b.insert(frame(n, n * kFrame), n * kFrame);
        EXPECT_EQ(b.counters().received, row.numbers.size());
        EXPECT_EQ(b.counters().late, row.late);
        EXPECT_EQ(b.counters().dropped, row.dropped);
        EXPECT_EQ(b.size(), row.size);
        // Everything is played in number order from the lowest kept, once
        // the device first asks as the first arrival reaches the target.
        PlayoutStep s;
        for (int64_t now = 0; now < 10'000'000 && s.kind == PlayoutStep::kNothing; now += 1'000) s = b.next(now);
        ASSERT_EQ(s.kind, PlayoutStep::kFrame);
        EXPECT_EQ(s.frame->frame_number, row.first);
    }
}

// What next returned, for comparing with a table.
struct Seen {
    int kind;
    int64_t time, duration;
    int64_t number;  // -1 without a frame
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "{" << s.kind << ", " << s.time << ", " << s.duration << ", " << s.number << "}";
}
Seen seen(const PlayoutStep& s) { return {s.kind, s.time, s.duration, s.frame ? s.frame->frame_number : -1}; }

// Frames 1, 2, 4 every 20 ms, arriving at their time; the player asks whenever
// the delay is at its target.
TEST(PlayoutBufferTest, AMissingFrameIsConcealedWithTheNextAttached) {
    PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
    EXPECT_EQ(seen(b.next(0)), (Seen{0, 0, 0, -1})) << "nothing before the first frame";
    b.insert(frame(1, 0), 0);
    b.insert(frame(2, 20'000), 20'000);
    ASSERT_EQ(b.target(), kSteadyTarget);
    EXPECT_EQ(seen(b.next(21'999)), (Seen{0, 0, 0, -1})) << "the first arrival is not yet a target old";
    EXPECT_EQ(seen(b.next(22'000)), (Seen{1, 0, kFrame, 1}));
    EXPECT_EQ(seen(b.next(42'000)), (Seen{1, 20'000, kFrame, 2}));
    b.insert(frame(4, 60'000), 60'000);
    EXPECT_EQ(b.delay(), kSteadyTarget);
    EXPECT_EQ(seen(b.next(62'000)), (Seen{2, 40'000, kFrame, 4}));
    EXPECT_EQ(b.counters().concealed_us, 20'000u);
    EXPECT_EQ(seen(b.next(82'000)), (Seen{1, 60'000, kFrame, 4}));
    EXPECT_EQ(b.counters().lost, 1u);
    EXPECT_EQ(b.counters().played, 3u);
    // Its turn has passed now.
    b.insert(frame(3, 40'000), 90'000);
    EXPECT_EQ(b.counters().late, 1u);
}

// Frames 1 to 3, then frame 4 300 ms later in the sender's time, numbers
// continuous; the player asks every 20 ms.
TEST(PlayoutBufferTest, ASenderPauseIsFilledOrSkipped) {
    struct Row {
        const char* name;
        int64_t arrival;  // of frame 4
        uint64_t gap_us, skipped_us, dry_us_before;
    };
    const Row rows[] = {
        // The sender truly paused: the empty buffer fills, and the fills
        // count as a gap once frame 4 plays.
        {"a pause in real time", 360'000, 300'000, 0, 280'000},
        // Frame 4 arrives at once: its early arrival lowers the transit
        // floor, the delay is far above the target and the jump is skipped
        // down to the target; the rest is a gap.
        {"a jump of the sender's clock", 70'000, 10'000, 290'000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
        for (int64_t n = 1; n <= 3; ++n) b.insert(frame(n, (n - 1) * kFrame), (n - 1) * kFrame);
        for (int64_t now : {22'000, 42'000, 62'000}) ASSERT_EQ(b.next(now).kind, PlayoutStep::kFrame);
        bool inserted = false;
        uint64_t dry_before = 0;
        std::optional<PlayoutStep> played;
        for (int64_t now = 82'000; now < 1'000'000 && !played; now += kFrame) {
            if (!inserted && now >= row.arrival) {
                dry_before = b.counters().dry_us;
                b.insert(frame(4, 360'000), row.arrival);
                inserted = true;
            }
            PlayoutStep s = b.next(now);
            if (s.kind == PlayoutStep::kFrame) {
                played = std::move(s);
            } else {
                ASSERT_EQ(s.kind, PlayoutStep::kFill);
                EXPECT_LE(s.duration, kFrame) << "one frame duration per step at most";
            }
        }
        ASSERT_TRUE(played);
        EXPECT_EQ(played->frame->frame_number, 4);
        EXPECT_EQ(dry_before, row.dry_us_before);
        EXPECT_EQ(b.counters().gap_us, row.gap_us);
        EXPECT_EQ(b.counters().skipped_us, row.skipped_us);
        EXPECT_EQ(b.counters().dry_us, 0u);
        EXPECT_EQ(b.counters().lost, 0u);
        EXPECT_EQ(b.counters().concealed_us, 0u);
    }
}

// After frame 1 nothing comes: the fills first wait up to the target, then
// run dry; the next played frame books the dry time as concealed (numbers
// missing) or as a gap (none missing).
TEST(PlayoutBufferTest, DryFills) {
    struct Row {
        const char* name;
        int64_t next_number;
        uint64_t lost, concealed_us, gap_us;
    };
    for (const Row& row : {Row{"frames missing", 6, 3, 60'000, 0}, Row{"none missing", 3, 0, 0, 60'000}}) {
        SCOPED_TRACE(row.name);
        PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
        b.insert(frame(1, 0), 0);
        b.insert(frame(2, 20'000), 20'000);
        ASSERT_EQ(b.target(), kSteadyTarget);
        ASSERT_EQ(seen(b.next(22'000)), (Seen{1, 0, kFrame, 1}));
        ASSERT_EQ(seen(b.next(42'000)), (Seen{1, 20'000, kFrame, 2}));
        EXPECT_EQ(seen(b.next(52'000)), (Seen{2, 40'000, 10'000, -1})) << "waits the 10 ms up to the target";
        EXPECT_EQ(b.counters().waited_us, 10'000u);
        EXPECT_EQ(seen(b.next(62'000)), (Seen{2, 40'000, kFrame, -1}));
        EXPECT_EQ(seen(b.next(82'000)), (Seen{2, 60'000, kFrame, -1}));
        EXPECT_EQ(seen(b.next(102'000)), (Seen{2, 80'000, kFrame, -1}));
        EXPECT_EQ(b.counters().dry_us, 60'000u);
        b.insert(frame(row.next_number, 100'000), 100'000);
        EXPECT_EQ(seen(b.next(122'000)), (Seen{1, 100'000, kFrame, row.next_number}));
        EXPECT_EQ(b.counters().dry_us, 0u);
        EXPECT_EQ(b.counters().lost, row.lost);
        EXPECT_EQ(b.counters().concealed_us, row.concealed_us);
        EXPECT_EQ(b.counters().gap_us, row.gap_us);
        EXPECT_EQ(b.counters().waited_us, 10'000u);
    }
}

TEST(PlayoutBufferTest, Floor) {
    PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
    b.set_floor(500'000);
    EXPECT_EQ(b.floor(), 400'000) << "a floor above the largest delay is lowered to it";
    EXPECT_EQ(b.target(), 400'000);
    b.set_floor(50'000);
    EXPECT_EQ(b.target(), 50'000) << "without samples the floor is the target";
    b.insert(frame(1, 0), 0);
    EXPECT_EQ(b.histogram_target(), kSteadyTarget);
    EXPECT_EQ(b.target(), 50'000);
    b.set_floor(0);
    EXPECT_EQ(b.target(), kSteadyTarget);
    b.set_floor(70'000);
    b.reset();
    EXPECT_EQ(b.floor(), 70'000) << "reset applies the floor again";
    EXPECT_EQ(b.target(), 70'000);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.counters().received, 0u);
}

// A steady stream: each frame arrives at its own time.
struct SteadyPlay {
    PlayoutBuffer b{PlayoutBufferConfig::for_latency(3'000'000)};
    int64_t inserted = 0;
    void arrive_until(int64_t now) {
        for (; inserted * kFrame <= now; ++inserted) b.insert(frame(inserted + 1, inserted * kFrame), inserted * kFrame);
    }
};

// A sound device that first asks late finds a backlog: playout starts at the
// frame that meets the target, not at the oldest held, and then plays on
// without further drops.
TEST(PlayoutBufferTest, ALateFirstAskStartsAtTheTarget) {
    struct Case {
        const char* name;
        int64_t latency;
        int64_t first_ask;
        uint64_t stale;  // frames thrown away at the start, full buffer included
        int64_t over;    // how far above the target playout may start
    };
    const Case cases[] = {
        {"two seconds late", 3'000'000, 2'000'000, 98, kFrame},
        {"two seconds late into a full buffer", 120'000, 2'000'000, 98, kFrame},
        {"asked as soon as the target is reached", 3'000'000, kSteadyTarget, 0, kFrame},
        {"asked within the catch-up's slack", 3'000'000, kSteadyTarget + 5 * kFrame / 4, 0, 5 * kFrame / 4 + 1},
        {"asked just past it", 3'000'000, kSteadyTarget + 5 * kFrame / 4 + kFrame, 2, kFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteadyPlay p;
        p.b = PlayoutBuffer(PlayoutBufferConfig::for_latency(c.latency));
        p.arrive_until(c.first_ask);
        const PlayoutStep first = p.b.next(c.first_ask);
        ASSERT_EQ(first.kind, PlayoutStep::kFrame);
        EXPECT_GE(p.b.delay(), p.b.target());
        EXPECT_LT(p.b.delay(), p.b.target() + c.over);
        EXPECT_EQ(p.b.counters().dropped, c.stale);
        int64_t number = first.frame->frame_number;
        for (int64_t now = c.first_ask + kFrame; now < c.first_ask + 3'000'000; now += kFrame) {
            p.arrive_until(now);
            const PlayoutStep step = p.b.next(now);
            ASSERT_EQ(step.kind, PlayoutStep::kFrame) << now;
            ASSERT_EQ(step.frame->frame_number, ++number) << "in order, none left out";
        }
        EXPECT_EQ(p.b.counters().dropped, c.stale);
        EXPECT_EQ(p.b.counters().late + p.b.counters().lost, 0u);
        EXPECT_LT(p.b.delay(), p.b.target() + c.over);
    }
}

// Far behind the target (the device stalled for a second after playout
// began), the buffer drops a frame once the delay has been too high for a
// second, then one every 100 ms, until it is back in range.
TEST(PlayoutBufferTest, AHighDelayIsCaughtUpByDroppingFrames) {
    SteadyPlay p;
    int64_t played_until = kSteadyTarget;
    for (; played_until < 500'000; played_until += kFrame) {
        p.arrive_until(played_until);
        p.b.next(played_until);
    }
    const int64_t start = played_until + 1'000'000;
    p.arrive_until(start);
    std::vector<int64_t> drops;
    for (int64_t now = start; now < start + 8'000'000; now += kFrame) {
        p.arrive_until(now);
        const uint64_t before = p.b.counters().dropped;
        ASSERT_EQ(p.b.next(now).kind, PlayoutStep::kFrame);
        if (p.b.counters().dropped != before) drops.push_back(now - start);
    }
    ASSERT_FALSE(drops.empty());
    EXPECT_EQ(drops.front(), 1'000'000) << "a second of high delay first";
    for (size_t i = 1; i < drops.size(); ++i) EXPECT_EQ(drops[i] - drops[i - 1], 100'000);
    EXPECT_LE(p.b.delay(), p.b.target() + 5 * kFrame / 4) << "caught up";
    EXPECT_EQ(p.b.counters().late, 0u);
}

// A floor raised above the delay while frames keep coming: after a second
// the buffer waits one frame, then one every 100 ms, until delay + D reaches
// the floor.
TEST(PlayoutBufferTest, ARaisedFloorIsReachedByWaiting) {
    SteadyPlay p;
    std::vector<int64_t> waits;
    const int64_t start = kSteadyTarget;
    for (int64_t now = start; now < start + 3'000'000; now += kFrame) {
        p.arrive_until(now);
        if (now == start + 200'000) p.b.set_floor(100'000);
        const uint64_t before = p.b.counters().waited_us;
        const PlayoutStep s = p.b.next(now);
        if (p.b.counters().waited_us != before) {
            EXPECT_EQ(s.kind, PlayoutStep::kFill);
            EXPECT_EQ(s.duration, kFrame);
            waits.push_back(now - start - 200'000);
        }
    }
    // 22 ms, 42, 62, then 82: 82 + 20 reaches the floor.
    EXPECT_EQ(waits, (std::vector<int64_t>{1'000'000, 1'100'000, 1'200'000}));
    EXPECT_GE(p.b.delay() + kFrame, 100'000);
    EXPECT_EQ(p.b.counters().dropped, 0u);
}

TEST(PlayoutBufferTest, HostileFrameSpacingIsBounded) {
    struct Row {
        const char* name;
        int64_t spacing, duration;
    };
    for (const Row& row : {Row{"1 us", 1, PlayoutBuffer::kShortestFrame},
                           Row{"10 s", 10'000'000, PlayoutBuffer::kLongestFrame}, Row{"10 ms", 10'000, 10'000}}) {
        SCOPED_TRACE(row.name);
        PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
        b.insert(frame(1, 1'000'000), 0);
        b.insert(frame(2, 1'000'000 + row.spacing), 0);
        EXPECT_EQ(b.frame_duration(), row.duration);
    }
}

// Headers no sender would make: times at the ends of the range and numbers
// that wrap. Every step must come back with a bounded stretch, and the
// buffer stays within its capacity.
TEST(PlayoutBufferTest, HostileHeadersNeverStallTheSteps) {
    PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
    std::mt19937_64 random(7);
    const int64_t times[] = {0, 1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1000,
                             std::numeric_limits<int64_t>::min(), 1'000'000};
    const int64_t numbers[] = {0, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 1, 2};
    int64_t now = 1'000'000;
    for (int i = 0; i < 3000; ++i) {
        // Near the ends the small steps wrap round, as a peer's values may.
        const uint64_t n = static_cast<uint64_t>(numbers[random() % 6]) + random() % 3;
        const uint64_t t = static_cast<uint64_t>(times[random() % 6]) + random() % 50'000;
        b.insert(frame(static_cast<int64_t>(n), static_cast<int64_t>(t)), now);
        ASSERT_LE(b.size(), b.config().capacity);
        const PlayoutStep s = b.next(now);
        ASSERT_LE(s.kind, PlayoutStep::kFill);
        ASSERT_GE(s.duration, 0);
        ASSERT_LE(s.duration, PlayoutBuffer::kLongestFrame);
        now += static_cast<int64_t>(random() % 30'000);
    }
}

// The trace's jitter, loss, late burst and pause leave the target at the
// quantile of the quiet end's delays, with nothing dropped.
TEST(PlayoutBufferTest, AJitterTraceSettlesAtItsQuantile) {
    PlayoutBuffer b(PlayoutBufferConfig::for_latency(400'000));
    const testing::JitterTrace trace(51);
    const int64_t quantile = trace.quiet_quantile;
    std::vector<int64_t> settled;
    trace.play(b, [&](int64_t now) {
        if (now >= testing::JitterTrace::kQuietFrom + 2'000'000 && now < testing::JitterTrace::kLength)
            settled.push_back(b.delay());
    });
    // The target settles on the quantile. The delay stays where the start
    // put it (the first frame's own jitter above the target), held between
    // the target and the catch-up bound above it.
    EXPECT_NEAR(static_cast<double>(b.target()), static_cast<double>(quantile + b.frame_duration()), 5'000.0);
    const auto [low, high] = std::minmax_element(settled.begin(), settled.end());
    EXPECT_GE(*low, b.target() - b.frame_duration() / 2);
    EXPECT_LE(*high, b.target() + 5 * b.frame_duration() / 4);
    EXPECT_EQ(b.counters().dropped, 0u);
    EXPECT_GT(b.counters().lost, 0u);
    EXPECT_GT(b.counters().late, 0u) << "the burst came after its turn";
    EXPECT_GT(b.counters().gap_us, 1'500'000u) << "the pause";
}

}  // namespace
}  // namespace tolvenbridge
