// Two connections in memory under virtual time: idle close, keep-alive,
// a peer that moves, the challenge and the fall-back, and path samples.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "libkvel/core/logger_testing.h"
#include "libkvel/udp/connection_pair_testing.h"

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = ConnectionPair::kMs;

UdpConnectionSettings short_idle(uint64_t idle_ms) {
    UdpConnectionSettings s = ConnectionPair::reno_settings();
    s.idle_timeout_ms = idle_ms;
    return s;
}

std::string id_of(const UdpConnection& c) { return std::to_string(c.local_id()); }

TEST(UdpConnectionPaths, KeepAlivesHoldAQuietConnectionOpen) {
    ConnectionPair pair(short_idle(2000));
    pair.establish();
    size_t dialer_datagrams = 0;
    pair.filter = [&](bool to_acceptor, const Address&, Bytes&, Address&) {
        dialer_datagrams += to_acceptor ? 1 : 0;
        return true;
    };
    pair.run_until(pair.now + 10'000 * kMs);
    EXPECT_EQ(pair.dialer->state(), UdpConnection::State::Established);
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Established);
    // One every idle time-out / 4 = 500 ms, and the acknowledgements they draw.
    EXPECT_GE(dialer_datagrams, 10u);
    EXPECT_LE(dialer_datagrams, 45u);
}

TEST(UdpConnectionPaths, ASilentPeerClosesTheConnectionAtTheIdleTimeOut) {
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    ConnectionPair pair(short_idle(2000));
    pair.establish();
    const int64_t last = pair.now;
    pair.filter = [](bool, const Address&, Bytes&, Address&) { return false; };
    pair.run_until(last + 1999 * kMs);
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Established);
    pair.run_until(last + 2000 * kMs);
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Closed);
    EXPECT_EQ(pair.acceptor->close_reason(), CloseReason::IdleTimeout);
    EXPECT_NE(log.text().find("Connection " + id_of(*pair.acceptor) + " to 127.0.0.1:5000 idle for 2000 ms; closing"),
              std::string::npos);
}

TEST(UdpConnectionPaths, TheIdleKeepAliveIntervalAtTheNodesTimeOut) {
    ConnectionPair pair;  // 45 s
    pair.establish();
    pair.run_until(pair.now + 100 * kMs);
    const int64_t quiet_from = pair.now;
    pair.dial_host.sent.clear();
    int64_t first_keep_alive = 0;
    pair.filter = [&](bool to_acceptor, const Address&, Bytes&, Address&) {
        if (to_acceptor && first_keep_alive == 0) first_keep_alive = pair.now;
        return true;
    };
    pair.run_until(quiet_from + 11'000 * kMs);
    EXPECT_GE(first_keep_alive - quiet_from, 9'900 * kMs);
    EXPECT_LE(first_keep_alive - quiet_from, 10'000 * kMs);
}

// The dialer's datagrams reach the acceptor from `moved` once `move` is set;
// the acceptor's answers to `moved` reach the dialer unless `unanswered`.
struct Rebinding {
    Address moved = Address::from_host_port("127.0.0.1", 5999);
    bool move = false;
    bool unanswered = false;
    int challenges_to_moved = 0;
    const Session* reader = nullptr;  // the dialer's, to count the challenges

    ConnectionPair::Filter filter() {
        return [this](bool to_acceptor, const Address& to, Bytes& bytes, Address& from) {
            if (to_acceptor) {
                if (move) from = moved;
                return true;
            }
            if (to == moved) {
                if (reader != nullptr && has_frame(*open_packet(*reader, bytes, 0), FrameType::PathChallenge)) {
                    ++challenges_to_moved;
                }
                return !unanswered;
            }
            return true;
        };
    }
};

TEST(UdpConnectionPaths, APeerThatMovesIsChallengedAndProven) {
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    ConnectionPair pair;
    pair.establish();
    Rebinding nat;
    pair.filter = nat.filter();
    nat.move = true;
    ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(5000, 1)));
    pair.dialer->flush(pair.now);
    pair.run_until(pair.now + 1000 * kMs);
    EXPECT_EQ(pair.acceptor->path(), nat.moved);
    EXPECT_TRUE(pair.acceptor->validated());
    EXPECT_GE(pair.accept_host.path_changes, 1);
    const std::string text = log.text();
    const std::string id = id_of(*pair.acceptor);
    EXPECT_NE(text.find("Connection " + id + ": peer moved from 127.0.0.1:5000 to 127.0.0.1:5999"), std::string::npos);
    EXPECT_NE(text.find("Connection " + id + ": peer proven at 127.0.0.1:5999"), std::string::npos);
    EXPECT_EQ(pair.accept_sink.frames.size(), 1u);
}

TEST(UdpConnectionPaths, AnUnansweredChallengeFallsBackToThePreviousPath) {
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    ConnectionPair pair;
    pair.establish();
    Rebinding nat;
    nat.reader = pair.dialer->session();
    pair.filter = nat.filter();
    nat.move = true;
    nat.unanswered = true;
    // One packet from the new address: its size is the budget for answers there.
    ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(1000, 1)));
    pair.dialer->flush(pair.now);
    pair.exchange();
    EXPECT_EQ(pair.acceptor->path(), nat.moved);
    EXPECT_FALSE(pair.acceptor->validated());
    // Nothing more is heard from the dialer.
    pair.filter = [&](bool to_acceptor, const Address& to, Bytes& b, Address& from) {
        return to_acceptor ? false : nat.filter()(to_acceptor, to, b, from);
    };
    pair.run_until(pair.now + 10'000 * kMs);
    EXPECT_EQ(nat.challenges_to_moved, 3);
    EXPECT_EQ(pair.acceptor->path(), pair.dial_address);
    EXPECT_TRUE(pair.acceptor->validated());
    EXPECT_NE(log.text().find("Connection " + id_of(*pair.acceptor) + ": 127.0.0.1:5999 never answered its challenge"),
              std::string::npos);
}

