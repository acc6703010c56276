// A live-message sender and receiver connected through the real frame
// writers and reader over a simulated lossy path with virtual time: no
// sockets and no sleeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "libkvel/udp/frame.h"
#include "libkvel/udp/live_receive_store.h"
#include "libkvel/udp/live_send_store.h"
#include "libkvel/udp/repair_budget.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint32_t kWord = 11 | (3u << 16);
constexpr size_t kRoom = 1200;        // frame bytes in one packet
constexpr uint32_t kSymbolLimit = 1151;

// The payload of message n: its number, then bytes that follow from it.
Bytes payload_for(uint64_t n, size_t size) {
    Bytes b(size);
    std::memcpy(b.data(), &n, sizeof(n));
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (size_t i = sizeof(n); i < size; ++i) b[i] = static_cast<uint8_t>(rng());
    return b;
}

struct PathConfig {
    uint64_t delay = 20 * kMs;           // one way
    double loss = 0.05;
    uint64_t packet_interval = 500 * kUs;  // pacing: one packet of 1220 bytes per interval
    bool repair = true;
    uint64_t step = 50 * kUs;
    uint32_t seed = 1;
};

struct Record {
    bool repair = false;
    uint64_t id = 0;
    uint32_t offset = 0;  // or the repair number
    uint32_t length = 0;
};

struct Packet {
    uint64_t number = 0;
    uint64_t sent_at = 0;
    Bytes payload;
    std::vector<Record> records;
};

// What one message went through, by its payload number.
struct Outcome {
    uint64_t deadline = 0;
    int notices = 0;
    bool delivered_notice = false;
    uint64_t notice_time = 0;
    int received = 0;  // times the receiver handed it on
    bool retransmission_arrived_first = false;
};

class LivePath {
public:
    explicit LivePath(PathConfig config) : config_(config), rng_(config.seed) {}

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
        while (now_ < end && (sender.live_messages() > 0 || !in_flight_.empty() || receiver.partial_count() > 0)) {
            step();
        }
    }

    LiveSendStore sender;
    LiveReceiveStore receiver;
    SharedReceiveLimit shared{64 * 1024 * 1024, 0};
    ReceiveBudget budget{&shared};
    std::map<uint64_t, Outcome> outcomes;
    uint64_t refused_packets = 0;
    uint64_t retransmissions = 0;
    uint64_t late_retransmissions = 0;  // sent at or after the message's horizon
    uint64_t most_buffered = 0;

