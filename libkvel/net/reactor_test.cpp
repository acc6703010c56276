/*
 * Tests the timer queue and the event loop that is built around it. The timer queue tests pass in
 * their own nanosecond times, so they need neither a thread nor a sleep. The loop tests run a real
 * loop thread against recording fakes: the test thread hands lambdas to that thread with on_loop,
 * then reads what the delegate, the poller and the transport probes recorded. Much of what they
 * check concerns passes: a close asked for during a pass takes effect at its end, so tests let the
 * loop move on before they count reports. Configuration such as timeouts, the tick interval and
 * the multiplexer is set before start.
 */
#include "libkvel/net/reactor.h"

#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using test_support::bytes_of;
using testing::CommandPair;
using testing::DelegateEvent;
using testing::FakeTransport;
using testing::FakeUdpMux;
using testing::MuxProbe;
using testing::on_loop;
using testing::RecordingDelegate;
using testing::RecordingPoller;
using testing::TransportProbe;

// One millisecond in nanoseconds. The queue takes its times and delays in nanoseconds, while the
// wait it returns is in milliseconds.
constexpr int64_t kMs = 1000000;

// ---- The timer queue, on its own clock --------------------------------------------

struct WaitCase {
    const char* name;
    std::vector<int64_t> delays_ns;  // timers added at time 0
    int64_t now_ns;                  // when the wait is computed
    // Rounded up to a whole millisecond, with the cap of 50 as the upper limit.
    int64_t expected_ms;
};

// Time left is rounded up: 1.2 ms gives 2, and a 10 ms timer seen at 8.5 ms has 1.5 ms left and
// also gives 2. Rounding down would turn 1 ns into a wait of 0, so the loop would wake and find
// nothing due. Due and overdue timers both give 0, never a negative wait.
TEST(TimerQueue, WaitUntilTheEarliestTimer) {
    const std::vector<WaitCase> cases = {
        {"no timer", {}, 0, 50},
        {"due in 1.2 ms", {1200000}, 0, 2},
        {"due in exactly 1 ms", {1000000}, 0, 1},
        {"due in 1 ns", {1}, 0, 1},
        {"due now", {5 * kMs}, 5 * kMs, 0},
        {"overdue", {5 * kMs}, 9 * kMs, 0},
        {"beyond the cap", {60 * kMs}, 0, 50},
        {"the earliest of several", {30 * kMs, 1200000, 5 * kMs}, 0, 2},
        {"part of the way there", {10 * kMs}, 8500000, 2},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimerQueue timers;
        for (int64_t delay : c.delays_ns) timers.add(0, delay, [] {});
        // The second argument caps the wait. An empty queue and a timer 60 ms away both yield it
        // unchanged.
        EXPECT_EQ(timers.wait_ms(c.now_ns, 50), c.expected_ms);
    }
}

TEST(TimerQueue, CancelledTimersNeverRun) {
    TimerQueue timers;
    std::vector<int> ran;
    // Both timers fall due at 1 ms, so the cancel below has to pick its victim by id; matching on
    // the due time would take the second one too.
    const uint64_t first = timers.add(0, 1 * kMs, [&] { ran.push_back(1); });
    const uint64_t second = timers.add(0, 1 * kMs, [&] { ran.push_back(2); });
    timers.add(0, 2 * kMs, [&] { ran.push_back(3); });
    EXPECT_NE(first, second);
    timers.cancel(first);
    timers.run_due(5 * kMs);
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
    EXPECT_EQ(timers.size(), 0u);

    // Cancelling what already ran, or an id never given, touches nothing later.
    timers.cancel(second);
    timers.cancel(999);
    // Due at 5 + 1 = 6 ms. Had the queue given this timer the id of one that already ran, a stale
    // cancel held by some caller could silently remove it.
    const uint64_t later = timers.add(5 * kMs, 1 * kMs, [&] { ran.push_back(4); });
    EXPECT_GT(later, second) << "ids are never reused";
    timers.run_due(10 * kMs);
    EXPECT_EQ(ran, (std::vector<int>{2, 3, 4}));
}

TEST(TimerQueue, RunsWhatIsDueAtTheNowItWasGiven) {
    TimerQueue timers;
    std::vector<int> ran;
    // The index is captured by value because the loop variable is gone by the time the timers run.
    for (int i = 0; i < 3; ++i) timers.add(0, 4 * kMs, [&ran, i] { ran.push_back(i); });
    // Due at 1 ms, so it runs before the three at 4 ms although it was added after them. It also
    // adds timers while the queue is running them, which the queue has to survive.
    timers.add(0, 1 * kMs, [&] {
        ran.push_back(10);
        timers.add(1 * kMs, 0, [&] { ran.push_back(11); });       // due at once: runs in this call
        timers.add(1 * kMs, 9 * kMs, [&] { ran.push_back(12); });  // due at 10 ms: does not
    });
    timers.add(0, 6 * kMs, [&] { ran.push_back(20); });
    // At 4 ms the order is 10, then 11 (due at 1 + 0 = 1 ms, still ahead of the 4 ms group), then
    // the three equal ones. That makes five runs.
    timers.run_due(4 * kMs);
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(ran[0], 10);
    EXPECT_EQ(ran[1], 11);
    // Sorted before comparing, since the test does not fix an order among timers with the same due
    // time.
    std::vector<int> equal_due(ran.begin() + 2, ran.end());
    std::sort(equal_due.begin(), equal_due.end());
    EXPECT_EQ(equal_due, (std::vector<int>{0, 1, 2})) << "equal due times all run";
    // What is left is the timer due at 6 ms and the one added from inside a callback, due at 10
    // ms.
    EXPECT_EQ(timers.size(), 2u);
    timers.clear();
    timers.run_due(100 * kMs);
    EXPECT_EQ(ran.size(), 5u) << "cleared timers never run";
}

