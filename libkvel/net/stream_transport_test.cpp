#include "libkvel/net/stream_transport.h"

#include "libkvel/net/stream_test_doubles.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/core/work_pool.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/tcp_link.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using testing::make_identity;

// One direction of an in-memory stream.
struct Pipe {
    std::deque<uint8_t> bytes;
    bool ended = false;
};

// A link over two pipes. The test sets how many bytes the "socket" takes
// (write_room) and sees what the transport asked of it.
class MemoryLink final : public testing::InMemoryLink {
public:
    MemoryLink(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}

    struct Probe {
        size_t write_room = SIZE_MAX;
        bool open = true;
        bool fail_reads = false;
        // A valid handle makes the link look like one the poller watches.
        SOCKET socket = INVALID_SOCKET;
        int want_write_calls = 0;
        bool want_write = false;
        bool want_read = true;
        int writes = 0;
        std::vector<size_t> read_offers;
    };
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();

    LinkResult read(MutableByteView into) override {
        probe->read_offers.push_back(into.size());
        if (probe->fail_reads) return {0, LinkStatus::Failed};
        if (in_->bytes.empty()) return {0, in_->ended ? LinkStatus::Closed : LinkStatus::WouldBlock};
        const size_t n = std::min(into.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), n, into.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return {n, LinkStatus::Ok};
    }
    LinkResult write(const ByteView* pieces, size_t count) override {
        ++probe->writes;
        size_t taken = 0;
        for (size_t i = 0; i < count && probe->write_room > 0; ++i) {
            const size_t n = std::min(pieces[i].size(), probe->write_room);
            out_->bytes.insert(out_->bytes.end(), pieces[i].begin(), pieces[i].begin() + static_cast<std::ptrdiff_t>(n));
            probe->write_room -= n;
            taken += n;
        }
        return taken == 0 ? LinkResult{0, LinkStatus::WouldBlock} : LinkResult{taken, LinkStatus::Ok};
    }
    bool is_open() const override { return probe->open; }
    SOCKET socket() const override { return probe->socket; }
    void set_want_write(bool want) override {
        ++probe->want_write_calls;
        probe->want_write = want;
    }
    void set_want_read(bool want) override { probe->want_read = want; }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

class RecordingSink final : public TransportSink {
public:
    void on_handshake_started() override { ++handshakes_started; }
    void on_established(const PeerId& remote) override {
        established = true;
        peer = remote;
    }
    bool on_frame(const Frame& frame) override {
        frames.emplace_back(frame.payload.begin(), frame.payload.end());
        types.push_back(frame.type);
        return accept_frames;
    }
    void on_path_event() override {}
    void on_send_report(const SendReport& report) override { reports.push_back(report); }

    int handshakes_started = 0;
    bool established = false;
    PeerId peer;
    bool accept_frames = true;
    std::vector<Bytes> frames;
    std::vector<uint8_t> types;
    std::vector<SendReport> reports;
};

using test_support::bytes_of;
using test_support::text_of;

// A dialing and an accepting transport joined by two pipes.
class TransportPair {
public:
    TransportPair()
        : a_security_(make_identity(), "tolvenbridge/test"), b_security_(make_identity(), "tolvenbridge/test") {
        auto a_link = std::make_unique<MemoryLink>(to_a_, to_b_);
        auto b_link = std::make_unique<MemoryLink>(to_b_, to_a_);
        a_probe_ = a_link->probe;
        b_probe_ = b_link->probe;
        a_ = std::make_unique<StreamTransport>(std::move(a_link), true, &a_security_);
        b_ = std::make_unique<StreamTransport>(std::move(b_link), false, &b_security_);
        a_->bind(1, &a_sink_);
        b_->bind(2, &b_sink_);
    }

    // Moves bytes both ways until neither side has anything new to read.
    void pump() {
        for (int i = 0; i < 64 && (!to_a_->bytes.empty() || !to_b_->bytes.empty()); ++i) {
            if (!to_b_->bytes.empty()) {
                ASSERT_TRUE(b_->on_readable());
            }
            if (!to_a_->bytes.empty()) {
                ASSERT_TRUE(a_->on_readable());
            }
        }
    }
    void establish() {
        ASSERT_TRUE(b_->start());
        EXPECT_TRUE(to_a_->bytes.empty());  // the responder's start writes nothing
        ASSERT_TRUE(a_->on_writable());     // the dialed connect completes
        pump();
        ASSERT_EQ(a_->state(), StreamState::Established);
        ASSERT_EQ(b_->state(), StreamState::Established);
    }
    void send_text(StreamTransport& t, uint8_t type, const std::string& s, uint64_t deadline = 0, uint64_t id = 0) {
        const Bytes payload = bytes_of(s);
        ASSERT_TRUE(t.send(make_frame_word(type, 0, 0), payload, deadline, id, 0));
    }
    void feed_b(std::initializer_list<uint8_t> raw) { to_b_->bytes.insert(to_b_->bytes.end(), raw); }

