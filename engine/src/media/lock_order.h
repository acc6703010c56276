#pragma once
// The media session's locks carry a rank, and a debug build aborts when a
// thread takes a lock while it holds one of the same or a higher rank, or
// calls out to a handler while it holds any. Release builds keep only the
// bare mutex. The ranks write down the session's one lock order.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvenbridge {

// The frame handler runs under an incoming stream's outer mutex; what the
// operations it may call take ranks above that one.
enum class LockRank : uint8_t {
    Presence = 1,
    Chat = 2,
    Delay = 3,
    Path = 4,  // a peer's path history
    StreamOuter = 5,
    Sync = 6,  // a peer's delay-report fields
    Plan = 7,
    Stream = 8,  // an own stream's mutex, or an incoming stream's inner one
    Budget = 9,  // what a member may still upload for others this second
    Keys = 10,
    Tables = 11,  // taken last: nothing is taken while it is held
};

namespace lock_order {
#ifndef NDEBUG
void acquire(LockRank rank);
void release(LockRank rank);
// Aborts when the calling thread holds any ranked lock.
void assert_none_held();
#else
inline void acquire(LockRank) {}
inline void release(LockRank) {}
inline void assert_none_held() {}
#endif
}  // namespace lock_order

// A mutex with a rank, for std::lock_guard, std::unique_lock and, when the
// underlying mutex is shared, std::shared_lock.
template <typename M>
class RankedMutex {
public:
    explicit RankedMutex(LockRank rank) : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        lock_order::acquire(rank_);
        mutex_.lock();
    }
    void unlock() {
        mutex_.unlock();
        lock_order::release(rank_);
    }
    void lock_shared() {
        lock_order::acquire(rank_);
        mutex_.lock_shared();
    }
    void unlock_shared() {
        mutex_.unlock_shared();
        lock_order::release(rank_);
    }

private:
    M mutex_;
    const LockRank rank_;
};

using RankedLock = RankedMutex<std::mutex>;
using RankedSharedLock = RankedMutex<std::shared_mutex>;

// Calls a session handler, which may be empty, never with a session lock held.
template <typename F, typename... Args>
void call_handler(const F& handler, Args&&... args) {
    lock_order::assert_none_held();
    if (handler) handler(std::forward<Args>(args)...);
}

}  // namespace tolvenbridge