// ---- The loop -----------------------------------------------------------------------

class ReactorTest : public ::testing::Test {
protected:
    // The raw pointer is taken before ownership moves into the reactor, so the tests can still
    // read the poller's counters. The loop is not started here, which leaves each test free to
    // configure the reactor first.
    ReactorTest() {
        auto recording = std::make_unique<RecordingPoller>();
        poller = recording.get();
        reactor = std::make_unique<Reactor>(3, &delegate, nullptr, std::move(recording));
    }
    // Ends the loop thread before the members it uses are destroyed. Tests that already stopped
    // the reactor rely on a second stop being harmless.
    ~ReactorTest() override { reactor->stop(); }

    struct Added {
        uint64_t id = 0;
        // Shared with the fake transport, so a test can still read the counters and the destroyed
        // flag once the reactor has dropped the transport.
        std::shared_ptr<TransportProbe> probe = std::make_shared<TransportProbe>();
        std::unique_ptr<CommandPair> pair;
        // Null when the reactor refused the connection. The tests only compare this pointer; using
        // the object itself belongs on the loop thread.
        Connection* connection = nullptr;
    };

    // A connection on the running loop: over a socketpair (driven by command
    // bytes) or, without one, like a UDP connection.
    Added add(bool outbound, bool with_socket, bool start, std::shared_ptr<TransportProbe> probe = nullptr) {
        Added a;
        if (probe) a.probe = std::move(probe);
        // The id is taken on the calling thread, before the connection exists. That gap is what
        // the early close cases further down exercise.
        a.id = reactor->take_id();
        if (with_socket) a.pair = std::make_unique<CommandPair>();
        const SOCKET s = with_socket ? a.pair->transport_end : INVALID_SOCKET;
        // Adding and starting share one task, so no other task can run between them and find the
        // connection added but not started.
        a.connection = on_loop(*reactor, [&] {
            Connection* c = reactor->add_connection(std::make_unique<FakeTransport>(a.probe, s), outbound, a.id);
            if (c != nullptr && start) c->start();
            return c;
        });
        return a;
    }

    void establish(const Added& a) {
        // Skips the real handshake and reports a test peer directly. The lookup result is used
        // unchecked, so the connection must still be open.
        on_loop(*reactor, [&] { reactor->lookup_connection(a.id)->on_established(testing::peer_with_first_byte(1)); });
    }

    // One whole pass later: everything recorded before has been finished.
    void next_pass() {
        // One task is not enough: it may run in the same pass that recorded a close, before the
        // end of that pass where closes take effect. The second is posted once the first has run,
        // so the earlier pass is over by then.
        on_loop(*reactor, [] {});
        on_loop(*reactor, [] {});
    }

    // Declared before the reactor, which holds a pointer to it, so it is destroyed after the
    // reactor.
    RecordingDelegate delegate;
    // Not owned: the reactor holds the poller, so this is valid only while the reactor exists.
    RecordingPoller* poller = nullptr;
    std::unique_ptr<Reactor> reactor;
};

TEST_F(ReactorTest, TaskPostedFromAnotherThreadRunsInThePassItsWakeUpEnds) {
    poller->unlimited = true;  // only the wake-up byte can end a wait
    reactor->start();
    // The loop must already be blocked in its wait. Otherwise it could pick the task up on its way
    // there, and the wake-up would not be tested.
    ASSERT_TRUE(poller->wait_until_waiting(1));
    const uint64_t wait_in_progress = poller->waits_begun;

    struct Seen {
        uint64_t begun, ended;
        int32_t events;
        bool on_loop;
    };
    // The counters are copied inside the task, at the moment it runs. Read afterwards from the
    // test thread, they could already include a later wait.
    const Seen seen = on_loop(*reactor, [&] {
        return Seen{poller->waits_begun, poller->waits_ended, poller->last_count, reactor->on_loop_thread()};
    });
    // If the task were left for the following pass, one more wait would have begun by now, and
    // begun would be one higher than the saved count.
    EXPECT_EQ(seen.begun, wait_in_progress) << "no further wait began before the task ran";
    EXPECT_EQ(seen.ended, wait_in_progress) << "the task ran after the wait the wake-up ended";
    EXPECT_GE(seen.events, 1) << "the wait was ended by the wake-up byte";
    EXPECT_TRUE(seen.on_loop);
}

