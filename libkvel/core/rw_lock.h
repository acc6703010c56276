#pragma once

#include <pthread.h>

namespace libkvel {

// A reader-writer lock that lets a waiting writer in before readers that come
// after it. std::shared_mutex lets new readers in while a writer waits, so a
// few threads that read in a loop (senders looking up their peer) can keep a
// reactor thread that must write out for seconds. Meets the SharedMutex
// requirements, for std::unique_lock and std::shared_lock. Not recursive:
// a thread that holds it shared must not take it shared again while a
// writer may be waiting.
class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    // False also while a writer waits.
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace libkvel
