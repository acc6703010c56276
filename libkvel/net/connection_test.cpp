/*
 * Drives a real, running Reactor with scripted transports and checks what a Connection does at its
 * limits, on failure and around its handshake. Each test sets a TransportProbe to say how the fake
 * transport behaves, adds a connection through the fixture, then acts on it inside on_loop,
 * because connections belong to the loop thread. Results come back by two routes: counters in the
 * probe show what reached the transport, and the recording delegate keeps the events the node
 * would hear. A close takes effect only at the end of a reactor pass, so tests copy the connection
 * id first and wait for the close by id.
 */
#include "libkvel/net/connection.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace libkvel {
namespace {

using testing::DelegateEvent;
using testing::FakeTransport;
using testing::on_loop;
using testing::RecordingDelegate;
using testing::TransportProbe;

constexpr FrameWord kWord = make_frame_word(11, 0, 0);

// Runs one started reactor, index 4, per test, with a delegate that records events. The destructor
// stops the loop before any member goes away, so no callback can reach a half-destroyed fixture.
class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() : reactor(4, &delegate, nullptr) { reactor.start(); }
    ~ConnectionTest() override { reactor.stop(); }

    // A connection added to the running reactor; established when asked.
    Connection* add(const std::shared_ptr<TransportProbe>& probe, bool established) {
        // The id is taken up front and handed in, while adding, starting and establishing share
        // one loop task, so no other pass runs between those steps.
        const uint64_t id = reactor.take_id();
        return on_loop(reactor, [&] {
            Connection* c = reactor.add_connection(std::make_unique<FakeTransport>(probe), false, id);
            c->start();
            if (established) c->on_established(testing::peer_with_first_byte(0xAB));
            return c;
        });
    }

    // Keeps the order of the events, so a pause followed by a resume reads {false, true} and a
    // connection that never paused gives an empty list.
    std::vector<bool> writable_events(uint64_t id) const {
        std::vector<bool> out;
        for (const DelegateEvent& e : delegate.events_of(id)) {
            if (e.kind == DelegateEvent::Writable) out.push_back(e.writable);
        }
        return out;
    }

    // What the limit tables check after a send: the close they expect (true
    // when it came), else the writability a flush leaving some bytes gives.
    // The connection may be gone by then, so its id comes separately.
    bool closed_or_flushed(uint64_t id, Connection& connection, TransportProbe& probe,
                           std::optional<CloseReason> closed, std::optional<uint64_t> flush_leaves,
                           const std::vector<bool>& writable_after_flush) {
        // A closing row ends here without touching the connection or its transport again, since
        // the reactor destroys the connection once the close is done.
        if (closed) {
            EXPECT_EQ(delegate.wait_closed(id), closed);
            return true;
        }
        if (flush_leaves) {
            // Overwriting the buffered count stands for the transport having written data out; the
            // flush then compares what is left with the pause mark.
            probe.buffered = *flush_leaves;
            on_loop(reactor, [&] { EXPECT_TRUE(connection.flush()); });
            EXPECT_EQ(writable_events(id), writable_after_flush);
        }
        return false;
    }

    // Two empty round trips, because the first may run in the same pass as the work before it and
    // return before that pass reaches its closing steps, the flushes and closes.
    void next_pass() {
        on_loop(reactor, [] {});
        on_loop(reactor, [] {});
    }

    // Declared before the reactor, which takes its address: members are destroyed in reverse
    // order, so the delegate outlives the reactor.
    RecordingDelegate delegate;
    Reactor reactor;
};

// Payload source for the large rows; views of it are never copied.
const std::vector<uint8_t>& big_buffer() {
    // Must stay at least as large as the largest payload in the tables, now 5 MiB, since the rows
    // take the first n bytes of it. Being static, it also outlives every send.
    static const std::vector<uint8_t> buffer(6 * 1024 * 1024, 0x5A);
    return buffer;
}

// One send and what must follow from it. A false result alone is ambiguous: refused, closed and
// queued-but-paused all give it, so sent, closed and writable tell the three apart.
struct LimitCase {
    const char* name;
    uint64_t pending;       // the node's bytes not yet handed over
    uint64_t buffered;      // the transport's bytes before the send
    bool queue_sends;       // the send adds its size to the transport's bytes
    size_t payload;
    uint64_t deadline;
    uint64_t max_payload;
    bool result;            // what send returns
    bool sent;              // the transport got the message
    std::optional<CloseReason> closed;
    std::vector<bool> writable;  // on_writable events after the send
    std::optional<uint64_t> flush_leaves;  // the transport's bytes after a flush
    std::vector<bool> writable_after_flush;
    const char* log;        // a WARN line that must appear, or null
};

