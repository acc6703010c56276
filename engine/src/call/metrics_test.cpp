#include "engine/src/call/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tolvenbridge {
namespace {

TEST(HistogramTest, Buckets) {
    struct Row {
        int64_t value;
        int bucket;
    };
    const Row rows[] = {
        {31, 31}, {32, 32}, {63, 63}, {64, 64}, {65, 64}, {127, 95}, {-5, 0}, {1000, 190},
        // The bucket formula, not a flat "everything from 2^35": 2^35 is
        // bucket 992, and only 63 x 2^30 reaches 1023.
        {int64_t{1} << 35, 992}, {(int64_t{63} << 30) - 1, 1022}, {int64_t{63} << 30, 1023},
        {std::numeric_limits<int64_t>::max(), 1023},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(Histogram::bucket_of(row.value), row.bucket);
        Histogram h;
        h.add(row.value);
        EXPECT_EQ(h.bucket(row.bucket), 1u);
        EXPECT_EQ(h.count(), 1u);
        EXPECT_EQ(h.max(), row.value < 0 ? 0 : row.value);
        EXPECT_EQ(h.sum(), static_cast<uint64_t>(row.value < 0 ? 0 : row.value));
    }
}

TEST(HistogramTest, LargestValueOfABucketIsTheLastValueThatFallsIntoIt) {
    EXPECT_EQ(Histogram::largest_of(190), 1007);
    for (int i : {31, 63, 64, 95, 190, 500, 991, 1022}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Histogram::bucket_of(Histogram::largest_of(i)), i);
        EXPECT_EQ(Histogram::bucket_of(Histogram::largest_of(i) + 1), i + 1);
    }
}

