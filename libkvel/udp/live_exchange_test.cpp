// A live-message sender and receiver joined over a simulated lossy path with
// virtual time, no sockets and no sleeping. The sender is what a connection
// has for live data: its send store, its loss recovery and the packet
// assembler with its repair planner, which learns the loss rate from the
// recovery's totals. The receiver parses the frames, reassembles and repairs
// messages and sends real Ack frames back over the same path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>

#include "libkvel/udp/ack_tracker.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/live_receive_store.h"
#include "libkvel/udp/live_send_store.h"
#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/packet_assembler.h"
#include "libkvel/udp/repair_budget.h"
#include "libkvel/udp/stream_set.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint32_t kWord = 11 | (3u << 16);
constexpr size_t kOverhead = 16;  // the tag of a sealed packet, which this path leaves out
constexpr uint64_t kStart = 1000 * kMs;
constexpr uint64_t kReceiverProbeInterval = 30 * kMs;

// The payload of message n: its number, then bytes that follow from it.
Bytes payload_for(uint64_t n, size_t size) {
    Bytes b(size);
    std::memcpy(b.data(), &n, sizeof(n));
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (size_t i = sizeof(n); i < size; ++i) b[i] = static_cast<uint8_t>(rng());
    return b;
}

struct PathConfig {
    uint64_t delay = 20 * kMs;  // one way
    double loss = 0.05;         // each packet, both ways
    uint64_t packet_interval = 500 * kUs;  // the path's rate: one full packet per interval
    bool repair = true;
    uint64_t step = 50 * kUs;
    uint32_t seed = 1;
};

// What one message went through, by its payload number.
struct Outcome {
    uint64_t deadline = 0;
    int notices = 0;
    bool delivered_notice = false;
    uint64_t notice_time = 0;
    int received = 0;  // times the receiver handed it on
    uint64_t received_at = 0;
    bool retransmission_arrived_first = false;
};

class LivePath final : public FrameSink {
public:
    explicit LivePath(PathConfig config) : config_(config), rng_(config.seed) {
        planner_.enabled = config.repair;
        planner_.session_overhead = kOverhead;
        planner_.estimator = &estimator;
    }

    uint64_t now() const { return now_; }

    void send(size_t size, uint64_t lifetime, uint8_t cls = 0) {
        const uint64_t n = next_number_++;
        const Bytes payload = payload_for(n, size);
        const uint64_t deadline = now_ + lifetime;
        // Ids and payload numbers both count from 0, one per message.
        EXPECT_EQ(sender.enqueue(kWord, payload, deadline, n + 1, cls), n);
        outcomes[n].deadline = deadline;
    }

    void run_for(uint64_t duration) {
        const uint64_t end = now_ + duration;
        while (now_ < end) step();
    }

    // Until nothing is left in flight or queued on either side.
    void run_until_quiet(uint64_t most) {
        const uint64_t end = now_ + most;
        while (now_ < end && (sender.live_messages() > 0 || !to_receiver_.empty() || receiver.partial_count() > 0)) {
            step();
        }
    }

    LiveSendStore sender;
    LossRecovery recovery{1, static_cast<int64_t>(kStart), 1};
    LossRateEstimator estimator;
    LiveReceiveStore receiver;
    AckTracker acks;
    SharedReceiveLimit shared{64 * 1024 * 1024, 0};
    ReceiveBudget budget{&shared};
    std::map<uint64_t, Outcome> outcomes;
    uint64_t refused_packets = 0;
    uint64_t retransmissions = 0;
    uint64_t late_retransmissions = 0;  // pieces sent again when they could no longer arrive in time
    uint64_t most_buffered = 0;
    bool gave_up = false;