// A packet under the dialer's keys with the number the test picks, handed to
// the acceptor from `from` as one read batch.
void forge_from(ConnectionPair& pair, const Address& from, uint64_t number, const Bytes& frames) {
    uint8_t packet[kDatagramSize] = {};
    const size_t header = write_short_header(packet, pair.acceptor->local_id(), number, 4);
    std::memcpy(packet + header, frames.data(), frames.size());
    const size_t length = seal_short_packet(*pair.dialer->session(), packet, header, frames.size(), number);
    pair.acceptor->on_datagram(packet, length, from, pair.now);
    pair.acceptor->end_of_batch(pair.now);
}

TEST(UdpConnectionPaths, AnAcknowledgementTheNewPathsBudgetCannotCarryDoesNotKeepTheTimerDue) {
    ConnectionPair pair;
    pair.establish();
    pair.run_until(pair.now + 100 * kMs);
    const Address moved = Address::from_host_port("127.0.0.1", 5999);
    const Bytes ping = {static_cast<uint8_t>(FrameType::Ping)};
    const uint64_t base = pair.dialer->loss_recovery().next_packet_number();
    pair.accept_host.sent.clear();
    // A smallest packet from a new port, far ahead: the challenge and one
    // acknowledgement use up what three times its size allows.
    forge_from(pair, moved, base + 1000, ping);
    ASSERT_EQ(pair.acceptor->path(), moved);
    ASSERT_FALSE(pair.acceptor->validated());
    // Another one from the old port, out of order: it asks for an
    // acknowledgement at once, with no budget left to carry it.
    forge_from(pair, pair.dial_address, base + 500, ping);
    pair.accept_host.sent.clear();
    for (int pass = 0; pass < 100; ++pass) {
        const std::optional<int64_t> due = pair.acceptor->next_deadline();
        ASSERT_TRUE(due.has_value());
        ASSERT_GT(*due, pair.now) << "due again on pass " << pass << " with nothing it may send";
        pair.acceptor->on_timer(pair.now);
        pair.now += 10'000;  // 10 us a pass, as a spinning loop would
    }
    EXPECT_TRUE(pair.accept_host.sent.empty());

    // The next bytes from the new path raise the budget: the acknowledgement
    // goes with the first packet it allows.
    forge_from(pair, moved, base + 1001, ping);
    bool acknowledged = false;
    for (const auto& d : pair.accept_host.sent) {
        if (d.to == moved && has_frame(*open_packet(*pair.dialer->session(), d.bytes, 0), FrameType::Ack)) {
            acknowledged = true;
        }
    }
    EXPECT_TRUE(acknowledged);
}

