#include "libkvel/udp/ack_tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "libkvel/udp/frame.h"

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kLongDelay = 1'000'000 * kMs;

std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const AckTracker& t) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : t.ranges()) {
        out.emplace_back(r.first, r.last);
    }
    return out;
}

// The (smallest, largest) pairs an Ack frame written now carries, newest first.
std::vector<std::pair<uint64_t, uint64_t>> written(AckTracker& t, int64_t now) {
    uint8_t buf[4096];
    uint64_t largest = 0;
    const size_t n = t.write(buf, sizeof buf, now, largest);
    EXPECT_GT(n, 0u);
    FrameReader reader(buf, n);
    ParsedFrame f;
    EXPECT_TRUE(reader.next(f));
    EXPECT_EQ(f.type, FrameType::Ack);
    EXPECT_EQ(f.ack.largest, largest);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    AckRangeReader ranges(f.ack);
    uint64_t lo = 0;
    uint64_t hi = 0;
    while (ranges.next(lo, hi)) {
        out.emplace_back(lo, hi);
    }
    EXPECT_FALSE(ranges.error());
    return out;
}

TEST(AckTrackerRanges, InsertionMergesAndRefusesRepeats) {
    struct Case {
        const char* name;
        std::vector<uint64_t> numbers;
        std::vector<std::pair<uint64_t, uint64_t>> expected;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, {{0, 3}}},
        {"gap", {0, 1, 5}, {{0, 1}, {5, 5}}},
        {"fills a gap and merges", {0, 1, 3, 2}, {{0, 3}}},
        {"extends a range downwards", {5, 7, 4}, {{4, 5}, {7, 7}}},
        {"older number before all", {10, 3}, {{3, 3}, {10, 10}}},
        {"between two", {1, 9, 5}, {{1, 1}, {5, 5}, {9, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AckTracker t;
        for (uint64_t n : c.numbers) {
            EXPECT_FALSE(t.is_refused(n));
            t.record(n, 0, kLongDelay);
            EXPECT_TRUE(t.is_refused(n));
        }
        EXPECT_EQ(ranges_of(t), c.expected);
    }
}

TEST(AckTrackerRanges, ExpectedNumberAndLargestArrival) {
    AckTracker t;
    EXPECT_EQ(t.expected(), 0u);
    t.record(7, 5 * kMs, kLongDelay);
    t.record(3, 9 * kMs, kLongDelay);
    EXPECT_EQ(t.expected(), 8u);
    EXPECT_EQ(t.largest_time(), 5 * kMs);
}

TEST(AckTrackerRanges, AboveTheCapTheOldestGoAndStayRefused) {
    AckTracker t;
    for (uint64_t i = 0; i < AckTracker::kMaxRanges + 10; ++i) {
        t.record(2 * i, 0, kLongDelay);
    }
    EXPECT_EQ(t.ranges().size(), AckTracker::kMaxRanges);
    EXPECT_EQ(t.lowest_tracked(), 19u);
    EXPECT_TRUE(t.is_refused(1));   // a hole below the tracked numbers
    EXPECT_TRUE(t.is_refused(18));
    EXPECT_FALSE(t.is_refused(21));
}

TEST(AckTrackerRanges, RangesBelowTheFloorGoOnceOld) {
    AckTracker t;
    t.record(0, 0, kLongDelay);
    t.record(2, 0, kLongDelay);
    t.record(4, 0, kLongDelay);
    t.on_ack_delivered(2);  // the peer knows of everything up to 2
    t.record(6, 10 * kMs, 50 * kMs);  // too young to drop
    EXPECT_EQ(t.ranges().size(), 4u);
    t.record(8, 60 * kMs, 50 * kMs);
    EXPECT_EQ(ranges_of(t), (std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}, {6, 6}, {8, 8}}));
    EXPECT_EQ(t.lowest_tracked(), 3u);
    EXPECT_TRUE(t.is_refused(1));
}

