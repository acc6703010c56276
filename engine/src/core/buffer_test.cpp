#include "engine/src/core/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(BufferPoolTest, SizeClasses) {
    struct Row {
        uint64_t n;
        int32_t size_class;
        uint64_t capacity;
    };
    const Row rows[] = {
        {0, 0, 256},           {1, 0, 256},          {256, 0, 256},          {257, 1, 320},
        {320, 1, 320},         {321, 2, 384},        {512, 4, 512},          {513, 5, 640},
        {1500, 10, 1536},      {4128, 17, 5120},     {65536, 32, 65536},     {65537, 33, 81920},
        {16 * kMiB - 1, 64, 16 * kMiB}, {16 * kMiB, 64, 16 * kMiB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_EQ(BufferPool::size_class(row.n), row.size_class);
        EXPECT_EQ(BufferPool::class_capacity(row.size_class), row.capacity);
    }
}

TEST(BufferPoolTest, EverySizeGetsTheSmallestClassThatHoldsIt) {
    int32_t c = 0;
    for (uint64_t n = 1; n <= 16 * kMiB; ++n) {
        while (BufferPool::class_capacity(c) < n) ++c;  // the expected class, found by walking
        if (BufferPool::size_class(n) != c) {
            ADD_FAILURE() << "size " << n << " got class " << BufferPool::size_class(n) << ", expected " << c;
            return;
        }
        ASSERT_TRUE(c == 0 || BufferPool::class_capacity(c - 1) < n) << n;
    }
}

TEST(BufferPoolTest, DefaultPoolHasTheSixtyFiveClassesUpToSixteenMiB) {
    BufferPool& pool = BufferPool::default_pool();
    EXPECT_EQ(&pool, &BufferPool::default_pool());
    BufferPool::Block* top = pool.acquire(16 * kMiB);
    EXPECT_EQ(top->size_class, 64);
    BufferPool::Block* over = pool.acquire(16 * kMiB + 1);
    EXPECT_EQ(over->size_class, -1);
    EXPECT_EQ(over->capacity, 16 * kMiB + 1);
    BufferPool::release(over);
    BufferPool::release(top);
}

TEST(BufferPoolTest, ReleasedBlockIsHandedOutAgainForTheSameClass) {
    BufferPool pool(64 * kMiB, 16 * kMiB);
    BufferPool::Block* first = pool.acquire(300);
    EXPECT_EQ(first->size_class, 1);
    EXPECT_EQ(first->capacity, 320u);
    EXPECT_EQ(first->refs.load(), 1);
    BufferPool::release(first);
    EXPECT_EQ(pool.stats().blocks_pooled, 1u);
    EXPECT_EQ(pool.stats().bytes_pooled, 320u);

    BufferPool::Block* second = pool.acquire(310);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->refs.load(), 1);
    EXPECT_EQ(second->next, nullptr);
    const BufferPool::Stats stats = pool.stats();
    EXPECT_EQ(stats.blocks_allocated, 1u);
    EXPECT_EQ(stats.blocks_reused, 1u);
    EXPECT_EQ(stats.blocks_in_use, 1u);
    EXPECT_EQ(stats.blocks_pooled, 0u);
    EXPECT_EQ(stats.bytes_pooled, 0u);

    BufferPool::Block* other_class = pool.acquire(200);  // class 0: a new block
    EXPECT_NE(other_class, first);
    BufferPool::release(other_class);
    BufferPool::release(second);
}

TEST(BufferPoolTest, FreeListIsNewestFirst) {
    BufferPool pool(64 * kMiB, 16 * kMiB);
    BufferPool::Block* a = pool.acquire(1000);
    BufferPool::Block* b = pool.acquire(1000);
    BufferPool::release(a);
    BufferPool::release(b);
    BufferPool::Block* first = pool.acquire(1000);
    BufferPool::Block* second = pool.acquire(1000);
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    BufferPool::release(first);
    BufferPool::release(second);
}

TEST(BufferPoolTest, OversizedBlocksAreFreedNotPooled) {
    BufferPool pool(64 * kMiB, 16 * kMiB);
    BufferPool::Block* big = pool.acquire(16 * kMiB + 1);
    EXPECT_EQ(big->size_class, -1);
    EXPECT_EQ(big->capacity, 16 * kMiB + 1);
    BufferPool::release(big);
    const BufferPool::Stats stats = pool.stats();
    EXPECT_EQ(stats.blocks_in_use, 0u);
    EXPECT_EQ(stats.blocks_pooled, 0u);
    EXPECT_EQ(stats.bytes_pooled, 0u);
}