    // FrameSink: the recovery's verdicts go back to the send store.
    void on_frames_acked(const FrameRing& frames, size_t first, size_t count) override {
        for (size_t i = first; i < first + count; ++i) {
            const FrameRecord& r = frames[i];
            if (r.kind == FrameRecord::LivePiece) sender.on_piece_acked(r.value, r.aux, r.length);
            if (r.kind == FrameRecord::RepairSymbol) sender.on_repair_acked(r.value, r.aux);
        }
    }
    void on_frames_lost(const FrameRing& frames, size_t first, size_t count) override {
        for (size_t i = first; i < first + count; ++i) {
            const FrameRecord& r = frames[i];
            if (r.kind == FrameRecord::LivePiece) sender.on_piece_lost(r.value, r.aux, r.length);
            if (r.kind == FrameRecord::RepairSymbol) sender.on_repair_lost(r.value, r.aux);
        }
    }
    bool has_pending() const override { return sender.retransmit_bytes() > 0; }

private:
    void step() {
        deliver_data();
        send_ack();
        deliver_acks();
        while (!ack_confirmations_.empty() && ack_confirmations_.front().first <= now_) {
            acks.on_ack_delivered(ack_confirmations_.front().second);
            ack_confirmations_.pop_front();
        }
        if (const auto due = recovery.next_deadline(); due && *due <= static_cast<int64_t>(now_) && !gave_up) {
            const int result = recovery.on_timer(static_cast<int64_t>(now_), *this);
            if (result == LossRecovery::TimerProbe) transmit(true);
            if (result == LossRecovery::TimerGiveUp) {
                ADD_FAILURE() << "the sender gave up on the path";
                gave_up = true;
            }
        }
        sender.tick(now_, half_srtt(), {1220, static_cast<int64_t>(config_.packet_interval)});
        recovery.set_live_pending(sender.has_pending());
        collect_notices();
        if (now_ >= next_send_ && sender.has_pending()) {
            transmit(false);
            next_send_ = now_ + config_.packet_interval;
        }
        receiver.expire(now_, budget);
        now_ += config_.step;
    }

    uint64_t half_srtt() const {
        return recovery.has_rtt_sample() ? static_cast<uint64_t>(recovery.srtt() / 2) : 0;
    }

    bool lost() { return std::bernoulli_distribution(config_.loss)(rng_); }

    // One packet the way the connection builds it, without sealing.
    void transmit(bool probe) {
        std::array<uint8_t, kDatagramSize> datagram{};
        const uint64_t number = recovery.next_packet_number();
        const auto largest = recovery.largest_acked();
        const size_t header = write_short_header(
            datagram.data(), 1, number, packet_number_length(number, largest.value_or(0), largest.has_value()));
        uint8_t* const frames = datagram.data() + header;
        const size_t records_before = recovery.frames().size();
        PacketAssembler a(frames, datagram.data() + kDatagramSize - kOverhead, recovery);
        a.add_live(sender, planner_, now_);
        if (probe && !a.ack_eliciting() && !a.add_probe(streams_, sender, now_)) a.add_ping(true);
        if (a.written() == 0) {
            recovery.drop_unsent_frames();
            return;
        }
        for (size_t i = records_before; i < recovery.frames().size() && !probe; ++i) {
            const FrameRecord& r = recovery.frames()[i];
            if (r.kind != FrameRecord::LivePiece) continue;
            uint32_t& sent_end = first_sent_end_[r.value];
            if (r.aux < sent_end && now_ + config_.delay >= outcomes[r.value].deadline) ++late_retransmissions;
            sent_end = std::max<uint32_t>(sent_end, r.aux + r.length);
        }
        recovery.on_packet_sent(static_cast<int64_t>(now_), static_cast<uint32_t>(header + a.written() + kOverhead),
                                a.ack_eliciting(), a.carries_data(), a.retransmission());
        if (a.retransmission()) {
            retransmitted_.insert(number);
            ++retransmissions;
        }
        if (!lost()) to_receiver_.push_back({now_ + config_.delay, {number, Bytes(frames, frames + a.written())}});
    }

