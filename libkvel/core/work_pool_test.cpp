#include "libkvel/core/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

// Two pieces of work that each wait for the other: counts this one in and
// waits for the second, giving up (false) after `patience` so that a pool
// that never runs them side by side fails the test instead of hanging it.
bool meet(std::atomic<int>& arrived, std::chrono::steady_clock::duration patience) {
    ++arrived;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (arrived.load() < 2) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// Every piece runs exactly once, for pools with and without workers, counts
// below, at and above the worker count; jobs follow each other on one pool.
TEST(WorkPool, RunsEachPieceOnceAndReturnsWhenAllAreDone) {
    for (size_t workers : {0, 1, 3}) {
        WorkPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        for (size_t count : {0, 1, 2, 7, 64}) {
            for (int job = 0; job < 20; ++job) {
                std::vector<int> hits(count, 0);  // plain ints: run() must order them
                auto piece = [&](size_t i) { ++hits[i]; };
                pool.run(count, piece);
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[i], 1) << workers << " workers, count " << count << ", piece " << i;
            }
        }
    }
}

// The work spreads: with pieces that wait for each other, more than one
// thread must be inside the job at once.
TEST(WorkPool, PiecesRunOnTheWorkersBesideTheCaller) {
    WorkPool pool(2);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    auto piece = [&](size_t) {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        {
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
    };
    pool.run(30, piece);
    EXPECT_GT(most.load(), 1);
    EXPECT_GT(threads.size(), 1u);
}

// Whether an idle worker is still watching for the next job or already
// asleep, a new job must reach it: two pieces that each wait for the other
// finish only when a worker joins the caller. Gaps of none (the watching
// worker) and of well past the watch (the sleeping one), many jobs each.
TEST(WorkPool, AJobReachesWorkersWhetherTheyWatchOrSleep) {
    WorkPool pool(1);
    for (auto gap : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
        for (int job = 0; job < 50; ++job) {
            std::this_thread::sleep_for(gap);
            std::atomic<int> started{0};
            std::atomic<bool> met{true};
            auto piece = [&](size_t) {
                if (!meet(started, std::chrono::seconds(5))) met = false;
            };
            pool.run(2, piece);
            ASSERT_TRUE(met.load()) << "gap " << gap.count() << " ms, job " << job << ": no worker took a piece";
        }
    }
}

// Two callers at once, every worker held by the first job: the second runs
// its pieces itself rather than waiting for a worker, and both jobs complete.
TEST(WorkPool, ASecondCallerRunsInline) {
    WorkPool pool(2);
    std::atomic<bool> first_inside{false}, release{false};
    std::atomic<int> first_done{0};
    auto slow = [&](size_t) {
        first_inside = true;
        while (!release) std::this_thread::yield();
        ++first_done;
    };
    std::thread first([&] { pool.run(3, slow); });
    while (!first_inside) std::this_thread::yield();
    std::vector<std::thread::id> ran_on;
    auto quick = [&](size_t) { ran_on.push_back(std::this_thread::get_id()); };
    pool.run(4, quick);
    release = true;
    first.join();
    EXPECT_EQ(first_done.load(), 3);
    ASSERT_EQ(ran_on.size(), 4u);
    for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// Two callers at once with a worker left free by the first job: the second
// job's pieces, which wait for each other, finish only if that worker takes
// one of them beside its caller.
TEST(WorkPool, ASecondCallersJobSharesTheFreeWorkers) {
    WorkPool pool(2);
    std::atomic<bool> first_inside{false}, release{false};
    // One piece holds one thread, its caller or a worker; the other is quick.
    auto slow = [&](size_t i) {
        if (i != 0) return;
        first_inside = true;
        while (!release) std::this_thread::yield();
    };
    std::thread first([&] { pool.run(2, slow); });
    while (!first_inside) std::this_thread::yield();
    for (int job = 0; job < 20; ++job) {
        std::atomic<int> arrived{0};
        std::atomic<bool> met{true};
        auto piece = [&](size_t) {
            if (!meet(arrived, std::chrono::seconds(2))) met = false;
        };
        pool.run(2, piece);
        if (!met.load()) {
            ADD_FAILURE() << "job " << job << ": the free worker took no piece of the second caller's job";
            break;
        }
    }
    release = true;
    first.join();
}

// Callers on several threads, a feed and a poster, all at once on a small pool: every
// piece runs once and its writes are the caller's when run() returns (plain
// ints, so a missing hand-off shows under TSan), whatever the mix.
TEST(WorkPool, SeveralCallersAndAPosterAtOnce) {
    static constexpr int kCallers = 4;
    static constexpr int kJobs = 300;
    WorkPool pool(3);
    std::atomic<int> tasks_run{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int job = 0; job < kJobs; ++job) {
                const size_t count = static_cast<size_t>(2 + (job + c) % 13);
                std::vector<int> hits(count, 0);
                auto piece = [&](size_t i) { hits[i] += c + 1; };
                pool.run(count, piece);
                for (size_t i = 0; i < count; ++i)
                    if (hits[i] != c + 1) wrong = true;
            }
        });
    }
    std::thread poster([&] {
        for (int i = 0; i < 500; ++i) pool.post([&tasks_run] { tasks_run.fetch_add(1); });
    });
    std::thread feeder([&] {
        std::vector<int> in(16), out(16);
        auto piece = [&](size_t i) { out[i] = in[i] + 1; };
        WorkPool::Feed feed(pool, piece);
        for (int round = 0; round < kJobs; ++round) {
            const size_t count = static_cast<size_t>(round % 17);
            for (size_t i = 0; i < count; ++i) {
                in[i] = round;
                feed.add();
            }
            feed.finish();
            for (size_t i = 0; i < count; ++i)
                if (out[i] != round + 1) wrong = true;
        }
    });
    for (auto& t : callers) t.join();
    poster.join();
    feeder.join();
    EXPECT_FALSE(wrong.load());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tasks_run.load() < 500 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(tasks_run.load(), 500);
}

