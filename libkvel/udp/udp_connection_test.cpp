/*
 * Drives dialers and acceptors through handshake, loss, close and send-limit cases by calling them
 * directly. In most tests a connection writes into its fake host's buffer, the host keeps a copy,
 * and the test takes those copies and delivers, drops, reorders or repeats them at the other end.
 * Time there is a plain number that moves when a test assigns it, so timers fire at exact
 * instants. The acceptor is built from the dialer's first Initial, so that datagram must still be
 * queued when accept() runs. The send-round test uses a warmed-up connection pair and counts bytes
 * in its filter instead.
 */
#include "libkvel/udp/udp_connection.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/security/test_support.h"
#include "libkvel/udp/connection_pair_testing.h"
#include "libkvel/udp/datagram_batch.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace libkvel {
namespace {

using namespace libkvel::testing;
using udp::LongHeader;
using udp::LongPacketType;

// Clock values are in nanoseconds, so this is one millisecond.
constexpr int64_t kMs = 1000000;

// Takes every datagram a connection submits.
struct FakeHost final : UdpConnectionHost {
    // One buffer serves every acquire. That works because submit_datagram copies the bytes out
    // before the next datagram is written over them.
    uint8_t slot[udp::kDatagramSize];
    std::vector<Bytes> sent;
    // Bits gather across notifications until a test sets this back to zero.
    uint32_t events = 0;
    uint8_t* acquire_datagram() override { return slot; }
    void submit_datagram(const Address&, size_t length) override { sent.emplace_back(slot, slot + length); }
    void notify(UdpConnection&, uint32_t e) override { events |= e; }
    // The token is the id's low byte repeated 16 times, so id 0x101 gives sixteen bytes of 1.
    void reset_token(uint64_t id, uint8_t out[16]) override { std::memset(out, static_cast<int>(id & 0xff), 16); }
    void on_path_changed(UdpConnection&) override {}
    // Empties the list as it returns it, so a second take() yields just what was sent in between.
    // Calling it and ignoring the result is how a test loses datagrams.
    std::vector<Bytes> take() { return std::exchange(sent, {}); }
};

std::optional<LongHeader> long_header(const Bytes& d) {
    LongHeader h;
    if (!udp::read_long_header(d.data(), d.size(), h)) return std::nullopt;
    return h;
}

// Datagrams that do not parse as a long header are skipped, so short packets never add to the
// count.
size_t count_type(const std::vector<Bytes>& datagrams, LongPacketType type) {
    size_t n = 0;
    for (const Bytes& d : datagrams) {
        auto h = long_header(d);
        if (h && h->type == type) ++n;
    }
    return n;
}

// A dialer and an acceptor joined by hand, so that a test can drop or repeat
// any datagram.
struct Link {
    int64_t now = 1000 * kMs;
    // The connections are built on references to the providers and hosts. Members are destroyed in
    // reverse order, so dialer and acceptor must stay declared last to go first.
    std::unique_ptr<SecurityProvider> d_security, a_security;
    FakeHost d_host, a_host;
    Address d_at = loopback(4000), a_at = loopback(4001);
    std::unique_ptr<UdpConnection> dialer, acceptor;

