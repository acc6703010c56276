#include "engine/src/call/data_queue.h"

#include "engine/src/call/call_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::frame;

constexpr int64_t kLatency = 100'000;

std::vector<int64_t> drain(DataQueue& q, int64_t now) {
    std::vector<int64_t> out;
    while (auto f = q.pop(now)) out.push_back(f->frame_number);
    return out;
}

// Every frame n carries time n x 10 ms and arrives at 1 s + its time, so the
// transit floor is 1 s and frame n is due at 1.1 s + n x 10 ms.
TEST(DataQueueTest, OrderLateAndLost) {
    struct Row {
        const char* name;
        std::vector<int64_t> arrivals;
        std::vector<int64_t> released;
        uint64_t late, lost;
    };
    const Row rows[] = {
        {"frames 5, 3, 4 come out as 3, 4, 5", {5, 3, 4}, {3, 4, 5}, 0, 0},
        {"a queued number again is a duplicate", {3, 4, 3}, {3, 4}, 1, 0},
        {"with 1 and 3 only, releasing 3 loses 2", {1, 3}, {1, 3}, 0, 1},
        {"numbers compare unsigned", {-1, 7}, {7, -1}, 0, UINT64_MAX - 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataQueue q(DataQueueConfig{kLatency});
        int64_t now = 0;
        for (int64_t n : row.arrivals) {
            const int64_t t = (n & 0xff) * 10'000;
            now = std::max(now, 1'000'000 + t);
            q.push(frame(n, t), now);
        }
        EXPECT_EQ(q.counters().received, row.arrivals.size());
        ASSERT_TRUE(q.first_due());
        const int64_t first_due = *q.first_due();
        EXPECT_TRUE(drain(q, first_due - 1).empty()) << "nothing before its time";
        EXPECT_EQ(drain(q, 10'000'000), row.released);
        EXPECT_EQ(q.counters().late, row.late);
        EXPECT_EQ(q.counters().lost, row.lost);
        EXPECT_EQ(q.counters().released, row.released.size());
        EXPECT_EQ(q.counters().forced, 0u);
    }
}

TEST(DataQueueTest, DueLatencyAfterTheEarliestArrival) {
    DataQueue q(DataQueueConfig{kLatency});
    q.push(frame(1, 0), 1'050'000);  // a slow arrival
    q.push(frame(2, 10'000), 1'010'000);  // the fastest so far: the floor is 1 s
    EXPECT_EQ(q.first_due(), 1'100'000);
    EXPECT_TRUE(drain(q, 1'099'999).empty());
    EXPECT_EQ(drain(q, 1'100'000), (std::vector<int64_t>{1}));
    EXPECT_EQ(drain(q, 1'110'000), (std::vector<int64_t>{2}));
    // A number already written is late.
    q.push(frame(2, 10'000), 1'200'000);
    q.push(frame(1, 0), 1'200'000);
    EXPECT_EQ(q.counters().late, 2u);
    EXPECT_EQ(q.size(), 0u);
}

TEST(DataQueueTest, TheFrameAboveTheCapacityForcesTheFirstOut) {
    DataQueue q(DataQueueConfig{30'000'000});
    for (int64_t n = 1; n <= 8192; ++n) q.push(frame(n, n), 0);
    EXPECT_TRUE(drain(q, 0).empty()) << "8192 frames wait for their time";
    q.push(frame(8193, 8193), 0);
    EXPECT_EQ(drain(q, 0), (std::vector<int64_t>{1}));
    EXPECT_EQ(q.counters().forced, 1u);
    EXPECT_EQ(q.size(), 8192u);
}

// A peer that sends far faster than the output drains, with times far in
// the future: the queue holds at most twice its capacity, and what it could
// not hold shows as lost once later frames are released.
TEST(DataQueueTest, AFloodIsBoundedAtTwiceTheCapacity) {
    DataQueue q(DataQueueConfig{kLatency, 10'000'000, 64});
    for (int64_t n = 1; n <= 1000; ++n) q.push(frame(n, 1'000'000'000'000 + n), 0);
    EXPECT_EQ(q.size(), 128u);
    EXPECT_EQ(q.counters().received, 1000u);
    q.push(frame(2000, 1'000'000'000'000), 0);
    EXPECT_EQ(q.size(), 128u);
    // Forced out down to the capacity, then the rest at their time.
    EXPECT_EQ(drain(q, 0).size(), 64u);
    EXPECT_EQ(q.counters().forced, 64u);
    EXPECT_EQ(drain(q, 2'000'000'000'000).size(), 64u);
    q.push(frame(1001, 1'000'000'000'000), 0);
    EXPECT_EQ(drain(q, 2'000'000'000'000), (std::vector<int64_t>{1001}));
    EXPECT_EQ(q.counters().lost, 1000u - 128u);
}

}  // namespace
}  // namespace tolvenbridge
