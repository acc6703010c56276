#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// A fork-join pool for independent pieces of one job (the transports seal a
// batch of packets or records with it). run() hands the pieces out to the
// workers and takes a share itself, and returns once every piece is done,
// so whatever the pieces touch is the caller's again afterwards: the pool's
// hand-off is the only synchronisation the pieces need. Several callers may
// run jobs at once (two reactors sharing the process's pool); a free worker
// takes from the oldest job that has pieces left. post() queues a task that
// a worker runs later, for a caller that must not wait (a stream's records
// sealed while its loop writes the ones before).
//
// A caller may keep a Ledger of what its jobs gained from the workers: when
// handing pieces out and waiting for the ones a worker started cost it more
// than the workers saved it (on a loaded machine a woken worker takes its
// waker's CPU, and one preempted mid-piece holds its caller for a slice), it
// runs its next jobs inline for a while, then tries the workers again.
namespace libkvel {

class WorkPool {
public:
    // workers threads beside the caller; 0 runs every job inline.
    explicit WorkPool(size_t workers);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    size_t workers() const { return threads_.size(); }

    // Calls piece(context, i) once for each i in [0, count), spread over the
    // workers and the calling thread, and returns when all have returned.
    // Any thread, several at once: a caller runs its own job's pieces and
    // waits only for those of them a worker has already started, never for
    // another caller's job.
    void run(size_t count, void (*piece)(void* context, size_t index), void* context);

    template <class Piece>
    void run(size_t count, Piece& piece) {
        run(count, [](void* c, size_t i) { (*static_cast<Piece*>(c))(i); }, &piece);
    }

    class Ledger;

    // As run(), for a caller that keeps the ledger (its thread only): a job
    // the ledger says the workers do not pay for runs inline.
    void run(size_t count, void (*piece)(void* context, size_t index), void* context, Ledger& ledger);

    template <class Piece>
    void run(size_t count, Piece& piece, Ledger& ledger) {
        run(count, [](void* c, size_t i) { (*static_cast<Piece*>(c))(i); }, &piece, ledger);
    }

    class Feed;

    // Callers asleep until a worker leaves their job (one that kept a piece
    // past a short spin): for tests that hold a worker inside a piece.
    size_t callers_asleep();

    // Any thread. Queues the task for the next free worker and returns at
    // once; tasks start in the order they were posted, a job's pieces before
    // any of them. The task owns what it needs: its poster may be gone by the
    // time it runs. Tasks still queued when the pool is destroyed run first.
    // Needs workers() > 0: without workers the task is never run.
    void post(std::function<void()> task);

private:
    // One run() in progress; it lives on its caller's stack.
    struct Job {
        void (*piece)(void*, size_t) = nullptr;
        void* context = nullptr;
        // Pieces [0, ready) may be claimed; a Feed raises it as it goes. The
        // release that raises it hands the piece's inputs over.
        std::atomic<size_t> ready{0};
        std::atomic<size_t> next{0};  // the next piece to claim
        // Pieces that have returned; the release that counts one hands its
        // outputs back to whoever reads it (a feed's owner that does not wait).
        std::atomic<size_t> done{0};
        bool listed = false;          // in jobs_ (the owner's thread only)
        // Workers that joined the job (under mutex_, while it is listed) and
        // have not left it: its caller returns only once none is inside.
        std::atomic<int> inside{0};
        Job* later = nullptr;  // the next job in jobs_
    };

