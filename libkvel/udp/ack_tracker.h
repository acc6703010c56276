#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What a connection has received and still has to acknowledge: the packet
// numbers seen (as ranges, for duplicate refusal and for Ack frames), the
// floor below which the peer already knows what we have, and when the next
// Ack frame is due. One per connection, reactor thread only. Times are
// steady-clock nanoseconds.
namespace libkvel::udp {

class AckTracker {
public:
    static constexpr size_t kMaxRanges = 1024;
    // An Ack frame reports at most this many ranges, among them the newest
    // ones above the floor up to kRecentRanges.
    static constexpr size_t kMaxReported = 64;
    static constexpr size_t kRecentRanges = 32;
    // How many Ack frames a created or extended range is reported in at least.
    static constexpr uint8_t kReReports = 3;
    static constexpr int64_t kAckDelay = 20'000'000;
    // Inside a read batch an immediate acknowledgement waits for the batch's
    // end unless this many ack-eliciting packets already wait.
    static constexpr uint32_t kBatchDeferLimit = 64;

    struct Range {
        uint64_t first = 0;
        uint64_t last = 0;
        int64_t created = 0;
        uint8_t owed = 0;
    };

    // Refused: below the lowest number still tracked, or received before.
    bool is_refused(uint64_t number) const;
    // The number a truncated packet number is expanded against.
    uint64_t expected() const { return any_ ? largest_ + 1 : 0; }
    bool any_received() const { return any_; }
    uint64_t largest() const { return largest_; }
    int64_t largest_time() const { return largest_time_; }

    // Remembers an accepted packet number; drops old ranges that the peer
    // knows we have and that are older than drop_delay.
    void record(uint64_t number, int64_t now, int64_t drop_delay);

    // An ack-eliciting packet was accepted; out of order (or carrying
    // out-of-order stream data) acknowledges at once.
    void on_ack_eliciting(bool out_of_order, int64_t now);
    // An Ack frame we sent was acknowledged, covering up to `largest`.
    void on_ack_delivered(uint64_t largest);

    // The host starts (true) or ends (false) a read batch.
    void set_in_batch(bool in_batch) { in_batch_ = in_batch; }
    // After a packet: true when the due acknowledgement was put off to the
    // batch's end, false when it should go now (or none is due now).
    bool defer_to_batch_end();
    bool deferred() const { return deferred_; }

    bool pending() const { return pending_; }
    bool immediate() const { return immediate_; }
    int64_t deadline() const { return deadline_; }  // 0: none
    uint32_t count() const { return count_; }
    // Due now: pending and immediate, or its deadline has come.
    bool due(int64_t now) const { return pending_ && (immediate_ || (deadline_ != 0 && now >= deadline_)); }

    // The Ack frame as it would be written now; 0 when nothing was received.
    size_t frame_size(int64_t now) const;
    // Writes the Ack frame when it fits into room bytes; returns the bytes
    // written (0: nothing received, or it does not fit). The ranges it
    // looked at each give up one owed re-report. largest_out: the largest
    // number covered, for the frame record.
    size_t write(uint8_t* out, size_t room, int64_t now, uint64_t& largest_out);
    // An Ack frame was written into a packet: nothing is due any more.
    void clear_schedule();

    // More than one range is held and the second newest ends at or above the
    // floor: the peer should be made to acknowledge so that old ranges go.
    bool old_ranges_unconfirmed() const;

    const std::vector<Range>& ranges() const { return ranges_; }
    uint64_t floor() const { return floor_; }
    uint64_t lowest_tracked() const { return lowest_; }

private:
    // The ranges an Ack frame written now reports, newest first.
    struct Selection {
        uint64_t lows[kMaxReported];
        uint64_t highs[kMaxReported];
        size_t count = 0;
        size_t looked_at = 0;
        uint64_t delay = 0;
    };
    Selection select(int64_t now) const;
    void drop_old(int64_t now, int64_t drop_delay);

    std::vector<Range> ranges_;  // ascending, disjoint, never touching
    uint64_t largest_ = 0;
    int64_t largest_time_ = 0;
    bool any_ = false;
    uint64_t lowest_ = 0;
    uint64_t floor_ = 0;

    bool pending_ = false;
    bool immediate_ = false;
    bool in_batch_ = false;
    bool deferred_ = false;
    uint32_t count_ = 0;
    int64_t deadline_ = 0;
};

}  // namespace libkvel::udp