TEST_F(ReactorTest, DispatchOnTheLoopThreadRunsInlineAndPostRunsNextPass) {
    reactor->start();
    EXPECT_FALSE(reactor->on_loop_thread());
    struct Seen {
        std::vector<int> order;
        uint64_t outer_pass = 0;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<uint64_t> posted_pass;
    on_loop(*reactor, [&] {
        // The number of finished waits serves as a pass number: it stays the same within a pass
        // and grows before the next one.
        seen->outer_pass = poller->waits_ended;
        seen->order.push_back(1);
        // Runs before dispatch returns, which is why 2 lands between 1 and 3. Code that dispatches
        // from the loop thread must expect its state to change during the call.
        reactor->dispatch([&] { seen->order.push_back(2); });
        seen->order.push_back(3);
        reactor->post([&] { posted_pass.set_value(poller->waits_ended); });
    });
    EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
    auto future = posted_pass.get_future();
    // The posted task refers to a local promise, so the test waits for it before that promise goes
    // out of scope.
    ASSERT_EQ(future.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_GT(future.get(), seen->outer_pass) << "a post from the loop waits for the next pass";
}

TEST_F(ReactorTest, TasksMayOwnWhatTheyHandOver) {
    reactor->start();
    auto owned = std::make_unique<int>(41);
    std::promise<int> seen;
    // The lambda owns a unique_ptr and so cannot be copied. This compiles only if the reactor's
    // task type accepts callables that can merely be moved, which std::function does not.
    reactor->dispatch([owned = std::move(owned), &seen]() mutable { seen.set_value(++*owned); });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), 42);
}

// Frames sent from another thread while the loop is busy join one task in
// the order they came; a task posted between them keeps its place, so one
// thread's frames and tasks run as it issued them. A connection that is gone
// drops its frames, and every frame's bytes come off the caller's count.
TEST_F(ReactorTest, FramesFromAnotherThreadShareATaskAndKeepTheirPlaceAmongTasks) {
    std::vector<std::string> seen;  // loop thread, read after a task on the loop
    auto probe = std::make_shared<TransportProbe>();
    probe->on_send = [&seen](FrameWord, ByteView data) {
        // Large payloads are recorded by size alone, so a failed comparison does not print
        // thousands of bytes.
        seen.push_back(data.size() < 100 ? std::string(data.begin(), data.end()) : "large " + std::to_string(data.size()));
    };
    reactor->start();
    const Added a = add(true, false, true, probe);
    establish(a);

    // Keeps the loop from taking tasks while the test sends, so the frames pile up and the number
    // of posted tasks is predictable.
    testing::LoopHold hold(*reactor);
    const uint64_t posted = reactor->posted_total();
    // One byte past the threshold, so that the second batch mixes small payloads with one above it
    // and order is checked across both.
    const Bytes large(PostedFrames::kOwnCopyFrom + 1, 'z');
    const std::vector<std::string> small = {"a1", "a2", "a3", "b1", "gone"};
    // Starts at the sum of the payload sizes: 2 + 2 + 2 + 2 + 4 = 12 for the small ones plus the
    // large one. Each frame handled takes its own size off, so a frame counted twice or missed
    // leaves a value other than zero.
    auto pending = std::make_shared<std::atomic<uint64_t>>(large.size());
    for (const std::string& text : small) *pending += text.size();
    auto send = [&](uint64_t id, ByteView payload) {
        reactor->send_frame(id, make_frame_word(4, 0, 0), payload, 0, 0, 0, pending);
    };
    for (int i = 0; i < 3; ++i) send(a.id, bytes_of(small[i]));
    reactor->post([&seen] { seen.push_back("task"); });
    send(a.id, bytes_of(small[3]));
    // An id no connection has. The frame still joins the open batch but is dropped when the batch
    // runs.
    send(a.id + 1000, bytes_of(small[4]));
    send(a.id, ByteView(large));
    // The first task carries a1, a2 and a3, the second is the plain task, and the third carries
    // b1, the dropped frame and the large one. The task in the middle closes the first batch;
    // joining b1 to it would let b1 overtake the task.
    EXPECT_EQ(reactor->posted_total() - posted, 3u) << "two batches of frames and the task between them";
    hold.release();

    next_pass();
    // The vector belongs to the loop thread, so it is copied there and not read directly.
    EXPECT_EQ(on_loop(*reactor, [&] { return seen; }),
              (std::vector<std::string>{"a1", "a2", "a3", "task", "b1", "large " + std::to_string(large.size())}));
    EXPECT_EQ(pending->load(), 0u) << "a dropped frame's bytes come off too";

    const auto [handed_at_once, left] = on_loop(*reactor, [&] {
        *pending += 2;
        const int before = probe->sends.load();
        send(a.id, bytes_of("c1"));
        // Both values are read before the lambda returns, which shows that the send and the
        // subtraction were finished inside send_frame and not left to a later task.
        return std::make_pair(probe->sends.load() - before, pending->load());
    });
    EXPECT_EQ(handed_at_once, 1) << "on the loop thread a frame goes to the connection at once";
    EXPECT_EQ(left, 0u);
}

