#include "libkvel/udp/chunk_pool.h"

#include <gtest/gtest.h>

#include "libkvel/udp/mux_test_support.h"

#include <thread>
#include <vector>

namespace libkvel::udp {
namespace {

TEST(ChunkPoolTest, KeepsAtMost32AndFreesThe33rd) {
    std::thread([] {
        ChunkPool& pool = ChunkPool::local();
        std::vector<uint8_t*> chunks;
        for (int i = 0; i < 33; ++i) {
            chunks.push_back(pool.take());
        }
        EXPECT_EQ(pool.kept(), 0u);
        for (uint8_t* chunk : chunks) {
            pool.release(chunk);
        }
        EXPECT_EQ(pool.kept(), ChunkPool::kMaxKept);
        // The last kept chunk comes back first.
        EXPECT_EQ(pool.take(), chunks[31]);
        pool.release(chunks[31]);
        free_thread_scratch();
        EXPECT_EQ(pool.kept(), 0u);
    }).join();
}

TEST(ChunkPoolTest, EachThreadHasItsOwnPool) {
    free_thread_scratch();
    ChunkPool& mine = ChunkPool::local();
    mine.release(mine.take());
    ASSERT_EQ(mine.kept(), 1u);
    size_t kept_elsewhere = 99;
    std::thread([&] {
        EXPECT_NE(&ChunkPool::local(), &mine);
        kept_elsewhere = ChunkPool::local().kept();
    }).join();
    EXPECT_EQ(kept_elsewhere, 0u);
    free_thread_scratch();
    EXPECT_EQ(mine.kept(), 0u);
}

// The reactor runs the hook on its loop thread once its multiplexer is gone,
// which is when the connections' chunks have come back to that thread's pool.
TEST(ChunkPoolTest, TheMultiplexersLoopEndHookEmptiesTheCallingThreadsPool) {
    std::thread([] {
        testing::HoldingDelegate delegate;
        auto security = testing::make_provider(false);
        UdpMultiplexer::LoopEndHook hook;
        {
            UdpMultiplexer mux(INVALID_SOCKET, SocketFamily::IPv4, delegate, *security, UdpTransportConfig{}, 0);
            hook = mux.loop_end_hook();
        }
        ASSERT_TRUE(hook);
        ChunkPool& pool = ChunkPool::local();
        std::vector<uint8_t*> chunks;
        for (int i = 0; i < 3; ++i) chunks.push_back(pool.take());
        for (uint8_t* chunk : chunks) pool.release(chunk);
        ASSERT_EQ(pool.kept(), 3u);
        hook();
        EXPECT_EQ(pool.kept(), 0u);
    }).join();
}

}  // namespace
}  // namespace libkvel::udp