TEST_F(ConnectionTest, SendLimitsHoldAtTheirExactBoundaries) {
    constexpr uint64_t kCarry = 67108860;
    // Rows come in pairs around each limit. The slow-consumer check counts what was queued before
    // the new message: 8388608 bytes still accept it, 8388609 close. The pause check counts what
    // is queued afterwards: 2097151 + 1 is exactly the mark and stays writable, 2097152 + 1
    // pauses. A nonzero deadline makes a message live, which is why 4194305 bytes are refused with
    // deadline 1 while 5 MiB pass with deadline 0.
    const std::vector<LimitCase> cases = {
        {"live message of exactly 4 MiB passes", 0, 0, false, 4194304, 1, kCarry, true, true, {}, {}, {}, {}, nullptr},
        {"live message one byte past 4 MiB is refused, connection open", 0, 0, false, 4194305, 1, kCarry, false,
         false, {}, {}, {}, {}, " B live message: past the 4194304 B a live message may carry"},
        {"5 MiB without a deadline is sent", 0, 0, false, 5 * 1024 * 1024, 0, kCarry, true, true, {}, {}, {}, {},
         nullptr},
        {"exactly the transport's maximum passes", 0, 0, false, 1000, 0, 1000, true, true, {}, {}, {}, {}, nullptr},
        {"one byte past the transport's maximum is refused", 0, 0, false, 1001, 0, 1000, false, false, {}, {}, {}, {},
         " B message: past the 1000 B the transport can carry; split it"},
        {"8 MiB queued still accepts (and is paused)", 0, 8388608, false, 1, 0, kCarry, false, true, {}, {false}, {},
         {}, nullptr},
        {"8 MiB + 1 queued closes as slow consumer, unsent", 0, 8388609, false, 1, 0, kCarry, false, false,
         CloseReason::SlowConsumer, {}, {}, {}, "B still queued past the high-water mark (8388608 B); closing as slow"},
        {"the node's pending bytes count toward the limit", 8388609, 0, false, 1, 0, kCarry, false, false,
         CloseReason::SlowConsumer, {}, {}, {}, nullptr},
        {"a send leaving 2 MiB queued does not pause", 0, 2097151, true, 1, 0, kCarry, true, true, {}, {}, {}, {},
         nullptr},
        {"a send leaving 2 MiB + 1 queued pauses, though queued", 0, 2097152, true, 1, 0, kCarry, false, true, {},
         {false}, {}, {}, nullptr},
        {"pending bytes count toward the pause", 1, 2097151, true, 1, 0, kCarry, false, true, {}, {false}, {}, {},
         nullptr},
        {"a flush leaving 2 MiB resumes", 0, 2097152, true, 1, 0, kCarry, false, true, {}, {false}, 2097152,
         {false, true}, nullptr},
        {"a flush leaving 2 MiB + 1 stays paused", 0, 2097152, true, 1, 0, kCarry, false, true, {}, {false}, 2097153,
         {false}, nullptr},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a warning logged by an earlier row cannot satisfy this
        // one.
        LogCapture capture(LogLevel::Warn);
        auto probe = std::make_shared<TransportProbe>();
        probe->buffered = c.buffered;
        probe->queue_sends = c.queue_sends;
        probe->max_payload = c.max_payload;
        Connection* connection = add(probe, true);
        const uint64_t id = connection->id();
        const bool result = on_loop(reactor, [&] {
            // Rows without pending bytes never set the shared count, so they also cover a
            // connection that has none.
            if (c.pending != 0) connection->set_pending_bytes(std::make_shared<std::atomic<uint64_t>>(c.pending));
            return connection->send(kWord, ByteView(big_buffer()).first(c.payload), c.deadline, 0, 0);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(probe->sends.load(), c.sent ? 1 : 0);
        // Can be checked at once, without waiting for a pass, because the delegate is called
        // synchronously inside send.
        EXPECT_EQ(writable_events(id), c.writable);
        if (c.log != nullptr) {
            EXPECT_NE(capture.text().find(c.log), std::string::npos) << capture.text();
        }
        if (closed_or_flushed(id, *connection, *probe, c.closed, c.flush_leaves, c.writable_after_flush)) continue;
        // Gives an unwanted close the time to show up; without it the count below could be zero
        // merely because the close was still pending.
        next_pass();
        EXPECT_EQ(delegate.count(DelegateEvent::Closed, id), 0u) << "the connection stays open";
        // The reactor is shared by all rows, so each row closes its own connection before the next
        // one starts.
        reactor.close_connection(id, CloseReason::LocalClose);
    }
}

struct ConfiguredLimitCase {
    const char* name;
    uint64_t buffered;  // the transport's bytes before the send (which adds 1)
    bool result;
    std::optional<CloseReason> closed;
    std::vector<bool> writable;
    std::optional<uint64_t> flush_leaves;
    std::vector<bool> writable_after_flush;
};

// A node's send-queue limit of 1 MiB: the limit and a pause mark of a quarter
// of it take the place of the 8 MiB and 2 MiB defaults.
TEST_F(ConnectionTest, AConfiguredSendQueueLimitMovesThePauseMarkAndTheSlowConsumerClose) {
    constexpr uint64_t kLimit = 1048576;
    constexpr uint64_t kMark = kLimit / 4;
    // With a 1 MiB limit the mark is 1048576 / 4 = 262144 bytes. Starting from 262143, the
    // one-byte send ends on the mark and stays writable; starting from 262144 it ends at 262145
    // and pauses. For the close, 1048576 bytes queued before the send are accepted and 1048577 are
    // not.
    const std::vector<ConfiguredLimitCase> cases = {
        {"a send leaving the mark queued does not pause", kMark - 1, true, {}, {}, {}, {}},
        {"one byte past the mark pauses", kMark, false, {}, {false}, {}, {}},
        {"a flush down to the mark resumes", kMark, false, {}, {false}, kMark, {false, true}},
        {"a flush leaving one byte more stays paused", kMark, false, {}, {false}, kMark + 1, {false}},
        {"exactly the limit queued still accepts", kLimit, false, {}, {false}, {}, {}},
        {"one byte past the limit closes as slow consumer", kLimit + 1, false, CloseReason::SlowConsumer, {}, {}, {}},
    };
    for (const ConfiguredLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<TransportProbe>();
        probe->buffered = c.buffered;
        Connection* connection = add(probe, true);
        const uint64_t id = connection->id();
        uint64_t mark = 0;
        const bool result = on_loop(reactor, [&] {
            // Limit and send share one loop task, so the limit is in place before the send is
            // judged. The mark is copied out here because the connection may be gone once the task
            // returns.
            connection->set_send_queue_limit(kLimit);
            mark = connection->pause_mark();
            return connection->send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0);
        });
        EXPECT_EQ(mark, kMark);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(writable_events(id), c.writable);
        if (closed_or_flushed(id, *connection, *probe, c.closed, c.flush_leaves, c.writable_after_flush)) continue;
        reactor.close_connection(id, CloseReason::LocalClose);
    }
}

// A refusal before the handshake is finished must leave no trace: nothing reaches the transport
// and the delegate hears neither a close nor a pause. Reading the id after the extra pass relies
// on the connection still being open.
TEST_F(ConnectionTest, SendsBeforeEstablishedAreRefusedQuietly) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, false);
    EXPECT_FALSE(on_loop(reactor, [&] { return connection->send(kWord, ByteView(big_buffer()).first(10), 0, 0, 0); }));
    EXPECT_EQ(probe->sends.load(), 0);
    next_pass();
    EXPECT_TRUE(delegate.events_of(connection->id()).empty());
}

