#include "libkvel/udp/packet_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libkvel/net/transport.h"
#include "libkvel/udp/frame.h"

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr uint64_t kLimit = 32 * 1024 * 1024;
constexpr size_t kRoom = 1220 - 13 - 16;  // a 4-byte packet number and a Noise tag

// What one assembled packet carried, frame by frame: "S<id>@<offset>+<len>",
// "L<id>@<offset>+<len>", "R<id>#<n>", "ack", "ping", "window", ...
struct Packet {
    std::vector<std::string> frames;
    size_t size = 0;
    Bytes bytes;            // the frames, with any gathered pieces put in
    size_t gathered = 0;    // pieces left in the queue's chunks
};

struct Fixture {
    LossRecovery recovery{1, 0, 7};
    StreamSet streams;
    SendCredit credit;
    LiveSendStore live;
    AckTracker acks;
    LossRateEstimator estimator;
    RepairPlanner planner{true, 16, &estimator, {}};
    std::vector<Packet> sent;
    bool gather = false;  // stream bytes stay in the chunks for the sealing

    Packet assemble(const std::function<void(PacketAssembler&)>& fill, size_t room = kRoom) {
        std::vector<uint8_t> buf(room, 0xEE);
        PacketAssembler a(buf.data(), buf.data() + buf.size(), recovery);
        PacketGathers pieces;
        if (gather) a.gather_into(&pieces);
        fill(a);
        Packet p;
        p.size = a.written();
        // What the sealing's XOR does with the pieces.
        for (size_t i = 0; i < pieces.count; ++i) {
            const AeadGather& g = pieces.pieces[i];
            EXPECT_LE(g.offset + g.length, a.written());
            std::memcpy(buf.data() + g.offset, g.source, g.length);
        }
        p.gathered = pieces.count;
        p.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(a.written()));
        FrameReader reader(buf.data(), a.written());
        ParsedFrame f;
        while (reader.next(f)) {
            switch (f.type) {
            case FrameType::Stream:
                p.frames.push_back("S" + std::to_string(f.stream.stream_id) + "@" + std::to_string(f.stream.offset) +
                                   "+" + std::to_string(f.stream.data.size()));
                break;
            case FrameType::Message:
            case FrameType::MessagePiece:
                p.frames.push_back("L" + std::to_string(f.message.message_id) + "@" +
                                   std::to_string(f.message.offset) + "+" + std::to_string(f.message.data.size()));
                break;
            case FrameType::Repair:
                p.frames.push_back("R" + std::to_string(f.repair.message_id) + "#" +
                                   std::to_string(f.repair.symbol_index));
                break;
            case FrameType::Ack: p.frames.push_back("ack"); break;
            case FrameType::Ping: p.frames.push_back("ping"); break;
            case FrameType::Window: p.frames.push_back("window " + std::to_string(f.value)); break;
            case FrameType::Blocked: p.frames.push_back("blocked " + std::to_string(f.value)); break;
            case FrameType::PathResponse: p.frames.push_back("response " + std::to_string(f.path_data)); break;
            case FrameType::ResetToken: p.frames.push_back("token"); break;
            default: p.frames.push_back("other"); break;
            }
        }
        EXPECT_FALSE(reader.error());
        if (a.written() > 0) {
            recovery.on_packet_sent(0, static_cast<uint32_t>(a.written()), a.ack_eliciting(), a.carries_data(),
                                    a.retransmission());
        }
        sent.push_back(p);
        return p;
    }

    Packet with_streams(uint64_t now = 0) {
        return assemble([&](PacketAssembler& a) {
            const size_t early = streams.early_count();
            a.add_streams(streams, 0, early, credit, kLimit);
            a.add_live(live, planner, now);
            a.add_streams(streams, early, streams.size(), credit, kLimit);
        });
    }

    void queue(uint8_t type, size_t size) { streams.queue_message(make_frame_word(type, 0, 0), Bytes(size, type)); }
    // A message whose bytes differ along it, so that a misplaced piece shows.
    void queue_pattern(uint8_t type, size_t size) {
        Bytes payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i % 251 + type);
        streams.queue_message(make_frame_word(type, 0, 0), payload);
    }
    void queue_live(size_t size, uint8_t cls = 0) {
        live.enqueue(make_frame_word(11, 0, 0), Bytes(size - 4, 1), 500 * kMs, 0, cls);
    }
};

