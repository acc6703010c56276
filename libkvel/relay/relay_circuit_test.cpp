/*
 * Drives circuits directly, without a relay service, and checks what they return and what they ask
 * of a carrier that merely records. Most limits are tested as tables whose rows sit on a boundary
 * and one byte past it, each row with a fresh circuit so that no credit or window carries over.
 * The remaining tests walk one circuit through a sequence in which each step depends on the state
 * left by the one before. The last test covers the link wrapper and what its destruction does to
 * the circuit.
 */
#include "libkvel/relay/relay_circuit.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace libkvel {
namespace {

// What a circuit asked of its relay service, in order.
class RecordingCarrier final : public CircuitCarrier {
public:
    // Keeps only the piece sizes, which is enough to see where a write was cut and needs no view
    // to outlive the call. The write is recorded even when the answer is false, as the circuit
    // counts those bytes as sent too.
    bool write(uint32_t id, const ByteView* pieces, size_t count) override {
        Write w{id, {}};
        for (size_t i = 0; i < count; ++i) w.pieces.push_back(pieces[i].size());
        writes.push_back(w);
        return accepts_writes;
    }
    void window_update(uint32_t id, uint32_t amount) override {
        calls.push_back("window " + std::to_string(id) + " " + std::to_string(amount));
    }
    void close(uint32_t id, CloseReason reason) override {
        calls.push_back("close " + std::to_string(id) + " " + std::string(close_reason_name(reason)));
    }
    void forget(uint32_t id) override { calls.push_back("forget " + std::to_string(id)); }