TEST(HistogramTest, Percentiles) {
    struct Row {
        const char* name;
        std::vector<int64_t> values;
        double p;
        int64_t expected;
    };
    std::vector<int64_t> hundred;
    for (int64_t v = 1; v <= 100; ++v) hundred.push_back(v);
    const Row rows[] = {
        {"empty", {}, 0.5, 0},
        {"1000 once, capped by the largest value", {1000}, 0.5, 1000},
        {"exact below 64", hundred, 0.5, 50},
        {"rank at least 1", hundred, 0.0, 1},
        {"above 64 the bucket's largest value", hundred, 0.7, 71},
        {"the last rank capped by the largest value", hundred, 1.0, 100},
        {"rank reached in the last bucket gives the largest value", {10, std::numeric_limits<int64_t>::max()}, 1.0,
         std::numeric_limits<int64_t>::max()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Histogram h;
        for (int64_t v : row.values) h.add(v);
        EXPECT_EQ(h.percentile(row.p), row.expected);
    }
}

TEST(HistogramTest, Differences) {
    struct Row {
        const char* name;
        std::vector<int64_t> earlier, added;
        uint64_t count, sum;
        int64_t max;
    };
    const Row rows[] = {
        {"equal snapshots are empty", {5, 1000}, {}, 0, 0, 0},
        {"a new largest value is kept", {5}, {1000}, 1, 1000, 1000},
        // The interval's largest is not known exactly: the top of its bucket,
        // capped by the later snapshot's largest.
        {"an old largest value gives the bucket's top", {2000}, {1000}, 1, 1000, 1007},
        {"below 64 the bucket is the value", {2000}, {40}, 1, 40, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Histogram earlier;
        for (int64_t v : row.earlier) earlier.add(v);
        Histogram later = earlier;
        for (int64_t v : row.added) later.add(v);
        const Histogram d = Histogram::difference(later, earlier);
        EXPECT_EQ(d.count(), row.count);
        EXPECT_EQ(d.sum(), row.sum);
        EXPECT_EQ(d.max(), row.max);
    }
    // Snapshots in the wrong order leave the first one as it is.
    Histogram small, big;
    small.add(3);
    big.add(3);
    big.add(4);
    EXPECT_EQ(Histogram::difference(small, big).count(), 1u);
    EXPECT_EQ(Histogram::difference(small, big).max(), 3);
}

TEST(IntervalTrackerTest, IntervalsJitterRestartAndDifference) {
    IntervalTracker t;
    EXPECT_EQ(t.mean_jitter(), 0);
    for (int64_t time : {0, 10, 30}) t.add(time);
    EXPECT_EQ(t.intervals().count(), 2u);
    EXPECT_EQ(t.intervals().bucket(10), 1u);
    EXPECT_EQ(t.intervals().bucket(20), 1u);
    EXPECT_EQ(t.mean_jitter(), 10);

    const IntervalTracker before = t;
    // A new run: the gap from 30 to 1000 is no interval.
    t.restart();
    for (int64_t time : {1000, 1040, 1044}) t.add(time);
    EXPECT_EQ(t.intervals().count(), 4u);
    EXPECT_EQ(t.jitter_count(), 2u);
    EXPECT_EQ(t.mean_jitter(), (10 + 36) / 2);

    const IntervalTracker d = IntervalTracker::difference(t, before);
    EXPECT_EQ(d.intervals().count(), 2u);
    EXPECT_EQ(d.jitter_count(), 1u);
    EXPECT_EQ(d.mean_jitter(), 36);
    EXPECT_EQ(IntervalTracker::difference(before, t).jitter_count(), before.jitter_count());
}

TEST(WindowedMinimumTest, SpansTheNewestFourSlots) {
    struct Step {
        int64_t value, at;
        int64_t minimum;
    };
    WindowedMinimum w(2'500'000);
    EXPECT_FALSE(w.minimum());
    const Step steps[] = {
        {5, 0, 5}, {9, 3'000'000, 5}, {9, 6'000'000, 5}, {9, 9'000'000, 5}, {9, 12'000'000, 9},
        // Within the newest slot the slot itself takes the smaller value.
        {7, 13'000'000, 7}, {8, 14'000'000, 7},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        w.update(s.value, s.at);
        ASSERT_TRUE(w.minimum());
        EXPECT_EQ(*w.minimum(), s.minimum);
    }
}

// Pictures every 33 ms over a steady 50 ms transit, with excess transit at
// chosen pictures.
struct ClockFeed {
    PlayoutClock clock{400'000};
    int64_t m = 0;
    int64_t feed(int64_t excess, bool key = false) {
        m += 33'000;
        return clock.observe(m, m + 50'000 + excess, key);
    }
    void steady(int n) {
        for (int i = 0; i < n; ++i) feed(0);
    }
};

TEST(PlayoutClockTest, Spikes) {
    struct Row {
        const char* name;
        std::vector<int64_t> first, second;  // excess per picture of each spike
        bool second_near_key;
        int64_t smoothed;
    };
    const Row rows[] = {
        {"a single spike is the largest and ignored", {40'000}, {}, false, 0},
        {"a second spike sets the delay", {40'000}, {30'000}, false, 30'000},
        {"the second spike's peak counts", {40'000}, {10'000, 30'000, 20'000}, false, 30'000},
        {"a spike at a key frame is ignored", {40'000}, {30'000}, true, 0},
        {"a spike above the limit is ignored", {500'000}, {30'000}, false, 0},
        {"excess up to 5 ms is no spike", {40'000}, {5'000}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClockFeed f;
        EXPECT_EQ(f.clock.due(1000), 0) << "before the first picture";
        f.steady(10);
        for (int64_t e : row.first) f.feed(e);
        f.steady(10);
        EXPECT_EQ(f.clock.smoothed(), 0);
        for (size_t i = 0; i < row.second.size(); ++i) f.feed(row.second[i], row.second_near_key && i == 0);
        f.steady(1);
        EXPECT_EQ(f.clock.smoothed(), row.smoothed);
        EXPECT_EQ(f.clock.offset(), 50'000);
        EXPECT_EQ(f.clock.due(1000), 1000 + 50'000 + row.smoothed);
    }
}

TEST(PlayoutClockTest, DelayFallsAtAFifthOfRealTimeAndObeysTheLimit) {
    ClockFeed f;
    f.steady(10);
    f.feed(40'000);
    f.steady(1);
    f.feed(30'000);
    f.steady(1);
    ASSERT_EQ(f.clock.smoothed(), 30'000);
    // Past 10 s the spikes are forgotten and the delay falls by 5 % of the
    // time between pictures: 1650 us per 33 ms.
    f.steady(310);
    const int64_t before = f.clock.smoothed();
    f.steady(1);
    EXPECT_EQ(f.clock.smoothed(), before - 1650);
    f.steady(30);
    EXPECT_EQ(f.clock.smoothed(), 0);

    f.feed(40'000);
    f.steady(1);
    f.feed(30'000);
    f.steady(1);
    ASSERT_EQ(f.clock.smoothed(), 30'000);
    f.clock.set_limit(20'000);
    EXPECT_EQ(f.clock.smoothed(), 20'000);
    f.clock.reset();
    EXPECT_EQ(f.clock.smoothed(), 0);
    EXPECT_EQ(f.clock.due(5), 0);
}

// A peer whose frames come 1 ms apart with every other one late by 20 ms
// makes a spike of every pair: the held spikes stop at the cap, and the
// delay still follows them.
TEST(PlayoutClockTest, AlternatingSpikesAreHeldToTheCap) {
    PlayoutClock clock(400'000);
    int64_t m = 0;
    for (int i = 0; i < 20'000; ++i) {
        m += 1'000;
        clock.observe(m, m + 50'000 + (i % 2 == 1 ? 20'000 : 0), false);
        ASSERT_LE(clock.spikes_held(), PlayoutClock::kMaxSpikes);
    }
    EXPECT_EQ(clock.spikes_held(), PlayoutClock::kMaxSpikes);
    EXPECT_EQ(clock.smoothed(), 20'000);
}

TEST(PercentTest, OfAWhole) {
    EXPECT_DOUBLE_EQ(percent_of(1, 4), 25.0);
    EXPECT_DOUBLE_EQ(percent_of(1, 0), 0.0);
    EXPECT_DOUBLE_EQ(percent_of(1, -3), 0.0);
}

TEST(ProcessCpuTimeTest, GrowsWithWork) {
    ASSERT_TRUE(process_cpu_time().has_value());
    const uint64_t before = *process_cpu_time();
    EXPECT_GT(before, 0u);
    volatile uint64_t x = 0;
    uint64_t after = before;
    for (uint64_t i = 0; after == before; ++i) {
        x = x + i;
        if (i % 1'000'000 == 0) after = process_cpu_time().value_or(before);
    }
    EXPECT_GT(after, before);
}

TopCandidate candidate(uint8_t k, std::optional<int64_t> time, bool playing) {
    TopCandidate c;
    c.key.fill(k);
    c.time = time;
    c.playing = playing;
    return c;
}

TEST(ChooseTopTest, Choices) {
    struct Row {
        const char* name;
        std::vector<TopCandidate> candidates;
        size_t n;
        std::vector<uint8_t> keys;
    };
    const Row rows[] = {
        {"a playing voice keeps its place",
         {candidate(1, std::nullopt, false), candidate(2, 5'000'000, false), candidate(3, 4'000'000, true)}, 2, {3, 2}},
        {"the bonus has its limit",
         {candidate(1, 4'000'000, true), candidate(2, 6'000'001, false), candidate(3, std::nullopt, true)}, 1, {2}},
        {"ties keep input order",
         {candidate(1, 7, false), candidate(2, 7, false), candidate(3, 7, false), candidate(4, 7, false)}, 3, {1, 2, 3}},
        {"on equal value the playing one first",
         {candidate(1, 3'000'000, false), candidate(2, 1'000'000, true)}, 1, {2}},
        {"candidates without a time come last",
         {candidate(1, std::nullopt, true), candidate(2, 0, false)}, 1, {2}},
        {"n of 0 keeps all in input order", {candidate(1, 1, false), candidate(2, 9, false)}, 0, {1, 2}},
        {"n as large as the list keeps all", {candidate(1, 1, false), candidate(2, 9, false)}, 2, {1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> keys;
        for (const auto& k : choose_top(row.candidates, row.n, 2'000'000)) keys.push_back(k[0]);
        EXPECT_EQ(keys, row.keys);
    }
}

TEST(ChooseTopTest, LongListsSortLikeShortOnes) {
    // Above 32 candidates: stable, most recent first.
    std::vector<TopCandidate> list;
    for (int i = 0; i < 40; ++i) list.push_back(candidate(static_cast<uint8_t>(i), (i % 4) * 1000, false));
    std::vector<uint8_t> keys;
    for (const auto& k : choose_top(list, 12, 0)) keys.push_back(k[0]);
    EXPECT_EQ(keys, (std::vector<uint8_t>{3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 2, 6}));
}

}  // namespace
}  // namespace tolvenbridge
