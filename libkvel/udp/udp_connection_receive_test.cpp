// Two connections in memory: what the receiving side makes of packets,
// the limits that close a connection, and when acknowledgements go.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/security/test_support.h"
#include "libkvel/udp/connection_pair_testing.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = ConnectionPair::kMs;
constexpr uint64_t kMiB = 1024 * 1024;

using test_support::seeded_bytes;

size_t ack_packets(const std::vector<std::unique_ptr<OpenedPacket>>& packets) {
    return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](const auto& p) {
        return p->opened && has_frame(*p, FrameType::Ack);
    }));
}

// Moves time on until the dialer has nothing left to send and the acceptor
// has read everything.
void drain(ConnectionPair& pair, int64_t limit = 60'000 * kMs) {
    const int64_t end = pair.now + limit;
    while (pair.now < end && (pair.dialer->queued_bytes() > 0 || !pair.dialer->is_drained())) {
        pair.dialer->flush(pair.now);
        pair.run_until(pair.now + kMs);
    }
}

TEST(UdpConnectionReceive, ReliableMessagesArriveWholeAndInOrderPerStream) {
    ConnectionPair pair;
    pair.establish();
    std::vector<std::pair<uint8_t, Bytes>> sent;
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        const uint8_t type = std::array<uint8_t, 4>{1, 2, 4, 8}[i % 4];
        Bytes payload = seeded_bytes(std::uniform_int_distribution<size_t>(0, 300000)(rng), static_cast<uint32_t>(i));
        ASSERT_TRUE(pair.dialer->send_message(make_frame_word(type, 0, static_cast<uint16_t>(i)), payload));
        sent.emplace_back(type, std::move(payload));
    }
    drain(pair);
    ASSERT_EQ(pair.accept_sink.frames.size(), sent.size());
    for (uint8_t type : {1, 2, 4, 8}) {
        std::vector<Bytes> want;
        std::vector<Bytes> got;
        for (auto& [t, p] : sent) {
            if (t == type) want.push_back(p);
        }
        for (auto& f : pair.accept_sink.frames) {
            if (f.type == type) {
                got.push_back(f.payload);
                EXPECT_EQ(f.deadline, 0u);
            }
        }
        EXPECT_EQ(got, want) << "type " << int{type};
    }
}

TEST(UdpConnectionReceive, TheWindowGrowsToItsLargestOnALongPath) {
    ConnectionPair pair;
    pair.establish();
    pair.delay = 25 * kMs;
    EXPECT_EQ(pair.acceptor->receive_window().window(), kMiB);
    // The limits the dialer reported itself blocked at, and the Window
    // frames the acceptor sent.
    std::vector<uint64_t> blocked;
    size_t window_frames = 0;
    uint64_t expected[2] = {0, 0};
    pair.filter = [&](bool to_acceptor, const Address&, Bytes& bytes, Address&) {
        const Session& reader = to_acceptor ? *pair.acceptor->session() : *pair.dialer->session();
        const auto p = open_packet(reader, bytes, expected[to_acceptor]);
        if (p->opened) {
            expected[to_acceptor] = std::max(expected[to_acceptor], p->number + 1);
            for (const ParsedFrame& f : p->frames) {
                if (to_acceptor && f.type == FrameType::Blocked) blocked.push_back(f.value);
                if (!to_acceptor && f.type == FrameType::Window) ++window_frames;
            }
        }
        return true;
    };
    const Bytes chunk = seeded_bytes(kMiB, 1);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), chunk));
    }
    drain(pair);
    EXPECT_EQ(pair.accept_sink.frames.size(), 40u);
    EXPECT_EQ(pair.acceptor->receive_window().window(), 16 * kMiB);
    EXPECT_GT(window_frames, 40u);
    // The peer was held back by the window, and said so once per limit.
    ASSERT_FALSE(blocked.empty());
    EXPECT_TRUE(std::is_sorted(blocked.begin(), blocked.end()));
    EXPECT_TRUE(std::adjacent_find(blocked.begin(), blocked.end()) == blocked.end());
    // Ten quiet seconds later the window is back at its base.
    pair.run_until(pair.now + 10'001 * kMs);
    EXPECT_EQ(pair.acceptor->receive_window().window(), kMiB);
}

