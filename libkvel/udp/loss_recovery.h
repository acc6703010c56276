#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "libkvel/udp/congestion_controller.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/pacer.h"
#include "libkvel/core/ring.h"

// A connection's memory of what it sent: one record per short-header packet
// and one per frame those packets carried. It turns acknowledgements into
// verdicts of delivered and lost, estimates the round trip, runs the probe
// and retransmission timer, keeps the delivery state the congestion
// controller samples, and gates sending by window and pacing. One per
// connection, used only on its reactor thread; nothing is locked. Times are
// steady-clock nanoseconds passed in as now.
namespace libkvel::udp {

// What one frame of a sent packet was, so that its fate can be handed back.
struct FrameRecord {
    enum Kind : uint8_t {
        StreamData = 0,
        LivePiece = 1,
        RepairSymbol = 2,
        AckRecord = 7,  // value: the largest packet number the Ack frame acknowledged
    };
    uint8_t kind = 0;
    uint8_t stream_id = 0;
    uint16_t length = 0;
    uint32_t aux = 0;    // offset inside a live message, or repair-symbol index
    uint64_t value = 0;  // stream offset, message id, or a control value
};

// The frame records of the packets still remembered, oldest first. Records
// of a packet assembly that produced nothing can be taken back from the end.
class FrameRing {
public:
    size_t size() const { return count_; }
    const FrameRecord& operator[](size_t i) const { return ring_[i]; }

    void push_back(const FrameRecord& record) {
        if (count_ < ring_.size()) {
            ring_[count_] = record;
        } else {
            ring_.push_back(record);
        }
        ++count_;
    }
    // count <= size().
    void pop_back(size_t count) { count_ -= count; }
    void pop_front(size_t count);
    void release() {
        ring_.release();
        count_ = 0;
    }
    size_t capacity() const { return ring_.capacity(); }

private:
    Ring<FrameRecord> ring_;  // slots past count_ are spares left by pop_back
    size_t count_ = 0;
};

// The connection's side of the recovery: where the frames of acknowledged and
// lost packets go back to. Calls come from inside the recovery's operations;
// the records are valid only during the call.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // frames[first] .. frames[first + count - 1] were delivered.
    virtual void on_frames_acked(const FrameRing& frames, size_t first, size_t count) = 0;
    // ... were lost; their contents are to be sent again where still wanted.
    virtual void on_frames_lost(const FrameRing& frames, size_t first, size_t count) = 0;
    // The connection still holds data to send (it keeps a recovery open).
    virtual bool has_pending() const = 0;
};

struct SentPacket {
    int64_t sent_time = 0;
    int64_t first_sent_time = 0;
    int64_t delivered_time = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint32_t tx_in_flight = 0;
    bool app_limited = false;
    uint64_t next_unacked = 0;  // once acknowledged: packet number + 1, then compressed
    uint64_t first_frame = 0;   // absolute index of its first frame record
    uint32_t size = 0;
    uint16_t frame_count = 0;
    bool ack_eliciting = false;
    bool in_flight = false;
    bool acked = false;
    bool declared_lost = false;  // by loss detection, not a time-out; cleared if acknowledged later
};

class LossRecovery {
public:
    enum TimerResult { TimerNothing = 0, TimerProbe = 1, TimerTimeout = 2, TimerGiveUp = 3 };

    static constexpr int64_t kInitialRto = 500 * cc::kNsPerMs;
    static constexpr int64_t kMinRto = 100 * cc::kNsPerMs;
    static constexpr int64_t kMaxRto = 6000 * cc::kNsPerMs;
    static constexpr uint32_t kMaxTimeouts = 12;
    // Records of packets out of flight beyond this many go even when an
    // acknowledgement of them could still come.
    static constexpr size_t kMaxUnsettledRecords = 4096;

    // controller_kind: the transport's congestion-control choice (1 Reno, else
    // BBR); extra: the controller's seed, the connection's id.
    LossRecovery(int controller_kind, int64_t now, uint64_t extra);
    LossRecovery(const LossRecovery&) = delete;
    LossRecovery& operator=(const LossRecovery&) = delete;

    // The frames of the packet being assembled; on_packet_sent claims those
    // appended since the last packet.
    void add_frame(const FrameRecord& record) { frames_.push_back(record); }
    const FrameRing& frames() const { return frames_; }
    // Takes back the records appended since the last packet.
    void drop_unsent_frames();