TEST_F(ConnectionTest, SeveralSendsInOnePassAreFlushedOnce) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, true);
    // All three sends must sit in one loop task. In separate tasks they could fall into different
    // passes and would then be flushed more than once.
    on_loop(reactor, [&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection->send(kWord, ByteView(big_buffer()).first(10), 0, 0, 0));
    });
    next_pass();
    EXPECT_EQ(probe->sends.load(), 3);
    EXPECT_EQ(probe->flushes.load(), 1);
    // If the connection's write-list mark were not cleared by the first flush, this send would not
    // be listed again and the flush count would stay at 1.
    on_loop(reactor, [&] { EXPECT_TRUE(connection->send(kWord, ByteView(big_buffer()).first(10), 0, 0, 0)); });
    next_pass();
    EXPECT_EQ(probe->flushes.load(), 2) << "back in the write list once flushed";
}

// break_it changes the probe only after the connection is established, so the handshake works and
// the failure belongs to the step under test; act then runs on the loop thread.
struct FailureCase {
    const char* name;
    std::function<void(TransportProbe&)> break_it;
    std::function<void(Connection&)> act;
};

TEST_F(ConnectionTest, TransportFailuresCloseWithTheTransportsReason) {
    // The two rows fail at different moments. A refused send is known at once, so send returns
    // false; a failed flush comes later in the reactor's pass, so the send before it still returns
    // true. Both must close with the reason the transport gives, here ProtocolError.
    const std::vector<FailureCase> cases = {
        {"refused send", [](TransportProbe& p) { p.send_ok = false; },
         [](Connection& c) { EXPECT_FALSE(c.send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0)); }},
        {"failed flush in the flush pass", [](TransportProbe& p) { p.flush_ok = false; },
         [](Connection& c) { EXPECT_TRUE(c.send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0)); }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<TransportProbe>();
        probe->fail_reason = CloseReason::ProtocolError;
        Connection* connection = add(probe, true);
        const uint64_t id = connection->id();  // the connection is gone once closed
        c.break_it(*probe);
        on_loop(reactor, [&] { c.act(*connection); });
        EXPECT_EQ(delegate.wait_closed(id), CloseReason::ProtocolError);
    }
}