TEST(PacketAssembler, ClassesGoAroundLiveMessages) {
    Fixture f;
    f.queue(4, 100);  // class 4
    f.queue(2, 100);  // class 0
    f.queue_live(200);
    f.queue(1, 100);  // class 3
    const Packet p = f.with_streams();
    ASSERT_EQ(p.frames.size(), 4u);
    EXPECT_EQ(p.frames[0], "S2@0+106");
    EXPECT_EQ(p.frames[1], "L0@0+200");
    EXPECT_EQ(p.frames[2], "S1@0+106");
    EXPECT_EQ(p.frames[3], "S4@0+106");
}

TEST(PacketAssembler, StreamsOfOneClassTakeTurnsLeadingAPacket) {
    Fixture f;
    for (uint8_t type : {1, 3, 6}) {
        f.queue(type, 20000);
    }
    std::vector<char> leaders;
    for (int i = 0; i < 6; ++i) {
        const Packet p = f.with_streams();
        ASSERT_FALSE(p.frames.empty());
        leaders.push_back(p.frames[0][1]);
        EXPECT_GE(p.size, kRoom - 16);  // full packets
    }
    EXPECT_EQ(leaders, (std::vector<char>{'1', '3', '6', '1', '3', '6'}));
}

TEST(PacketAssembler, SmallLiveMessagesWaitForAPacketOfTheirOwn) {
    struct Case {
        const char* name;
        size_t live_size;
        size_t pieces_in_first;
    };
    const Case cases[] = {
        {"1000 bytes wait whole", 1000, 0},
        {"1100 bytes are cut to fill the packet", 1100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.queue(5, 600);  // class 1: before live messages
        f.queue_live(c.live_size);
        const Packet first = f.with_streams();
        ASSERT_EQ(first.frames.size(), 1 + c.pieces_in_first);
        EXPECT_EQ(first.frames[0], "S5@0+606");
        const Packet second = f.with_streams();
        ASSERT_EQ(second.frames.size(), 1u);
        EXPECT_EQ(second.frames[0].rfind("L0@0+", 0) == 0, c.pieces_in_first == 0) << second.frames[0];
    }
}

TEST(PacketAssembler, NewDataStopsAtTheCreditAndLostDataDoesNot) {
    Fixture f;
    f.queue(1, 3 * 1024 * 1024);
    uint64_t new_bytes = 0;
    for (int i = 0; i < 2000; ++i) {
        const Packet p = f.with_streams();
        if (p.frames.empty()) {
            break;
        }
        new_bytes += p.size;
    }
    EXPECT_EQ(f.credit.available(), 0u);
    EXPECT_EQ(f.streams.find(1)->send.send_offset(), kBaseWindow);
    EXPECT_TRUE(f.credit.check_blocked(true));
    // A loss is sent again without credit.
    f.streams.find(1)->send.on_lost(1000, 500);
    const Packet p = f.with_streams();
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0], "S1@1000+500");
}

TEST(PacketAssembler, TheUnfinishedRuleHoldsBackTheSmallerStreams) {
    Fixture f;
    f.credit.on_window(200 * 1024 * 1024);
    const uint64_t limit = 3000;
    // Two streams, each in the middle of one long message.
    for (uint8_t id : {1, 3}) {
        Bytes big(100000, id);
        f.streams.get(id).send.append(big.data(), big.size());
    }
    for (int i = 0; i < 50; ++i) {
        f.assemble([&](PacketAssembler& a) { a.add_streams(f.streams, 0, f.streams.size(), f.credit, limit); });
    }
    const UnfinishedTotals t = f.streams.send_unfinished();
    EXPECT_LE(t.sum - t.largest, limit);
    EXPECT_GT(t.largest, 40000u);  // the largest stream was never held back
}

