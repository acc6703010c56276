#include "libkvel/core/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace libkvel {
namespace {

TEST(RingTest, StartsAt16AndDoublesWhenFull) {
    Ring<int> ring;
    EXPECT_EQ(ring.capacity(), 0u);
    ring.push_back(1);
    EXPECT_EQ(ring.capacity(), 16u);
    for (int i = 2; i <= 16; ++i) {
        ring.push_back(i);
    }
    EXPECT_EQ(ring.capacity(), 16u);
    ring.push_back(17);
    EXPECT_EQ(ring.capacity(), 32u);
    ring.release();
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_TRUE(ring.empty());
}

// Wrapping around and growing while wrapped keeps the order.
TEST(RingTest, KeepsOrderAgainstADequeModel) {
    std::mt19937 rng(2);
    Ring<int> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        if (model.empty() || rng() % 5 < 3) {
            ring.push_back(next);
            model.push_back(next++);
        } else {
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(ring.front(), model.front());
            ASSERT_EQ(ring.back(), model.back());
            const size_t i = rng() % model.size();
            ASSERT_EQ(ring[i], model[i]);
        }
    }
    Ring<int> moved(std::move(ring));
    ASSERT_EQ(moved.size(), model.size());
    EXPECT_TRUE(ring.empty());
}

TEST(RingTest, GrowingKeepsTheOrderWhenTheHeadHasWrapped) {
    Ring<int> ring;
    EXPECT_EQ(ring.capacity(), 0u);
    for (int i = 0; i < 10; ++i) ring.push_back(i);
    for (int i = 0; i < 6; ++i) ring.pop_front();  // head now in the middle
    for (int i = 10; i < 22; ++i) ring.push_back(i);
    EXPECT_EQ(ring.capacity(), 16u);
    ring.push_back(22);
    EXPECT_EQ(ring.capacity(), 32u);
    ASSERT_EQ(ring.size(), 17u);
    for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i], static_cast<int>(6 + i));
    while (!ring.empty()) ring.pop_front();
    ring.push_back(99);
    EXPECT_EQ(ring.front(), 99);
}

}  // namespace
}  // namespace libkvel