// Calling start a second time finds the connection no longer Connecting and must not reach the
// transport again, hence the start count of 1.
TEST_F(ConnectionTest, StartRunsOnceAndAFailedStartCloses) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, false);
    EXPECT_EQ(connection->state(), ConnectionState::Handshaking);
    on_loop(reactor, [&] { connection->start(); });
    EXPECT_EQ(probe->starts.load(), 1) << "start only while connecting";

    auto failing = std::make_shared<TransportProbe>();
    failing->start_ok = false;
    failing->fail_reason = CloseReason::HandshakeFailed;
    const uint64_t id = reactor.take_id();
    // The state is read inside the task that started the connection. The failed start has set it
    // to Closing, but the object lives until the reactor finishes the close, so a read from the
    // test thread afterwards could come too late.
    const ConnectionState state = on_loop(reactor, [&] {
        Connection* c = reactor.add_connection(std::make_unique<FakeTransport>(failing), true, id);
        c->start();
        return c->state();
    });
    EXPECT_EQ(state, ConnectionState::Closing);
    EXPECT_EQ(delegate.wait_closed(id), CloseReason::HandshakeFailed);
}

TEST_F(ConnectionTest, EstablishedReportsOnceWithItsPeer) {
    // Must exist before the connection is added, because the line it looks for is logged while the
    // connection is being established.
    LogCapture capture(LogLevel::Debug);
    auto probe = std::make_shared<TransportProbe>();
    probe->encrypted = false;
    Connection* connection = add(probe, true);
    EXPECT_EQ(connection->state(), ConnectionState::Established);
    EXPECT_EQ(connection->remote_id(), testing::peer_with_first_byte(0xAB));
    EXPECT_EQ(connection->reactor_index(), 4);
    EXPECT_EQ(delegate.count(DelegateEvent::Connected, connection->id()), 1u);
    // The peer id has 0xAB as its first byte, which the log shows as the short form ab000000.
    // Inbound follows from the false that add passes, plaintext from the probe's encrypted flag.
    EXPECT_NE(capture.text().find("Peer ab000000 established (inbound, plaintext)"), std::string::npos)
        << capture.text();
}

// on_frame's result tells the transport whether to go on delivering. The first frame finds a
// healthy connection and gives true; during the second, the hook sends with 8388609 bytes queued,
// one past the limit, so the connection is closing when the handler returns and the result must be
// false.
TEST_F(ConnectionTest, FrameHandlerThatClosesTheConnectionStopsDelivery) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, true);
    const uint64_t id = connection->id();
    Frame frame;
    frame.type = 9;
    frame.deadline = 123456789;
    EXPECT_TRUE(on_loop(reactor, [&] { return connection->on_frame(frame); }));
    delegate.frame_hook = [&](Connection& c, const Frame&) {
        probe->buffered = Connection::kSlowConsumerLimit + 1;
        c.send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0);
    };
    EXPECT_FALSE(on_loop(reactor, [&] { return connection->on_frame(frame); }));
    // The hook refers to locals of this test by reference while the delegate belongs to the
    // fixture and lives longer, so it is removed before the body ends.
    delegate.frame_hook = nullptr;
    const auto events = delegate.events_of(id);
    ASSERT_GE(events.size(), 2u);
    // Event 0 is the connect, so the first frame is event 1.
    EXPECT_EQ(events[1].kind, DelegateEvent::FrameIn);
    EXPECT_EQ(events[1].frame_type, 9);
    EXPECT_EQ(events[1].deadline, 123456789u) << "the live deadline reaches the node";
    EXPECT_EQ(delegate.wait_closed(id), CloseReason::SlowConsumer);
}