    NoiseSecurity a_security_;
    NoiseSecurity b_security_;
    std::shared_ptr<Pipe> to_a_ = std::make_shared<Pipe>();
    std::shared_ptr<Pipe> to_b_ = std::make_shared<Pipe>();
    std::shared_ptr<MemoryLink::Probe> a_probe_;
    std::shared_ptr<MemoryLink::Probe> b_probe_;
    RecordingSink a_sink_;
    RecordingSink b_sink_;
    std::unique_ptr<StreamTransport> a_;
    std::unique_ptr<StreamTransport> b_;
};

class StreamPair : public ::testing::Test, protected TransportPair {};

TEST_F(StreamPair, HandshakeThenSealedFramesBothWaysUnderConsecutiveRecordNumbers) {
    ASSERT_TRUE(b_->start());
    ASSERT_TRUE(a_->on_writable());
    // The initiator's first message goes out as one record, not sealed: 32 bytes of ephemeral key.
    ASSERT_EQ(to_b_->bytes.size(), 36u);
    EXPECT_EQ(to_b_->bytes[3], 32);
    EXPECT_FALSE(a_->encrypted());
    EXPECT_EQ(a_->max_payload(), 67108860u);
    pump();
    ASSERT_TRUE(a_sink_.established && b_sink_.established);
    EXPECT_EQ(a_sink_.peer, b_security_.local_peer_id());
    EXPECT_EQ(b_sink_.peer, a_security_.local_peer_id());
    EXPECT_TRUE(a_->encrypted());
    EXPECT_EQ(a_->max_payload(), 67108844u);

    for (int i = 0; i < 3; ++i) send_text(*a_, 3, "to b " + std::to_string(i));
    send_text(*b_, 7, "to a");
    ASSERT_TRUE(a_->flush());
    ASSERT_TRUE(b_->flush());
    pump();
    ASSERT_EQ(b_sink_.frames.size(), 3u);
    EXPECT_EQ(text_of(b_sink_.frames[2]), "to b 2");
    ASSERT_EQ(a_sink_.frames.size(), 1u);
    EXPECT_EQ(a_sink_.types[0], 7);
    EXPECT_EQ(a_->send_record_number(), 3u);
    EXPECT_EQ(b_->receive_record_number(), 3u);
}

TEST_F(StreamPair, ASmallSendWaitsForTheFlushWhichAsksForWritabilityOnlyWhenTheLinkTookLess) {
    establish();
    const int writes = a_probe_->writes;
    const int want_calls = a_probe_->want_write_calls;
    send_text(*a_, 3, "small");
    EXPECT_EQ(a_probe_->writes, writes);
    ASSERT_TRUE(a_->flush());
    EXPECT_EQ(a_probe_->writes, writes + 1);
    EXPECT_EQ(a_probe_->want_write_calls, want_calls);  // all taken: nothing to ask

    a_probe_->write_room = 10;
    send_text(*a_, 3, "a frame that the socket takes only part of");
    ASSERT_TRUE(a_->flush());
    EXPECT_TRUE(a_probe_->want_write);
    a_probe_->write_room = SIZE_MAX;
    ASSERT_TRUE(a_->on_writable());
    EXPECT_FALSE(a_probe_->want_write);
    pump();
    ASSERT_EQ(b_sink_.frames.size(), 2u);
    EXPECT_EQ(text_of(b_sink_.frames[1]), "a frame that the socket takes only part of");
}

TEST_F(StreamPair, SixtyFourKilobytesQueuedAreWrittenAtOnce) {
    establish();
    const int writes = a_probe_->writes;
    const Bytes chunk(40000, 1);
    ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), chunk, 0, 0, 0));
    EXPECT_EQ(a_probe_->writes, writes);
    ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), chunk, 0, 0, 0));
    EXPECT_GT(a_probe_->writes, writes);
}

TEST_F(StreamPair, AnExpiredLiveFrameIsReportedUnsentAndThePeerOpensTheRestInOrder) {
    establish();
    send_text(*a_, 11, "expired", 1, 41);  // a deadline long past
    send_text(*a_, 11, "fresh", UINT64_MAX / 2, 42);
    send_text(*a_, 3, "plain");
    ASSERT_TRUE(a_->flush());
    ASSERT_EQ(a_sink_.reports.size(), 2u);
    EXPECT_EQ(a_sink_.reports[0].message_id, 41u);
    EXPECT_FALSE(a_sink_.reports[0].sent);
    EXPECT_EQ(a_sink_.reports[1].message_id, 42u);
    EXPECT_TRUE(a_sink_.reports[1].sent);
    const PathStats stats = a_->path_stats();
    EXPECT_TRUE(stats.established);
    EXPECT_EQ(stats.live_expired, 1u);
    EXPECT_EQ(stats.live_sent, 2u);
    pump();
    ASSERT_EQ(b_sink_.frames.size(), 2u);
    EXPECT_EQ(text_of(b_sink_.frames[0]), "fresh");
    EXPECT_EQ(text_of(b_sink_.frames[1]), "plain");
    EXPECT_EQ(a_->send_record_number(), 2u);
}

TEST_F(StreamPair, TheLargestFrameMakesARecordOfExactlyTheLimit) {
    establish();
    const Bytes largest(a_->max_payload(), 0x5A);
    ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), largest, 0, 0, 0));
    ASSERT_TRUE(a_->flush());
    ASSERT_GE(to_b_->bytes.size(), 4u);
    const uint32_t length = (uint32_t{to_b_->bytes[0]} << 24) | (uint32_t{to_b_->bytes[1]} << 16) |
                            (uint32_t{to_b_->bytes[2]} << 8) | to_b_->bytes[3];
    EXPECT_EQ(length, 0x4000000u);
    EXPECT_EQ(to_b_->bytes.size(), 4u + 0x4000000u);
    pump();
    ASSERT_EQ(b_sink_.frames.size(), 1u);
    EXPECT_EQ(b_sink_.frames[0], largest);
}

struct PrefixCase {
    const char* name;
    bool established;
    uint32_t length;
    size_t body_sent;  // bytes of the body behind the prefix
    StreamState state;
    CloseReason reason;
    size_t max_capacity;  // what the receive buffer may hold afterwards
};

TEST(StreamTransportPrefix, OversizedPrefixesCloseBeforeAnyBodyArrivesAndAHandshakeBuffersLittle) {
    const PrefixCase cases[] = {
        {"handshake record of 1024 waits in a small buffer", false, 1024, 1000, StreamState::Handshaking,
         CloseReason::PeerClosed, 2048},
        {"handshake record of 1025", false, 1025, 0, StreamState::Closed, CloseReason::HandshakeFailed, 2048},
        {"handshake record of 65535", false, 65535, 60000, StreamState::Closed, CloseReason::HandshakeFailed, 2048},
        {"handshake record of 64 MiB", false, 0x4000000, 0, StreamState::Closed, CloseReason::HandshakeFailed, 2048},
        {"established record of 64 MiB waits", true, 0x4000000, 0, StreamState::Established, CloseReason::PeerClosed,
         65536 + 16384},
        {"established record one byte over", true, 0x4000001, 0, StreamState::Closed, CloseReason::ProtocolError,
         65536 + 16384},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        TransportPair f;
        if (c.established) {
            f.establish();
        } else {
            ASSERT_TRUE(f.b_->start());
        }
        f.feed_b({static_cast<uint8_t>(c.length >> 24), static_cast<uint8_t>(c.length >> 16),
                  static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)});
        f.to_b_->bytes.insert(f.to_b_->bytes.end(), c.body_sent, 0x5C);
        bool ok = true;
        for (int i = 0; i < 64 && ok && !f.to_b_->bytes.empty(); ++i) ok = f.b_->on_readable();
        EXPECT_EQ(ok, c.state != StreamState::Closed);
        EXPECT_EQ(f.b_->state(), c.state);
        if (!ok) {
            EXPECT_EQ(f.b_->close_reason(), c.reason);
        }
        // Nothing of the announced size was set aside.
        EXPECT_LE(f.b_->receive_capacity(), c.max_capacity);
    }
}