TEST(UdpConnectionReceive, AcknowledgementSchedule) {
    struct Case {
        const char* name;
        int pings;           // ack-eliciting packets in one read batch
        int dropped_first;   // of them, lost on the way
        size_t acks_at_once; // packets with an Ack frame before any timer runs
    };
    const Case cases[] = {
        {"a single packet waits 20 ms", 1, 0, 0},
        {"every second packet is acknowledged once the batch ends", 2, 0, 1},
        {"reordering is acknowledged at once", 2, 1, 1},
        {"64 waiting packets do not wait for the batch end", 65, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPair pair;
        pair.establish();
        pair.run_until(pair.now + 100 * kMs);
        pair.take_acceptor_packets();
        int seen = 0;
        pair.filter = [&](bool to_acceptor, const Address&, Bytes&, Address&) {
            return !to_acceptor || seen++ >= c.dropped_first;
        };
        std::vector<MemoryHost::Datagram> batch;
        for (int i = 0; i < c.pings; ++i) pair.dialer->send_ping_and_flush(pair.now);
        // One batch: hand them over without running the exchange loop.
        batch.swap(pair.dial_host.sent);
        for (auto& d : batch) {
            Address from = pair.dial_address;
            if (!pair.filter(true, d.to, d.bytes, from)) continue;
            pair.acceptor->on_datagram(d.bytes.data(), d.bytes.size(), from, pair.now);
        }
        if (c.pings >= 64) {
            EXPECT_EQ(ack_packets(pair.take_acceptor_packets()), 1u);
        } else {
            EXPECT_TRUE(pair.take_acceptor_packets().empty()) << "nothing before the batch ends";
        }
        pair.acceptor->end_of_batch(pair.now);
        const auto after = pair.take_acceptor_packets();
        EXPECT_EQ(ack_packets(after), c.pings >= 64 ? 0u : c.acks_at_once);
        if (c.acks_at_once == 0) {
            ASSERT_TRUE(pair.acceptor->next_deadline());
            EXPECT_EQ(*pair.acceptor->next_deadline(), pair.now + 20 * kMs);
            pair.filter = nullptr;
            pair.run_until(pair.now + 20 * kMs);
            EXPECT_EQ(pair.acceptor->next_deadline() > std::optional<int64_t>(pair.now), true);
        }
    }
}

// Stream bytes are sealed straight from the send queue's chunks, which go
// as soon as their data is acknowledged. Over a path that drops datagrams,
// messages spanning many chunks must still arrive intact, with losses sent
// again from chunks whose neighbours were already released, both when each
// packet is sealed as it is built and when a pump's packets wait unsealed
// for one batch (as with the multiplexer).
TEST(UdpConnectionReceive, BytesSealedFromTheQueuesChunksArriveIntactOverALossyPath) {
    struct Case {
        const char* name;
        bool defer;
        int drop_every;
    };
    const Case cases[] = {
        {"sealed at once, every 7th dropped", false, 7},
        {"sealed per pump, every 7th dropped", true, 7},
        {"sealed per pump, every 3rd dropped", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPair pair;
        pair.dial_host.defer_sealing = c.defer;
        pair.establish();
        int seen = 0;
        pair.filter = [&](bool to_acceptor, const Address&, Bytes&, Address&) {
            return !to_acceptor || ++seen % c.drop_every != 0;
        };
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < 6; ++i) {
            sent.push_back(seeded_bytes(70000 + 9001 * i, 40 + i));
            ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), sent.back()));
        }
        drain(pair);
        ASSERT_EQ(pair.accept_sink.frames.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(pair.accept_sink.frames[i].payload == sent[i]) << i;
        EXPECT_GT(pair.dialer->loss_recovery().lost(), 0u) << "nothing was sent again";
    }
}