    void work();
    // How long an idle worker may watch for more before it parks; 0 parks
    // at once. A nonzero budget counts the caller in spinning_.
    int64_t spin_budget_ns();
    // Folds an idle spell that began at `since` into idle_ns_.
    void note_idle(int64_t since);
    // The oldest listed job with a piece left to claim, or null. Under mutex_.
    Job* open_job() const;
    // Runs pieces of the job until none is left to claim; how many it ran.
    static size_t take_pieces(Job& job);
    // The caller's side of a listed job: runs what is left, withdraws, and
    // books the job in the ledger (if any) with what offering it cost.
    void settle(Job& job, Ledger* ledger, int64_t offer_ns);
    void run_job(size_t count, void (*piece)(void*, size_t), void* context, Ledger* ledger);
    // Tells the workers of pieces just counted into job.ready, listing the
    // job first when `first`: every worker is woken for a whole job, one
    // (unless one watches) for a single piece.
    void offer(Job& job, bool first, bool one_piece);
    // Unlists the job and returns once no worker is inside it: every piece
    // claimed has then returned.
    void withdraw(Job& job);

    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable wake_;
    // A caller whose job a worker is still inside sleeps on left_ once a
    // short spin has not seen the worker leave (yielding instead would hand
    // its CPU to any busy thread for a whole slice); withdrawing_ counts
    // those callers, under mutex_, so that a worker leaving a job wakes
    // nobody in the usual case.
    std::condition_variable left_;
    int withdrawing_ = 0;
    bool stopping_ = false;
    Job* jobs_ = nullptr;  // oldest first, under mutex_
    std::deque<std::function<void()>> tasks_;
    // Bumped (under mutex_) by every job and task: what an idle worker
    // watches while it spins before it sleeps, so that a steady stream of
    // tasks costs no wake-up each. Workers watch only while jobs have
    // been coming closer together than the watch lasts.
    std::atomic<uint64_t> posted_{0};
    std::atomic<int> spinning_{0};
    // A running guess at how long the workers stay idle between jobs.
    std::atomic<int64_t> idle_ns_{0};
};

// What one caller has learnt of whether the workers pay for its jobs. One
// thread uses it, for one kind of job (a feed keeps its own when asked to).
// A caller that hands its jobs out with post() and takes them back later
// (a stream's seal and open jobs) asks it and books each job itself.
class WorkPool::Ledger {
public:
    // True (and counted) when the caller's next job is to run inline.
    bool take_inline();
    // Books one job: the pieces the caller ran and how long they took, the
    // pieces the workers ran, and what handing them out and waiting for
    // them cost the caller.
    void book(size_t own, int64_t own_ns, size_t helped, int64_t cost_ns);

private:
    int64_t piece_ns_ = 0;      // the caller's usual time for one piece of its own
    int64_t debt_ns_ = 0;       // what the workers cost it beyond what they saved it
    uint32_t inline_left_ = 0;  // jobs to run inline before the workers are tried again
    uint32_t spell_ = 0;        // the length of the last inline spell
    uint32_t since_spell_ = 0;  // jobs handed out since it ended, counted up to a few
};

// A job whose pieces are added one by one while the workers already run the
// first: for a caller that prepares the inputs of piece i + 1 while piece i
// is sealed (a pump's packets as it builds them). One thread owns the feed:
// it adds, and finish() runs what no worker took and waits for the rest;
// afterwards the feed starts again from piece 0. The pieces' inputs must
// not change between add() and finish(). Without workers every piece runs
// in finish(), on the owner's thread.
class WorkPool::Feed {
public:
    // With `learn`, the feed keeps a ledger and runs rounds the workers do
    // not pay for in finish().
    Feed(WorkPool& pool, void (*piece)(void* context, size_t index), void* context, bool learn = false);
    template <class Piece>
    Feed(WorkPool& pool, Piece& piece, bool learn = false)
        : Feed(pool, [](void* c, size_t i) { (*static_cast<Piece*>(c))(i); }, &piece, learn) {}
    ~Feed() { finish(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Piece added() may run from now on, on any thread (while the owner's
    // ledger keeps the round inline, in finish()).
    void add();
    // Pieces added since the last finish().
    size_t added() const { return job_.ready.load(std::memory_order_relaxed); }
    // True once pieces added since the last finish() went to the workers;
    // false for a round the ledger keeps inline, whose pieces wait for
    // finish() on the owner's thread.
    bool listed() const { return job_.listed; }
    // True while some of them are the workers' to run or still running:
    // finish() would have to run or wait for them. Never waits.
    bool out_on_workers() const {
        return job_.listed && job_.done.load(std::memory_order_acquire) < job_.ready.load(std::memory_order_relaxed);
    }
    // Returns once every added piece has returned.
    void finish();

private:
    WorkPool& pool_;
    Job job_;
    std::optional<Ledger> ledger_;
    bool inline_ = false;  // this round runs in finish(), on the owner's thread
    int64_t offer_ns_ = 0;  // what this round's add() calls spent offering pieces
};

// The number of crypto workers the transports use when their setting asks
// for the default: TB_CRYPTO_WORKERS from the environment when set, else 0
// (every packet and record sealed on the loop thread).
size_t default_crypto_workers();

// The process's crypto pool, made on first use with `workers` threads (a
// negative count means default_crypto_workers()); later calls return the
// same pool whatever they ask for. Never destroyed before exit.
WorkPool& shared_crypto_pool(int64_t workers);

}  // namespace libkvel