TEST_F(StreamPair, AKnownRecordSizeMakesEachReadOfferTheMissingPart) {
    establish();
    const Bytes payload(70000 - 4 - 16, 7);
    ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), payload, 0, 0, 0));
    ASSERT_TRUE(a_->flush());
    Pipe& wire = *to_b_;
    ASSERT_EQ(wire.bytes.size(), 70004u);
    // Deliver it in pieces: the prefix and a bit, then the rest in two parts.
    std::deque<uint8_t> all;
    all.swap(wire.bytes);
    const size_t cuts[] = {1000, 30000, 70004};
    size_t at = 0;
    for (size_t cut : cuts) {
        wire.bytes.insert(wire.bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(cut));
        b_probe_->read_offers.clear();
        ASSERT_TRUE(b_->on_readable());
        if (at > 0) {
            EXPECT_GE(b_probe_->read_offers.front(), 70004u - at);
        }
        at = cut;
    }
    ASSERT_EQ(b_sink_.frames.size(), 1u);
    EXPECT_EQ(b_sink_.frames[0], payload);
}

TEST_F(StreamPair, AnEndedStreamDeliversItsCompleteRecordsThenClosesAsPeerClosed) {
    establish();
    send_text(*a_, 3, "one");
    send_text(*a_, 3, "two");
    ASSERT_TRUE(a_->flush());
    feed_b({0, 0, 0, 40, 1, 2});  // a partial record behind them
    to_b_->ended = true;
    EXPECT_TRUE(b_->on_readable());  // a short read: the end shows at the next readiness
    EXPECT_FALSE(b_->on_readable());
    EXPECT_EQ(b_->close_reason(), CloseReason::PeerClosed);
    ASSERT_EQ(b_sink_.frames.size(), 2u);
    EXPECT_EQ(text_of(b_sink_.frames[1]), "two");
}

TEST_F(StreamPair, ARecordThatDoesNotOpenIsAProtocolError) {
    establish();
    send_text(*a_, 3, "genuine");
    ASSERT_TRUE(a_->flush());
    to_b_->bytes[10] ^= 1;
    EXPECT_FALSE(b_->on_readable());
    EXPECT_EQ(b_->close_reason(), CloseReason::ProtocolError);
    EXPECT_TRUE(b_sink_.frames.empty());
}

TEST_F(StreamPair, ASinkThatRefusesAFrameStopsTheRestWithoutAReasonOfItsOwn) {
    establish();
    send_text(*a_, 3, "first");
    send_text(*a_, 3, "second");
    ASSERT_TRUE(a_->flush());
    b_sink_.accept_frames = false;
    EXPECT_FALSE(b_->on_readable());
    EXPECT_EQ(b_sink_.frames.size(), 1u);
    EXPECT_EQ(b_->close_reason(), CloseReason::PeerClosed);
}

TEST_F(StreamPair, ARefusedConnectClosesAtTheFirstWritability) {
    LogCapture capture;
    a_probe_->open = false;
    EXPECT_FALSE(a_->on_writable());
    EXPECT_EQ(a_->close_reason(), CloseReason::ConnectFailed);
    EXPECT_EQ(a_sink_.handshakes_started, 0);
    EXPECT_NE(capture.text().find("Connect over tcp failed"), std::string::npos);
}

TEST_F(StreamPair, AnErrorWhileStillConnectingIsAFailedConnect) {
    EXPECT_FALSE(a_->on_error());
    EXPECT_EQ(a_->close_reason(), CloseReason::ConnectFailed);
}

TEST_F(StreamPair, ReportsOfFramesWrittenAtOnceWaitForTheNextFlush) {
    establish();
    send_text(*a_, 11, "live", UINT64_MAX / 2, 5);
    const int writes = a_probe_->writes;
    const Bytes bulk(70000, 3);
    ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), bulk, 0, 0, 0));
    EXPECT_GT(a_probe_->writes, writes);  // written at once, live frame included
    EXPECT_TRUE(a_sink_.reports.empty());
    ASSERT_TRUE(a_->flush());
    ASSERT_EQ(a_sink_.reports.size(), 1u);
    EXPECT_TRUE(a_sink_.reports[0].sent);
}

// A large frame that nothing waits ahead of is sealed in its own send; each
// case checks that one which would not be sealed next still keeps its place.
struct LargeSendStep {
    uint8_t type;
    size_t size;
    uint64_t deadline = 0;  // 1: long past
    size_t write_room = SIZE_MAX;  // what the link takes from this send on
    bool flush = false;
};

struct LargeSendCase {
    const char* name;
    std::vector<LargeSendStep> steps;
    std::vector<size_t> arrival;  // step indices, in the order the peer gets them
    uint64_t records;
};