TEST(BufferPoolTest, PooledBytesLimit) {
    // Four 16 MiB blocks fill a 64 MiB limit exactly; a fifth is freed.
    BufferPool pool(64 * kMiB, 16 * kMiB);
    std::vector<BufferPool::Block*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(pool.acquire(16 * kMiB));
    for (int i = 0; i < 4; ++i) BufferPool::release(blocks[static_cast<size_t>(i)]);
    EXPECT_EQ(pool.stats().bytes_pooled, 64 * kMiB);
    BufferPool::release(blocks[4]);
    BufferPool::Stats stats = pool.stats();
    EXPECT_EQ(stats.blocks_pooled, 4u);
    EXPECT_EQ(stats.bytes_pooled, 64 * kMiB);
    EXPECT_EQ(stats.blocks_in_use, 0u);

    // A block that would cross the limit is freed; a smaller one after it still fits.
    BufferPool small(900, 16 * kMiB);
    BufferPool::Block* a = small.acquire(600);  // 640
    BufferPool::Block* b = small.acquire(300);  // 320
    BufferPool::Block* c = small.acquire(40);   // 256
    BufferPool::release(a);
    BufferPool::release(b);  // 960: over the limit of 900, freed
    BufferPool::release(c);  // 896: fits under it
    stats = small.stats();
    EXPECT_EQ(stats.blocks_pooled, 2u);
    EXPECT_EQ(stats.bytes_pooled, 896u);
}

TEST(BufferPoolTest, BlockReturnsOnlyWithItsLastReference) {
    BufferPool pool(64 * kMiB, 16 * kMiB);
    BufferPool::Block* block = pool.acquire(100);
    block->refs.fetch_add(1);
    BufferPool::release(block);
    EXPECT_EQ(pool.stats().blocks_in_use, 1u);
    BufferPool::release(block);
    EXPECT_EQ(pool.stats().blocks_in_use, 0u);
    EXPECT_EQ(pool.stats().blocks_pooled, 1u);
    BufferPool::release(nullptr);
}

// A size whose sum with the block header or with the headroom passes 2^64
// once wrapped to a small block (or to no block at all) that was then written
// past its end.
TEST(BufferPoolTest, SizesThatWouldWrapThrowBadAlloc) {
    constexpr uint64_t kMax = UINT64_MAX;
    BufferPool pool(64 * kMiB, 16 * kMiB);
    for (const uint64_t n : {kMax - 16, kMax - sizeof(BufferPool::Block) + 1, kMax}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(pool.acquire(n), std::bad_alloc);
    }
    struct Row {
        uint64_t capacity;
        uint64_t headroom;
    };
    const Row rows[] = {
        {kMax, 1},                          // sums to 0: was an empty buffer
        {uint64_t{1} << 63, uint64_t{1} << 63},
        {1, kMax},
        {kMax - 16, 0},                     // the header's own wrap, through allocate
        {kMax - 128, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.capacity << " + " << row.headroom);
        EXPECT_THROW(Buffer::allocate_from(row.capacity, row.headroom, pool), std::bad_alloc);
    }
    EXPECT_EQ(pool.stats().blocks_in_use, 0u);
    EXPECT_EQ(pool.stats().blocks_allocated, 0u);
}

// ---- Buffer -------------------------------------------------------------

libkvel::ByteView bytes_of(std::string_view text) { return libkvel::as_bytes(text); }
std::string_view text_of(const Buffer& buffer) {
    return {reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(buffer.size())};
}

class BufferTest : public ::testing::Test {
protected:
    ~BufferTest() override {
        // Every buffer of a test must be gone before its pool.
        EXPECT_EQ(pool_.stats().blocks_in_use, 0u);
    }
    BufferPool pool_{64 * kMiB, 16 * kMiB};
};

TEST_F(BufferTest, Allocate) {
    struct Row {
        const char* name;
        uint64_t capacity;
        uint64_t headroom;
        bool has_block;
        int32_t size_class;
    };
    const Row rows[] = {
        {"nothing gives no block", 0, 0, false, 0},
        {"small with headroom", 10, 128, true, 0},
        {"headroom only", 0, 128, true, 0},
        {"a packet", 1500, 128, true, 11},  // 1628 -> 1792
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferPool pool(64 * kMiB, 16 * kMiB);
        {
            const Buffer buffer = Buffer::allocate_from(row.capacity, row.headroom, pool);
            EXPECT_EQ(buffer.size(), 0u);
            EXPECT_EQ(buffer.headroom(), row.headroom);
            EXPECT_EQ(buffer.data() != nullptr, row.has_block);
            EXPECT_EQ(pool.stats().blocks_in_use, row.has_block ? 1u : 0u);
        }
        // The block's class shows in what it brings back to the free list.
        EXPECT_EQ(pool.stats().bytes_pooled, row.has_block ? BufferPool::class_capacity(row.size_class) : 0u);
    }
    // The default pool's form.
    const Buffer empty = Buffer::allocate(0, 0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.headroom(), 0u);
    const Buffer roomy = Buffer::allocate(10, 128);
    EXPECT_EQ(roomy.headroom(), 128u);
    EXPECT_EQ(roomy.size(), 0u);
}