    // Records the next packet number. ack_eliciting false for pure
    // acknowledgements and close packets.
    void on_packet_sent(int64_t now, uint32_t size, bool ack_eliciting, bool tell_controller, bool retransmission);
    // False, changing nothing, when the frame acknowledges a packet number
    // never sent: a protocol violation.
    bool on_ack_received(const AckFields& ack, int64_t now, FrameSink& sink);
    // TimerResult: a probe to send, a time-out that declared everything in
    // flight lost (resend through the normal path), or give up.
    int on_timer(int64_t now, FrameSink& sink);
    // The earliest of the timer, the loss time and the pacing time.
    std::optional<int64_t> next_deadline() const;

    // An RTT measured outside acknowledgements; ignored when negative.
    void add_rtt_sample(int64_t rtt, int64_t ack_delay);
    // Whether live messages wait to be sent; shortens the time-out.
    void set_live_pending(bool pending);

    int64_t probe_interval() const;
    int64_t probe_timeout() const;
    int64_t lost_record_lifetime() const;
    int64_t reordering_window() const;
    // The time-out in effect.
    int64_t retransmission_timeout() const;

    // The frame span (index into frames(), count) of the newest in-flight
    // packet that carried stream, live or repair data.
    std::optional<std::pair<size_t, size_t>> newest_data_packet() const;

    // A new path: everything in flight is lost (the sink re-queues it), the
    // estimate starts over and a fresh controller is made.
    void reset_for_new_path(int64_t now, FrameSink& sink);
    // The connection closed: forget everything without callbacks.
    void forget_all();
    // The idle shrink: drops the records no acknowledgement can still change
    // and, when none is left, frees both rings.
    void trim(int64_t now);

    // Send gates.
    PacingRate pacing_rate() const { return pacer_.effective_rate(controller_->pacing_rate()); }
    bool rate_capped() const { return pacer_.capped(controller_->pacing_rate()); }
    void start_send_round(int64_t now, bool has_data);
    bool window_allows(uint32_t size) const;
    bool pacing_allows(uint32_t size) const {
        return pacer_.allows(size, controller_->pacing_rate(), bytes_in_flight_ == 0);
    }
    int64_t schedule_pacing(int64_t now, uint32_t size) { return pacer_.schedule(now, size, pacing_rate()); }
    void note_send_state(bool data_pending, bool window_blocked, bool otherwise_blocked, bool rate_capped);
    void refill_pacing(int64_t now) { pacer_.refill(now, pacing_rate()); }
    // Bytes per second, 0 for none.
    void set_max_rate(uint64_t rate) { pacer_.set_max_rate(rate); }

    cc::CongestionController& controller() { return *controller_; }
    const cc::CongestionController& controller() const { return *controller_; }
    const Pacer& pacer() const { return pacer_; }

    int64_t srtt() const { return srtt_; }
    int64_t rttvar() const { return rttvar_; }
    int64_t latest_rtt() const { return latest_rtt_; }
    int64_t min_rtt() const { return min_rtt_; }
    int64_t rto() const { return rto_; }
    bool has_rtt_sample() const { return has_sample_; }
    // A smoothed round trip that rates and windows can be derived from.
    bool srtt_known() const { return has_sample_ && srtt_ > 0; }
    uint64_t bytes_in_flight() const { return bytes_in_flight_; }
    uint64_t delivered() const { return delivered_; }
    uint64_t lost() const { return lost_; }
    uint64_t timeout_bytes() const { return timeout_bytes_; }
    uint64_t acked_after_loss() const { return acked_after_loss_; }
    bool delay_rising() const { return delay_rising_; }
    uint64_t app_limited_mark() const { return app_limited_mark_; }
    bool in_recovery() const { return in_recovery_; }
    bool reordering_seen() const { return reordering_seen_; }
    int64_t reordering_allowance() const { return reorder_extra_; }
    uint64_t recovery_budget() const { return recovery_budget_; }
    uint64_t next_packet_number() const { return next_pn_; }
    std::optional<uint64_t> largest_acked() const {
        return has_largest_acked_ ? std::optional<uint64_t>(largest_acked_) : std::nullopt;
    }
    uint32_t probe_count() const { return probe_count_; }
    uint32_t timeout_count() const { return timeout_count_; }
    int64_t timer_deadline() const { return timer_deadline_; }
    size_t packets_remembered() const { return packets_.size(); }
    size_t packet_capacity() const { return packets_.capacity(); }

private:
    struct Candidate {
        bool valid = false;
        int64_t sent_time = 0;
        uint64_t packet_number = 0;
        int64_t delivered_time = 0;
        int64_t send_elapsed = 0;
        uint64_t lost = 0;
        uint64_t delivered = 0;
        bool app_limited = false;
        uint32_t tx_in_flight = 0;
    };