TEST_F(StreamPair, LargeFramesKeepTheirPlaceBehindAndBeforeTheOthers) {
    const LargeSendCase cases[] = {
        {"large frames with nothing ahead, then a small one",
         {{3, 70000}, {3, 200000}, {3, 65532}, {3, 300, 0, SIZE_MAX, true}},
         {0, 1, 2, 3},
         4},
        {"a large frame behind queued small ones",
         {{3, 300}, {3, 1020}, {3, 1021}, {3, 70000}},
         {0, 1, 2, 3},
         4},
        // The link leaves the first record's last 5,024 bytes: the output is
        // below the mark, but the write waits for writability.
        {"an urgent frame overtakes a large one queued behind a blocked write",
         {{3, 100000, 0, 95000}, {3, 70000}, {2, 40}},
         {0, 2, 1},
         3},
        {"a live large frame past its deadline is dropped, not sealed",
         {{11, 70000, 1}, {3, 70000}},
         {1},
         1},
        {"a large frame short of the mark waits for the flush, and an urgent one overtakes it",
         {{3, 1000, 0, SIZE_MAX, true}, {3, 65000}, {2, 40, 0, SIZE_MAX, true}},
         {0, 2, 1},
         3},
    };
    for (const LargeSendCase& c : cases) {
        SCOPED_TRACE(c.name);
        TransportPair pair;
        pair.establish();
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<Bytes> payloads;
        for (const LargeSendStep& step : c.steps) {
            pair.a_probe_->write_room = step.write_room;
            payloads.emplace_back(step.size, static_cast<uint8_t>(payloads.size() + 1));
            ASSERT_TRUE(pair.a_->send(make_frame_word(step.type, 0, 0), payloads.back(), step.deadline, 0, 0));
            if (step.flush) {
                ASSERT_TRUE(pair.a_->flush());
            }
        }
        pair.a_probe_->write_room = SIZE_MAX;
        ASSERT_TRUE(pair.a_->flush());
        while (pair.a_probe_->want_write) {
            ASSERT_TRUE(pair.a_->on_writable());
        }
        pair.pump();
        ASSERT_EQ(pair.b_sink_.frames.size(), c.arrival.size());
        for (size_t i = 0; i < c.arrival.size(); ++i) {
            EXPECT_EQ(pair.b_sink_.types[i], c.steps[c.arrival[i]].type) << "frame " << i;
            EXPECT_EQ(pair.b_sink_.frames[i], payloads[c.arrival[i]]) << "frame " << i;
        }
        EXPECT_EQ(pair.a_->send_record_number(), c.records);
        EXPECT_EQ(pair.b_->receive_record_number(), c.records);
    }
}

// 64 records of 64 KiB waiting at once: on a link the poller watches, one
// readable event reads at most kReadsPerEvent times and the next events take
// the rest; a link without a socket is read until it runs dry.
TEST(StreamTransportReads, OneReadableEventReadsAtMostItsBudgetOnAWatchedLink) {
    constexpr size_t kRecords = 64;
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched link" : "link without a socket");
        TransportPair f;
        f.establish();
        if (watched) f.b_probe_->socket = 1000;  // never used as a descriptor
        const Bytes payload(65536, 0x42);
        for (size_t i = 0; i < kRecords; ++i) {
            ASSERT_TRUE(f.a_->send(make_frame_word(3, 0, 0), payload, 0, 0, 0));
        }
        ASSERT_TRUE(f.a_->flush());
        f.b_probe_->read_offers.clear();
        ASSERT_TRUE(f.b_->on_readable());
        if (watched) {
            EXPECT_EQ(f.b_probe_->read_offers.size(), static_cast<size_t>(StreamTransport::kReadsPerEvent));
            EXPECT_LT(f.b_sink_.frames.size(), kRecords);
            EXPECT_FALSE(f.to_b_->bytes.empty());
        } else {
            EXPECT_EQ(f.b_sink_.frames.size(), kRecords);
        }
        for (int event = 0; event < 64 && f.b_sink_.frames.size() < kRecords; ++event) {
            ASSERT_TRUE(f.b_->on_readable());
        }
        ASSERT_EQ(f.b_sink_.frames.size(), kRecords);
        EXPECT_EQ(f.b_sink_.frames.back(), payload);
    }
}

struct StallCase {
    const char* name;
    size_t first;            // bytes of a 1 MiB record, prefix included, before the clock starts
    size_t later;            // bytes that arrive a little later
    bool closes_at_timeout;  // checked just past the timeout, counted from the first bytes
};