// Acknowledgements that open the window send nothing while their read
// batch is handled: the sender builds its packets once, when the batch ends,
// rather than after every packet of it.
TEST(UdpConnectionReceive, AReadBatchIsAnsweredByOnePumpAtItsEnd) {
    ConnectionPair pair;
    pair.establish();
    pair.run_until(pair.now + 100 * kMs);
    ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(4 * kMiB, 7)));
    pair.dialer->flush(pair.now);
    std::vector<MemoryHost::Datagram> data;
    data.swap(pair.dial_host.sent);
    ASSERT_GT(data.size(), 2u) << "the first window went out";
    pair.now += 10 * kMs;
    // Each packet in a batch of its own, so that every one is acknowledged.
    std::vector<MemoryHost::Datagram> acks;
    for (auto& d : data) {
        pair.acceptor->on_datagram(d.bytes.data(), d.bytes.size(), pair.dial_address, pair.now);
        pair.acceptor->end_of_batch(pair.now);
        pair.acceptor->send_ack_now(pair.now);
        for (auto& a : pair.accept_host.sent) acks.push_back(std::move(a));
        pair.accept_host.sent.clear();
    }
    ASSERT_GT(acks.size(), 1u);
    pair.now += 10 * kMs;
    for (auto& a : acks) {
        pair.dialer->on_datagram(a.bytes.data(), a.bytes.size(), pair.accept_address, pair.now);
        EXPECT_TRUE(pair.dial_host.sent.empty()) << "sent before the batch ended";
    }
    pair.dialer->end_of_batch(pair.now);
    EXPECT_FALSE(pair.dial_host.sent.empty()) << "the opened window is used at the batch's end";
}

TEST(UdpConnectionReceive, AnImmediateAcknowledgementMakesTheTimerDueAtOnce) {
    ConnectionPair pair;
    pair.establish();
    pair.dialer->send_ping_and_flush(pair.now);
    pair.dialer->send_ping_and_flush(pair.now);
    for (auto& d : pair.dial_host.sent) {
        pair.acceptor->on_datagram(d.bytes.data(), d.bytes.size(), pair.dial_address, pair.now);
    }
    pair.dial_host.sent.clear();
    EXPECT_EQ(pair.acceptor->next_deadline(), std::optional<int64_t>(0));
}

Bytes stream_frame(uint64_t id, uint64_t offset, const Bytes& data) {
    Bytes out(32 + data.size());
    uint8_t* at = write_stream_frame_header(out.data(), id, offset, data.size(), true);
    std::memcpy(at, data.data(), data.size());
    out.resize(static_cast<size_t>(at - out.data()) + data.size());
    return out;
}

Bytes varint_bytes(uint64_t v) {
    Bytes out(8);
    out.resize(static_cast<size_t>(write_varint(out.data(), v) - out.data()));
    return out;
}