    void deliver_data() {
        while (!to_receiver_.empty() && to_receiver_.front().first <= now_) {
            const auto [number, payload] = std::move(to_receiver_.front().second);
            to_receiver_.pop_front();
            FrameReader reader(payload);
            ParsedFrame f;
            bool dropped = false;
            while (reader.next(f)) {
                if (f.type == FrameType::Ping) continue;
                LiveAnswer a = LiveAnswer::Accepted;
                uint64_t id = 0;
                if (f.type == FrameType::Message || f.type == FrameType::MessagePiece) {
                    id = f.message.message_id;
                    check_time_left(id, f.message.deadline_ms);
                    if (!dropped) a = receiver.on_piece(f.message, now_, kReceiverProbeInterval, budget, config_.delay);
                } else if (f.type == FrameType::Repair) {
                    id = f.repair.message_id;
                    check_time_left(id, f.repair.deadline_ms);
                    if (!dropped) a = receiver.on_repair(f.repair, now_, kReceiverProbeInterval, budget, config_.delay);
                } else {
                    ADD_FAILURE() << "unexpected frame " << static_cast<int>(f.type);
                }
                ASSERT_NE(a, LiveAnswer::Disagrees);
                dropped |= a == LiveAnswer::NoMemory;
                if (retransmitted_.count(number)) retransmission_seen_.insert(id);
            }
            ASSERT_FALSE(reader.error());
            if (dropped) {
                ++refused_packets;  // not acknowledged: the sender will find it lost
            } else {
                const bool out_of_order = acks.any_received() && number != acks.largest() + 1;
                acks.record(number, static_cast<int64_t>(now_), static_cast<int64_t>(4 * config_.delay));
                acks.on_ack_eliciting(out_of_order, static_cast<int64_t>(now_));
            }
            most_buffered = std::max(most_buffered, receiver.buffered());
            hand_on();
        }
    }

    void send_ack() {
        if (!acks.due(static_cast<int64_t>(now_))) return;
        std::array<uint8_t, kDatagramSize> frame{};
        uint64_t largest = 0;
        const size_t n = acks.write(frame.data(), frame.size() - 13 - kOverhead, static_cast<int64_t>(now_), largest);
        acks.clear_schedule();
        if (n > 0 && !lost()) to_sender_.push_back({now_ + config_.delay, Bytes(frame.begin(), frame.begin() + n)});
    }

    void deliver_acks() {
        while (!to_sender_.empty() && to_sender_.front().first <= now_) {
            const Bytes packet = std::move(to_sender_.front().second);
            to_sender_.pop_front();
            FrameReader reader(packet);
            ParsedFrame f;
            ASSERT_TRUE(reader.next(f));
            ASSERT_EQ(f.type, FrameType::Ack);
            ASSERT_TRUE(recovery.on_ack_received(f.ack, static_cast<int64_t>(now_), *this));
            // The sender's own acknowledgement of it, which this path does not lose.
            ack_confirmations_.push_back({now_ + config_.delay, f.ack.largest});
        }
    }

    // A frame carries the time its message had left when it was sent, in
    // whole milliseconds rounded up.
    void check_time_left(uint64_t id, uint64_t ms) {
        const uint64_t sent = now_ - config_.delay;
        const uint64_t deadline = outcomes[id].deadline;
        if (sent >= deadline) {
            EXPECT_EQ(ms, 0u) << "message " << id;
            return;
        }
        EXPECT_GE(sent + ms * kMs, deadline) << "message " << id;
        EXPECT_LT(sent + ms * kMs, deadline + kMs) << "message " << id;
    }

    // Takes every finished message the way the connection would and checks
    // its bytes and the deadline it arrived with.
    void hand_on() {
        ByteBuffer& in = receiver.inline_messages();
        while (!in.empty()) {
            uint64_t size = 0;
            const size_t prefix = read_varint(in.data(), in.size(), size);
            uint64_t local_deadline = 0;
            std::memcpy(&local_deadline, in.data() + prefix, 8);
            check_message(ByteView(in.data() + prefix + 8, size), local_deadline);
            in.consume(prefix + 8 + size);
        }
        auto& done = receiver.completed();
        while (!done.empty()) {
            check_message(done.front().bytes, done.front().local_deadline);
            done.pop_front();
        }
    }