// A feed: every piece added runs once, its input (written before add) seen
// and its output the owner's after finish(); the feed starts again from
// piece 0 after each finish, whether the round had no pieces, one or many,
// with and without workers.
TEST(WorkPool, AFeedRunsEachAddedPieceOnceRoundAfterRound) {
    for (size_t workers : {0, 1, 3}) {
        WorkPool pool(workers);
        std::vector<int> in(40, 0), out(40, 0);
        auto piece = [&](size_t i) {
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            out[i] += in[i];
        };
        WorkPool::Feed feed(pool, piece);
        for (size_t count : {0, 1, 2, 9, 40, 3}) {
            std::fill(out.begin(), out.end(), 0);
            for (size_t i = 0; i < count; ++i) {
                in[i] = static_cast<int>(i + count);
                feed.add();
                EXPECT_EQ(feed.added(), i + 1);
            }
            feed.finish();
            EXPECT_EQ(feed.added(), 0u);
            for (size_t i = 0; i < 40; ++i)
                ASSERT_EQ(out[i], i < count ? static_cast<int>(i + count) : 0)
                    << workers << " workers, round of " << count << ", piece " << i;
        }
    }
}

// A piece added to a feed starts on a worker while its owner goes on,
// before any finish(): the owner waits for it to begin, which a feed that
// kept its pieces for finish() would never let happen.
TEST(WorkPool, AFeedsPieceStartsWhileItsOwnerGoesOn) {
    WorkPool pool(1);
    for (auto gap : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
        for (int round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(gap);  // the worker watching, or asleep
            std::atomic<bool> started{false};
            auto piece = [&](size_t) { started = true; };
            WorkPool::Feed feed(pool, piece);
            feed.add();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!started.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            ASSERT_TRUE(started.load()) << "gap " << gap.count() << " ms, round " << round;
            feed.finish();
        }
    }
}

// Posted tasks: one worker starts them in the order they came; several
// posters on several workers get each task run once; what is still queued
// when the pool goes runs before its destructor returns; a fork-join job
// beside a stream of tasks still completes.
TEST(WorkPool, PostedTasksRunOnceEachInTheirOrderAndBeforeThePoolIsGone) {
    {
        std::vector<int> order;  // one worker: the tasks themselves are ordered
        {
            WorkPool pool(1);
            for (int i = 0; i < 500; ++i) pool.post([&order, i] { order.push_back(i); });
        }
        ASSERT_EQ(order.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
    }
    static constexpr int kPosters = 4;
    static constexpr int kEach = 300;
    std::vector<std::atomic<int>> hits(kPosters * kEach);
    std::atomic<int> pieces{0};
    {
        WorkPool pool(3);
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    pool.post([&hits, t, i] {
                        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                        hits[static_cast<size_t>(t * kEach + i)].fetch_add(1);
                    });
                }
            });
        }
        auto piece = [&](size_t) { pieces.fetch_add(1); };
        for (int job = 0; job < 20; ++job) pool.run(8, piece);
        for (auto& p : posters) p.join();
    }
    EXPECT_EQ(pieces.load(), 20 * 8);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "task " << i;
}