Bytes piece_frame(uint64_t id, uint64_t total, uint64_t offset, size_t length) {
    Bytes out(32 + length);
    uint8_t* at = write_message_frame_header(out.data(), id, 100, total, offset, length);
    out.resize(static_cast<size_t>(at - out.data()) + length);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UdpConnectionReceive, EachLimitClosesWithCodeTwoAndItsLine) {
    struct Case {
        const char* name;
        Bytes frames;
        uint8_t flag_bits;
        const char* line;  // empty: closes without a line
    };
    Bytes big_prefix = varint_bytes(5000);  // three unfinished messages of 300 bytes
    big_prefix.resize(big_prefix.size() + 300, 7);
    const Case cases[] = {
        {"one byte past the window", stream_frame(1, kMiB, Bytes(1, 1)), 0, "sent past the window it was given"},
        {"a length prefix above 64 MiB", stream_frame(1, 0, varint_bytes(0x4000001)), 0,
         "announced a message past the size limit"},
        {"the unfinished-message rule",
         concat({stream_frame(1, 0, big_prefix), stream_frame(3, 0, big_prefix), stream_frame(6, 0, big_prefix)}), 0,
         "left more unfinished messages than it may"},
        {"live pieces that disagree", concat({piece_frame(0, 5000, 0, 100), piece_frame(0, 6000, 100, 100)}), 0,
         "sent pieces of one live message that disagree"},
        {"stream id 0", stream_frame(0, 0, Bytes(10, 1)), 0, ""},
        {"a frame type nobody knows", Bytes{0x05, 0, 0, 0}, 0, ""},
        {"a reserved header bit", Bytes{0x01}, 0x04, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerTestAccess::Restore restore;
        LogCapture log(LogLevel::Debug);
        ConnectionPair pair;
        UdpConnectionSettings settings = ConnectionPair::reno_settings();
        settings.unfinished_limit = 500;
        pair.acceptor_settings = settings;
        pair.establish();
        pair.take_acceptor_packets();
        pair.forge_to_acceptor(c.frames, c.flag_bits);
        EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Closed);
        EXPECT_EQ(pair.acceptor->close_reason(), CloseReason::ProtocolError);
        bool close_two = false;
        for (const auto& p : pair.take_acceptor_packets()) {
            for (const ParsedFrame& f : p->frames) {
                if (f.type == FrameType::Close && f.value == 2) close_two = true;
            }
        }
        EXPECT_TRUE(close_two);
        const std::string text = log.text();
        const std::string prefix = "Connection " + std::to_string(pair.acceptor->local_id()) + ": 127.0.0.1:5000 ";
        if (*c.line != '\0') {
            EXPECT_NE(text.find(prefix + c.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find(prefix), std::string::npos) << text;
        }
    }
}

TEST(UdpConnectionReceive, FourStreamsOfUnfinishedMessagesAreWithinTheLimit) {
    ConnectionPair pair;
    UdpConnectionSettings settings = ConnectionPair::reno_settings();
    settings.unfinished_limit = 1806;  // four streams hold 3 x 602 beside the largest
    pair.acceptor_settings = settings;
    pair.establish();
    Bytes partial = varint_bytes(5000);
    partial.resize(partial.size() + 600, 7);
    for (uint8_t id : {1, 3, 6, 7}) pair.forge_to_acceptor(stream_frame(id, 0, partial));
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Established);
    pair.forge_to_acceptor(stream_frame(8, 0, partial));
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Closed);
}

TEST(UdpConnectionReceive, AfterStopReceivingDataStillCountsButIsNeverDelivered) {
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    ConnectionPair pair;
    pair.establish();
    pair.acceptor->stop_receiving();
    pair.forge_to_acceptor(stream_frame(1, 0, concat({varint_bytes(104), Bytes{1, 0, 0, 0}, Bytes(100, 9)})));
    pair.acceptor->deliver_messages(pair.now, pair.accept_sink);
    EXPECT_TRUE(pair.accept_sink.frames.empty());
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Established);
    pair.forge_to_acceptor(stream_frame(1, kMiB, Bytes(1, 1)));
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Closed);
}

TEST(UdpConnectionReceive, AGracefulCloseDeliversWhatArrivedFirst) {
    ConnectionPair pair;
    pair.establish();
    ASSERT_TRUE(pair.dialer->send_message(make_frame_word(1, 0, 0), seeded_bytes(50000, 2)));
    pair.dialer->close(CloseReason::LocalClose, pair.now);
    EXPECT_EQ(pair.dialer->state(), UdpConnection::State::Established);  // its data is not acknowledged yet
    drain(pair);
    EXPECT_EQ(pair.dialer->state(), UdpConnection::State::Closed);
    EXPECT_EQ(pair.dialer->close_reason(), CloseReason::LocalClose);
    EXPECT_EQ(pair.acceptor->state(), UdpConnection::State::Closed);
    EXPECT_EQ(pair.acceptor->close_reason(), CloseReason::PeerClosed);
    ASSERT_EQ(pair.accept_sink.frames.size(), 1u);
    EXPECT_EQ(pair.accept_sink.frames[0].payload, seeded_bytes(50000, 2));
}