TEST_F(ReactorTest, IdleWaitsLastFiftyMilliseconds) {
    reactor->start();
    ASSERT_TRUE(poller->wait_until_waiting(3));
    const std::vector<int32_t> limits = poller->limits();
    ASSERT_GE(limits.size(), 3u);
    for (int32_t limit : limits) EXPECT_EQ(limit, 50);
}

TEST_F(ReactorTest, TaskPostedBeforeStartRunsWhenTheLoopBegins) {
    std::atomic<bool> ran{false};
    reactor->post([&] { ran = true; });
    EXPECT_FALSE(ran);
    reactor->start();
    reactor->start();  // a second start changes nothing
    // Posted after the first task, so once this one has run, the earlier one has run as well.
    on_loop(*reactor, [] {});
    EXPECT_TRUE(ran);
    reactor->stop();
    reactor->stop();
    // It can run again after a stop.
    reactor->start();
    EXPECT_TRUE(on_loop(*reactor, [&] { return reactor->on_loop_thread(); }));
}

TEST(ReactorLifecycle, StopWithoutStartDoesNothing) {
    RecordingDelegate delegate;
    Reactor reactor(0, &delegate, nullptr);
    reactor.stop();
    EXPECT_FALSE(reactor.running());
    EXPECT_TRUE(delegate.events().empty());
}

