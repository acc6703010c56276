#include "libkvel/core/work_pool.h"

#include <algorithm>
#include <cstdlib>

namespace libkvel {

WorkPool::WorkPool(size_t workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkPool::take_pieces() {
    for (;;) {
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        piece_(context_, i);
    }
}

void WorkPool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        lock.unlock();
        take_pieces();
        lock.lock();
        if (++arrived_ == threads_.size()) done_.notify_all();
    }
}

void WorkPool::run(size_t count, void (*piece)(void*, size_t), void* context) {
    if (count == 0) return;
    std::unique_lock<std::mutex> turn(caller_, std::try_to_lock);
    if (threads_.empty() || count == 1 || !turn.owns_lock()) {
        for (size_t i = 0; i < count; ++i) piece(context, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        piece_ = piece;
        context_ = context;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        arrived_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    take_pieces();
    // Every worker checks in for every job, so none still holds this job's
    // fields when the next one is posted.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return arrived_ == threads_.size(); });
}

size_t default_crypto_workers() {
    // Lets a test run (or an operator) choose without touching every config.
    if (const char* forced = std::getenv("TB_CRYPTO_WORKERS"); forced != nullptr && *forced != '\0')
        return static_cast<size_t>(std::strtoul(forced, nullptr, 10));
    // Off until received packets are opened on the workers too: with sealing
    // alone the hand-off measured slower than sealing inline on both links.
    return 0;
}

WorkPool& shared_crypto_pool(int64_t workers) {
    static WorkPool* pool =
        new WorkPool(workers < 0 ? default_crypto_workers() : static_cast<size_t>(workers));
    return *pool;
}

}  // namespace libkvel