TEST_F(BufferTest, ExtendAppendSetSize) {
    Buffer buffer = Buffer::allocate_from(64, 0, pool_);
    buffer.append(bytes_of("head"));
    uint8_t* room = buffer.extend(10);
    EXPECT_EQ(room, buffer.data() + 4);
    std::memcpy(room, "-tail", 5);
    buffer.set_size(9);
    EXPECT_EQ(text_of(buffer), "head-tail");
    buffer.append({});
    EXPECT_EQ(buffer.size(), 9u);
}

TEST_F(BufferTest, PrependIntoHeadroom) {
    Buffer buffer = Buffer::allocate_from(16, 8, pool_);
    buffer.append(bytes_of("payload"));
    const uint8_t* payload = buffer.data();
    std::memcpy(buffer.prepend(3), "hd:", 3);
    EXPECT_EQ(text_of(buffer), "hd:payload");
    EXPECT_EQ(buffer.data() + 3, payload);  // the payload did not move
    EXPECT_EQ(buffer.headroom(), 5u);
    std::memcpy(buffer.prepend(5), "12345", 5);
    EXPECT_EQ(buffer.headroom(), 0u);
    EXPECT_EQ(text_of(buffer), "12345hd:payload");
}

TEST_F(BufferTest, CopyOf) {
    const Buffer empty = Buffer::copy_of({});
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    const Buffer copy = Buffer::copy_of(bytes_of("abc"));
    EXPECT_EQ(text_of(copy), "abc");
    EXPECT_EQ(copy.headroom(), 0u);
}

TEST_F(BufferTest, SliceOutlivesTheBufferAndKeepsTheBlock) {
    Buffer slice;
    {
        Buffer buffer = Buffer::allocate_from(32, 0, pool_);
        buffer.append(bytes_of("0123456789"));
        slice = buffer.slice(2, 5);
        EXPECT_EQ(slice.data(), buffer.data() + 2);
    }
    EXPECT_EQ(text_of(slice), "23456");
    EXPECT_EQ(pool_.stats().blocks_in_use, 1u);
    EXPECT_EQ(pool_.stats().blocks_pooled, 0u);
    slice = Buffer();
    EXPECT_EQ(pool_.stats().blocks_in_use, 0u);
    EXPECT_EQ(pool_.stats().blocks_pooled, 1u);
}

TEST_F(BufferTest, CopiesShareAndMovesTransfer) {
    Buffer a = Buffer::allocate_from(32, 0, pool_);
    a.append(bytes_of("shared"));
    {
        Buffer b = a;
        EXPECT_EQ(b.data(), a.data());
        Buffer c;
        c = b;
        c = c;  // self-assignment keeps the reference
        EXPECT_EQ(text_of(c), "shared");
        Buffer d = Buffer::allocate_from(32, 0, pool_);
        d = a;  // its own block goes back
        EXPECT_EQ(pool_.stats().blocks_in_use, 1u);
    }
    EXPECT_EQ(pool_.stats().blocks_in_use, 1u);

    Buffer moved = std::move(a);
    EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(text_of(moved), "shared");
    Buffer& alias = moved;
    moved = std::move(alias);  // move to itself changes nothing
    EXPECT_EQ(text_of(moved), "shared");

    Buffer taken = moved.take();
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(text_of(taken), "shared");
    Buffer other = Buffer::allocate_from(32, 0, pool_);
    other = std::move(taken);  // the old block of `other` goes back
    EXPECT_EQ(pool_.stats().blocks_in_use, 1u);
}

TEST_F(BufferTest, CopiesOnManyThreadsReturnTheBlockOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    {
        Buffer shared = Buffer::allocate_from(256, 0, pool_);
        shared.append(bytes_of("frame"));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, copy = shared] {
                for (int i = 0; i < kRounds; ++i) {
                    Buffer again = copy.slice(1, 3);
                    Buffer own = Buffer::allocate_from(100 + static_cast<uint64_t>(i % 3) * 300, 0, pool_);
                    own.append(libkvel::ByteView(again.data(), again.size()));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(text_of(shared), "frame");
    }
    const BufferPool::Stats stats = pool_.stats();
    EXPECT_EQ(stats.blocks_in_use, 0u);
    EXPECT_EQ(stats.blocks_pooled, stats.blocks_allocated);
    EXPECT_EQ(stats.blocks_allocated + stats.blocks_reused, 1u + kThreads * kRounds);
}

}  // namespace
}  // namespace tolvenbridge