TEST(UdpConnectionReceive, LiveMessagesCarryTheirLocalDeadline) {
    ConnectionPair pair;
    pair.establish();
    const uint64_t deadline = static_cast<uint64_t>(pair.now + 200 * kMs);
    ASSERT_TRUE(pair.dialer->send_live(make_frame_word(11, 0, 3), seeded_bytes(300, 1), deadline, 7, 1));
    ASSERT_TRUE(pair.dialer->send_live(make_frame_word(11, 0, 4), seeded_bytes(20000, 2), deadline, 0, 1));
    drain(pair);
    ASSERT_EQ(pair.accept_sink.frames.size(), 2u);
    // Arrival + the lifetime the frame carried (rounded up to a millisecond)
    // - srtt/2: here, where no virtual time passes on the way, the deadline.
    for (const auto& f : pair.accept_sink.frames) {
        EXPECT_NEAR(static_cast<double>(f.deadline), static_cast<double>(deadline), 2.0 * kMs);
    }
    EXPECT_EQ(pair.accept_sink.frames[1].payload, seeded_bytes(20000, 2));
    // Only the tagged message reports how it ended.
    ASSERT_EQ(pair.dialer->completions().size(), 1u);
    EXPECT_EQ(pair.dialer->completions()[0].tag, 7u);
    EXPECT_TRUE(pair.dialer->completions()[0].delivered);
}

// Blocked frames grow the window to its largest; one byte at its far end is
// what the connection then holds, and what the shared budget is charged.
TEST(UdpConnectionReceive, OneByteAtTheFarEndOfAGrownWindowCostsTheBudgetOnlyItself) {
    SharedReceiveLimit shared{64 * kMiB, 0};
    UdpConnectionSettings settings = ConnectionPair::reno_settings();
    settings.receive_budget = &shared;
    ConnectionPair pair(settings);
    pair.establish();
    for (int i = 0; i < 8 && pair.acceptor->receive_window().window() < 16 * kMiB; ++i) {
        Bytes blocked(16);
        blocked.resize(static_cast<size_t>(
            write_varint_frame(blocked.data(), FrameType::Blocked, pair.acceptor->receive_window().advertised()) -
            blocked.data()));
        pair.forge_to_acceptor(blocked);
    }
    ASSERT_EQ(pair.acceptor->receive_window().window(), 16 * kMiB);
    const uint64_t far_end = pair.acceptor->receive_window().advertised() - 1;
    const uint64_t before = shared.usage;
    pair.forge_to_acceptor(stream_frame(1, far_end, Bytes(1, 1)));
    ASSERT_EQ(pair.acceptor->state(), UdpConnection::State::Established);
    EXPECT_EQ(shared.usage - before, 1 + ReceiveBudget::kPieceOverhead);
}

// A peer that only sends live data never acknowledges the acknowledgements
// it gets: what the receiver remembers of them must not grow with time.
TEST(UdpConnectionReceive, AReceiveOnlyConnectionRemembersABoundedNumberOfItsPackets) {
    ConnectionPair pair;
    pair.establish();
    size_t most = 0;
    const int64_t start = pair.now;
    for (int i = 0; pair.now < start + 60'000 * kMs; ++i) {
        ASSERT_TRUE(pair.dialer->send_live(make_frame_word(11, 0, 1), seeded_bytes(500, i),
                                           static_cast<uint64_t>(pair.now + 200 * kMs), 0, 1));
        pair.dialer->flush(pair.now);
        pair.run_until(pair.now + 20 * kMs);
        most = std::max(most, pair.acceptor->loss_recovery().packets_remembered());
    }
    EXPECT_GE(pair.accept_sink.frames.size(), 2900u);
    EXPECT_LE(most, 64u) << "records of unanswered acknowledgements pile up";

    // Once the traffic stops, the idle shrink gives both ends' rings back.
    pair.run_until(pair.now + 1000 * kMs);
    pair.dialer->trim(pair.now);
    pair.acceptor->trim(pair.now);
    EXPECT_EQ(pair.dialer->loss_recovery().packet_capacity(), 0u);
    EXPECT_EQ(pair.acceptor->loss_recovery().packet_capacity(), 0u);
}

}  // namespace
}  // namespace libkvel::udp