// Tasks posted while one worker is still watching for work and the other
// sleeps: the watcher takes the first, and the second must still reach the
// sleeper. Two tasks that wait for each other finish only then.
TEST(WorkPool, TasksPostedWhileAWorkerWatchesStillReachTheSleepingOne) {
    WorkPool pool(2);
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> warmed{false};
        pool.post([&warmed] { warmed = true; });
        while (!warmed.load()) std::this_thread::yield();
        // The worker that ran it is now watching for the next task.
        const auto watch = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < watch) {
        }
        std::atomic<int> arrived{0};
        std::atomic<int> left{0};
        std::atomic<bool> met{true};
        for (int i = 0; i < 2; ++i) {
            pool.post([&] {
                if (!meet(arrived, std::chrono::seconds(2))) met = false;
                ++left;
            });
        }
        while (left.load() < 2) std::this_thread::yield();
        ASSERT_TRUE(met.load()) << "round " << round << ": the second task waited for the first to finish";
    }
}

// A worker held stopped inside a piece of a caller's job for longer than
// the workers could have saved it, as the scheduler holds one it preempted:
// a caller that keeps a ledger waits for that piece, as it must (asleep,
// not spinning or yielding), and then runs its next jobs itself instead of
// handing them to workers that keep it waiting; after a while it tries the
// workers again. Both kinds of job: run() and a feed's rounds.
TEST(WorkPool, ACallerHeldByAStoppedWorkerRunsItsNextJobsItselfThenTriesTheWorkersAgain) {
    for (bool feed_rounds : {false, true}) {
        SCOPED_TRACE(feed_rounds ? "feed" : "run");
        WorkPool pool(1);
        std::atomic<bool> held{false}, gate{false}, held_seen{true};
        std::atomic<int64_t> own_ns{0};  // how long the caller's own piece took
        std::thread::id caller;
        // What the pieces of the job in progress do; set by the caller between jobs.
        std::function<void(size_t)> current;
        auto piece = [&](size_t i) { current(i); };
        std::thread owner([&] {
            caller = std::this_thread::get_id();
            WorkPool::Ledger ledger;
            WorkPool::Feed feed(pool, piece, true);
            const auto job = [&](size_t count) {
                if (!feed_rounds) return pool.run(count, piece, ledger);
                for (size_t i = 0; i < count; ++i) feed.add();
                feed.finish();
            };
            // The worker's piece stops at the gate; the caller's waits until it has.
            current = [&](size_t) {
                if (std::this_thread::get_id() != caller) {
                    held = true;
                    while (!gate.load()) std::this_thread::yield();
                    return;
                }
                const auto start = std::chrono::steady_clock::now();
                while (!held.load() && std::chrono::steady_clock::now() < start + std::chrono::seconds(5))
                    std::this_thread::yield();
                if (!held.load()) held_seen = false;
                own_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                             .count();
            };
            job(2);
            if (!held_seen.load()) return;
            // The next job: two pieces that wait a little for each other meet
            // only if a worker takes one.
            std::atomic<int> arrived{0};
            std::set<std::thread::id> ran_on;
            std::mutex m;
            current = [&](size_t) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    ran_on.insert(std::this_thread::get_id());
                }
                meet(arrived, std::chrono::milliseconds(100));
            };
            job(2);
            EXPECT_EQ(ran_on, std::set<std::thread::id>{caller}) << "the job after the held one went to the workers";
            // Later jobs reach the worker again.
            bool met = false;
            for (int round = 0; round < 2000 && !met; ++round) {
                std::atomic<int> both{0};
                current = [&](size_t) {
                    if (meet(both, std::chrono::milliseconds(2))) met = true;
                };
                job(2);
            }
            EXPECT_TRUE(met) << "the caller never tried the workers again";
        });
        // Once the caller sleeps in its wait for the held piece, the worker
        // stays held for a scheduler slice beyond all the caller's own work.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pool.callers_asleep() == 0 && held_seen.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        EXPECT_EQ(pool.callers_asleep(), 1u) << "the caller did not wait for the held piece";
        std::this_thread::sleep_for(std::chrono::nanoseconds(own_ns.load()) + std::chrono::milliseconds(5));
        gate = true;
        owner.join();
        EXPECT_TRUE(held_seen.load()) << "no worker took a piece of the first job";
    }
}

TEST(WorkPool, WorkersAreOffUnlessTheEnvironmentAsksForThem) {
    const char* before = std::getenv("TB_CRYPTO_WORKERS");
    const std::string kept = before != nullptr ? before : "";
    ::unsetenv("TB_CRYPTO_WORKERS");
    EXPECT_EQ(default_crypto_workers(), 0u);
    ::setenv("TB_CRYPTO_WORKERS", "3", 1);
    EXPECT_EQ(default_crypto_workers(), 3u);
    if (before != nullptr)
        ::setenv("TB_CRYPTO_WORKERS", kept.c_str(), 1);
    else
        ::unsetenv("TB_CRYPTO_WORKERS");
}

}  // namespace
}  // namespace libkvel