// A record in progress must gain kProgressStep bytes (or end) within the
// stall timeout; a trickle of fewer bytes does not count as moving.
TEST(StreamTransportStall, ARecordInProgressMustKeepMovingOrTheStreamClosesAsIdle) {
    constexpr int64_t kTimeout = 2'000'000'000;
    constexpr uint32_t kRecord = 1 << 20;
    const StallCase cases[] = {
        {"stopped after 100 bytes", 100, 0, true},
        {"a trickle of 1,000 bytes", 100, 1000, true},
        {"a step of 64 KiB renews the clock", 100, StreamTransport::kProgressStep, false},
        {"the record ends", 100, kRecord + 4 - 100, false},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        TransportPair f;
        f.establish();
        f.b_->set_stall_timeout(kTimeout);
        // A genuine sealed record of 1 MiB, held back and handed over in parts.
        ASSERT_TRUE(f.a_->send(make_frame_word(3, 0, 0), Bytes(kRecord - 4 - 16, 1), 0, 0, 0));
        ASSERT_TRUE(f.a_->flush());
        std::deque<uint8_t> wire;
        wire.swap(f.to_b_->bytes);
        ASSERT_EQ(wire.size(), kRecord + 4u);
        auto deliver = [&](size_t n) {
            f.to_b_->bytes.insert(f.to_b_->bytes.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
            wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
            ASSERT_TRUE(f.b_->on_readable());
        };
        constexpr int64_t kGap = 10'000'000;
        const int64_t started = steady_now_ns();
        deliver(c.first);
        EXPECT_TRUE(f.b_->check_progress(started + kTimeout / 2));
        // The later bytes come after a gap, so a renewed clock counts from at
        // least `started + kGap`, and the check just past the gap tells it.
        std::this_thread::sleep_for(std::chrono::nanoseconds(kGap));
        if (c.later > 0) deliver(c.later);
        const bool open = f.b_->check_progress(started + kTimeout + kGap);
        EXPECT_EQ(open, !c.closes_at_timeout);
        if (!open) {
            EXPECT_EQ(f.b_->close_reason(), CloseReason::IdleTimeout);
            EXPECT_EQ(f.b_->state(), StreamState::Closed);
        }
    }
}

TEST_F(StreamPair, AFailedReadTakesTheLinksReason) {
    establish();
    b_probe_->fail_reads = true;
    EXPECT_FALSE(b_->on_readable());
    EXPECT_EQ(b_->close_reason(), CloseReason::PeerReset);
}

// ---- Sealing on the crypto workers -------------------------------------------

// The sizes of frames sent in a stream's order: every fourth one large enough
// for a record of its own.
size_t mixed_size(uint32_t seq) { return seq % 4 == 0 ? 40000 : 100 + (seq * 37) % 900; }
// One large record, then a run of small ones: a job of the large record takes
// a worker several times longer than the small ones' job beside it.
size_t uneven_size(uint32_t seq) { return seq % 16 == 0 ? 200000 : 300; }

// Frame `seq` of sender `thread`: its number in the first bytes and a body
// that depends on both.
Bytes numbered_payload(uint8_t thread, uint32_t seq, size_t (*size_of)(uint32_t) = mixed_size) {
    Bytes p(size_of(seq));
    p[0] = thread;
    for (int i = 0; i < 4; ++i) p[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (8 * i));
    for (size_t i = 5; i < p.size(); ++i) p[i] = static_cast<uint8_t>(thread * 31 + seq * 7 + i);
    return p;
}

// Checks that the frames are each whole and that every sender's arrive in
// its order, with none missing: `per_sender` each.
void expect_whole_and_in_order(const std::vector<Bytes>& frames, size_t senders, uint32_t per_sender,
                               size_t (*size_of)(uint32_t) = mixed_size) {
    std::vector<uint32_t> next(senders, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& f = frames[i];
        ASSERT_GE(f.size(), 5u) << "frame " << i;
        const uint8_t thread = f[0];
        ASSERT_LT(thread, senders) << "frame " << i;
        const uint32_t seq = uint32_t{f[1]} | (uint32_t{f[2]} << 8) | (uint32_t{f[3]} << 16) | (uint32_t{f[4]} << 24);
        ASSERT_EQ(seq, next[thread]) << "frame " << i << " of sender " << unsigned{thread};
        ASSERT_EQ(f, numbered_payload(thread, seq, size_of)) << "frame " << i;
        ++next[thread];
    }
    for (size_t t = 0; t < senders; ++t) EXPECT_EQ(next[t], per_sender) << "sender " << t;
}

// The process's pool with workers, made before any transport asks for it;
// each test runs in a process of its own, so the pool is this test's to size.
struct WorkersOn {
    WorkersOn() : pool(shared_crypto_pool(2)) {}
    WorkPool& pool;
};

// Counts the waker's calls, which come from the workers.
class WakeLog {
public:
    StreamTransport::Waker waker() {
        return [this](uint64_t id, uint32_t flags) {
            std::lock_guard lock(mutex_);
            ids_.push_back(id);
            flags_.push_back(flags);
            changed_.notify_all();
        };
    }
    size_t calls() {
        std::lock_guard lock(mutex_);
        return ids_.size();
    }
    bool wait_beyond(size_t seen) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kPatience, [&] { return ids_.size() > seen; });
    }
    std::vector<uint64_t> ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    std::vector<uint32_t> flags() {
        std::lock_guard lock(mutex_);
        return flags_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> ids_;
    std::vector<uint32_t> flags_;
};

// Holds every worker of the pool from its construction to release(): jobs
// posted meanwhile wait. Once it holds them all, every task posted before it
// has finished, since tasks start in order.
class WorkerGate {
public:
    explicit WorkerGate(WorkPool& pool) : workers_(static_cast<int>(pool.workers())) {
        for (int i = 0; i < workers_; ++i) {
            pool.post([this] {
                ++held_;
                while (!open_.load()) std::this_thread::yield();
                ++left_;  // the last touch of the gate
            });
        }
        while (held_.load() < workers_) std::this_thread::yield();
    }
    ~WorkerGate() {
        release();
        while (left_.load() < workers_) std::this_thread::yield();
    }
    void release() { open_ = true; }

private:
    const int workers_;
    std::atomic<int> held_{0};
    std::atomic<int> left_{0};
    std::atomic<bool> open_{false};
};

// Before the pair, so that it outlives the transports whose workers call it.
struct WakeLogHolder {
    WakeLog wake_;
};

class PipelinedPair : public ::testing::Test, protected WorkersOn, protected WakeLogHolder, protected TransportPair {
protected:
    void SetUp() override {
        if (pool.workers() == 0) GTEST_SKIP() << "the process's crypto pool was made without workers before this test";
        a_->set_waker(wake_.waker());
        establish();
    }
    // Plays the loop: writes what is sealed and, while jobs are out, waits
    // for a worker's wake-up before it writes again.
    void drive_until_written() {
        for (int round = 0; round < 100000; ++round) {
            if (a_->seal_jobs_in_flight() == 0 && a_->path_stats().queued == 0) return;
            const size_t seen = wake_.calls();
            ASSERT_TRUE(a_->on_writable());
            if (a_->seal_jobs_in_flight() != 0) {
                ASSERT_TRUE(wake_.wait_beyond(seen)) << "no worker woke the loop";
            }
        }
        FAIL() << "the records never all went out";
    }
};

// Records sealed on two workers in jobs that finish out of order still go
// out in record order: the peer opens every one under the next number.
TEST_F(PipelinedPair, BulkSealedOnTheWorkersArrivesWholeAndInOrder) {
    constexpr uint32_t kFrames = 160;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), numbered_payload(0, i, uneven_size), 0, 0, 0));
    }
    ASSERT_TRUE(a_->flush());
    drive_until_written();
    pump();
    expect_whole_and_in_order(b_sink_.frames, 1, kFrames, uneven_size);
    EXPECT_EQ(a_->send_record_number(), kFrames);
    EXPECT_EQ(b_sink_.frames.size(), kFrames);
    for (uint64_t id : wake_.ids()) EXPECT_EQ(id, 1u);  // the id the transport was bound to
}

// One small frame with nothing ahead of it is sealed in the flush and
// written there, with no round trip through a worker.
TEST_F(PipelinedPair, AShortBurstWithNothingAheadGoesOutInTheFlushItself) {
    const int writes = a_probe_->writes;
    send_text(*a_, 3, "ping");
    ASSERT_TRUE(a_->flush());
    EXPECT_EQ(a_->seal_jobs_in_flight(), 0u);
    EXPECT_EQ(a_probe_->writes, writes + 1);
    pump();
    ASSERT_EQ(b_sink_.frames.size(), 1u);
    EXPECT_EQ(text_of(b_sink_.frames[0]), "ping");
}

