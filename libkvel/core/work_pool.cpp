#include "libkvel/core/work_pool.h"

#include "libkvel/core/steady_clock.h"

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

size_t WorkPool::take_pieces(Job& job) {
    size_t ran = 0;
    size_t i = job.next.load(std::memory_order_relaxed);
    while (i < job.ready.load(std::memory_order_acquire)) {
        if (!job.next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
        job.piece(job.context, i);
        job.done.fetch_add(1, std::memory_order_release);
        ++ran;
        i = job.next.load(std::memory_order_relaxed);
    }
    return ran;
}

WorkPool::Job* WorkPool::open_job() const {
    for (Job* job = jobs_; job != nullptr; job = job->later)
        if (job->next.load(std::memory_order_relaxed) < job->ready.load(std::memory_order_seq_cst)) return job;
    return nullptr;
}

namespace {

// How long an idle worker looks for more before it sleeps: about the gap
// between two seal jobs of a busy stream, far below a sleep and wake-up.
constexpr int64_t kSpinNs = 100'000;
// Scheduling jitter on a loaded machine: a steady stream's gaps wander by
// about this much, and a spin cut shorter would miss the next job.
constexpr int64_t kShortestSpinNs = 20'000;
// What handing a job to the workers may cost its caller beyond what they
// saved it, summed over jobs (paying jobs pay it back), before the caller
// goes inline. On a loaded machine waking a parked worker costs the caller
// tens of microseconds (the woken thread takes its CPU), more than the
// pieces it takes; on a quiet one about a microsecond.
constexpr int64_t kDebtNs = 1'000'000;
// How many jobs a caller then runs inline before it tries the workers again:
// long enough for the workers to park, short enough to find them back soon.
// A spell that ends in another soon after is twice as long, up to the
// longest; one that ends in paying jobs starts the count again.
constexpr uint32_t kInlineJobs = 64;
constexpr uint32_t kLongestSpell = 4096;
constexpr uint32_t kSoonJobs = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

int64_t WorkPool::spin_budget_ns() {
    // Spinning pays only when the next job comes before a wake-up would
    // have: idle spells longer than the spin park at once and cost nothing,
    // and a steady stream is watched for about twice its usual gap.
    const int64_t idle = idle_ns_.load(std::memory_order_relaxed);
    if (idle > kSpinNs) return 0;
    spinning_.fetch_add(1, std::memory_order_seq_cst);
    return std::min(kSpinNs, std::max(kShortestSpinNs, 2 * idle));
}

void WorkPool::note_idle(int64_t since) {
    const int64_t spell = std::min(steady_now_ns() - since, 4 * kSpinNs);
    const int64_t was = idle_ns_.load(std::memory_order_relaxed);
    // Racy between workers by design: a lost update only nudges a guess.
    idle_ns_.store(was + (spell - was) / 4, std::memory_order_relaxed);
}

bool WorkPool::Ledger::take_inline() {
    if (inline_left_ == 0) return false;
    --inline_left_;
    return true;
}

void WorkPool::Ledger::book(size_t own, int64_t own_ns, size_t helped, int64_t cost_ns) {
    if (own != 0) piece_ns_ += (own_ns / static_cast<int64_t>(own) - piece_ns_) / 4;
    if (since_spell_ < kSoonJobs) ++since_spell_;
    // What the pieces the workers ran would have cost the caller itself.
    const int64_t saved = static_cast<int64_t>(helped) * piece_ns_;
    debt_ns_ = std::max<int64_t>(0, debt_ns_ + cost_ns - saved);
    if (debt_ns_ <= kDebtNs) return;
    spell_ = spell_ != 0 && since_spell_ < kSoonJobs ? std::min(2 * spell_, kLongestSpell) : kInlineJobs;
    debt_ns_ = 0;
    since_spell_ = 0;
    inline_left_ = spell_;
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool idle = !stopping_ && open_job() == nullptr && tasks_.empty();
        const int64_t idle_since = idle ? steady_now_ns() : 0;
        if (idle) {
            const uint64_t posted = posted_.load(std::memory_order_relaxed);
            const int64_t budget = spin_budget_ns();
            if (budget > 0) {
                lock.unlock();
                const int64_t until = steady_now_ns() + budget;
                while (posted_.load(std::memory_order_relaxed) == posted && steady_now_ns() < until) {
                    for (int i = 0; i < 64 && posted_.load(std::memory_order_relaxed) == posted; ++i) cpu_relax();
                }
                // Before the lock: a poster that saw this worker spinning skipped
                // the notify, and what it queued is then found under the lock.
                spinning_.fetch_sub(1, std::memory_order_seq_cst);
                lock.lock();
            }
        }
        Job* job = nullptr;
        wake_.wait(lock, [&] { return stopping_ || (job = open_job()) != nullptr || !tasks_.empty(); });
        if (idle) note_idle(idle_since);
        // A job's caller spins until its pieces are done: they go first.
        if (job != nullptr) {
            // Counted in under the lock while the job is listed: its caller
            // unlists it under the same lock before it waits for the count.
            job->inside.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            take_pieces(*job);
            // The last touch of the job: its caller may return right after.
            job->inside.fetch_sub(1, std::memory_order_seq_cst);
            lock.lock();
            // A caller asleep in withdraw() checks the count under the lock,
            // so taking it after the decrement is enough not to miss it.
            if (withdrawing_ != 0) left_.notify_all();
            continue;
        }
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            const bool more = !tasks_.empty();
            lock.unlock();
            // A poster that saw this worker watching skipped the notify, for
            // every task it queued meanwhile: what this one leaves is passed
            // on, or it would wait behind this task while another sleeps.
            if (more) wake_.notify_one();
            task();
            task = nullptr;  // what it holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopping_) return;
    }
}

void WorkPool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        posted_.fetch_add(1, std::memory_order_relaxed);
    }
    if (spinning_.load(std::memory_order_seq_cst) == 0) wake_.notify_one();
}