private:
    void step() {
        deliver();
        acknowledge();
        detect_losses();
        sender.tick(now_, config_.delay, {1220, static_cast<int64_t>(config_.packet_interval)});
        collect_notices();
        if (now_ >= next_send_ && sender.has_pending()) {
            transmit();
            next_send_ = now_ + config_.packet_interval;
        }
        receiver.expire(now_, budget);
        now_ += config_.step;
    }

    void transmit() {
        Packet p;
        p.number = next_packet_++;
        p.sent_at = now_;
        p.payload.resize(kRoom);
        uint8_t* out = p.payload.data();
        uint8_t* const end = out + kRoom;
        bool wrote = false;
        bool has_retransmission = false;
        while (end - out >= 16) {
            auto d = sender.next_piece();
            if (!d) break;
            if (d->needs_repair_decision) {
                const auto g = RepairGeometry::for_limit(d->message_size, kSymbolLimit);
                const uint32_t r = config_.repair ? repair_count_for_loss(g.symbols_per_block(), 0.05, 0.01) : 0;
                sender.decide_repair(d->id, g, r);
                continue;
            }
            const uint64_t ms = d->deadline > now_ ? (d->deadline - now_ + kMs - 1) / kMs : 0;
            const size_t room = static_cast<size_t>(end - out);
            if (d->is_repair) {
                const size_t header = repair_frame_header_size(d->id, ms, d->message_size, d->length, d->repair_number);
                if (header + d->length > room) break;
                out = write_repair_frame_header(out, d->id, ms, d->message_size, d->length, d->repair_number);
                const ByteView symbol = sender.repair_bytes(d->id, d->repair_number);
                std::memcpy(out, symbol.data(), symbol.size());
                out += symbol.size();
                sender.on_piece_sent(*d, d->length);
                p.records.push_back({true, d->id, d->repair_number, d->length});
                wrote = true;
                continue;
            }
            uint32_t n = d->length;
            if (d->symbol_size) n = std::min(n, d->symbol_size - d->offset % d->symbol_size);
            size_t header = message_frame_header_size(d->id, ms, d->message_size, d->offset, n);
            if (header + n > room) {
                const bool whole_small = d->offset == 0 && n == d->message_size && n <= 1024;
                if (wrote && (d->symbol_size || whole_small)) break;
                header = message_frame_header_size(d->id, ms, d->message_size, d->offset, room);
                if (room <= header) break;
                n = static_cast<uint32_t>(room - header);
            }
            out = write_message_frame_header(out, d->id, ms, d->message_size, d->offset, n);
            std::memcpy(out, sender.message_bytes(d->id, d->offset).data(), n);
            out += n;
            sender.on_piece_sent(*d, n);
            p.records.push_back({false, d->id, d->offset, n});
            has_retransmission |= d->is_retransmission;
            if (d->is_retransmission && now_ + config_.delay >= d->deadline) ++late_retransmissions;
            wrote = true;
        }
        if (!wrote) return;
        p.payload.resize(static_cast<size_t>(out - p.payload.data()));
        if (has_retransmission) {
            retransmitted_.insert(p.number);
            ++retransmissions;
        }
        const bool lost = std::bernoulli_distribution(config_.loss)(rng_);
        if (!lost) to_receiver_.push_back({now_ + config_.delay, p});
        in_flight_.emplace(p.number, std::move(p));
    }

    void deliver() {
        while (!to_receiver_.empty() && to_receiver_.front().first <= now_) {
            const Packet p = std::move(to_receiver_.front().second);
            to_receiver_.pop_front();
            FrameReader reader(p.payload);
            ParsedFrame f;
            bool accepted = true;
            while (accepted && reader.next(f)) {
                LiveAnswer a = LiveAnswer::Accepted;
                uint64_t id = 0;
                if (f.type == FrameType::Message) {
                    id = f.message.message_id;
                    a = receiver.on_piece(f.message, now_, 30 * kMs, budget, config_.delay);
                } else if (f.type == FrameType::Repair) {
                    id = f.repair.message_id;
                    a = receiver.on_repair(f.repair, now_, 30 * kMs, budget, config_.delay);
                } else {
                    ADD_FAILURE() << "unexpected frame";
                }
                ASSERT_NE(a, LiveAnswer::Disagrees);
                accepted = a == LiveAnswer::Accepted;
                if (retransmitted_.count(p.number)) retransmission_seen_.insert(id);
            }
            ASSERT_FALSE(reader.error());
            if (accepted) {
                acks_.push_back({now_ + config_.delay, p.number});
            } else {
                ++refused_packets;  // not acknowledged: the sender will find it lost
            }
            most_buffered = std::max(most_buffered, receiver.buffered());
            hand_on();
        }
    }

    // Takes every finished message the way the connection would and checks its bytes.
    void hand_on() {
        ByteBuffer& in = receiver.inline_messages();
        while (!in.empty()) {
            uint64_t size = 0;
            const size_t prefix = read_varint(in.data(), in.size(), size);
            check_message(ByteView(in.data() + prefix + 8, size));
            in.consume(prefix + 8 + size);
        }
        auto& done = receiver.completed();
        while (!done.empty()) {
            check_message(done.front().bytes);
            done.pop_front();
        }
    }

    void check_message(ByteView m) {
        ASSERT_GE(m.size(), 12u);
        uint64_t n = 0;
        std::memcpy(&n, m.data() + 4, sizeof(n));
        const Bytes expected = payload_for(n, m.size() - 4);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), m.begin() + 4)) << "message " << n;
        Outcome& o = outcomes[n];
        ++o.received;
        o.retransmission_arrived_first = retransmission_seen_.count(n) > 0;
    }

    void acknowledge() {
        while (!acks_.empty() && acks_.front().first <= now_) {
            auto it = in_flight_.find(acks_.front().second);
            acks_.pop_front();
            if (it == in_flight_.end()) continue;  // already declared lost
            for (const auto& r : it->second.records) {
                if (r.repair) {
                    sender.on_repair_acked(r.id, r.offset);
                } else {
                    sender.on_piece_acked(r.id, r.offset, r.length);
                }
            }
            in_flight_.erase(it);
        }
    }

    void detect_losses() {
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            if (it->second.sent_at + 3 * config_.delay > now_) break;  // ordered by number and time
            for (const auto& r : it->second.records) {
                if (r.repair) {
                    sender.on_repair_lost(r.id, r.offset);
                } else {
                    sender.on_piece_lost(r.id, r.offset, r.length);
                }
            }
            it = in_flight_.erase(it);
        }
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

    PathConfig config_;
    std::mt19937 rng_;
    uint64_t now_ = 1000 * kMs;
    uint64_t next_send_ = 0;
    uint64_t next_number_ = 0;
    uint64_t next_packet_ = 0;
    std::deque<std::pair<uint64_t, Packet>> to_receiver_;
    std::deque<std::pair<uint64_t, uint64_t>> acks_;
    std::map<uint64_t, Packet> in_flight_;
    std::set<uint64_t> retransmitted_;
    std::set<uint64_t> retransmission_seen_;  // message ids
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
    size_t needed_retransmission = 0;
};

Tally tally(const LivePath& path) {
    Tally t;
    for (const auto& [n, o] : path.outcomes) {
        ++t.messages;
        t.received += o.received;
        t.needed_retransmission += o.received && o.retransmission_arrived_first;
    }
    return t;
}

// 10 kB messages every 10 ms with a 300 ms deadline at 5 % loss.
Tally media_stream(bool repair) {
    PathConfig config;
    config.repair = repair;
    LivePath path(config);
    for (int i = 0; i < 300; ++i) {
        path.send(9996, 300 * kMs);
        path.run_for(10 * kMs);
    }
    path.run_until_quiet(5000 * kMs);
    expect_settled(path);
    return tally(path);
}

TEST(LiveExchange, RepairCompletesMostMessagesWithoutRetransmission) {
    const Tally with = media_stream(true);
    const Tally without = media_stream(false);
    EXPECT_EQ(with.messages, 300u);
    // Nine pieces each at 5 % loss: about a third lose at least one piece.
    EXPECT_GE(without.received, 295u);
    EXPECT_GT(without.needed_retransmission, 60u);
    EXPECT_GE(with.received, 298u);
    EXPECT_LT(with.needed_retransmission, 6u) << "of " << with.received;
}

TEST(LiveExchange, LateMessagesAreDroppedAtTheirHorizon) {
    // A 100 ms deadline on a 20 ms path whose losses show after 60 ms leaves
    // time for one retransmission, not two.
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