// Closed while records are being sealed: the close finishes them and writes
// them, and the frames no job had taken yet, as far as the link takes them.
TEST_F(PipelinedPair, ACloseWithRecordsBeingSealedStillWritesThemInOrder) {
    constexpr uint32_t kFrames = 80;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), numbered_payload(0, i * 4), 0, 0, 0));
    }
    ASSERT_TRUE(a_->flush());
    a_->close(CloseReason::LocalClose);
    EXPECT_EQ(a_->seal_jobs_in_flight(), 0u);
    pump();
    ASSERT_EQ(b_sink_.frames.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(b_sink_.frames[i], numbered_payload(0, i * 4)) << "frame " << i;
}

// A transport destroyed while its jobs are still out: the workers finish
// them into buffers nobody writes and never call the waker again.
TEST_F(PipelinedPair, ATransportDestroyedWithJobsOutIsNeverWokenAgain) {
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), numbered_payload(0, i * 4), 0, 0, 0));
    }
    ASSERT_TRUE(a_->flush());
    std::atomic<bool> gone{false};
    std::atomic<int> late_calls{0};
    a_->set_waker([&](uint64_t, uint32_t) {
        if (gone.load()) ++late_calls;
    });
    a_.reset();
    gone = true;
    { WorkerGate every_task_before_it_done(pool); }
    EXPECT_EQ(late_calls.load(), 0);
}

// ---- Opening on the crypto workers -------------------------------------------

// Before the pair, so that it outlives the transports whose workers call it.
struct ReceiveWakeHolder {
    WakeLog b_wake_;
};

// A pair whose receiving side opens on the workers; the sender seals inline.
class ReceivePair : protected ReceiveWakeHolder, public TransportPair {
public:
    void set_up() {
        b_->set_waker(b_wake_.waker());
        establish();
    }
    // Sends `count` numbered frames from a into b's pipe.
    void send_numbered(uint32_t count, size_t (*size_of)(uint32_t)) {
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(a_->send(make_frame_word(3, 0, 0), numbered_payload(0, i, size_of), 0, 0, 0));
        }
        ASSERT_TRUE(a_->flush());
    }
    // Where each whole record starts in b's pipe.
    std::vector<size_t> record_starts() const {
        std::vector<size_t> starts;
        const std::deque<uint8_t>& w = to_b_->bytes;
        for (size_t at = 0; at + 4 <= w.size();) {
            starts.push_back(at);
            at += 4 + ((size_t{w[at]} << 24) | (size_t{w[at + 1]} << 16) | (size_t{w[at + 2]} << 8) | w[at + 3]);
        }
        return starts;
    }
    // Plays b's loop: reads, and while jobs are out waits for a worker's
    // wake-up before it reads again; returns what the last call returned.
    bool drive_b() {
        for (int round = 0; round < 100000; ++round) {
            const size_t seen = b_wake_.calls();
            const bool ok = b_->on_readable();
            most_held_ = std::max(most_held_, b_->receive_held());
            if (!ok) return false;
            if (b_->open_jobs_in_flight() == 0 && to_b_->bytes.empty() && !to_b_->ended) return true;
            if (b_->open_jobs_in_flight() != 0) {
                EXPECT_TRUE(b_wake_.wait_beyond(seen)) << "no worker woke the loop";
            }
        }
        ADD_FAILURE() << "the records were never all delivered";
        return false;
    }
    uint64_t most_held_ = 0;
};

class PipelinedReceive : public ::testing::Test, protected WorkersOn, protected ReceivePair {
protected:
    void SetUp() override {
        if (pool.workers() == 0) GTEST_SKIP() << "the process's crypto pool was made without workers before this test";
        set_up();
    }
};

size_t frame_4000(uint32_t) { return 4000; }

// Records opened on two workers in jobs of uneven size are delivered whole
// and in record order, every wake-up asking for a read.
TEST_F(PipelinedReceive, BulkOpenedOnTheWorkersIsDeliveredWholeAndInOrder) {
    constexpr uint32_t kFrames = 160;
    send_numbered(kFrames, uneven_size);
    ASSERT_TRUE(drive_b());
    expect_whole_and_in_order(b_sink_.frames, 1, kFrames, uneven_size);
    EXPECT_EQ(b_->receive_record_number(), kFrames);
    EXPECT_GT(b_->open_jobs_posted(), 0u) << "nothing was opened on the workers";
    for (uint32_t flags : b_wake_.flags()) EXPECT_EQ(flags, kPollReadable);
    for (uint64_t id : b_wake_.ids()) EXPECT_EQ(id, 2u);
}

// A small record with nothing being opened is delivered in the read itself.
TEST_F(PipelinedReceive, APingWithNothingAheadIsOpenedInTheReadItself) {
    send_text(*a_, 3, "ping");
    ASSERT_TRUE(a_->flush());
    ASSERT_TRUE(b_->on_readable());
    EXPECT_EQ(b_->open_jobs_in_flight(), 0u);
    ASSERT_EQ(b_sink_.frames.size(), 1u);
    EXPECT_EQ(text_of(b_sink_.frames[0]), "ping");
    EXPECT_EQ(b_wake_.calls(), 0u);
}

// A peer that floods records while nothing is opened (the workers held):
// the reader stops at the mark, stops watching for reads, and a readable
// event meanwhile reads nothing; once the workers run, everything arrives.
TEST_F(PipelinedReceive, AFloodStopsTheReadsAtTheMarkUntilRecordsAreDelivered) {
    constexpr uint32_t kFrames = 1000;  // about 4 MiB
    send_numbered(kFrames, frame_4000);
    const size_t sent = to_b_->bytes.size();
    // The mark plus what one buffer may have grown by in its last read.
    constexpr uint64_t kBound = StreamTransport::kOpenAheadMark + StreamTransport::kOpenAheadMark / 2;
    {
        WorkerGate gate(pool);
        ASSERT_TRUE(b_->on_readable());
        EXPECT_TRUE(b_->reads_paused());
        EXPECT_FALSE(b_probe_->want_read);
        EXPECT_LE(b_->receive_held(), kBound);
        EXPECT_GT(b_->open_jobs_in_flight(), 0u);
        EXPECT_TRUE(b_sink_.frames.empty());
        EXPECT_GT(to_b_->bytes.size(), sent - kBound);
        const size_t offers = b_probe_->read_offers.size();
        ASSERT_TRUE(b_->on_readable());
        EXPECT_EQ(b_probe_->read_offers.size(), offers) << "read on at the mark";
    }
    ASSERT_TRUE(drive_b());
    EXPECT_LE(most_held_, kBound);
    EXPECT_TRUE(to_b_->bytes.empty());
    EXPECT_TRUE(b_probe_->want_read);
    expect_whole_and_in_order(b_sink_.frames, 1, kFrames, frame_4000);
}