// Events that arrive before the connection is established are dropped, not kept for later: the
// same two calls are made before and after, and the final counts are 1, not 2.
TEST_F(ConnectionTest, PathAndSendReportEventsNeedAnEstablishedConnection) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, false);
    const SendReport report{11, 7, true};
    on_loop(reactor, [&] {
        connection->on_path_event();
        connection->on_send_report(report);
    });
    EXPECT_EQ(delegate.count(DelegateEvent::PathChanged, connection->id()), 0u);
    EXPECT_EQ(delegate.count(DelegateEvent::Report, connection->id()), 0u);
    on_loop(reactor, [&] {
        connection->on_established(testing::peer_with_first_byte(1));
        connection->on_path_event();
        connection->on_send_report(report);
    });
    EXPECT_EQ(delegate.count(DelegateEvent::PathChanged, connection->id()), 1u);
    EXPECT_EQ(delegate.count(DelegateEvent::Report, connection->id()), 1u);
}

// The first send goes from 2097152 to 2097153 bytes and pauses. With the count back at the mark,
// on_readable resumes and calls the hook, whose own one-byte send crosses the mark again. Exactly
// three events must result; a resume check that started over after the nested pause would add
// more.
TEST_F(ConnectionTest, ASendFromTheResumeCallPausesAgainWithoutALoop) {
    auto probe = std::make_shared<TransportProbe>();
    probe->buffered = Connection::kResumeMark;
    Connection* connection = add(probe, true);
    const uint64_t id = connection->id();
    delegate.writable_hook = [&](Connection& c, bool writable) {
        if (writable) {
            EXPECT_FALSE(c.send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0));
        }
    };
    on_loop(reactor, [&] {
        EXPECT_FALSE(connection->send(kWord, ByteView(big_buffer()).first(1), 0, 0, 0));
        probe->buffered = Connection::kResumeMark;
        EXPECT_TRUE(connection->on_readable());  // resumes; the hook's send pauses again
    });
    delegate.writable_hook = nullptr;
    EXPECT_EQ(writable_events(id), (std::vector<bool>{false, true, false}));
}

// Delivered and lost are the transport's running totals, not amounts per step, so each expected
// ratio depends on the steps before it.
struct LossStep {
    const char* name;
    bool valid;
    uint64_t delivered, lost;
    double expected_ratio;
};

TEST_F(ConnectionTest, LossRatioSinceThePreviousSample) {
    auto probe = std::make_shared<TransportProbe>();
    Connection* connection = add(probe, true);
    on_loop(reactor, [&] { connection->set_pending_bytes(std::make_shared<std::atomic<uint64_t>>(40)); });
    // The ratio is the new losses divided by everything new. Step two: 50 delivered and 50 lost
    // give 0.5; step three has nothing new and must give 0 rather than divide by zero. The invalid
    // sample must not move the baseline, which stays at 150 and 50: then 10 delivered counts as no
    // change and 60 lost as 10 more, giving 10 / 10 = 1.0. The last step adds 30 and 10, so 10 /
    // 40 = 0.25.
    const std::vector<LossStep> steps = {
        {"first sample, nothing lost", true, 100, 0, 0.0},
        {"half of what moved was lost", true, 150, 50, 0.5},
        {"neither count moved", true, 150, 50, 0.0},
        {"an invalid sample comes back as it is", false, 1000, 1000, 0.25},
        {"a count that went down counts as no change", true, 10, 60, 1.0},
        {"from the lowered count on", true, 40, 70, 0.25},
    };
    for (const LossStep& s : steps) {
        SCOPED_TRACE(s.name);
        {
            // The probe's statistics are read on the loop thread while the test thread writes them
            // here.
            std::lock_guard lock(probe->stats_mutex);
            probe->stats.established = s.valid;
            probe->stats.delivered = s.delivered;
            probe->stats.lost = s.lost;
            // The transport's own ratio, which a valid sample must replace and an invalid one must
            // keep.
            probe->stats.loss_ratio = 0.25;
            probe->stats.queued = 60;
        }
        const PathStats stats = on_loop(reactor, [&] { return connection->path_stats(); });
        EXPECT_DOUBLE_EQ(stats.loss_ratio, s.expected_ratio);
        // 60 from the transport plus the 40 pending bytes set above make 100; an invalid sample
        // keeps the bare 60.
        EXPECT_EQ(stats.queued, s.valid ? 100u : 60u) << "the node's pending bytes join a valid sample";
    }
}

}  // namespace
}  // namespace libkvel