void WorkPool::offer(Job& job, bool first, bool one_piece) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first) {
            Job** tail = &jobs_;
            while (*tail != nullptr) tail = &(*tail)->later;
            *tail = &job;
        }
        posted_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!one_piece) {
        wake_.notify_all();
        return;
    }
    // A worker still watching finds the piece itself, as with post().
    if (spinning_.load(std::memory_order_seq_cst) == 0) wake_.notify_one();
}

void WorkPool::withdraw(Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job** at = &jobs_;
        while (*at != &job) at = &(*at)->later;
        *at = job.later;
        job.later = nullptr;
    }
    // Only pieces already running on a worker are left; a worker still on
    // its way from sleep no longer finds this job, so nothing waits for it
    // to be scheduled. A running piece is usually done within microseconds;
    // one whose worker lost its CPU may take a slice, and that is slept
    // through, not yielded through.
    const auto gone = [&] { return job.inside.load(std::memory_order_acquire) == 0; };
    if (gone()) return;
    const int64_t until = steady_now_ns() + kShortestSpinNs;
    while (!gone() && steady_now_ns() < until) {
        for (int i = 0; i < 64 && !gone(); ++i) cpu_relax();
    }
    if (gone()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++withdrawing_;
    left_.wait(lock, gone);
    --withdrawing_;
}

size_t WorkPool::callers_asleep() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(withdrawing_);
}

void WorkPool::settle(Job& job, Ledger* ledger, int64_t offer_ns) {
    if (ledger == nullptr) {
        take_pieces(job);
        withdraw(job);
        return;
    }
    const int64_t start = steady_now_ns();
    const size_t own = take_pieces(job);
    const int64_t own_done = steady_now_ns();
    withdraw(job);
    const size_t count = job.ready.load(std::memory_order_relaxed);
    ledger->book(own, own_done - start, count - own, offer_ns + steady_now_ns() - own_done);
}

void WorkPool::run(size_t count, void (*piece)(void*, size_t), void* context) {
    run_job(count, piece, context, nullptr);
}

void WorkPool::run(size_t count, void (*piece)(void*, size_t), void* context, Ledger& ledger) {
    run_job(count, piece, context, &ledger);
}

void WorkPool::run_job(size_t count, void (*piece)(void*, size_t), void* context, Ledger* ledger) {
    if (count == 0) return;
    if (threads_.empty() || count == 1 || (ledger != nullptr && ledger->take_inline())) {
        for (size_t i = 0; i < count; ++i) piece(context, i);
        return;
    }
    Job job;
    job.piece = piece;
    job.context = context;
    job.ready.store(count, std::memory_order_relaxed);
    const int64_t offered = ledger != nullptr ? steady_now_ns() : 0;
    offer(job, true, false);
    settle(job, ledger, ledger != nullptr ? steady_now_ns() - offered : 0);
}

WorkPool::Feed::Feed(WorkPool& pool, void (*piece)(void*, size_t), void* context, bool learn) : pool_(pool) {
    if (learn) ledger_.emplace();
    job_.piece = piece;
    job_.context = context;
}

void WorkPool::Feed::add() {
    const size_t before = job_.ready.fetch_add(1, std::memory_order_seq_cst);
    if (pool_.threads_.empty()) return;
    if (before == 0) inline_ = ledger_ && ledger_->take_inline();
    if (inline_) return;
    // A worker inside the job takes the piece before it leaves: it looks at
    // ready again after it has counted itself out.
    if (job_.listed && job_.inside.load(std::memory_order_seq_cst) != 0) return;
    const int64_t start = ledger_ ? steady_now_ns() : 0;
    pool_.offer(job_, !job_.listed, true);
    job_.listed = true;
    if (ledger_) offer_ns_ += steady_now_ns() - start;
}

void WorkPool::Feed::finish() {
    if (job_.ready.load(std::memory_order_relaxed) == 0) return;
    if (job_.listed)
        pool_.settle(job_, ledger_ ? &*ledger_ : nullptr, offer_ns_);
    else
        take_pieces(job_);
    job_.listed = false;
    inline_ = false;
    offer_ns_ = 0;
    job_.next.store(0, std::memory_order_relaxed);
    job_.done.store(0, std::memory_order_relaxed);
    job_.ready.store(0, std::memory_order_relaxed);
}

size_t default_crypto_workers() {
    // Lets a test run (or an operator) choose without touching every config.
    if (const char* forced = std::getenv("TB_CRYPTO_WORKERS"); forced != nullptr && *forced != '\0')
        return static_cast<size_t>(std::strtoul(forced, nullptr, 10));
    // Off: even with received UDP batches opened on the workers too, the
    // hand-off measured sometimes faster and sometimes slower than inline on
    // a loaded machine, never clearly ahead.
    return 0;
}

WorkPool& shared_crypto_pool(int64_t workers) {
    static WorkPool* pool =
        new WorkPool(workers < 0 ? default_crypto_workers() : static_cast<size_t>(workers));
    return *pool;
}

}  // namespace libkvel