// How long the held jobs keep the loop waiting beyond what they save it:
// well over the debt after which a loop stops handing its jobs out.
constexpr auto kHold = std::chrono::milliseconds(5);

// Sends `frames` more numbered frames of 4,000 bytes from a, from `sent` on.
void send_more(TransportPair& pair, uint32_t& sent, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i, ++sent) {
        ASSERT_TRUE(pair.a_->send(make_frame_word(3, 0, 0), numbered_payload(0, sent, frame_4000), 0, 0, 0));
    }
    ASSERT_TRUE(pair.a_->flush());
}

// A loop whose seal jobs were held by stopped workers long after it wanted
// them seals its next jobs itself: they go out while the workers are still
// stopped. Later jobs go to the workers again.
TEST_F(PipelinedPair, ALoopHeldByStoppedWorkersSealsItsNextJobsItselfThenTriesTheWorkersAgain) {
    uint32_t sent = 0;
    const auto send_bulk = [&](uint32_t frames) { send_more(*this, sent, frames); };
    {
        WorkerGate gate(pool);
        send_bulk(40);
        ASSERT_GT(a_->seal_jobs_in_flight(), 0u);  // the loop now waits for the front job
        std::this_thread::sleep_for(kHold);
    }
    drive_until_written();
    const uint64_t posted = a_->seal_jobs_posted();
    {
        WorkerGate gate(pool);
        send_bulk(40);
        EXPECT_EQ(a_->seal_jobs_posted(), posted) << "the jobs after the held ones went to the workers";
        EXPECT_EQ(a_->seal_jobs_in_flight(), 0u);
        EXPECT_EQ(a_->path_stats().queued, 0u) << "not everything was written with the workers stopped";
    }
    pump();
    for (int round = 0; round < 5000 && a_->seal_jobs_posted() == posted; ++round) {
        send_bulk(10);
        drive_until_written();
        pump();
    }
    EXPECT_GT(a_->seal_jobs_posted(), posted) << "the loop never tried the workers again";
    expect_whole_and_in_order(b_sink_.frames, 1, sent, frame_4000);
}

// The same for open jobs: the next are opened in the read itself and
// delivered while the workers are still stopped.
TEST_F(PipelinedReceive, ALoopHeldByStoppedWorkersOpensItsNextJobsItselfThenTriesTheWorkersAgain) {
    uint32_t sent = 0;
    const auto send_bulk = [&](uint32_t frames) { send_more(*this, sent, frames); };
    {
        WorkerGate gate(pool);
        send_bulk(40);
        ASSERT_TRUE(b_->on_readable());
        ASSERT_GT(b_->open_jobs_in_flight(), 0u);  // the loop now waits for the front job
        std::this_thread::sleep_for(kHold);
    }
    ASSERT_TRUE(drive_b());
    const uint64_t posted = b_->open_jobs_posted();
    {
        WorkerGate gate(pool);
        send_bulk(40);
        ASSERT_TRUE(b_->on_readable());
        EXPECT_EQ(b_->open_jobs_posted(), posted) << "the jobs after the held ones went to the workers";
        EXPECT_EQ(b_->open_jobs_in_flight(), 0u);
        EXPECT_EQ(b_sink_.frames.size(), sent) << "not everything was delivered with the workers stopped";
    }
    for (int round = 0; round < 5000 && b_->open_jobs_posted() == posted; ++round) {
        send_bulk(10);
        ASSERT_TRUE(drive_b());
    }
    EXPECT_GT(b_->open_jobs_posted(), posted) << "the loop never tried the workers again";
    expect_whole_and_in_order(b_sink_.frames, 1, sent, frame_4000);
}

struct EndCase {
    const char* name;
    uint32_t at;  // the record the peer spoils or cuts
    enum { kFlipBody, kHugeLength, kEndInside } how;
    size_t delivered;
    CloseReason reason;
};

// However the stream ends behind records still being opened, the records
// before the end are delivered and nothing behind it, and the reason is the
// one the loop would give alone.
TEST(PipelinedReceiveEnd, TheStreamEndsAfterTheRecordsBeforeABadRecordOrTheEnd) {
    WorkersOn workers;
    if (workers.pool.workers() == 0) GTEST_SKIP() << "the process's crypto pool was made without workers";
    constexpr uint32_t kFrames = 64;
    const EndCase cases[] = {
        {"a record that does not open", 20, EndCase::kFlipBody, 20, CloseReason::ProtocolError},
        {"a length no record may have", 20, EndCase::kHugeLength, 20, CloseReason::ProtocolError},
        {"the peer ends the stream inside a record", 40, EndCase::kEndInside, 40, CloseReason::PeerClosed},
        {"the peer ends the stream after every record", kFrames, EndCase::kEndInside, kFrames,
         CloseReason::PeerClosed},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivePair f;
        f.set_up();
        f.send_numbered(kFrames, frame_4000);
        const std::vector<size_t> starts = f.record_starts();
        ASSERT_EQ(starts.size(), kFrames);
        std::deque<uint8_t>& wire = f.to_b_->bytes;
        switch (c.how) {
            case EndCase::kFlipBody:
                wire[starts[c.at] + 100] ^= 1;
                break;
            case EndCase::kHugeLength:
                wire[starts[c.at]] = 0x04;
                wire[starts[c.at] + 3] = 0x01;
                break;
            case EndCase::kEndInside:
                if (c.at < kFrames) wire.resize(starts[c.at] + 10);
                f.to_b_->ended = true;
                break;
        }
        {
            // What is read is handed out before any job is opened.
            WorkerGate gate(workers.pool);
            ASSERT_TRUE(f.b_->on_readable());
            EXPECT_GT(f.b_->open_jobs_in_flight(), 1u);
        }
        EXPECT_FALSE(f.drive_b());
        EXPECT_EQ(f.b_->close_reason(), c.reason);
        EXPECT_EQ(f.b_->state(), StreamState::Closed);
        ASSERT_EQ(f.b_sink_.frames.size(), c.delivered);
        expect_whole_and_in_order(f.b_sink_.frames, 1, static_cast<uint32_t>(c.delivered), frame_4000);
    }
}

