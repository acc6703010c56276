#include "libkvel/core/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace libkvel {
namespace {

void append(ByteBuffer& buffer, size_t n, uint8_t fill = 0xAB) {
    auto [space, room] = buffer.prepare(n);
    ASSERT_GE(room, n);
    std::memset(space, fill, n);
    buffer.commit(n);
}

TEST(ByteBufferTest, InitialCapacityRoundsUpTo256) {
    struct Case {
        const char* name;
        size_t initial;
        size_t capacity;
    };
    const Case cases[] = {
        {"zero allocates nothing", 0, 0},
        {"one byte rounds to 256", 1, 256},
        {"exact multiple kept", 512, 512},
        {"just above a multiple", 513, 768},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer(c.initial);
        EXPECT_EQ(buffer.capacity(), c.capacity) << c.name;
        EXPECT_EQ(buffer.average(), c.capacity) << c.name;
        EXPECT_EQ(buffer.size(), 0u) << c.name;
    }
}

TEST(ByteBufferTest, FirstPrepareOfAnEmptyBufferTakesTheFloor) {
    ByteBuffer buffer(0);
    auto [space, room] = buffer.prepare(10);
    EXPECT_NE(space, nullptr);
    EXPECT_EQ(room, 1024u);
    EXPECT_EQ(buffer.capacity(), 1024u);
}

TEST(ByteBufferTest, GrowsByHalfWhenTheContentLeavesNoRoom) {
    ByteBuffer buffer(1024);
    append(buffer, 1000, 0x5A);
    buffer.prepare(100);
    EXPECT_EQ(buffer.capacity(), 1536u);
    EXPECT_EQ(buffer.average(), 1536u);
    ASSERT_EQ(buffer.size(), 1000u);
    for (size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0x5A);
    }
}

TEST(ByteBufferTest, MovesContentToTheFrontInsteadOfGrowing) {
    ByteBuffer buffer(4096);
    append(buffer, 3000, 0x11);
    append(buffer, 1000, 0x22);
    buffer.consume(3000);
    const uint8_t* before = buffer.data();
    auto [space, room] = buffer.prepare(2000);
    EXPECT_EQ(buffer.capacity(), 4096u);
    EXPECT_EQ(room, 4096u - 1000u);
    EXPECT_LT(buffer.data(), before);
    EXPECT_EQ(space, buffer.data() + 1000);
    for (size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0x22);
    }
}

// Keeps 1000 to 2000 bytes flowing through a 64 KiB buffer so that only the
// moves to the front update the average, which then settles near 2000.
TEST(ByteBufferTest, ShrinksWhenItRunsEmptyWithALowAverage) {
    ByteBuffer buffer(65536);
    append(buffer, 1000);
    while (buffer.average() > 2015) {
        append(buffer, 1000);
        buffer.consume(1000);
    }
    EXPECT_EQ(buffer.capacity(), 65536u);
    EXPECT_EQ(buffer.peak(), 2000u);
    buffer.consume(1000);
    EXPECT_EQ(buffer.capacity(), 2048u);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ByteBufferTest, RunningEmptyWithAHighAverageKeepsTheMemory) {
    ByteBuffer buffer(8192);
    append(buffer, 8000);
    buffer.consume(8000);
    EXPECT_EQ(buffer.capacity(), 8192u);
}

TEST(ByteBufferTest, TrimKeepsSmallAndMostlyFullBuffers) {
    struct Case {
        const char* name;
        size_t capacity;
        size_t content;
    };
    const Case cases[] = {
        {"small buffer left alone", 1024, 0},
        {"mostly full buffer kept", 8192, 5000},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer(c.capacity);
        if (c.content > 0) append(buffer, c.content);
        buffer.trim();
        buffer.trim();
        EXPECT_EQ(buffer.capacity(), c.capacity) << c.name;
        EXPECT_EQ(buffer.average(), c.capacity) << c.name;
    }
}

TEST(ByteBufferTest, TrimAfterAWriteOnlyClearsTheFlagThenShrinksWhenIdle) {
    ByteBuffer buffer(8192);
    append(buffer, 100, 0x33);
    buffer.trim();
    EXPECT_EQ(buffer.capacity(), 8192u);
    EXPECT_EQ(buffer.average(), 8192u);
    buffer.trim();  // average halves to exactly half the capacity: kept
    EXPECT_EQ(buffer.capacity(), 8192u);
    EXPECT_EQ(buffer.average(), 4096u);
    buffer.trim();
    EXPECT_EQ(buffer.capacity(), 2048u);
    ASSERT_EQ(buffer.size(), 100u);
    EXPECT_EQ(buffer.data()[99], 0x33);
}

TEST(ByteBufferTest, MoveTakesEverythingAndLeavesTheSourceEmpty) {
    ByteBuffer source(2048);
    append(source, 300, 0x44);
    ByteBuffer target(std::move(source));
    EXPECT_EQ(target.capacity(), 2048u);
    EXPECT_EQ(target.size(), 300u);
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(source.size(), 0u);
    ByteBuffer other;
    other = std::move(target);
    EXPECT_EQ(other.size(), 300u);
    EXPECT_EQ(other.data()[0], 0x44);
    EXPECT_EQ(target.capacity(), 0u);
}

// Random writes, consumes and trims against a deque: the content never
// changes underneath the reader, whatever the buffer does with its memory.
TEST(ByteBufferTest, ContentMatchesAQueueModelUnderRandomUse) {
    std::mt19937 rng(7);
    ByteBuffer buffer;
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            const size_t n = rng() % 3000;
            auto [space, room] = buffer.prepare(n);
            ASSERT_GE(room, n);
            const size_t wrote = n == 0 ? 0 : rng() % (n + 1);
            for (size_t i = 0; i < wrote; ++i) {
                space[i] = next;
                model.push_back(next++);
            }
            buffer.commit(wrote);
        } else if (op < 9) {
            const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            buffer.consume(n);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            buffer.trim();
        }
        ASSERT_EQ(buffer.size(), model.size());
        ASSERT_EQ(buffer.capacity() % 256, 0u);
        ASSERT_GE(buffer.capacity(), buffer.size());
        if (!model.empty()) {
            ASSERT_EQ(buffer.data()[0], model.front());
            ASSERT_EQ(buffer.data()[model.size() - 1], model.back());
        }
    }
}

}  // namespace
}  // namespace libkvel