TEST_F(ReactorTest, CancelledLoopTimerNeverRuns) {
    reactor->start();
    std::atomic<bool> cancelled_ran{false};
    std::promise<void> sentinel;
    // The timers are added and cancelled within one task, so the 1 ms timer has no chance to fire
    // before its cancel.
    on_loop(*reactor, [&] {
        const uint64_t id = reactor->add_timer(1, [&] { cancelled_ran = true; });
        reactor->cancel_timer(id);
        reactor->cancel_timer(0);
        // Due later than the cancelled timer. When it fires, the other would have run already, so
        // the check needs no guess about how long to wait.
        reactor->add_timer(5, [&] { sentinel.set_value(); });
    });
    ASSERT_EQ(sentinel.get_future().wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_FALSE(cancelled_ran);
}

TEST_F(ReactorTest, FramesAndTheEndOfTheStreamArriveThroughTheSocket) {
    reactor->start();
    // Added without being started: the bytes written to the socket drive this connection, which
    // takes the path through the poller.
    Added a = add(false, true, false);
    ASSERT_NE(a.connection, nullptr);
    a.pair->command('H');
    a.pair->command('E');
    a.pair->command('F');
    // The frame has to arrive before the test closes its end, or the end of the stream could be
    // what the connection handles first.
    ASSERT_TRUE(delegate.wait_for_count(DelegateEvent::FrameIn, a.id, 1));
    a.pair->close_test_end();
    EXPECT_EQ(delegate.wait_closed(a.id), CloseReason::PeerClosed);
    const auto events = delegate.events_of(a.id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, DelegateEvent::Connected);
    EXPECT_EQ(events[1].kind, DelegateEvent::FrameIn);
    EXPECT_EQ(events[1].frame_type, 5);
    EXPECT_EQ(events[2].kind, DelegateEvent::Closed);
    EXPECT_EQ(a.probe->closed_with.load(), CloseReason::PeerClosed);
}

TEST_F(ReactorTest, TwoClosesInOnePassGiveOneReportWithTheFirstReason) {
    reactor->start();
    Added a = add(false, true, true);
    // Both closes sit in one task because two separate tasks might land in different passes, and
    // the second would then find no connection.
    on_loop(*reactor, [&] {
        reactor->close_connection(a.id, CloseReason::LocalClose);
        reactor->close_connection(a.id, CloseReason::PeerLimit);
        // Still there until the end of the pass.
        EXPECT_NE(reactor->lookup_connection(a.id), nullptr);
    });
    EXPECT_EQ(delegate.wait_closed(a.id), CloseReason::LocalClose);
    // Gives a wrong second report time to arrive before the reports are counted.
    next_pass();
    EXPECT_EQ(delegate.count(DelegateEvent::Closed, a.id), 1u);
    EXPECT_EQ(a.probe->closed_with.load(), CloseReason::LocalClose);
    EXPECT_TRUE(a.probe->destroyed);
    char byte;
    // A result of 0 means the other end was closed in order. The transport being destroyed does
    // not by itself prove that the socket was closed.
    EXPECT_EQ(::recv(socket_fd(a.pair->test_end), &byte, 1, 0), 0) << "the reactor closed the socket";
}

struct EarlyCloseCase {
    const char* name;
    // Returns the id to add after closing whatever it likes.
    std::function<uint64_t(Reactor&)> close_before_add;
    // Whether add_connection is expected to accept the id afterwards.
    bool added;
};

// An id is known to its owner from take_id on, but the connection appears later on the loop
// thread. A close in that gap has to be remembered and applied when the connection is added, or
// the caller would end up with a connection it had already given up.
TEST_F(ReactorTest, CloseBeforeTheConnectionExists) {
    reactor->start();
    const std::vector<EarlyCloseCase> cases = {
        {"taken, not yet added",
         [](Reactor& r) {
             const uint64_t id = r.take_id();
             r.close_connection(id, CloseReason::LocalClose);
             return id;
         },
         false},
        {"taken, then overtaken by a higher id that was added",
         [](Reactor& r) {
             const uint64_t id = r.take_id();
             // Adding the higher id first guards against treating every id below the newest one as
             // finished. The lower one is still outstanding, and its close must count.
             const uint64_t higher = r.take_id();
             on_loop(r, [&] {
                 r.add_connection(std::make_unique<FakeTransport>(std::make_shared<TransportProbe>()), false, higher);
             });
             r.close_connection(id, CloseReason::DialSuperseded);
             return id;
         },
         false},
        {"closed from the loop thread",
         [](Reactor& r) {
             const uint64_t id = r.take_id();
             on_loop(r, [&] { r.close_connection(id, CloseReason::LocalClose); });
             return id;
         },
         false},
        {"never handed out: no effect",
         [](Reactor& r) {
             const uint64_t id = r.take_id();
             // Closes an id ahead of those handed out. If that were remembered, it could later
             // refuse a connection nobody had closed.
             on_loop(r, [&] { r.close_connection(id + 1, CloseReason::LocalClose); });
             return r.take_id();
         },
         true},
        {"closing a finished connection again changes nothing",
         [](Reactor& r) {
             const uint64_t id = r.take_id();
             on_loop(r, [&] {
                 r.add_connection(std::make_unique<FakeTransport>(std::make_shared<TransportProbe>()), false, id);
                 r.close_connection(id, CloseReason::LocalClose);
             });
             // Lets the loop finish the pass that recorded the close, so the next close meets an
             // id whose connection is gone.
             on_loop(r, [] {});
             r.close_connection(id, CloseReason::LocalClose);  // gone: no effect
             return r.take_id();
         },
         true},
    };
    for (const EarlyCloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t id = c.close_before_add(*reactor);
        auto probe = std::make_shared<TransportProbe>();
        Connection* added = on_loop(*reactor, [&] {
            // The reactor owns the transport from here on, even when it refuses the connection and
            // returns null. The probe is what remains to inspect.
            Connection* connection = reactor->add_connection(std::make_unique<FakeTransport>(probe), true, id);
            if (connection != nullptr) connection->start();
            return connection;
        });
        next_pass();
        EXPECT_EQ(added != nullptr, c.added);
        if (c.added) {
            EXPECT_EQ(probe->starts.load(), 1);
            EXPECT_EQ(delegate.count(DelegateEvent::Closed, id), 0u);
        } else {
            EXPECT_TRUE(probe->destroyed) << "destroyed the moment it was added";
            EXPECT_EQ(probe->starts.load(), 0);
            EXPECT_TRUE(delegate.events_of(id).empty()) << "the delegate hears nothing of it";
        }
    }
}

TEST_F(ReactorTest, StopReportsReactorShutdownOnceForEachOpenConnection) {
    auto mux = std::make_shared<MuxProbe>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    // Installed before start, because a running reactor refuses a new multiplexer.
    reactor->set_udp_mux(std::make_unique<FakeUdpMux>(mux, socket_from_fd(fds[0])));
    reactor->start();

    Added closing = add(false, true, true);
    Added established = add(false, true, true);
    Added connecting = add(true, false, false);
    establish(established);
    // Asked for just before the stop, with no wait in between. The loop must still honour it in
    // its last pass and not overwrite its reason with ReactorShutdown.
    reactor->close_connection(closing.id, CloseReason::LocalClose);
    reactor->stop();

    EXPECT_EQ(delegate.count(DelegateEvent::Closed, closing.id), 1u);
    EXPECT_EQ(delegate.wait_closed(closing.id), CloseReason::LocalClose) << "the last pass's close keeps its reason";
    // Covers a finished handshake and a connection that never started, since both count as open
    // and are owed a report.
    for (const Added* a : {&established, &connecting}) {
        EXPECT_EQ(delegate.count(DelegateEvent::Closed, a->id), 1u);
        EXPECT_EQ(delegate.wait_closed(a->id), CloseReason::ReactorShutdown);
        EXPECT_EQ(a->probe->closed_with.load(), CloseReason::ReactorShutdown);
        EXPECT_TRUE(a->probe->destroyed);
    }
    EXPECT_EQ(mux->close_alls.load(), 1);
    EXPECT_TRUE(mux->destroyed);
    EXPECT_FALSE(reactor->has_udp_mux());
    ::close(fds[0]);
    ::close(fds[1]);
}

struct TimeoutCase {
    const char* name;
    bool start;      // the transport begins its handshake
    bool establish;  // and finishes it in time
    // Empty means the connection must outlive the timeout.
    std::optional<CloseReason> expected;
};

// One time limit leads to two reasons, depending on how far the connection got: without a start it
// is ConnectFailed, with a start but no established peer it is HandshakeFailed.
TEST_F(ReactorTest, HandshakeAndConnectTimeOuts) {
    reactor->set_handshake_timeout(30);
    reactor->start();
    const std::vector<TimeoutCase> cases = {
        {"never connects", false, false, CloseReason::ConnectFailed},
        {"connected, handshake never ends", true, false, CloseReason::HandshakeFailed},
        {"established in time stays open", true, true, std::nullopt},
    };
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Added a = add(true, false, c.start);
        if (c.establish) establish(a);
        if (c.expected) {
            EXPECT_EQ(delegate.wait_closed(a.id), c.expected);
        } else {
            std::promise<void> later;
            // 120 ms is four times the 30 ms limit, so a timeout that was wrongly left active
            // would have fired by then.
            on_loop(*reactor, [&] { reactor->add_timer(120, [&] { later.set_value(); }); });
            ASSERT_EQ(later.get_future().wait_for(testing::kPatience), std::future_status::ready);
            EXPECT_EQ(delegate.count(DelegateEvent::Closed, a.id), 0u);
            reactor->close_connection(a.id, CloseReason::LocalClose);
            EXPECT_EQ(delegate.wait_closed(a.id), CloseReason::LocalClose);
        }
    }
}

