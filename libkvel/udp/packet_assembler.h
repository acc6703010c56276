#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/udp/ack_tracker.h"
#include "libkvel/udp/flow_control.h"
#include "libkvel/udp/live_send_store.h"
#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/repair_budget.h"
#include "libkvel/udp/stream_set.h"

// Fills the frame area of one short-header packet: the acknowledgement,
// owed control frames, stream chunks by class with round robin inside a
// class, live pieces and repair symbols between the early and the late
// classes, and the probe that repeats unacknowledged data. Every frame
// gets its record in the loss recovery. The caller writes the header before
// and seals after; nothing here touches the socket. Reactor thread only.
namespace libkvel::udp {

// Record kinds of the control frames (the recovery names the data kinds).
inline constexpr uint8_t kWindowRecord = 3;
inline constexpr uint8_t kBlockedRecord = 4;
inline constexpr uint8_t kResetTokenRecord = 5;
inline constexpr uint8_t kPingRecord = 6;

// Control frames a connection owes its peer; each flag clears when its
// frame is written.
struct OwedControl {
    bool path_response = false;
    uint64_t response_data = 0;
    bool reset_token = false;
    bool window = false;
    bool blocked = false;
    bool ping = false;

    bool any() const { return path_response || reset_token || window || blocked || ping; }
};

// Values the control frames carry.
struct ControlValues {
    const uint8_t* reset_token = nullptr;  // this side's 16-byte token
    uint64_t window_limit = 0;             // the limit this side advertises
    uint64_t blocked_limit = 0;            // the peer limit last reported blocked
};

// The byte totals the loss-rate estimate follows: what was delivered, and
// what was lost less what was lost at time-outs and path resets and what
// came after all, none of which says how lossy the path is.
struct LossTotals {
    uint64_t delivered = 0;
    uint64_t lost = 0;

    static LossTotals of(const LossRecovery& recovery);
};

// How many repair symbols a live message gets: from the loss seen on the
// connection and how close its deadline is.
struct RepairPlanner {
    bool enabled = true;
    size_t session_overhead = 0;
    LossRateEstimator* estimator = nullptr;
    // The totals when the estimate last started over (a new path).
    LossTotals base;

    // Symbols of at most 1167 bytes less the overhead fit one packet with
    // the Repair frame's header.
    RepairGeometry geometry(uint32_t message_size) const;
    uint32_t repair_count(const RepairGeometry& geometry, uint64_t deadline, uint64_t now,
                          const LossRecovery& recovery) const;
};

class PacketAssembler {
public:
    // The frames go to [frames, room_end).
    PacketAssembler(uint8_t* frames, uint8_t* room_end, LossRecovery& recovery)
        : start_(frames), at_(frames), end_(room_end), recovery_(recovery) {}

    // Stream bytes are then left in their queue's chunks and named in
    // `gathers` (offsets from the first frame byte) for the sealing to read,
    // as far as its pieces reach; the rest is copied. The packet must then be
    // sealed with them before anything can release those chunks.
    void gather_into(PacketGathers* gathers) { gathers_ = gathers; }

    size_t room() const { return static_cast<size_t>(end_ - at_); }
    size_t written() const { return static_cast<size_t>(at_ - start_); }
    uint8_t* cursor() const { return at_; }

    bool ack_eliciting() const { return ack_eliciting_; }
    bool carries_data() const { return carries_data_; }
    bool retransmission() const { return retransmission_; }
    bool wrote_ack() const { return wrote_ack_; }

    // The Ack frame when it fits; false otherwise.
    bool add_ack(AckTracker& acks, int64_t now);
    // The owed control frames that fit, in their order.
    void add_control(OwedControl& owed, const ControlValues& values);
    // A Ping frame; with record, the recovery learns of it (probes).
    bool add_ping(bool record);
    // Stream chunks of streams [first, last), which are whole class groups.
    void add_streams(StreamSet& streams, size_t first, size_t last, SendCredit& credit, uint64_t unfinished_limit);
    // Live pieces and repair symbols in the store's order.
    void add_live(LiveSendStore& live, const RepairPlanner& planner, uint64_t now);
    // Writes again, as far as it fits, what the newest packet with data
    // carried and is still worth sending. True when anything was written.
    bool add_probe(StreamSet& streams, LiveSendStore& live, uint64_t now);
    // Zero bytes (Padding frames) up to the end of the room.
    void pad_to_end();

private:
    // The bytes of the chunk written (cut to the room; stopped set then), 0
    // when not even a byte fits.
    uint64_t write_stream_chunk(UdpStream& s, uint64_t offset, uint64_t length, bool probe, bool& stopped);
    // A live piece; false when it was held for the next packet or did not fit.
    bool write_live_piece(LiveSendStore& live, const PieceDescriptor& d, uint64_t now, bool probe);
    bool write_repair(LiveSendStore& live, const PieceDescriptor& d, uint64_t now, bool probe);
    void record(uint8_t kind, uint8_t stream, uint32_t length, uint32_t aux, uint64_t value);

    uint8_t* start_;
    uint8_t* at_;
    uint8_t* end_;
    LossRecovery& recovery_;
    PacketGathers* gathers_ = nullptr;
    bool ack_eliciting_ = false;
    bool carries_data_ = false;
    bool retransmission_ = false;
    bool wrote_ack_ = false;
    bool full_ = false;           // a stream chunk did not fit
    bool early_written_ = false;  // a class 0/1 chunk or live item went into this packet
};

}  // namespace libkvel::udp