    int64_t probe_base() const;
    void update_rtt(int64_t rtt, int64_t ack_delay);
    void recompute_rto();
    void arm_timer(int64_t now, int64_t delay);
    void rearm_after_ack(int64_t now);
    void on_packet_acked(uint64_t packet_number, SentPacket& packet, int64_t now, FrameSink& sink);
    void on_packet_lost(SentPacket& packet, int64_t now, FrameSink& sink, bool declared);
    bool detect_lost_packets(int64_t now, FrameSink& sink);
    void start_recovery_episode(int64_t now);
    void build_sample_and_signal(int64_t now, RateSample& sample);
    void discard_settled(int64_t now);
    // From the front: records out of flight that are acknowledged, older
    // than the record lifetime, or past the cap.
    void discard_unanswered(int64_t now);
    void pop_oldest();
    size_t next_unacked_index(size_t index);
    void make_controller(int64_t now);
    void clear_round_state();

    // Round-trip estimator.
    int64_t srtt_ = 0;
    int64_t rttvar_ = 0;
    int64_t latest_rtt_ = 0;
    int64_t min_rtt_ = cc::kNoTime;
    int64_t rto_ = kInitialRto;
    bool has_sample_ = false;

    // Delivery state, which the controller samples.
    uint64_t delivered_ = 0;
    uint64_t lost_ = 0;
    int64_t delivered_time_ = 0;
    int64_t first_sent_time_ = 0;
    uint64_t app_limited_mark_ = 0;

    Candidate candidate_;

    std::unique_ptr<cc::CongestionController> controller_;
    int controller_kind_;
    uint64_t controller_extra_;

    // Rounds and the delay signal.
    uint64_t round_end_ = 0;
    int64_t round_min_rtt_ = cc::kNoTime;
    int64_t window_min_rtt_ = cc::kNoTime;
    int64_t previous_window_min_rtt_ = cc::kNoTime;
    int64_t window_start_ = 0;
    bool delay_rising_ = false;

    Ring<SentPacket> packets_;
    FrameRing frames_;
    uint64_t oldest_pn_ = 0;
    uint64_t oldest_frame_ = 0;
    uint64_t frame_mark_ = 0;
    uint64_t next_pn_ = 0;

    uint64_t bytes_in_flight_ = 0;
    uint64_t ack_eliciting_in_flight_ = 0;

    uint64_t largest_acked_ = 0;
    bool has_largest_acked_ = false;

    // Reordering.
    int64_t latest_acked_send_time_ = 0;
    int64_t latest_acked_rtt_ = 0;
    int64_t loss_time_ = 0;
    uint64_t loss_cursor_ = 0;
    int64_t reorder_extra_ = 0;
    uint64_t acked_after_loss_ = 0;
    uint32_t episodes_since_reordering_ = 0;
    bool reordering_seen_ = false;

    // Recovery.
    bool in_recovery_ = false;
    uint64_t recovery_end_ = 0;
    uint64_t last_recovery_retransmission_ = 0;
    bool recovery_point_set_ = false;
    bool timeout_mode_ = false;
    bool started_by_timeout_ = false;
    uint64_t recovery_budget_ = 0;
    uint64_t recovery_start_in_flight_ = 0;

    // Per-acknowledgement scratch.
    uint64_t in_flight_before_ack_ = 0;
    uint64_t newly_acked_ = 0;
    uint64_t newly_acked_for_growth_ = 0;
    uint64_t newly_lost_ = 0;

    bool window_limited_ = false;
    bool otherwise_limited_ = false;

    int64_t timer_deadline_ = 0;
    int64_t timer_armed_at_ = 0;
    bool live_pending_ = false;
    uint32_t probe_count_ = 0;
    uint32_t timeout_count_ = 0;

    Pacer pacer_;

    uint64_t timeout_bytes_ = 0;
};

}  // namespace libkvel::udp