TEST(PacketAssembler, ControlFramesInOrderWithTheirRecords) {
    Fixture f;
    f.acks.record(0, 0, 1000 * kMs);
    f.acks.on_ack_eliciting(false, 0);
    OwedControl owed;
    owed.path_response = true;
    owed.response_data = 42;
    owed.reset_token = owed.window = owed.blocked = owed.ping = true;
    const uint8_t token[16] = {};
    const ControlValues values{token, 3000000, 1048576};
    const Packet p = f.assemble([&](PacketAssembler& a) {
        EXPECT_TRUE(a.add_ack(f.acks, 0));
        a.add_control(owed, values);
        EXPECT_TRUE(a.ack_eliciting());
        EXPECT_FALSE(a.carries_data());
    });
    EXPECT_EQ(p.frames, (std::vector<std::string>{"ack", "response 42", "token", "window 3000000",
                                                  "blocked 1048576", "ping"}));
    EXPECT_FALSE(owed.any());
    const FrameRing& records = f.recovery.frames();
    ASSERT_EQ(records.size(), 5u);  // the path response has none
    const uint8_t kinds[] = {FrameRecord::AckRecord, kResetTokenRecord, kWindowRecord, kBlockedRecord, kPingRecord};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i].kind, kinds[i]) << i;
    }
    EXPECT_EQ(records[2].value, 3000000u);
}

TEST(PacketAssembler, ControlFramesThatDoNotFitStayOwed) {
    Fixture f;
    OwedControl owed;
    owed.path_response = true;
    owed.ping = true;
    const Packet p = f.assemble([&](PacketAssembler& a) { a.add_control(owed, ControlValues{}); }, 5);
    EXPECT_EQ(p.frames, (std::vector<std::string>{"ping"}));
    EXPECT_TRUE(owed.path_response);
}

TEST(PacketAssembler, AProbeRepeatsTheNewestDataStillUnacknowledged) {
    Fixture f;
    f.queue(1, 300);
    f.queue_live(200);
    f.with_streams();
    const Packet probe = f.assemble([&](PacketAssembler& a) { EXPECT_TRUE(a.add_probe(f.streams, f.live, 0)); });
    EXPECT_EQ(probe.frames, (std::vector<std::string>{"L0@0+200", "S1@0+306"}));
    // Nothing changed in the queues: the probe copies are extra.
    EXPECT_EQ(f.streams.find(1)->send.send_offset(), 306u);
}