    void check_message(ByteView m, uint64_t local_deadline) {
        ASSERT_GE(m.size(), 12u);
        uint64_t n = 0;
        std::memcpy(&n, m.data() + 4, sizeof(n));
        const Bytes expected = payload_for(n, m.size() - 4);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), m.begin() + 4)) << "message " << n;
        Outcome& o = outcomes[n];
        ++o.received;
        o.received_at = now_;
        o.retransmission_arrived_first = retransmission_seen_.count(n) > 0;
        // The frames carry the time left in whole milliseconds, rounded up;
        // the receiver takes off the half round trip the frame spent on the way.
        EXPECT_GE(local_deadline, o.deadline) << "message " << n;
        EXPECT_LE(local_deadline, o.deadline + kMs) << "message " << n;
    }

    void collect_notices() {
        for (const auto& c : sender.completions()) {
            EXPECT_EQ(c.frame_type, 11);
            Outcome& o = outcomes[c.tag - 1];
            ++o.notices;
            o.delivered_notice = c.delivered;
            o.notice_time = now_;
        }
        sender.completions().clear();
    }

    struct DataPacket {
        uint64_t number = 0;
        Bytes frames;
    };

    PathConfig config_;
    std::mt19937 rng_;
    RepairPlanner planner_;
    StreamSet streams_;  // none: only live data is sent
    uint64_t now_ = kStart;
    uint64_t next_send_ = 0;
    uint64_t next_number_ = 0;
    std::deque<std::pair<uint64_t, DataPacket>> to_receiver_;
    std::deque<std::pair<uint64_t, Bytes>> to_sender_;
    std::deque<std::pair<uint64_t, uint64_t>> ack_confirmations_;
    std::set<uint64_t> retransmitted_;        // packet numbers
    std::set<uint64_t> retransmission_seen_;  // message ids
    std::map<uint64_t, uint32_t> first_sent_end_;
};

void expect_settled(LivePath& path) {
    EXPECT_EQ(path.budget.buffered(), 0u);
    EXPECT_EQ(path.shared.usage, 0u);
    EXPECT_EQ(path.receiver.buffered(), 0u);
    EXPECT_FALSE(path.sender.has_pending());
    for (const auto& [n, o] : path.outcomes) {
        EXPECT_EQ(o.notices, 1) << "message " << n;
        EXPECT_LE(o.received, 1) << "message " << n;
        if (o.delivered_notice) {
            EXPECT_EQ(o.received, 1) << "delivered per the sender but never handed on: " << n;
        }
    }
}

struct Tally {
    size_t messages = 0;
    size_t received = 0;
    size_t in_time = 0;
    size_t needed_retransmission = 0;
    double loss_estimate = 0;
    uint64_t repair_bytes = 0;
};

// 10 kB messages every 10 ms at the path's loss; the first `warm_up` of
// them let the round trip and the loss estimate form and are not counted.
Tally media_stream(PathConfig config, uint64_t lifetime, int warm_up, int counted) {
    LivePath path(config);
    for (int i = 0; i < warm_up + counted; ++i) {
        path.send(9996, lifetime);
        path.run_for(10 * kMs);
    }
    path.run_until_quiet(5000 * kMs);
    expect_settled(path);
    Tally t;
    for (const auto& [n, o] : path.outcomes) {
        if (n < static_cast<uint64_t>(warm_up)) continue;
        ++t.messages;
        t.received += o.received;
        t.in_time += o.received && o.received_at <= o.deadline;
        t.needed_retransmission += o.received && o.retransmission_arrived_first;
    }
    t.loss_estimate = path.estimator.rate();
    t.repair_bytes = path.sender.repair_bytes_sent();
    return t;
}

struct LossCase {
    const char* name;
    double loss;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
const LossCase kLosses[] = {{"two_percent", 0.02}, {"five_percent", 0.05}, {"ten_percent", 0.10}};

// The same stream at the row's loss, with repair and without.
class LiveExchangeLoss : public ::testing::TestWithParam<LossCase> {
protected:
    void run_both(uint64_t lifetime) {
        PathConfig config;
        config.loss = GetParam().loss;
        with = media_stream(config, lifetime, 200, 300);
        config.repair = false;
        without = media_stream(config, lifetime, 200, 300);
    }