// Losses of the old path are not the new one's: after the peer's challenge
// for a new path, repair follows only what the new path loses.
TEST(UdpConnectionPaths, TheLossEstimateStartsOverOnANewPath) {
    ConnectionPair pair;
    pair.establish();
    std::mt19937 rng(3);
    bool lossy = true;
    pair.filter = [&](bool to_acceptor, const Address&, Bytes&, Address&) {
        return to_acceptor || !lossy || rng() % 4 != 0;
    };
    ASSERT_TRUE(pair.acceptor->send_message(make_frame_word(1, 0, 0), Bytes(3 * 1024 * 1024, 1)));
    for (int i = 0; i < 20000 && pair.acceptor->queued_bytes() + pair.acceptor->loss_recovery().bytes_in_flight() > 0;
         ++i) {
        pair.acceptor->flush(pair.now);
        pair.run_until(pair.now + kMs);
    }
    ASSERT_GT(pair.acceptor->loss_recovery().lost(), 500'000u) << "a quarter of the old path's packets";

    // The dialer tries another address: its challenge, marked off-path,
    // tells the acceptor that a new path starts.
    lossy = false;
    pair.dialer->probe_address(Address::from_host_port("127.0.0.2", 5000), pair.now);
    pair.run_until(pair.now + 100 * kMs);
    const uint64_t repair_before = pair.acceptor->path_stats().repair;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pair.acceptor->send_live(make_frame_word(11, 0, 0), Bytes(5000, 2),
                                             static_cast<uint64_t>(pair.now + 150 * kMs), 0, 1));
        pair.acceptor->flush(pair.now);
        pair.run_until(pair.now + 20 * kMs);
    }
    EXPECT_GE(pair.dial_sink.frames.size(), 101u);
    EXPECT_EQ(pair.acceptor->path_stats().repair, repair_before) << "repair for the old path's losses";
}

TEST(UdpConnectionPaths, APeerReturningToItsPreviousPathIsTakenBackAtOnce) {
    ConnectionPair pair;
    pair.establish();
    Rebinding nat;
    pair.filter = nat.filter();
    nat.move = true;
    nat.unanswered = true;
    pair.dialer->send_ping_and_flush(pair.now);
    pair.exchange();
    ASSERT_EQ(pair.acceptor->path(), nat.moved);
    nat.move = false;
    pair.dialer->send_ping_and_flush(pair.now);
    pair.exchange();
    EXPECT_EQ(pair.acceptor->path(), pair.dial_address);
    EXPECT_TRUE(pair.acceptor->validated());
}

TEST(UdpConnectionPaths, AHandshakeOverADelayedPathMeasuresTheWholeRoundTrip) {
    // Each side's first sample spans a full round trip of the handshake; a
    // short one would stay the minimum that the controller plans with.
    ConnectionPair pair(UdpConnectionSettings{});
    pair.delay = 20 * kMs;
    pair.establish();
    for (const UdpConnection* c : {pair.dialer.get(), pair.acceptor.get()}) {
        const LossRecovery& r = c->loss_recovery();
        ASSERT_TRUE(r.has_rtt_sample());
        EXPECT_GE(r.min_rtt(), 2 * pair.delay);
        EXPECT_LT(r.min_rtt(), 2 * pair.delay + 2 * kMs);
    }
}

TEST(UdpConnectionPaths, PathSamplesBeforeAndAfterARoundTrip) {
    ConnectionPair pair;
    pair.establish();
    pair.delay = 15 * kMs;
    PathStats before = pair.acceptor->path_stats();
    EXPECT_TRUE(before.established);
    EXPECT_EQ(before.last_receive, static_cast<uint64_t>(pair.now));
    pair.now += 5 * kMs;
    ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(100000, 1)));
    EXPECT_GT(pair.dialer->path_stats().queued, 100000u);
    pair.dialer->flush(pair.now);
    const PathStats sending = pair.dialer->path_stats();
    EXPECT_GT(sending.in_flight, 0u);
    EXPECT_EQ(sending.unanswered_since, static_cast<uint64_t>(pair.now));
    pair.run_until(pair.now + 1000 * kMs);
    const PathStats after = pair.dialer->path_stats();
    EXPECT_GE(after.delivered, 100000u);
    EXPECT_EQ(after.unanswered_since, 0u);
    EXPECT_TRUE(after.app_limited);  // everything went: the application held the rate back
    EXPECT_GE(after.smoothed_rtt_us, 20000u);
    EXPECT_GT(after.bandwidth, 0u);
}

}  // namespace
}  // namespace libkvel::udp