// A transport closed, or destroyed, while its records are being opened:
// nothing more is delivered, and the workers finish the jobs into buffers of
// their own without calling the waker again.
TEST(PipelinedReceiveEnd, AStreamClosedOrDestroyedWithOpenJobsOutIsLeftAlone) {
    WorkersOn workers;
    if (workers.pool.workers() == 0) GTEST_SKIP() << "the process's crypto pool was made without workers";
    for (const bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "closed, then destroyed" : "destroyed");
        std::atomic<bool> gone{false};
        std::atomic<int> late_calls{0};
        ReceivePair f;
        f.set_up();
        f.send_numbered(64, frame_4000);
        {
            WorkerGate gate(workers.pool);
            ASSERT_TRUE(f.b_->on_readable());
            ASSERT_GT(f.b_->open_jobs_in_flight(), 0u);
            f.b_->set_waker([&](uint64_t, uint32_t) {
                if (gone.load()) ++late_calls;
            });
            if (close_first) {
                f.b_->close(CloseReason::LocalClose);
                EXPECT_EQ(f.b_->open_jobs_in_flight(), 0u);
            }
            f.b_.reset();
            gone = true;
        }
        { WorkerGate every_task_before_it_done(workers.pool); }
        EXPECT_EQ(late_calls.load(), 0);
        EXPECT_TRUE(f.b_sink_.frames.empty());
    }
}

// Over loopback TCP between two reactors: several threads hand one
// connection frames at once while its records are sealed on the workers;
// the peer gets each thread's frames whole and in order, and a connection
// closed with records still being sealed leaves both loops working.
TEST(PipelinedReactors, FramesFromSeveralThreadsArriveWholeAndInOrder) {
    WorkersOn workers;
    if (workers.pool.workers() == 0) GTEST_SKIP() << "the process's crypto pool was made without workers";
    NoiseSecurity a_security(make_identity(), "tolvenbridge/test");
    NoiseSecurity b_security(make_identity(), "tolvenbridge/test");
    testing::RecordingDelegate a_delegate;
    testing::RecordingDelegate b_delegate;
    std::mutex frames_mutex;
    std::condition_variable frames_changed;
    std::vector<Bytes> frames;
    // The hook runs after the delegate counted the frame, so the count alone
    // can be reached before the last payload is kept here.
    b_delegate.frame_hook = [&](Connection&, const Frame& frame) {
        {
            std::lock_guard lock(frames_mutex);
            frames.emplace_back(frame.payload.begin(), frame.payload.end());
        }
        frames_changed.notify_all();
    };
    Reactor a(0, &a_delegate, &a_security);
    Reactor b(1, &b_delegate, &b_security);
    a.start();
    b.start();
    auto link = [&] {
        const auto [client, server] = testing::connect_loopback_tcp();
        const uint64_t a_id = a.take_id();
        const uint64_t b_id = b.take_id();
        b.adopt_link(b_id, std::make_unique<TcpLink>(server, &b), false, true);
        a.adopt_link(a_id, std::make_unique<TcpLink>(client, &a), true, true);
        EXPECT_TRUE(a_delegate.wait_for_count(testing::DelegateEvent::Connected, a_id, 1));
        EXPECT_TRUE(b_delegate.wait_for_count(testing::DelegateEvent::Connected, b_id, 1));
        return std::pair{a_id, b_id};
    };

    const auto [a_id, b_id] = link();
    constexpr size_t kSenders = 4;
    constexpr uint32_t kEach = 100;
    std::vector<std::thread> senders;
    for (size_t t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const Bytes payload = numbered_payload(static_cast<uint8_t>(t), i);
                a.send_frame(a_id, make_frame_word(3, 0, 0), payload, 0, 0, 0, nullptr);
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(b_delegate.wait_for_count(testing::DelegateEvent::FrameIn, b_id, kSenders * kEach));
    {
        std::unique_lock lock(frames_mutex);
        ASSERT_TRUE(frames_changed.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return frames.size() >= kSenders * kEach; }));
        expect_whole_and_in_order(frames, kSenders, kEach);
    }
    EXPECT_EQ(a_delegate.count(testing::DelegateEvent::Closed, a_id), 0u);

    // Closed in the task that queued a burst: its records are still with the
    // workers when the close takes effect at the end of the pass.
    const auto [c_id, d_id] = link();
    a.post([&a, c_id = c_id] {
        Connection* c = a.lookup_connection(c_id);
        if (c == nullptr) return;
        for (uint32_t i = 0; i < 48; ++i) c->send(make_frame_word(3, 0, 0), numbered_payload(0, i * 4), 0, 0, 0);
        a.close_connection(c_id, CloseReason::LocalClose);
    });
    EXPECT_EQ(a_delegate.wait_closed(c_id), CloseReason::LocalClose);
    EXPECT_TRUE(b_delegate.wait_closed(d_id).has_value());
    EXPECT_EQ(b_delegate.count(testing::DelegateEvent::FrameIn, d_id), 48u);  // all written at the close

    // Both loops still carry frames, and stopping with records out is clean.
    const auto [e_id, f_id] = link();
    for (uint32_t i = 0; i < 32; ++i) a.send_frame(e_id, make_frame_word(3, 0, 0), numbered_payload(0, i * 4), 0, 0, 0, nullptr);
    EXPECT_TRUE(b_delegate.wait_for_count(testing::DelegateEvent::FrameIn, f_id, 32));
    for (uint32_t i = 0; i < 32; ++i) a.send_frame(e_id, make_frame_word(3, 0, 0), numbered_payload(0, i * 4), 0, 0, 0, nullptr);
    a.stop();
    b.stop();
}

}  // namespace
}  // namespace libkvel