// Stream bytes left in the queue's chunks for the sealing to gather give
// the packet that copying them would have: across a chunk's end, with more
// frames than a packet names pieces (the rest copied), for a loss sent again
// across a chunk's end and for a probe. Each script runs on two fixtures,
// one copying and one gathering, and every packet must match.
TEST(PacketAssembler, GatheredStreamBytesMakeThePacketCopyingWould) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> script;
        bool some_copied;  // more frames than pieces in one packet
    };
    const Case cases[] = {
        {"within one chunk", [](Fixture& f) {
             f.queue_pattern(1, 3000);
             for (int i = 0; i < 3; ++i) f.with_streams();
         }, false},
        {"across chunk ends", [](Fixture& f) {
             f.credit.on_window(1024 * 1024);
             f.queue_pattern(1, 40000);
             for (int i = 0; i < 36; ++i) f.with_streams();
         }, false},
        {"more frames than pieces", [](Fixture& f) {
             for (uint8_t type = 1; type <= 12; ++type) f.queue_pattern(type, 40);
             f.with_streams();
         }, true},
        {"a loss across a chunk end", [](Fixture& f) {
             f.credit.on_window(1024 * 1024);
             f.queue_pattern(1, 40000);
             for (int i = 0; i < 36; ++i) f.with_streams();
             f.streams.find(1)->send.on_lost(16000, 1000);
             f.with_streams();
         }, false},
        {"a probe", [](Fixture& f) {
             f.queue_pattern(3, 700);
             f.with_streams();
             f.assemble([&](PacketAssembler& a) { EXPECT_TRUE(a.add_probe(f.streams, f.live, 0)); });
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture copying, gathering;
        gathering.gather = true;
        c.script(copying);
        c.script(gathering);
        ASSERT_EQ(copying.sent.size(), gathering.sent.size());
        bool gathered = false;
        for (size_t i = 0; i < copying.sent.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const Packet& want = copying.sent[i];
            const Packet& got = gathering.sent[i];
            EXPECT_EQ(want.gathered, 0u);
            EXPECT_EQ(got.frames, want.frames);
            EXPECT_TRUE(got.bytes == want.bytes);
            if (got.gathered != 0) gathered = true;
            if (c.some_copied) {
                EXPECT_EQ(got.gathered, kMaxPacketGathers);
                EXPECT_GT(got.frames.size(), kMaxPacketGathers);
            }
        }
        EXPECT_TRUE(gathered) << "no stream byte was left for the sealing";
    }
}

// A connection's send history as the loss recovery keeps it, built packet by
// packet, for the repair decision to read.
class SendHistory : public FrameSink {
public:
    void on_frames_acked(const FrameRing&, size_t, size_t) override {}
    void on_frames_lost(const FrameRing&, size_t, size_t) override {}
    bool has_pending() const override { return false; }

    // n packets that arrive.
    void deliver(int n) {
        const uint64_t first = send(n);
        acknowledge(first, first + n - 1);
    }
    // n packets that are lost (three later ones reveal it).
    void lose(int n) {
        const uint64_t first = send(n + 3);
        acknowledge(first + n, first + n + 2);
    }
    // n packets declared lost and then acknowledged after all.
    void arrive_late(int n) {
        const uint64_t first = send(n + 3);
        acknowledge(first + n, first + n + 2);
        acknowledge(first, first + n - 1);
    }
    // n packets that only a time-out settles.
    void time_out(int n) {
        send(n);
        for (int i = 0; i < 4; ++i) {
            t = recovery.timer_deadline();
            if (recovery.on_timer(t, *this) == LossRecovery::TimerTimeout) break;
        }
        deliver(1);  // the path answers again
    }
    // The repair count for a message of 10 symbols with a distant deadline.
    uint32_t repair_count(const RepairPlanner& planner) const {
        const RepairGeometry g = RepairGeometry::for_limit(11510, 1151);
        return planner.repair_count(g, static_cast<uint64_t>(t) + 10'000 * kMs, static_cast<uint64_t>(t), recovery);
    }

    LossRecovery recovery{1, 0, 7};
    int64_t t = 1000 * kMs;

private:
    uint64_t send(int n) {
        const uint64_t first = recovery.next_packet_number();
        for (int i = 0; i < n; ++i) recovery.on_packet_sent(t, 1220, true, true, false);
        return first;
    }
    void acknowledge(uint64_t low, uint64_t high) {
        t += 30 * kMs;
        uint8_t frame[64];
        const uint8_t* end = write_ack_frame(frame, &low, &high, 1, 0);
        FrameReader reader(frame, static_cast<size_t>(end - frame));
        ParsedFrame f;
        ASSERT_TRUE(reader.next(f));
        ASSERT_TRUE(recovery.on_ack_received(f.ack, t, *this));
    }
};

// Losses that say nothing of the path (time-outs, late arrivals, the old
// path's) are left out of the loss rate that decides the repair.
TEST(RepairPlanner, OnlyLossesOfTheCurrentPathCallForRepair) {
    struct Case {
        const char* name;
        std::function<void(SendHistory&)> history;
        bool from_the_new_path;  // the estimate starts over after the history's first part
        bool repair;
    };
    const Case cases[] = {
        {"packets lost", [](SendHistory& h) { h.deliver(200); h.lose(40); }, false, true},
        {"packets settled by time-outs", [](SendHistory& h) { h.deliver(200); h.time_out(40); h.deliver(10); },
         false, false},
        {"packets declared lost that came after all", [](SendHistory& h) { h.deliver(200); h.arrive_late(40); },
         false, false},
        {"losses before a new path", [](SendHistory& h) { h.deliver(100); h.lose(100); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendHistory h;
        LossRateEstimator estimator;
        RepairPlanner planner{true, 16, &estimator, {}};
        c.history(h);
        if (c.from_the_new_path) {
            // As the connection starts over on a new path.
            estimator = LossRateEstimator{};
            planner.base = LossTotals::of(h.recovery);
            h.deliver(200);
        }
        EXPECT_EQ(h.repair_count(planner) > 0, c.repair) << "estimate " << estimator.rate();
    }
}

}  // namespace
}  // namespace libkvel::udp