TEST(AckTrackerSchedule, DelayEverySecondPacketAndReordering) {
    struct Case {
        const char* name;
        std::vector<bool> out_of_order;  // one per ack-eliciting packet
        bool immediate;
        int64_t deadline;
    };
    const Case cases[] = {
        {"one in order waits 20 ms", {false}, false, 20 * kMs},
        {"two in order go at once", {false, false}, true, 20 * kMs},
        {"out of order goes at once", {true}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AckTracker t;
        for (bool o : c.out_of_order) {
            t.on_ack_eliciting(o, 0);
        }
        EXPECT_TRUE(t.pending());
        EXPECT_EQ(t.immediate(), c.immediate);
        EXPECT_EQ(t.deadline(), c.deadline);
        EXPECT_TRUE(t.due(c.immediate ? 0 : 20 * kMs));
        EXPECT_EQ(t.due(20 * kMs - 1), c.immediate);
    }
}

TEST(AckTrackerSchedule, InsideABatchTheAckWaitsForTheEndUnlessManyWait) {
    AckTracker t;
    t.set_in_batch(true);
    t.on_ack_eliciting(true, 0);
    EXPECT_TRUE(t.defer_to_batch_end());
    EXPECT_TRUE(t.deferred());
    for (uint32_t i = 1; i < AckTracker::kBatchDeferLimit; ++i) {
        t.on_ack_eliciting(false, 0);
    }
    EXPECT_FALSE(t.defer_to_batch_end());  // 64 wait: it goes now
    t.clear_schedule();
    EXPECT_FALSE(t.pending());
    EXPECT_FALSE(t.deferred());
    t.set_in_batch(false);
    t.on_ack_eliciting(true, 0);
    EXPECT_FALSE(t.defer_to_batch_end());
}

TEST(AckTrackerFrame, ReportsNewestAndOwedRangesWithinLimits) {
    AckTracker t;
    for (uint64_t i = 0; i < 100; ++i) {
        t.record(3 * i, 0, kLongDelay);  // 100 single-number ranges
    }
    // Every range is new and owes re-reports: the first frames carry 64.
    EXPECT_EQ(written(t, 0).size(), AckTracker::kMaxReported);
    EXPECT_EQ(written(t, 0).size(), AckTracker::kMaxReported);
    EXPECT_EQ(written(t, 0).size(), AckTracker::kMaxReported);
    // Those looked at have reported three times; above the floor only the
    // 32 newest stay, and the older ones still owed come after them.
    const auto fourth = written(t, 0);
    EXPECT_EQ(fourth.size(), AckTracker::kMaxReported);
    EXPECT_EQ(fourth.front(), (std::pair<uint64_t, uint64_t>{297, 297}));
    EXPECT_EQ(fourth[AckTracker::kRecentRanges], (std::pair<uint64_t, uint64_t>{105, 105}));
    // Once the peer has acknowledged our Ack frames, only the newest goes.
    t.on_ack_delivered(297);
    for (int i = 0; i < 3; ++i) {
        written(t, 0);
    }
    EXPECT_EQ(written(t, 0).size(), 1u);
}

TEST(AckTrackerFrame, DelayFieldAndRoom) {
    AckTracker t;
    t.record(5, 10 * kMs, kLongDelay);
    uint8_t buf[64];
    uint64_t largest = 0;
    const size_t size = t.frame_size(12 * kMs);
    EXPECT_EQ(t.write(buf, size - 1, 12 * kMs, largest), 0u);
    ASSERT_EQ(t.write(buf, sizeof buf, 12 * kMs, largest), size);
    EXPECT_EQ(largest, 5u);
    FrameReader reader(buf, size);
    ParsedFrame f;
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.ack.delay, 250u);  // 2 ms in units of 8 us
}

TEST(AckTrackerFrame, OldRangesUnconfirmedAskForAPing) {
    AckTracker t;
    t.record(1, 0, kLongDelay);
    EXPECT_FALSE(t.old_ranges_unconfirmed());
    t.record(3, 0, kLongDelay);
    EXPECT_TRUE(t.old_ranges_unconfirmed());
    t.on_ack_delivered(1);
    EXPECT_FALSE(t.old_ranges_unconfirmed());
}

}  // namespace
}  // namespace libkvel::udp