    struct Write {
        uint32_t id;
        std::vector<size_t> pieces;
    };
    std::vector<Write> writes;
    // Control calls are kept apart from the writes, so a test can compare this whole list without
    // listing data frames.
    std::vector<std::string> calls;
    // False plays a carrier that takes the bytes but is backlogged afterwards.
    bool accepts_writes = true;
};

// The tests count bytes and do not compare their contents, so the fill value is arbitrary.
Bytes filled(size_t n, uint8_t value = 0x5a) { return Bytes(n, value); }

// Reads everything buffered in reads of `chunk` bytes; the total read.
size_t drain(Circuit& circuit, size_t chunk) {
    Bytes into(chunk);
    size_t total = 0;
    while (true) {
        const LinkResult r = circuit.read(into);
        // Any status but Ok ends the loop, so an open circuit that has run dry and a closed one
        // look the same here; tests that care read once more and check the status.
        if (r.status != LinkStatus::Ok) return total;
        total += r.bytes;
    }
}

TEST(CircuitWindowTest, UpdatesGoOutOncePerHalfWindowRead) {
    struct Row {
        const char* name;
        uint32_t window;
        size_t delivered;
        size_t chunk;
        std::vector<std::string> expected;
    };
    // Half of the default 262144 is 131072, reached on the eighth read of 16384; one byte less
    // leaves the count pending. With a window of 1000 and reads of 250, the count reaches 500 on
    // the second read, restarts from zero and reaches 500 again on the fourth.
    const std::vector<Row> rows = {
        {"the default window, exactly half read", 0, 131072, 16384, {"window 9 131072"}},
        {"the default window, one byte short of half", 0, 131071, 16384, {}},
        {"a small window, half read in one go", 1000, 500, 1000, {"window 9 500"}},
        {"a small window, reads that pass half together", 1000, 600, 300, {"window 9 600"}},
        {"a whole window read: two updates", 1000, 1000, 250, {"window 9 500", "window 9 500"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto carrier = std::make_shared<RecordingCarrier>();
        auto circuit = Circuit::make_open(9, carrier, 0, row.window);
        EXPECT_EQ(circuit->window(), row.window == 0 ? Circuit::kDefaultWindow : row.window);
        size_t left = row.delivered;
        while (left > 0) {
            // Data goes in by frames and is drained after each one, so the window never fills and
            // only the read count decides when an update goes out.
            const size_t n = std::min<size_t>(left, 16384);
            ASSERT_EQ(circuit->deliver(filled(n)), kCircuitReadable);
            left -= n;
            drain(*circuit, row.chunk);
        }
        // The full list is compared, so an extra or early update fails the row just as a missing
        // one does.
        EXPECT_EQ(carrier->calls, row.expected);
        EXPECT_EQ(circuit->buffered(), 0u);
    }
}

// The free window is what the other end may still send; a byte more is a
// peer that ignores flow control, and the circuit fails rather than buffer it.
TEST(CircuitWindowTest, DeliveringPastTheFreeWindowFailsTheCircuit) {
    struct Row {
        const char* name;
        uint32_t window;
        size_t already;  // delivered and unread before the frame
        size_t frame;
        bool fails;
        uint32_t free_window;
    };
    // Rows come in pairs around the limit: with 15000 of 20000 unread, 5000 more fits exactly and
    // 5001 does not. The last row has no free window at all, where a single byte is already too
    // much.
    const std::vector<Row> rows = {
        {"the whole window in one frame", 16384, 0, 16384, false, 16384},
        {"one byte past the whole window", 16383, 0, 16384, true, 16383},
        {"exactly the rest of a part-filled window", 20000, 15000, 5000, false, 5000},
        {"one byte past the rest", 20000, 15000, 5001, true, 5000},
        {"anything into a full window", 1000, 1000, 1, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the capture, so it is destroyed after it at the end of each row.
        LoggerTestAccess::Restore restore;
        LogCapture capture(LogLevel::Warn);
        auto carrier = std::make_shared<RecordingCarrier>();
        auto circuit = Circuit::make_open(4, carrier, 0, row.window);
        // deliver() returns 0 for empty input, so rows that start with an empty buffer must skip
        // this step.
        if (row.already > 0) {
            ASSERT_EQ(circuit->deliver(filled(row.already)), kCircuitReadable);
        }
        const uint32_t event = circuit->deliver(filled(row.frame));
        const std::string log = capture.text();
        if (row.fails) {
            EXPECT_EQ(event, kCircuitError);
            EXPECT_EQ(circuit->state(), Circuit::State::closed);
            EXPECT_EQ(circuit->close_reason(), CloseReason::ProtocolError);
            EXPECT_NE(log.find("Circuit 4 overran its receive window (" + std::to_string(row.frame) + " B with " +
                               std::to_string(row.free_window) + " B granted); failing it"),
                      std::string::npos)
                << log;
            // What was buffered before still reads, then the error.
            EXPECT_EQ(drain(*circuit, 4096), row.already);
            // The refused frame was dropped whole, not cut to fit, so nothing of it is left to
            // read after the earlier bytes.
            Bytes into(16);
            EXPECT_EQ(circuit->read(into).status, LinkStatus::Failed);
        } else {
            EXPECT_EQ(event, kCircuitReadable);
            EXPECT_EQ(circuit->state(), Circuit::State::open);
            EXPECT_EQ(circuit->buffered(), row.already + row.frame);
            EXPECT_EQ(log.find("overran"), std::string::npos);
        }
    }
}

// Relays that overrun circuit after circuit cannot flood the log.
TEST(CircuitWindowTest, OverrunLinesAreRateLimited) {
    LoggerTestAccess::Restore restore;
    LogCapture capture(LogLevel::Warn);
    for (uint32_t id = 0; id < 50; ++id) {
        // Each pass uses a new circuit with its own carrier, so the limit has to hold across
        // circuits rather than within one. A frame of 11 bytes into a window of 10 is the smallest
        // overrun.
        auto circuit = Circuit::make_open(id, std::make_shared<RecordingCarrier>(), 0, 10);
        ASSERT_EQ(circuit->deliver(filled(11)), kCircuitError);
    }
    const std::string log = capture.text();
    size_t lines = 0;
    // Searching on from one past the last hit counts each occurrence once.
    for (size_t at = log.find("overran"); at != std::string::npos; at = log.find("overran", at + 1)) ++lines;
    // Without this lower bound, a reworded or lost log line would count as zero and pass the upper
    // one.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(LogRateLimit::kDefaultBurst));
}

TEST(CircuitWriteTest, AWriteIsCutAtTheFrameLimitThePieceLimitAndTheCredit) {
    struct Row {
        const char* name;
        uint32_t credit;
        std::vector<size_t> pieces;
        LinkResult expected;
        std::vector<size_t> sent;  // piece sizes handed to the carrier
    };
    // Each row lets one limit decide. Twenty pieces of 100 stop at sixteen, giving 1600 bytes
    // although credit remains; a credit of 500 takes the first 300 whole and 200 of the second.
    // Skipped empty pieces use up no slot.
    const std::vector<Row> rows = {
        {"one large piece is cut at 16384", 20000, {30000}, {16384, LinkStatus::Ok}, {16384}},
        {"twenty small pieces: the first sixteen", 20000, std::vector<size_t>(20, 100), {1600, LinkStatus::Ok},
         std::vector<size_t>(16, 100)},
        {"the credit cuts the last piece taken", 500, {300, 300}, {500, LinkStatus::Ok}, {300, 200}},
        {"empty pieces are skipped, not counted", 20000, {0, 10, 0, 20}, {30, LinkStatus::Ok}, {10, 20}},
        {"nothing to take", 20000, {0, 0}, {0, LinkStatus::WouldBlock}, {}},
        {"no credit", 0, {10}, {0, LinkStatus::WouldBlock}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto carrier = std::make_shared<RecordingCarrier>();
        auto circuit = Circuit::make_open(6, carrier, row.credit, 0);
        // Owns the bytes that the views below point into, so it has to live until the write is
        // done.
        std::vector<Bytes> buffers;
        std::vector<ByteView> pieces;
        for (size_t n : row.pieces) buffers.push_back(filled(n));
        for (const Bytes& b : buffers) pieces.emplace_back(b);
        const LinkResult result = circuit->write(pieces.data(), pieces.size());
        EXPECT_EQ(result.bytes, row.expected.bytes);
        EXPECT_EQ(result.status, row.expected.status);
        if (row.sent.empty()) {
            EXPECT_TRUE(carrier->writes.empty());
        } else {
            ASSERT_EQ(carrier->writes.size(), 1u);
            EXPECT_EQ(carrier->writes[0].id, 6u);
            EXPECT_EQ(carrier->writes[0].pieces, row.sent);
        }
        // Credit falls by what was accepted, not by what was offered: 20000 less 16384 leaves 3616
        // in the first row.
        EXPECT_EQ(circuit->credit(), row.credit - row.expected.bytes);
        // Two rows tell the cases apart: the one with only empty pieces gets WouldBlock without
        // being blocked, and the one that spends its whole credit of 500 is not blocked until
        // another write finds none.
        EXPECT_EQ(circuit->blocked(), row.credit == 0);
    }
}

TEST(CircuitWriteTest, ABlockedWriterHearsOfNewCreditAndABackloggedOneOfTheDrain) {
    auto carrier = std::make_shared<RecordingCarrier>();
    auto circuit = Circuit::make_open(2, carrier, 0, 0);
    const Bytes bytes = filled(100);
    const ByteView piece(bytes);
    // Needed for the events below: without it, add_credit() and take_writable() would still clear
    // their flags but return 0.
    circuit->set_want_write(true);
    EXPECT_EQ(circuit->write(&piece, 1).status, LinkStatus::WouldBlock);
    EXPECT_TRUE(circuit->blocked());
    EXPECT_EQ(circuit->add_credit(1), kCircuitWritable) << "any amount unblocks";
    EXPECT_FALSE(circuit->blocked());
    // The flag was cleared by the first grant, so this one only adds, and the credit is now 1001,
    // enough for the two writes of 100 that follow.
    EXPECT_EQ(circuit->add_credit(1000), 0u) << "no one waits any more";

    carrier->accepts_writes = false;
    EXPECT_EQ(circuit->write(&piece, 1).bytes, 100u) << "the bytes count as sent";
    EXPECT_TRUE(circuit->backlogged());
    EXPECT_EQ(circuit->write(&piece, 1).status, LinkStatus::WouldBlock);
    // The refused write stopped at the backlog flag and never reached the carrier.
    EXPECT_EQ(carrier->writes.size(), 1u);
    EXPECT_EQ(circuit->take_writable(), kCircuitWritable);
    EXPECT_EQ(circuit->take_writable(), 0u) << "once per backlog";
    carrier->accepts_writes = true;
    EXPECT_EQ(circuit->write(&piece, 1).bytes, 100u);
}

TEST(CircuitCreditTest, CreditSaturatesAndAcceptSetsIt) {
    struct Row {
        const char* name;
        uint32_t start;
        uint32_t added;
        uint32_t expected;
    };
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    // The room left decides: 10 below the top, a grant of 10 fits and one of 11 is cut to 10,
    // while a full credit has no room and stays as it is.
    const std::vector<Row> rows = {
        {"plain addition", 1000, 500, 1500},
        {"up to the top exactly", kMax - 10, 10, kMax},
        {"past the top saturates", kMax - 10, 11, kMax},
        {"a huge grant on a full credit", kMax, kMax, kMax},
        {"zero adds nothing", 7, 0, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto circuit = Circuit::make_open(3, std::make_shared<RecordingCarrier>(), row.start, 0);
        circuit->add_credit(row.added);
        EXPECT_EQ(circuit->credit(), row.expected);
    }

    auto opening = Circuit::make_opening(5, std::make_shared<RecordingCarrier>(), 0);
    // Credit that comes in before the accept is stored but then overwritten, so these 9999 must
    // not show up in the 300 checked below.
    opening->add_credit(9999);
    EXPECT_EQ(opening->accept(300), kCircuitWritable);
    EXPECT_EQ(opening->credit(), 300u) << "set, not added";
    EXPECT_EQ(opening->accept(5000), 0u) << "an open circuit ignores a second accept";
    EXPECT_EQ(opening->credit(), 300u);
    // Closing leaves the credit at 300, which lets the last check show that neither later call
    // touched it.
    opening->close(CloseReason::PeerReset, false);
    EXPECT_EQ(opening->accept(5000), 0u);
    EXPECT_EQ(opening->add_credit(5000), 0u);
    EXPECT_EQ(opening->credit(), 300u) << "a closed circuit takes no credit";
}

TEST(CircuitCloseTest, ReadsDrainThenTellHowTheCircuitEnded) {
    struct Row {
        const char* name;
        bool graceful;
        CloseReason reason;
        uint32_t event;
        LinkStatus end;
    };
    // Both rows buffer the same bytes; only the graceful flag differs in effect, choosing the
    // event and the final read status.
    const std::vector<Row> rows = {
        {"a clean close", true, CloseReason::PeerClosed, kCircuitReadable, LinkStatus::Closed},
        {"a reset", false, CloseReason::PeerReset, kCircuitError, LinkStatus::Failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto circuit = Circuit::make_open(8, std::make_shared<RecordingCarrier>(), 0, 0);
        Bytes into(64);
        // An empty circuit that is still open reports WouldBlock, which the same read must no
        // longer do after the close.
        EXPECT_EQ(circuit->read(into).status, LinkStatus::WouldBlock);
        circuit->deliver(filled(100));
        EXPECT_EQ(circuit->close(row.reason, row.graceful), row.event);
        EXPECT_EQ(circuit->close(CloseReason::ProtocolError, false), 0u) << "the first close stands";
        EXPECT_EQ(circuit->close_reason(), row.reason);
        // The 100 bytes come out as reads of 64 and 36, although the circuit closed before either.
        EXPECT_EQ(drain(*circuit, 64), 100u);
        EXPECT_EQ(circuit->read(into).status, row.end);
        const ByteView piece(into);
        // The circuit has no credit, so Failed rather than WouldBlock shows that the closed check
        // comes first.
        EXPECT_EQ(circuit->write(&piece, 1).status, LinkStatus::Failed);
        EXPECT_EQ(circuit->deliver(filled(5)), 0u) << "nothing more is taken";
    }
}

TEST(CircuitCloseTest, LocalCloseSendsOneCloseAndReleaseForgetsOnce) {
    auto carrier = std::make_shared<RecordingCarrier>();
    auto circuit = Circuit::make_open(11, carrier, 0, 0);
    circuit->close_local(CloseReason::LocalClose);
    // The second reason must leave no trace: the carrier has already been told LocalClose.
    circuit->close_local(CloseReason::ProtocolError);
    circuit->release();
    circuit->release();
    EXPECT_EQ(carrier->calls, (std::vector<std::string>{"close 11 LocalClose", "forget 11"}));
    EXPECT_EQ(circuit->state(), Circuit::State::closed);
}

TEST(RelayLinkTest, IsARelayLinkWithoutAnAddressAndItsEndForgetsTheCircuit) {
    auto carrier = std::make_shared<RecordingCarrier>();
    // The test keeps its own reference, so the circuit outlives the link and the forget below
    // comes from the link's destructor, not from the circuit's end.
    auto circuit = Circuit::make_opening(13, carrier, 0);
    {
        RelayLink link(circuit);
        EXPECT_EQ(link.kind(), TransportKind::relay);
        EXPECT_FALSE(link.remote_address());
        EXPECT_FALSE(is_valid_socket(link.socket()));
        EXPECT_FALSE(link.is_open()) << "still opening";
        // Called on the circuit rather than the link, which holds no state of its own and shows
        // the change at once.
        circuit->accept(100);
        EXPECT_TRUE(link.is_open());
        EXPECT_FALSE(link.path_stats().established);
    }
    EXPECT_EQ(carrier->calls, std::vector<std::string>{"forget 13"}) << "dropping the link sends no close";

    auto closed = Circuit::make_open(15, carrier, 0, 0);
    RelayLink link(closed);
    link.close(CloseReason::IdleTimeout);
    EXPECT_EQ(link.close_reason(), CloseReason::IdleTimeout);
    // The carrier is shared with the first circuit and still holds its forget entry, so only the
    // latest call is checked. The link is still alive here, so its own forget comes after this
    // line.
    EXPECT_EQ(carrier->calls.back(), "close 15 IdleTimeout");
}

}  // namespace
}  // namespace libkvel