    // Creating the dialer already submits its first Initial, which waits in d_host. The dialer's
    // id is 0x100, and the hand-written packets in the tests use it with 0x101 for the other side.
    explicit Link(bool noise) : d_security(make_provider(noise)), a_security(make_provider(noise)) {
        dialer = UdpConnection::create_dialer(d_host, *d_security, a_at, 0x100, now, UdpConnectionSettings{});
    }
    // The acceptor from the dialer's first Initial.
    void accept(uint64_t bytes_received = udp::kDatagramSize, bool token_valid = false) {
        // This takes the whole queue but uses its first entry; at() throws if the dialer has sent
        // nothing or the queue was already taken.
        Bytes initial = d_host.take().at(0);
        auto h = long_header(initial);
        acceptor = UdpConnection::create_acceptor(a_host, *a_security, d_at, *h, bytes_received, token_valid, now,
                                                  UdpConnectionSettings{});
        // A fatal assertion returns from accept() alone, not from the test that called it. Here it
        // keeps start_accepted from running on a null pointer.
        ASSERT_NE(acceptor, nullptr);
        acceptor->start_accepted(now);
    }
    // The vector is taken by value because on_datagram gets a writable pointer. Each delivery thus
    // works on its own copies, and a test can deliver the same saved datagram again.
    static void deliver(std::vector<Bytes> datagrams, UdpConnection& to, const Address& from, int64_t at) {
        for (Bytes& d : datagrams) to.on_datagram(d.data(), d.size(), from, at);
    }
    // The queue is taken before delivery starts, so the dialer's answers collect in d_host and
    // wait for to_acceptor(). One call moves datagrams in one direction.
    void to_dialer() { deliver(a_host.take(), *dialer, a_at, now); }
    void to_acceptor() { deliver(d_host.take(), *acceptor, d_at, now); }
};

TEST(UdpConnectionTest, InitialBreakingTheIdRuleMakesNothing) {
    FakeHost host;
    auto security = make_provider(false);
    Bytes initial = Bytes(udp::kDatagramSize);
    Bytes hello;
    security->create_handshaker(HandshakeRole::Initiator)->start(hello);
    // The two ids of a connection differ in bit 0 alone. The partner of 0x201 is 0x200, so 0x202
    // breaks the rule although the hello itself is genuine.
    udp::write_long_initial(initial.data(), 0x201, 0x202, {}, hello);
    auto h = long_header(initial);
    EXPECT_EQ(UdpConnection::create_acceptor(host, *security, loopback(1), *h, 1220, false, 0, {}), nullptr);
    EXPECT_TRUE(host.sent.empty());
}

// Messages are numbered from zero, so the third one is message 2. Nothing is delivered to the
// acceptor after its start, so the dialer never gets a confirmation and must run out of repeats.
TEST(UdpConnectionTest, ThirdMessageRepeatsEightTimesThenFails) {
    Link link(true);
    link.accept();
    link.to_dialer();  // message 1: the dialer answers with message 2 and waits for confirmation
    ASSERT_EQ(link.dialer->state(), UdpConnection::State::Established);
    ASSERT_FALSE(link.dialer->confirmed());
    // Read before any timer fires, while it is still the interval that sets the first wait.
    const int64_t first_wait = link.dialer->loss_recovery().probe_interval();
    std::vector<int64_t> sends;
    for (const Bytes& d : link.d_host.take()) {
        if (auto h = long_header(d); h && h->type == LongPacketType::Handshake) sends.push_back(link.now);
    }
    ASSERT_EQ(sends.size(), 1u);
    // Each pass jumps the clock to the next deadline. The limit of 200 ends the loop if the dialer
    // never closes.
    for (int i = 0; i < 200 && link.dialer->state() != UdpConnection::State::Closed; ++i) {
        auto deadline = link.dialer->next_deadline();
        ASSERT_TRUE(deadline.has_value());
        link.now = *deadline;
        link.dialer->on_timer(link.now);
        // A deadline may pass without a Handshake packet going out, so a time is recorded just for
        // those that sent one.
        if (count_type(link.d_host.take(), LongPacketType::Handshake) == 1) sends.push_back(link.now);
    }
    // The first transmission is among the eight, which leaves seven gaps to check.
    ASSERT_EQ(sends.size(), 8u);
    // The first wait is the probe interval; each repeat then doubles it
    // (within 100 ms .. 6 s) for the wait after the next one.
    int64_t interval = sends[1] - sends[0];
    EXPECT_EQ(interval, first_wait);
    // The second gap equals the first, and doubling starts with the third. With a first wait of
    // 300 ms the gaps would be 300, 300, 600, 1200, 2400, 4800 and 6000 ms, the last one cut from
    // 9600.
    for (size_t i = 2; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i] - sends[i - 1], interval) << i;
        interval = std::clamp<int64_t>(2 * interval, 100 * kMs, 6000 * kMs);
    }
    EXPECT_EQ(link.dialer->close_reason(), CloseReason::HandshakeFailed);
}

TEST(UdpConnectionTest, StaleHandshakeResendsTheThirdMessageOnce) {
    Link link(true);
    link.accept();
    // Copied before to_dialer() empties the acceptor's queue, so it can be replayed later.
    const Bytes message1 = link.a_host.sent.at(0);
    link.to_dialer();
    link.d_host.take();
    // The clock does not move, so the packet counted next is an answer to the repeated message and
    // not a timer's resend. Two repeats in the same instant bring two answers.
    Link::deliver({message1}, *link.dialer, link.a_at, link.now);
    EXPECT_EQ(count_type(link.d_host.take(), LongPacketType::Handshake), 1u);
    Link::deliver({message1, message1}, *link.dialer, link.a_at, link.now);
    EXPECT_EQ(count_type(link.d_host.take(), LongPacketType::Handshake), 2u);
}

