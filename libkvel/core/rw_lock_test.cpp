#include "libkvel/core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace libkvel {
namespace {

bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(RwLockTest, ReadersShareAndAWriterExcludes) {
    RwLock lock;
    std::shared_lock first(lock);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());
    first.unlock();
    std::unique_lock writer(lock);
    EXPECT_FALSE(lock.try_lock_shared());
}

// The property the peer table needs: once a writer waits, a new reader waits
// behind it, so readers that keep coming cannot keep the writer out.
TEST(RwLockTest, AWaitingWriterGoesBeforeNewReaders) {
    RwLock lock;
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock hold(lock);
        written = true;
    });
    std::atomic<bool> reader_held_back{false};
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (!lock.try_lock_shared()) {
                reader_held_back = true;
                return;
            }
            lock.unlock_shared();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    reader.join();
    EXPECT_TRUE(reader_held_back) << "a reader got in past the waiting writer for 10 s";
    EXPECT_FALSE(written.load()) << "the first reader still holds the lock";
    lock.unlock_shared();
    EXPECT_TRUE(wait_for(written, std::chrono::seconds(10)));
    writer.join();
}

}  // namespace
}  // namespace libkvel