struct IoCase {
    const char* name;
    uint32_t flags;
    bool read_ok, write_ok;
    bool closed_before;  // a close is already pending in this pass
    int reads, writes, errors;
    // Whether one close report is expected, including the one from a close that was already
    // pending.
    bool closes;
};

// Events are injected by calling on_io_event directly. The table fixes the precedence: a pending
// close hides everything, an error or hang-up is served alone, and otherwise reading comes before
// writing. A read that fails closes the connection, so its write is skipped.
TEST_F(ReactorTest, ReadinessGoesToTheRightHandlers) {
    reactor->start();
    const std::vector<IoCase> cases = {
        {"readable", kPollReadable, true, true, false, 1, 0, 0, false},
        {"writable", kPollWritable, true, true, false, 0, 1, 0, false},
        {"readable and writable", kPollReadable | kPollWritable, true, true, false, 1, 1, 0, false},
        {"a failed read leaves the write unserved", kPollReadable | kPollWritable, false, true, false, 1, 0, 0, true},
        {"failed write", kPollWritable, true, false, false, 0, 1, 0, true},
        {"error", kPollError, true, true, false, 0, 0, 1, true},
        {"hang-up", kPollHangup, true, true, false, 0, 0, 1, true},
        {"error with readable serves only the error", kPollError | kPollReadable, true, true, false, 0, 0, 1, true},
        {"close already pending: ignored", kPollReadable, true, true, true, 0, 0, 0, true},
        {"no flags", 0, true, true, false, 0, 0, 0, false},
    };
    for (const IoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Added a = add(false, false, true);
        establish(a);
        a.probe->read_ok = c.read_ok;
        a.probe->write_ok = c.write_ok;
        // Differs from the LocalClose used elsewhere in the loop, so the reported reason shows
        // whether the handler or the test closed the connection.
        a.probe->fail_reason = CloseReason::PeerReset;
        const bool still_there = on_loop(*reactor, [&] {
            if (c.closed_before) reactor->close_connection(a.id, CloseReason::LocalClose);
            reactor->on_io_event(a.id, c.flags);
            return reactor->lookup_connection(a.id) != nullptr;
        });
        EXPECT_TRUE(still_there) << "a close never takes effect inside the pass";
        next_pass();
        EXPECT_EQ(a.probe->reads.load(), c.reads);
        EXPECT_EQ(a.probe->writes.load(), c.writes);
        EXPECT_EQ(a.probe->errors.load(), c.errors);
        EXPECT_EQ(delegate.count(DelegateEvent::Closed, a.id), c.closes ? 1u : 0u);
        // With a close already pending, the first reason wins and would be LocalClose, so those
        // cases are left out here.
        if (c.closes && !c.closed_before) {
            EXPECT_EQ(delegate.wait_closed(a.id), CloseReason::PeerReset);
        }
        reactor->close_connection(a.id, CloseReason::LocalClose);
    }
}

struct UnlessEstablishedCase {
    const char* name;
    bool start, establish, closes;
};

TEST_F(ReactorTest, CloseUnlessEstablished) {
    reactor->start();
    const std::vector<UnlessEstablishedCase> cases = {
        {"connecting closes", false, false, true},
        {"handshaking closes", true, false, true},
        {"established stays open", true, true, false},
    };
    for (const UnlessEstablishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Added a = add(true, false, c.start);
        if (c.establish) establish(a);
        reactor->close_unless_established(a.id, CloseReason::DialSuperseded);
        // Needed for the established case above all: counting at once would find no report even if
        // one were on its way.
        next_pass();
        EXPECT_EQ(delegate.count(DelegateEvent::Closed, a.id), c.closes ? 1u : 0u);
        if (c.closes) {
            EXPECT_EQ(delegate.wait_closed(a.id), CloseReason::DialSuperseded);
        }
    }
}