TEST(UdpConnectionTest, RetryTokensOfTheWrongSizeAndSecondRetriesAreIgnored) {
    LogCapture log;
    Link link(false);
    // Drops the first Initial so that whatever is taken later was caused by a Retry.
    link.d_host.take();
    auto retry = [&](size_t token_size) {
        Bytes d(udp::kRetrySize);
        uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        udp::write_long_retry(d.data(), 0x100, 0x101, token);
        // Resizing cuts or pads the token at the end: size 7 loses the final 8, size 9 gains a
        // byte of value 9, and size 8 leaves it whole.
        d.resize(udp::kLongHeaderSize + token_size, 9);
        return d;
    };
    Link::deliver({retry(7), retry(9)}, *link.dialer, link.a_at, link.now);
    EXPECT_TRUE(link.d_host.take().empty());
    Link::deliver({retry(8)}, *link.dialer, link.a_at, link.now);
    auto sent = link.d_host.take();
    ASSERT_EQ(sent.size(), 1u);
    auto h = long_header(sent[0]);
    ASSERT_TRUE(h && h->type == LongPacketType::Initial);
    EXPECT_EQ(Bytes(h->token.begin(), h->token.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // Two Initials have gone out by now, yet the one carrying the token does not count as another
    // attempt.
    EXPECT_EQ(link.dialer->attempts(), 1);
    Link::deliver({retry(8)}, *link.dialer, link.a_at, link.now);
    EXPECT_TRUE(link.d_host.take().empty());
    EXPECT_NE(log.text().find("Dial to 127.0.0.1:4001 re-sent with an address-validation token"), std::string::npos);
}

TEST(UdpConnectionTest, LongHeaderCloseCountsOnlyBeforeConfirmation) {
    auto close_packet = [](uint64_t code) {
        Bytes d(64);
        // The buffer starts larger than needed and is cut to the length the writer returns.
        d.resize(udp::write_long_close(d.data(), 0x100, 0x101, code));
        return d;
    };
    {
        LogCapture log;
        Link link(false);
        Link::deliver({close_packet(3)}, *link.dialer, link.a_at, link.now);
        EXPECT_EQ(link.dialer->close_reason(), CloseReason::PeerReset);
        EXPECT_EQ(link.dialer->state(), UdpConnection::State::Closed);
        EXPECT_NE(log.text().find("Handshake with 127.0.0.1:4001 refused (3)"), std::string::npos);
    }
    Link link(true);
    link.accept();
    // Three deliveries lead to confirmation: the acceptor's reply reaches the dialer, the dialer's
    // answer reaches the acceptor, and what the acceptor sends next confirms the session.
    link.to_dialer();
    link.to_acceptor();
    link.to_dialer();
    ASSERT_TRUE(link.dialer->confirmed());
    Link::deliver({close_packet(3)}, *link.dialer, link.a_at, link.now);
    EXPECT_EQ(link.dialer->state(), UdpConnection::State::Established);
    // Only the path counts: the same from elsewhere is ignored before confirmation too.
    Link other(false);
    // Ids and code match the packet that closed the first dialer; the sender's address is the one
    // difference.
    Link::deliver({close_packet(3)}, *other.dialer, loopback(9), other.now);
    EXPECT_EQ(other.dialer->state(), UdpConnection::State::Handshaking);
}

struct BudgetCase {
    const char* name;
    // The figure given to the acceptor as received, which sets its budget; the Initial it reads is
    // the same in each case.
    uint64_t bytes_received;
    size_t handshakes, short_packets;
};

class AmplificationTest : public ::testing::TestWithParam<BudgetCase> {};

// An acceptor that has not validated its peer sends at most three times what
// it received, and no short packet with less than 29 bytes of room.
TEST_P(AmplificationTest, AcceptorStaysWithinThreeTimesWhatItReceived) {
    Link link(false);
    link.accept(GetParam().bytes_received);
    auto sent = link.a_host.take();
    size_t total = 0, shorts = 0;
    for (const Bytes& d : sent) {
        total += d.size();
        // A clear top bit in the first byte marks a short packet.
        if ((d[0] & 0x80) == 0) ++shorts;
    }
    EXPECT_LE(total, 3 * GetParam().bytes_received);
    EXPECT_EQ(count_type(sent, LongPacketType::Handshake), GetParam().handshakes);
    EXPECT_EQ(shorts, GetParam().short_packets);
    EXPECT_EQ(link.acceptor->unvalidated_bytes_sent(), total);
}

// The budgets are 27, 60, 99 and 3660 bytes. 27 is below the 29 a short packet needs; 60 fits one
// but not the reply; 99 fits the reply but leaves under 29. The rows therefore depend on a reply
// of more than 70 and at most 99 bytes, and a change to its size can break them.
INSTANTIATE_TEST_SUITE_P(Connection, AmplificationTest,
                         ::testing::Values(BudgetCase{"NoRoomForAnything", 9, 0, 0},
                                           BudgetCase{"RoomForAShortPacketOnly", 20, 0, 1},
                                           BudgetCase{"RoomForTheReplyOnly", 33, 1, 0},
                                           BudgetCase{"WholeInitial", 1220, 1, 1}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(UdpConnectionTest, ValidatedAcceptorIsNotHeldToTheBudget) {
    Link link(false);
    // 20 bytes would allow just a short packet, as the budget cases show. With the token valid,
    // both datagrams leave and the counter stays at zero.
    link.accept(20, true);
    auto sent = link.a_host.take();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(link.acceptor->unvalidated_bytes_sent(), 0u);
}

TEST(UdpConnectionTest, EarlyShortPacketsWaitForTheSession) {
    Link link(true);
    link.accept();
    link.to_dialer();  // the dialer sends message 2, then its first short packet
    std::vector<Bytes> from_dialer = link.d_host.take();
    ASSERT_EQ(from_dialer.size(), 2u);
    ASSERT_NE(from_dialer[0][0] & 0x80, 0);
    ASSERT_EQ(from_dialer[1][0] & 0x80, 0);
    // The short packet overtakes message 2: held, then read once the session exists.
    Link::deliver({from_dialer[1]}, *link.acceptor, link.d_at, link.now);
    EXPECT_FALSE(link.acceptor->has_peer_reset_token());
    Link::deliver({from_dialer[0]}, *link.acceptor, link.d_at, link.now);
    ASSERT_EQ(link.acceptor->state(), UdpConnection::State::Established);
    // The short packet was not delivered a second time, so the token shows that the held copy was
    // read after message 2 created the session.
    EXPECT_TRUE(link.acceptor->has_peer_reset_token());
}

TEST(UdpConnectionTest, CloseCodesAndReasons) {
    struct Row {
        const char* name;
        bool establish;
        CloseReason reason;
        // What close_reason() reports afterwards, which can differ from the reason passed in:
        // SlowConsumer is recorded as LocalClose.
        CloseReason recorded;
        bool sends;
    };
    const Row rows[] = {
        {"handshaking", false, CloseReason::LocalClose, CloseReason::LocalClose, true},
        {"shutdown", true, CloseReason::ReactorShutdown, CloseReason::ReactorShutdown, true},
        {"slow consumer", true, CloseReason::SlowConsumer, CloseReason::LocalClose, true},
        {"graceful", true, CloseReason::LocalClose, CloseReason::LocalClose, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Link link(false);
        link.accept();
        if (row.establish) link.to_dialer();
        // Clears handshake packets, and the next line clears events, so the checks below see the
        // effects of close() alone.
        link.d_host.take();
        link.d_host.events = 0;
        link.dialer->close(row.reason, link.now);
        EXPECT_EQ(link.dialer->state(), UdpConnection::State::Closed);
        EXPECT_EQ(link.dialer->close_reason(), row.recorded);
        EXPECT_EQ(link.d_host.take().size(), row.sends ? 1u : 0u);
        EXPECT_EQ(link.d_host.events, 0u) << "the node asked and needs no event";
    }
}

// The host's send rounds: with a grown window one pump would send far more
// than a round's share; bounded, each round carries at most the share (the
// packet that crosses it, and an acknowledgement, beside), the connection
// asks to be called again at once, and the rounds that follow deliver the
// whole message.
TEST(UdpConnectionTest, EachSendRoundTakesAtMostItsShareAndLaterRoundsDeliverTheRest) {
    constexpr uint64_t kShare = 3 * udp::kDatagramSize;
    // Two datagrams of slack on a share of three put the ceiling for a round at five.
    constexpr uint64_t kSlack = 2 * udp::kDatagramSize;
    struct Warm {
        udp::ConnectionPair pair;
        uint64_t sent_to_acceptor = 0;
        uint64_t full_to_acceptor = 0;  // datagrams of the full size
        Warm() {
            pair.establish();
            // A 2 MiB transfer grows the send window. Its frame is cleared afterwards so that
            // frames[0] is the measured message, and the filter is set last so that warm-up
            // traffic is not counted.
            pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(2 << 20, 1));
            pair.dialer->flush(pair.now);
            pair.run_until(pair.now + 3000 * kMs);
            pair.accept_sink.frames.clear();
            // The filter captures this, so a Warm must stay where it was constructed. It returns
            // true for each datagram because it counts and drops nothing.
            pair.filter = [this](bool to_acceptor, const Address&, Bytes& bytes, Address&) {
                if (to_acceptor) sent_to_acceptor += bytes.size();
                if (to_acceptor && bytes.size() == udp::kDatagramSize) ++full_to_acceptor;
                return true;
            };
        }
        // What one flush sends toward the acceptor.
        uint64_t flush(const Bytes& message) {
            sent_to_acceptor = 0;
            full_to_acceptor = 0;
            pair.dialer->send_message(make_frame_word(2, 0, 0), message);
            pair.dialer->flush(pair.now);
            pair.exchange();
            return sent_to_acceptor;
        }
    };
    const Bytes message = test_support::seeded_bytes(512 * 1024, 5);

    Warm unbounded;
    // Without this control, a small window could keep the bounded run under its limit and the test
    // would prove nothing about the share.
    EXPECT_GT(unbounded.flush(message), 4 * kShare) << "the warm-up did not grow the window past the share";

    Warm bounded;
    bounded.pair.dial_host.round = {1, kShare};
    const uint64_t first = bounded.flush(message);
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, kShare + kSlack);
    ASSERT_TRUE(bounded.pair.dialer->next_deadline().has_value());
    EXPECT_LE(*bounded.pair.dialer->next_deadline(), bounded.pair.now + 1);
    // More calls in the same round add no data.
    bounded.sent_to_acceptor = 0;
    // The round number is still 1, so neither call gets a fresh share; the slack leaves room for
    // acknowledgements.
    bounded.pair.dialer->flush(bounded.pair.now);
    bounded.pair.dialer->on_timer(bounded.pair.now + 1);
    bounded.pair.exchange();
    EXPECT_LE(bounded.sent_to_acceptor, kSlack);

    udp::ConnectionPair& pair = bounded.pair;
    // Starts at 1 because the flush above was the first round.
    int rounds = 1;
    for (; rounds < 100000 && pair.accept_sink.frames.empty(); ++rounds) {
        // A new number is what gives the connection its share again.
        ++pair.dial_host.round.number;
        bounded.sent_to_acceptor = 0;
        const std::optional<int64_t> due = pair.dialer->next_deadline();
        ASSERT_TRUE(due.has_value());
        // A deadline may already have passed, and the maximum keeps the clock from running
        // backwards.
        pair.now = std::max(pair.now, *due);
        pair.dialer->on_timer(pair.now);
        pair.exchange();
        ASSERT_LE(bounded.sent_to_acceptor, kShare + kSlack) << "round " << rounds;
    }
    ASSERT_EQ(pair.accept_sink.frames.size(), 1u);
    EXPECT_EQ(pair.accept_sink.frames[0].payload, message);
    // With at most kShare + kSlack bytes a round, the message cannot arrive in fewer rounds than
    // this quotient; arriving sooner would mean the limit did not hold.
    EXPECT_GE(static_cast<uint64_t>(rounds), message.size() / (kShare + kSlack));

    // The default share is one whole segmentation train: a round's full
    // packets leave in one segmented send, none left over for a second.
    Warm train;
    train.pair.dial_host.round = {1, UdpTransportConfig{}.round_send_bytes};
    train.flush(message);
    // Datagrams shorter than full size are not in this count, so the match is exact: as many full
    // packets as one group can hold, rounded down.
    EXPECT_EQ(train.full_to_acceptor, udp::SendBatch::kMaxGroupBytes / udp::kDatagramSize);
}

}  // namespace
}  // namespace libkvel