    Tally with;
    Tally without;
};

// The share of 10 kB messages (9 packets) that lose no packet.
double untouched_share(double loss) { return std::pow(1 - loss, 9); }

TEST_P(LiveExchangeLoss, RepairSavesMostRetransmissionsAtTheMeasuredLossRate) {
    // With a 300 ms deadline a retransmission still arrives in time, and
    // repair is planned for a miss of at most 10 %.
    run_both(300 * kMs);
    EXPECT_GE(with.received, 297u);
    EXPECT_GE(without.received, 297u);
    // The estimate comes from what the recovery found lost, not a fixed figure.
    EXPECT_GT(with.loss_estimate, GetParam().loss * 0.6);
    EXPECT_LT(with.loss_estimate, GetParam().loss * 1.5);
    EXPECT_GT(without.needed_retransmission, 300 * (1 - untouched_share(GetParam().loss)) / 2);
    EXPECT_LT(with.needed_retransmission * 3, without.needed_retransmission)
        << "of " << with.received << " with " << with.repair_bytes << " repair bytes";
    EXPECT_EQ(without.repair_bytes, 0u);
}

TEST_P(LiveExchangeLoss, DeadlinesTooCloseForARetransmissionAreMetByRepair) {
    // A 60 ms deadline on a 40 ms round trip: a lost piece is found lost
    // when the time to send it again has passed, so only repair helps.
    run_both(60 * kMs);
    EXPECT_GE(with.in_time, 291u) << "with " << with.repair_bytes << " repair bytes, loss estimate "
                                  << with.loss_estimate;
    EXPECT_EQ(without.needed_retransmission, 0u);
    EXPECT_LT(without.in_time, 300 * (untouched_share(GetParam().loss) + 0.1));
    EXPECT_EQ(without.in_time, without.received) << "nothing arrives late";
}

INSTANTIATE_TEST_SUITE_P(LiveExchange, LiveExchangeLoss, ::testing::ValuesIn(kLosses),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LiveExchange, NoRepairIsSentOnALosslessPath) {
    PathConfig config;
    config.loss = 0;
    const Tally t = media_stream(config, 60 * kMs, 0, 300);
    EXPECT_EQ(t.in_time, 300u);
    EXPECT_EQ(t.repair_bytes, 0u);
    EXPECT_EQ(t.loss_estimate, 0.0);
}

TEST(LiveExchange, LateMessagesAreDroppedAtTheirHorizon) {
    // A 100 ms deadline on a 20 ms path whose losses show after a round
    // trip leaves time for one retransmission, not two.
    PathConfig config;
    config.repair = false;
    config.loss = 0.1;
    config.seed = 7;
    LivePath path(config);
    for (int i = 0; i < 400; ++i) {
        path.send(4996, 100 * kMs);
        path.run_for(10 * kMs);
    }
    path.run_until_quiet(5000 * kMs);
    expect_settled(path);
    size_t dropped = 0;
    for (const auto& [n, o] : path.outcomes) {
        if (o.delivered_notice) continue;
        ++dropped;
        EXPECT_EQ(o.received, 0) << n;
        EXPECT_GE(o.notice_time, o.deadline - config.delay) << "dropped before its horizon: " << n;
    }
    EXPECT_GT(path.retransmissions, 50u);
    EXPECT_EQ(path.late_retransmissions, 0u);
    EXPECT_GT(dropped, 5u);
    EXPECT_LT(dropped, 60u);
}

TEST(LiveExchange, TheOldestGoesBeyond1024Messages) {
    PathConfig config;
    config.loss = 0.01;
    config.packet_interval = 20 * kUs;
    config.step = 10 * kUs;
    LivePath path(config);
    for (int i = 0; i < 1100; ++i) path.send(96, 10000 * kMs);
    EXPECT_EQ(path.sender.live_messages(), 1024u);
    path.run_until_quiet(10000 * kMs);
    expect_settled(path);
    for (const auto& [n, o] : path.outcomes) {
        EXPECT_EQ(o.delivered_notice, n >= 76) << n;
        EXPECT_EQ(o.received, n >= 76 ? 1 : 0) << n;
    }
    EXPECT_EQ(path.sender.messages_dropped_unsent(), 76u);
}

TEST(LiveExchange, ReceiveMemoryStaysWithinItsBound) {
    // Three 4 MiB messages over a lossy path: a message with holes keeps its
    // memory, and a second one does not fit beside it in 8 MiB + 8 until it
    // is done; the refused packets go unacknowledged and come again.
    PathConfig config;
    config.packet_interval = 10 * kUs;
    config.step = 10 * kUs;
    config.delay = 5 * kMs;
    LivePath path(config);
    for (int i = 0; i < 3; ++i) path.send(4 * 1024 * 1024, 20000 * kMs);
    path.run_until_quiet(20000 * kMs);
    expect_settled(path);
    EXPECT_GT(path.refused_packets, 0u);
    EXPECT_LE(path.most_buffered, LiveReceiveStore::kMaxBuffered);
    for (const auto& [n, o] : path.outcomes) EXPECT_EQ(o.received, 1) << n;
}

}  // namespace
}  // namespace libkvel::udp