// A report needs both a connection that is established and a sample that says so. Each of the two
// silent connections lacks exactly one of these.
TEST_F(ReactorTest, TickReportsValidStatisticsOfEstablishedConnections) {
    reactor->set_tick_interval(5);
    reactor->start();
    Added valid = add(false, false, true);
    Added invalid = add(false, false, true);
    Added handshaking = add(false, false, true);
    for (Added* a : {&valid, &handshaking}) {
        // The loop thread may read the sample on a tick while the test writes it.
        std::lock_guard lock(a->probe->stats_mutex);
        a->probe->stats.established = true;
    }
    establish(valid);
    establish(invalid);
    // Waiting for three reports gives the other two connections several ticks in which a wrong
    // report could have shown up.
    ASSERT_TRUE(delegate.wait_for_count(DelegateEvent::Stats, valid.id, 3));
    EXPECT_EQ(delegate.count(DelegateEvent::Stats, invalid.id), 0u) << "a sample not marked valid";
    EXPECT_EQ(delegate.count(DelegateEvent::Stats, handshaking.id), 0u) << "not established";
}

TEST_F(ReactorTest, MultiplexerIsDrivenEveryPass) {
    auto mux = std::make_shared<MuxProbe>();
    mux->timeout_cap_ms = 3;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    reactor->set_udp_mux(std::make_unique<FakeUdpMux>(mux, socket_from_fd(fds[0])));
    ASSERT_TRUE(reactor->has_udp_mux());
    reactor->start();
    ASSERT_TRUE(poller->wait_until_waiting(4));
    // The shorter limit wins: 3 ms from the multiplexer against the usual 50 ms.
    for (int32_t limit : poller->limits()) EXPECT_EQ(limit, 3) << "the multiplexer shortens the wait";

    const uint8_t datagram = 0x42;
    // Written to the far end, so the loop finds the multiplexer's own socket readable.
    ASSERT_EQ(::send(fds[1], &datagram, 1, 0), 1);
    // Polls for at least a second before giving up; the check below then fails rather than hanging
    // the test.
    for (int i = 0; i < 1000 && mux->reads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(mux->reads.load(), 1);
    next_pass();
    EXPECT_GE(mux->services.load(), 2);
    EXPECT_GE(mux->flushes.load(), 2);
    reactor->stop();
    EXPECT_EQ(mux->close_alls.load(), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// An answer a read queues (a pong, a live frame) leaves the datagram batch
// before the multiplexer's service gives a bulk sender its share of the
// pass: otherwise it waits while that share is built and sealed.
TEST_F(ReactorTest, AnAnswerQueuedByAReadLeavesBeforeTheMultiplexerServesThePass) {
    auto mux = std::make_shared<MuxProbe>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    auto probe = std::make_shared<TransportProbe>();
    // Loop thread only, after the answer was queued: the order of what the
    // pass did next.
    std::atomic<bool> answered{false};
    std::vector<std::string> after_answer;
    // Each entry notes whether the connection's transport had flushed by then. A plain "batch" or
    // "service" entry would mean that the multiplexer acted while the answer was still queued.
    mux->on_flush = [&] {
        if (answered) after_answer.push_back(probe->flushes > 0 ? "batch after the answer" : "batch");
    };
    mux->on_service = [&] {
        if (answered) after_answer.push_back(probe->flushes > 0 ? "service after the answer" : "service");
    };
    delegate.frame_hook = [&](Connection& c, const Frame&) {
        c.send(make_frame_word(6, 0, 0), Bytes(32, 1), 0, 0, 0);
        // Set after the send, so nothing the multiplexer did before the answer existed is
        // recorded.
        answered = true;
    };
    reactor->set_udp_mux(std::make_unique<FakeUdpMux>(mux, socket_from_fd(fds[0])));
    reactor->start();
    Added a = add(false, true, false, probe);
    ASSERT_NE(a.connection, nullptr);
    a.pair->command('H');
    a.pair->command('E');
    a.pair->command('F');
    ASSERT_TRUE(delegate.wait_for_count(DelegateEvent::FrameIn, a.id, 1));
    next_pass();
    // Ends the loop thread before the plain vector it fills is read here.
    reactor->stop();
    ASSERT_EQ(probe->sends.load(), 1);
    ASSERT_GE(after_answer.size(), 2u);
    // The required order is the connection's flush, then the multiplexer's datagram batch, then
    // its service.
    EXPECT_EQ(after_answer[0], "batch after the answer") << "the answer waited for the multiplexer's service";
    EXPECT_EQ(after_answer[1], "service after the answer");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(ReactorTest, ASecondConnectionUnderALiveIdIsRefusedAndTheFirstStays) {
    reactor->start();
    Added first = add(false, true, true);
    ASSERT_NE(first.connection, nullptr);
    auto second = std::make_shared<TransportProbe>();
    EXPECT_EQ(on_loop(*reactor, [&] {
                  return reactor->add_connection(std::make_unique<FakeTransport>(second), false, first.id);
              }),
              nullptr);
    EXPECT_TRUE(second->destroyed);
    EXPECT_FALSE(first.probe->destroyed);
    // The same pointer as before shows that the entry was not replaced by an equal-looking one.
    EXPECT_EQ(on_loop(*reactor, [&] { return reactor->lookup_connection(first.id); }), first.connection);
    // The first is still the one its socket reaches.
    first.pair->command('E');
    EXPECT_TRUE(delegate.wait_for_count(DelegateEvent::Connected, first.id, 1));
    EXPECT_EQ(delegate.count(DelegateEvent::Closed, first.id), 0u);
}

TEST_F(ReactorTest, TheMultiplexerStaysWhileItsConnectionsMayUseIt) {
    auto first = std::make_shared<MuxProbe>();
    auto second = std::make_shared<MuxProbe>();
    auto third = std::make_shared<MuxProbe>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(reactor->set_udp_mux(std::make_unique<FakeUdpMux>(first, socket_from_fd(fds[0]))));
    reactor->start();
    Added connection = add(false, false, true);
    ASSERT_NE(connection.connection, nullptr);

    // Being refused still costs the caller its multiplexer: ownership has passed to the call,
    // which destroys it.
    EXPECT_FALSE(reactor->set_udp_mux(std::make_unique<FakeUdpMux>(second, INVALID_SOCKET)))
        << "refused while the loop runs";
    EXPECT_TRUE(second->destroyed) << "the refused one goes";
    // A snapshot to compare with later; growth is the proof that the loop kept calling the first
    // one.
    const int services = first->services.load();
    next_pass();
    EXPECT_FALSE(first->destroyed);
    EXPECT_GT(first->services.load(), services) << "the loop still drives the one its connections use";

    reactor->stop();
    EXPECT_TRUE(first->destroyed) << "gone with the loop's end";
    EXPECT_TRUE(reactor->set_udp_mux(std::make_unique<FakeUdpMux>(third, INVALID_SOCKET)))
        << "no connection is left to use the old one";
    EXPECT_TRUE(reactor->has_udp_mux());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(ReactorTest, TheMultiplexersLoopEndHookRunsOnTheLoopThreadAfterItIsGone) {
    auto mux = std::make_shared<MuxProbe>();
    // Atomic because the hook writes these on the loop thread while the test reads them from its
    // own.
    struct Seen {
        std::atomic<int> runs{0};
        std::atomic<bool> on_loop_thread{false};
        std::atomic<bool> mux_gone{false};
    };
    auto seen = std::make_shared<Seen>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    Reactor* r = reactor.get();
    // The hook arrives with the multiplexer but has to run after it is destroyed, so the reactor
    // must keep the hook apart from the object. It captures shared pointers, so what it touches
    // stays alive until then.
    reactor->set_udp_mux(std::make_unique<FakeUdpMux>(mux, socket_from_fd(fds[0]), [seen, mux, r] {
        ++seen->runs;
        seen->on_loop_thread = r->on_loop_thread();
        seen->mux_gone = mux->destroyed.load();
    }));
    reactor->start();
    next_pass();
    EXPECT_EQ(seen->runs.load(), 0) << "not while the loop runs";
    reactor->stop();
    EXPECT_EQ(seen->runs.load(), 1);
    EXPECT_TRUE(seen->on_loop_thread);
    EXPECT_TRUE(seen->mux_gone) << "after the multiplexer and its connections are destroyed";

    // A restart without a multiplexer has no hook to run.
    reactor->start();
    next_pass();
    reactor->stop();
    EXPECT_EQ(seen->runs.load(), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(ReactorTest, AcceptedAndAdoptedTransports) {
    reactor->start();
    auto refused = std::make_shared<TransportProbe>();
    auto accepted = std::make_shared<TransportProbe>();
    delegate.admit = false;
    // A transport the delegate does not admit gives id 0, which therefore cannot be a valid
    // connection id.
    EXPECT_EQ(on_loop(*reactor, [&] { return reactor->accept_transport(std::make_unique<FakeTransport>(refused)); }),
              0u);
    EXPECT_TRUE(refused->destroyed);
    delegate.admit = true;
    const uint64_t id =
        on_loop(*reactor, [&] { return reactor->accept_transport(std::make_unique<FakeTransport>(accepted)); });
    EXPECT_NE(id, 0u);
    // Accepting also starts the transport, so callers must not start it again.
    EXPECT_EQ(accepted->starts.load(), 1);

    auto adopted = std::make_shared<TransportProbe>();
    auto unwanted = std::make_shared<TransportProbe>();
    const uint64_t adopt_id = reactor->take_id();
    const uint64_t closed_id = reactor->take_id();
    // Closed before there is anything to adopt. The later adoption must notice this, return false
    // and destroy the transport without starting it.
    reactor->close_connection(closed_id, CloseReason::LocalClose);
    EXPECT_TRUE(on_loop(*reactor, [&] {
        // Unlike accepting, adopting uses an id the caller took beforehand, so others may already
        // know it and may have closed it.
        return reactor->adopt_transport(adopt_id, std::make_unique<FakeTransport>(adopted));
    }));
    EXPECT_FALSE(on_loop(*reactor, [&] {
        return reactor->adopt_transport(closed_id, std::make_unique<FakeTransport>(unwanted));
    }));
    EXPECT_EQ(adopted->starts.load(), 1);
    EXPECT_TRUE(unwanted->destroyed);
    EXPECT_EQ(unwanted->starts.load(), 0);
}

}  // namespace
}  // namespace libkvel
