/*
 * Sent packets get consecutive numbers, so a record's index in packets_ is its packet number minus
 * oldest_pn_, and its frames start at first_frame minus oldest_frame_ in frames_. An
 * acknowledgement marks records first, then refreshes the round-trip estimate, then runs loss
 * detection on that estimate, then may end the recovery, and last gives the controller one event
 * and drops settled records from the front. The timer reaches the same loss code, through the loss
 * time or, after two unanswered probes, by taking everything in flight as lost. Both paths change
 * bytes_in_flight_ and ack_eliciting_in_flight_ together with a record's in_flight flag, which
 * keeps the totals equal to the records.
 */
#include "libkvel/udp/loss_recovery.h"

#include <algorithm>

namespace libkvel::udp {

namespace {

constexpr int64_t kMs = cc::kNsPerMs;
constexpr int64_t kNoSampleProbeBase = 500 * kMs;
constexpr uint64_t kMaxAckDelayUnits = 2500;  // 20 ms in 8-microsecond units
constexpr uint32_t kEpisodesToForgetReordering = 16;
constexpr int64_t kDelaySignalWindow = 10000 * kMs;

}  // namespace

// Live records lie before the spares, so popping from the front leaves ring_[count_] as the first
// spare. count must not exceed size(), or count_ wraps around.
void FrameRing::pop_front(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        ring_.pop_front();
    }
    count_ -= count;
}

LossRecovery::LossRecovery(int controller_kind, int64_t now, uint64_t extra)
    : controller_kind_(controller_kind), controller_extra_(extra), pacer_(now) {
    make_controller(now);
}

void LossRecovery::make_controller(int64_t now) {
    // Destroys the old controller before its successor is built; assignment alone would do it in
    // the other order.
    controller_.reset();
    controller_ = cc::make_congestion_controller(controller_kind_, *this, delivered_, now, controller_extra_);
}

// --- Derived durations ---

int64_t LossRecovery::probe_base() const {
    // With srtt_ 40 ms and rttvar_ 5 ms this gives 40 + 20 + 20 = 80 ms. The last 20 ms equals the
    // largest acknowledgement delay that on_ack_received accepts.
    if (!has_sample_) {
        return kNoSampleProbeBase;
    }
    return srtt_ + std::max<int64_t>(4 * rttvar_, 3750000) + 20 * kMs;
}

int64_t LossRecovery::retransmission_timeout() const {
    // Waiting live data sidesteps the doubling done in on_timer: with rto_ backed off to 1600 ms
    // and a probe base of 80 ms, the result is 100 ms.
    if (live_pending_) {
        return std::min(std::max(probe_base(), kMinRto), rto_);
    }
    return rto_;
}

int64_t LossRecovery::probe_interval() const {
    int64_t interval = probe_base();
    // Doubles once per probe already sent, so a base of 80 ms becomes 160 ms after one. Stopping
    // at kMaxRto keeps a large count from overflowing the value.
    for (uint32_t i = 0; i < probe_count_ && interval < kMaxRto; ++i) {
        interval *= 2;
    }
    return std::clamp<int64_t>(interval, 30 * kMs, kMaxRto);
}

int64_t LossRecovery::probe_timeout() const {
    if (timeout_mode_ || probe_count_ >= 2) {
        return retransmission_timeout();
    }
    return std::min(retransmission_timeout(), probe_interval());
}

int64_t LossRecovery::reordering_window() const {
    if (!has_sample_) {
        return kMs;
    }
    // A quarter of the minimum round trip plus the reordering measured so far: 40 ms and no extra
    // give 10 ms. The probe base caps it, so one very late packet cannot postpone loss detection
    // without bound.
    return std::max(kMs, std::min(min_rtt_ / 4 + reorder_extra_, std::max(srtt_, probe_base())));
}

int64_t LossRecovery::lost_record_lifetime() const {
    // How long a record declared lost is kept so that a late acknowledgement can still prove the
    // loss spurious. With srtt_ 40 ms and a probe base of 80 ms it is 140 ms.
    return srtt_ + std::max(srtt_, probe_base()) + 20 * kMs;
}

// --- Round-trip estimate ---

void LossRecovery::recompute_rto() {
    rto_ = std::clamp<int64_t>(srtt_ + 4 * rttvar_ + 20 * kMs, kMinRto, kMaxRto);
}

void LossRecovery::update_rtt(int64_t rtt, int64_t ack_delay) {
    int64_t adjusted = rtt;
    if (!has_sample_) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
        has_sample_ = true;
    } else {
        // The peer's delay is subtracted only if the result stays at or above min_rtt_. With a
        // minimum of 40 ms and a delay of 10 ms, 55 ms becomes 45 ms, but 45 ms is left alone. The
        // first comparison keeps the sum in the second from overflowing.
        if (min_rtt_ <= cc::kNoTime - ack_delay && rtt >= min_rtt_ + ack_delay) {
            adjusted = rtt - ack_delay;
        }
        // The deviation is taken against the old srtt_, so it has to come before the srtt_ update.
        // With srtt_ 40, rttvar_ 8 and a sample of 48 ms, rttvar_ stays 8 and srtt_ becomes 41.
        const int64_t deviation = srtt_ > adjusted ? srtt_ - adjusted : adjusted - srtt_;
        rttvar_ = (3 * rttvar_ + deviation) / 4;
        srtt_ = (7 * srtt_ + adjusted) / 8;
    }
    round_min_rtt_ = std::min(round_min_rtt_, adjusted);
    latest_rtt_ = rtt;
    // The minimum takes the raw sample, not the adjusted one, and is updated after the check above
    // has used the earlier minimum.
    min_rtt_ = std::min(min_rtt_, rtt);
    recompute_rto();
    controller_->on_rtt_sample(rtt, ack_delay);
}

void LossRecovery::add_rtt_sample(int64_t rtt, int64_t ack_delay) {
    if (rtt < 0) {
        return;
    }
    update_rtt(rtt, ack_delay);
}

// --- Timer ---

void LossRecovery::arm_timer(int64_t now, int64_t delay) {
    timer_deadline_ = now + delay;
    timer_armed_at_ = now;
}

void LossRecovery::rearm_after_ack(int64_t now) {
    if (ack_eliciting_in_flight_ > 0) {
        arm_timer(now, probe_timeout());
    } else {
        timer_deadline_ = 0;
    }
}

void LossRecovery::set_live_pending(bool pending) {
    if (pending == live_pending_) {
        return;
    }
    live_pending_ = pending;
    if (timer_deadline_ != 0) {
        // Counted from when the timer was armed, not from now, so switching the flag back and
        // forth cannot push the deadline away.
        timer_deadline_ = timer_armed_at_ + probe_timeout();
    }
}

std::optional<int64_t> LossRecovery::next_deadline() const {
    int64_t earliest = 0;
    for (int64_t t : {timer_deadline_, loss_time_, pacer_.pacing_time()}) {
        // Zero means unset for all three times, so it must be skipped rather than win the minimum.
        if (t != 0 && (earliest == 0 || t < earliest)) {
            earliest = t;
        }
    }
    return earliest == 0 ? std::nullopt : std::optional<int64_t>(earliest);
}

// --- Sending ---

void LossRecovery::on_packet_sent(int64_t now, uint32_t size, bool ack_eliciting, bool tell_controller,
                                  bool retransmission) {
    // Acknowledgement-only packets are never acknowledged by a peer that
    // only sends: without this their records would wait for an ack forever.
    discard_unanswered(now);
    const uint64_t pn = next_pn_++;
    if (packets_.empty()) {
        oldest_pn_ = pn;
    }
    SentPacket p;
    // Absolute index just past the newest frame record. With oldest_frame_ 10, seven records and
    // frame_mark_ 15 it is 17, so this packet claims records 15 and 16.
    const uint64_t frame_end = oldest_frame_ + frames_.size();
    p.first_frame = frame_mark_;
    p.frame_count = static_cast<uint16_t>(frame_end - frame_mark_);
    frame_mark_ = frame_end;
    p.sent_time = now;
    p.size = size;
    p.ack_eliciting = ack_eliciting;
    p.in_flight = ack_eliciting;
    if (ack_eliciting) {
        pacer_.on_sent(size);
        ++ack_eliciting_in_flight_;
        // Must be tested before this packet's bytes are added. Restarting both clocks when nothing
        // is in flight keeps idle time out of the next delivery-rate interval.
        if (bytes_in_flight_ == 0) {
            delivered_time_ = now;
            first_sent_time_ = now;
        }
        bytes_in_flight_ += size;
        if (in_recovery_) {
            recovery_budget_ -= std::min<uint64_t>(size, recovery_budget_);
        }
        // The snapshot includes this packet itself. Together with the totals below, it lets a
        // later acknowledgement or loss work out what was delivered and lost since this send.
        p.tx_in_flight = static_cast<uint32_t>(std::min<uint64_t>(bytes_in_flight_, UINT32_MAX));
        p.first_sent_time = first_sent_time_;
        p.delivered_time = delivered_time_;
        p.delivered = delivered_;
        p.lost = lost_;
        p.app_limited = app_limited_mark_ != 0;
        if (tell_controller) {
            controller_->on_packet_sent(now, size, bytes_in_flight_);
        }
        // An ordinary send leaves a running timer alone, otherwise steady sending would postpone
        // it for ever. A retransmission during recovery may move it later, but not earlier.
        if (timer_deadline_ == 0) {
            arm_timer(now, probe_timeout());
        } else if (retransmission && in_recovery_ && now + probe_timeout() > timer_deadline_) {
            arm_timer(now, probe_timeout());
        }
        if (retransmission && in_recovery_) {
            last_recovery_retransmission_ = pn;
        }
    }
    packets_.push_back(p);
}

void LossRecovery::drop_unsent_frames() {
    // Everything from frame_mark_ on belongs to no packet yet.
    frames_.pop_back(static_cast<size_t>(oldest_frame_ + frames_.size() - frame_mark_));
}

std::optional<std::pair<size_t, size_t>> LossRecovery::newest_data_packet() const {
    for (size_t i = packets_.size(); i-- > 0;) {
        const SentPacket& p = packets_[i];
        if (!p.in_flight || p.frame_count == 0) {
            continue;
        }
        const size_t first = static_cast<size_t>(p.first_frame - oldest_frame_);
        for (size_t f = first; f < first + p.frame_count; ++f) {
            // Relies on the data kinds being numbered 0 to 2: a new kind numbered below
            // RepairSymbol would count as data. One data frame is enough to return the packet's
            // whole span, other kinds included.
            if (frames_[f].kind <= FrameRecord::RepairSymbol) {
                return std::make_pair(first, static_cast<size_t>(p.frame_count));
            }
        }
    }
    return std::nullopt;
}

// --- Acknowledgements ---

size_t LossRecovery::next_unacked_index(size_t index) {
    // Follows the next_unacked links over runs of acknowledged records and returns the packet
    // count when none is left. If packets 10 to 13 are acknowledged and oldest_pn_ is 10, index 0
    // leads to 4, and all four links then hold 14, the number of the next packet after the run.
    const size_t count = packets_.size();
    size_t result = index;
    while (result < count && packets_[result].acked) {
        result = static_cast<size_t>(std::min<uint64_t>(packets_[result].next_unacked - oldest_pn_, count));
    }
    // Path compression: every record on the way now points at the end of the run.
    for (size_t i = index; i < result;) {
        SentPacket& p = packets_[i];
        const size_t next = static_cast<size_t>(std::min<uint64_t>(p.next_unacked - oldest_pn_, count));
        p.next_unacked = oldest_pn_ + result;
        i = next;
    }
    return result;
}

void LossRecovery::on_packet_acked(uint64_t packet_number, SentPacket& p, int64_t now, FrameSink& sink) {
    p.acked = true;
    p.next_unacked = packet_number + 1;
    if (p.ack_eliciting) {
        // A record already counted as lost has left the in-flight totals, so subtracting it again
        // would make them wrap.
        if (p.in_flight) {
            p.in_flight = false;
            bytes_in_flight_ -= p.size;
            --ack_eliciting_in_flight_;
        }
        newly_acked_ += p.size;
        // Bytes acknowledged during a recovery that loss detection started do not count for
        // growth, nor do packets sent before the latest recovery began. Packets sent after a
        // time-out do count.
        if ((!in_recovery_ || started_by_timeout_) && (!recovery_point_set_ || packet_number > recovery_end_)) {
            newly_acked_for_growth_ += p.size;
        }
        delivered_ += p.size;
        delivered_time_ = now;
        // The rate sample is built from the most recently sent packet among those acknowledged;
        // the packet number decides between equal send times.
        if (!candidate_.valid || p.sent_time > candidate_.sent_time ||
            (p.sent_time == candidate_.sent_time && packet_number > candidate_.packet_number)) {
            candidate_.valid = true;
            candidate_.sent_time = p.sent_time;
            candidate_.packet_number = packet_number;
            candidate_.delivered_time = p.delivered_time;
            candidate_.send_elapsed = p.sent_time - p.first_sent_time;
            candidate_.lost = p.lost;
            candidate_.delivered = p.delivered;
            candidate_.app_limited = p.app_limited;
            candidate_.tx_in_flight = p.tx_in_flight;
            // Packets sent from here on measure their send interval from this packet's send time.
            first_sent_time_ = p.sent_time;
        }
    }
    // Has to run before the reordering code below: if this late packet is itself the newest one
    // acknowledged, its extra then comes out as zero.
    if (p.sent_time > latest_acked_send_time_) {
        latest_acked_send_time_ = p.sent_time;
        latest_acked_rtt_ = now - p.sent_time;
    }
    if (p.declared_lost) {
        // The loss was spurious: the path reorders more than we allowed for.
        p.declared_lost = false;
        acked_after_loss_ += p.size;
        reordering_seen_ = true;
        episodes_since_reordering_ = 0;
        // The extra is how much longer this packet took than the newest acknowledged one: 65 ms
        // against 45 ms gives 20 ms.
        reorder_extra_ = std::max(reorder_extra_, now - p.sent_time - latest_acked_rtt_);
    }
    if (p.frame_count > 0) {
        sink.on_frames_acked(frames_, static_cast<size_t>(p.first_frame - oldest_frame_), p.frame_count);
    }
}

void LossRecovery::build_sample_and_signal(int64_t now, RateSample& s) {
    const Candidate& c = candidate_;
    s.valid = true;
    s.delivered = delivered_ - c.delivered;
    s.lost = lost_ - c.lost;
    // Taking the longer of the sending and the acknowledging interval keeps bunched
    // acknowledgements from inflating the rate. 30000 bytes sent over 10 ms but acknowledged over
    // 20 ms give 1500000 bytes per second.
    s.interval = std::max(c.send_elapsed, delivered_time_ - c.delivered_time);
    // An interval shorter than the minimum round trip yields no rate; the rest of the sample still
    // stands.
    const int64_t floor = has_sample_ ? min_rtt_ : 0;
    if (s.interval > 0 && s.interval >= floor) {
        s.rate_valid = true;
        s.delivery_rate = cc::mul_div(s.delivered, cc::kNsPerSecond, static_cast<uint64_t>(s.interval));
    }
    s.prior_delivered = c.delivered;
    s.app_limited = c.app_limited;
    s.tx_in_flight = c.tx_in_flight;
    // Clears the flag alone; c refers to this same object and is still read below.
    candidate_.valid = false;

    // A round ends once a packet sent at or after the previous round's end is acknowledged. With
    // round_end_ 50000, a packet sent when 48000 bytes had been delivered does not end it, one
    // sent at 50000 does.
    if (c.delivered < round_end_) {
        return;
    }
    round_end_ = delivered_;
    const int64_t m = round_min_rtt_;
    round_min_rtt_ = cc::kNoTime;
    if (m == cc::kNoTime) {
        return;
    }
    // The baseline is the lower of the current and the previous window, so an old minimum drops
    // out after two rotations and a longer path is not reported as rising delay for good. Windows
    // rotate only at the end of a round.
    if (now - window_start_ >= kDelaySignalWindow) {
        previous_window_min_rtt_ = window_min_rtt_;
        window_min_rtt_ = m;
        window_start_ = now;
    } else {
        window_min_rtt_ = std::min(window_min_rtt_, m);
    }
    const int64_t d = std::min(window_min_rtt_, previous_window_min_rtt_);
    // The margin is an eighth of the baseline, held between 4 and 16 ms: a baseline of 40 ms trips
    // at 45 ms, one of 200 ms at 216 ms.
    delay_rising_ = m >= d + std::clamp<int64_t>(d / 8, 4 * kMs, 16 * kMs);
}

bool LossRecovery::on_ack_received(const AckFields& ack, int64_t now, FrameSink& sink) {
    if (ack.largest >= next_pn_) {
        return false;
    }
    // Taken before any record is marked, because start_recovery_episode scales its budget by the
    // bytes in flight before this acknowledgement.
    in_flight_before_ack_ = bytes_in_flight_;
    newly_acked_ = 0;
    newly_acked_for_growth_ = 0;
    // Capping before the multiplication keeps a huge reported delay from overflowing; the most it
    // can give is 2500 * 8000 = 20000000 ns.
    const int64_t ack_delay = static_cast<int64_t>(std::min(ack.delay, kMaxAckDelayUnits)) * 8000;

    bool have_rtt = false;
    int64_t rtt_sent_time = 0;
    int64_t excess = 0;
    uint32_t eliciting = 0;
    AckRangeReader ranges(ack);
    uint64_t low = 0;
    uint64_t high = 0;
    while (!packets_.empty() && ranges.next(low, high)) {
        // Ending the loop here relies on the ranges arriving from highest to lowest.
        if (high < oldest_pn_) {
            break;
        }
        const uint64_t newest = oldest_pn_ + packets_.size() - 1;
        const uint64_t from = std::max(low, oldest_pn_);
        const uint64_t to = std::min(high, newest);
        if (from > to) {
            continue;
        }
        const size_t last = static_cast<size_t>(to - oldest_pn_);
        // Visits only records not yet acknowledged, so a range repeated in later frames is not
        // counted twice.
        for (size_t i = next_unacked_index(static_cast<size_t>(from - oldest_pn_)); i <= last;
             i = next_unacked_index(i + 1)) {
            SentPacket& p = packets_[i];
            const uint64_t pn = oldest_pn_ + i;
            if (p.ack_eliciting) {
                // Only the largest packet, when newly acknowledged, gives a round trip; older ones
                // may have been waiting at the peer. A retransmission gets its own number, so the
                // send time is unambiguous.
                if (pn == ack.largest) {
                    have_rtt = true;
                    rtt_sent_time = p.sent_time;
                }
                excess += std::max<int64_t>(0, now - p.sent_time - ack_delay);
                ++eliciting;
            }
            on_packet_acked(pn, p, now, sink);
        }
    }
    if (!has_largest_acked_ || ack.largest > largest_acked_) {
        largest_acked_ = ack.largest;
        has_largest_acked_ = true;
    }
    if (have_rtt && now - rtt_sent_time >= 0) {
        update_rtt(now - rtt_sent_time, ack_delay);
    }
    // Each acknowledged byte earns a share of the window: 10000 bytes, 100000 in flight at the
    // start and a window of 70000 add 7000. This precedes loss detection, which sets the budget
    // afresh if an episode starts. A start value of zero marks a time-out and also guards the
    // division.
    if (in_recovery_ && recovery_start_in_flight_ != 0) {
        recovery_budget_ += cc::mul_div(
            newly_acked_, std::min<uint64_t>(recovery_start_in_flight_, controller_->congestion_window()),
            recovery_start_in_flight_);
    }
    const bool lost_any = detect_lost_packets(now, sink);
    // The recovery stays open until a packet sent after its start and the last retransmission are
    // covered, no new loss turned up and the sink has nothing left to send.
    if (in_recovery_ && !lost_any && largest_acked_ > recovery_end_ &&
        largest_acked_ >= last_recovery_retransmission_ && !sink.has_pending()) {
        in_recovery_ = false;
        timeout_mode_ = false;
        started_by_timeout_ = false;
        recovery_budget_ = 0;
        controller_->on_recovery_exit(now);
    }
    // Undoes the doubling from on_timer even when this acknowledgement gave no round-trip sample.
    if (newly_acked_ > 0 && has_sample_) {
        recompute_rto();
    }
    if (app_limited_mark_ != 0 && delivered_ > app_limited_mark_) {
        app_limited_mark_ = 0;
    }
    AckEvent event;
    if (candidate_.valid) {
        build_sample_and_signal(now, event.sample);
    }
    // Losses found by on_timer since the last event wait in newly_lost_, which is why it is
    // cleared after delivery and not with the other counters at the start.
    if (event.sample.valid || newly_lost_ > 0) {
        event.now = now;
        event.largest_acked = largest_acked_;
        event.next_packet_number = next_pn_;
        event.newly_acked = newly_acked_;
        event.newly_acked_for_growth = newly_acked_for_growth_;
        event.newly_lost = newly_lost_;
        event.bytes_in_flight = bytes_in_flight_;
        event.window_limited = window_limited_;
        event.otherwise_limited = otherwise_limited_;
        event.ack_delay_excess = excess;
        event.ack_eliciting_acked = eliciting;
        controller_->on_ack(event);
        newly_lost_ = 0;
        window_limited_ = false;
        otherwise_limited_ = false;
        if (controller_->samples_app_limited()) {
            app_limited_mark_ = std::max<uint64_t>(bytes_in_flight_ + delivered_, 1);
        }
    }
    if (newly_acked_ > 0) {
        // These must be reset before the timer is armed again, since probe_timeout reads them.
        probe_count_ = 0;
        timeout_count_ = 0;
        timeout_mode_ = false;
        rearm_after_ack(now);
    }
    discard_settled(now);
    return true;
}

// --- Loss ---

void LossRecovery::on_packet_lost(SentPacket& p, int64_t now, FrameSink& sink, bool declared) {
    // The record must still be in flight, or the totals would be reduced twice. It stays in
    // packets_ with its frames, so a late acknowledgement can find it.
    p.declared_lost = declared;
    p.in_flight = false;
    bytes_in_flight_ -= p.size;
    --ack_eliciting_in_flight_;
    lost_ += p.size;
    newly_lost_ += p.size;
    LossEvent event;
    event.now = now;
    event.size = p.size;
    event.tx_in_flight = p.tx_in_flight;
    // lost_ already holds this packet, so the figure is the bytes lost since it was sent, itself
    // included.
    event.lost = lost_ - p.lost;
    event.app_limited = p.app_limited;
    controller_->on_packet_lost(event);
    if (p.frame_count > 0) {
        sink.on_frames_lost(frames_, static_cast<size_t>(p.first_frame - oldest_frame_), p.frame_count);
    }
}

void LossRecovery::start_recovery_episode(int64_t now) {
    // The sixteenth episode in a row without a spurious loss restores packet-count detection;
    // on_packet_acked resets the count.
    if (++episodes_since_reordering_ >= kEpisodesToForgetReordering) {
        reordering_seen_ = false;
        reorder_extra_ = 0;
        episodes_since_reordering_ = 0;
    }
    recovery_end_ = next_pn_ - 1;
    started_by_timeout_ = false;
    in_recovery_ = true;
    recovery_point_set_ = true;
    last_recovery_retransmission_ = 0;
    // Called before the window is read below, so that the budget reflects the controller's
    // response to the loss.
    controller_->on_congestion_event(now, bytes_in_flight_, newly_acked_);
    recovery_start_in_flight_ = std::max<uint64_t>(in_flight_before_ack_, 1);
    recovery_budget_ = cc::mul_div(
        newly_acked_, std::min<uint64_t>(recovery_start_in_flight_, controller_->congestion_window()),
        recovery_start_in_flight_);
}

bool LossRecovery::detect_lost_packets(int64_t now, FrameSink& sink) {
    loss_time_ = 0;
    if (!has_largest_acked_ || packets_.empty()) {
        return false;
    }
    loss_cursor_ = std::max(loss_cursor_, oldest_pn_);
    const int64_t delay = latest_acked_rtt_ + reordering_window();
    bool lost_any = false;
    uint64_t last_lost = 0;
    // The largest acknowledged packet is itself excluded.
    const uint64_t end = std::min(largest_acked_, oldest_pn_ + packets_.size());
    for (; loss_cursor_ < end; ++loss_cursor_) {
        SentPacket& p = packets_[static_cast<size_t>(loss_cursor_ - oldest_pn_)];
        if (!p.in_flight) {
            continue;
        }
        // With packet 10 acknowledged, packet 7 is lost at once while 8 and 9 wait for the time
        // limit. After reordering was seen, only time decides.
        bool lost = !reordering_seen_ && largest_acked_ - loss_cursor_ >= 3;
        if (!lost) {
            const int64_t at = p.sent_time + delay;
            // Later packets were sent no earlier and have smaller gaps, so none of them can be due
            // either. The cursor stays here for the next call.
            if (now < at) {
                loss_time_ = at;
                break;
            }
            lost = true;
        }
        on_packet_lost(p, now, sink, true);
        lost_any = true;
        last_lost = loss_cursor_;
    }
    // A loss within a running loss episode starts no new one. After a time-out, only the loss of a
    // packet sent since then does: with recovery_end_ at 20, losing 22 starts an episode, losing
    // 19 does not.
    if (lost_any && !(in_recovery_ && (!started_by_timeout_ || last_lost <= recovery_end_))) {
        start_recovery_episode(now);
    }
    return lost_any;
}

int LossRecovery::on_timer(int64_t now, FrameSink& sink) {
    if (loss_time_ != 0 && now >= loss_time_ && detect_lost_packets(now, sink)) {
        discard_settled(now);
        rearm_after_ack(now);
    }
    if (timer_deadline_ == 0 || now < timer_deadline_) {
        return TimerNothing;
    }
    if (ack_eliciting_in_flight_ == 0) {
        timer_deadline_ = 0;
        return TimerNothing;
    }
    // Raising the count first lengthens the next wait. With a probe base of 80 ms and rto_ 100 ms,
    // the waits are 80, 100 and 100 ms: probe, probe, time-out.
    if (!timeout_mode_ && probe_count_ < 2) {
        ++probe_count_;
        arm_timer(now, probe_timeout());
        return TimerProbe;
    }
    // Repeated time-outs while live data waits keep the connection sending
    // its live data; they are not a sign of a dead path.
    if (!(live_pending_ && timeout_mode_)) {
        // The thirteenth time-out counted without newly acknowledged bytes gives up, before any
        // packet is declared lost.
        if (++timeout_count_ > kMaxTimeouts) {
            return TimerGiveUp;
        }
        controller_->on_timeout(now, bytes_in_flight_);
    }
    recovery_end_ = next_pn_ - 1;
    timeout_bytes_ += bytes_in_flight_;
    in_recovery_ = true;
    timeout_mode_ = true;
    started_by_timeout_ = true;
    recovery_point_set_ = true;
    last_recovery_retransmission_ = 0;
    const uint64_t newly_lost_before = newly_lost_;
    for (size_t i = 0; i < packets_.size() && ack_eliciting_in_flight_ > 0; ++i) {
        if (packets_[i].in_flight) {
            // Passing false keeps a late acknowledgement of these packets from being read as
            // reordering.
            on_packet_lost(packets_[i], now, sink, false);
        }
    }
    // The controller has been told of these losses already, so they are kept out of the next
    // acknowledgement event; lost_ and timeout_bytes_ still count them.
    newly_lost_ = newly_lost_before;
    recovery_budget_ = 0;
    recovery_start_in_flight_ = 0;
    rto_ = std::clamp<int64_t>(2 * rto_, kMinRto, kMaxRto);
    arm_timer(now, retransmission_timeout());
    discard_settled(now);
    return TimerTimeout;
}

void LossRecovery::discard_settled(int64_t now) {
    const int64_t lifetime = lost_record_lifetime();
    while (!packets_.empty()) {
        const SentPacket& p = packets_.front();
        // Stops at the first record that still matters, so acknowledged ones behind it stay and
        // the indexes remain contiguous. Packets lost to a time-out go without waiting for the
        // lifetime.
        if (p.in_flight || (p.declared_lost && now - p.sent_time < lifetime)) {
            break;
        }
        pop_oldest();
    }
}

void LossRecovery::discard_unanswered(int64_t now) {
    const int64_t lifetime = lost_record_lifetime();
    while (!packets_.empty()) {
        const SentPacket& p = packets_.front();
        if (p.in_flight) {
            break;
        }
        // Unlike discard_settled, this gives unacknowledged records out of flight the full
        // lifetime, unless the cap forces them out.
        const bool settled = p.acked || now - p.sent_time >= lifetime;
        if (!settled && packets_.size() < kMaxUnsettledRecords) {
            break;
        }
        pop_oldest();
    }
}

void LossRecovery::pop_oldest() {
    const SentPacket& p = packets_.front();
    // p points into the ring, so its frame count has to be used before the record is popped.
    // Frames are claimed in packet order, so the front ones are this packet's.
    frames_.pop_front(p.frame_count);
    oldest_frame_ += p.frame_count;
    packets_.pop_front();
    ++oldest_pn_;
}

// --- Lifecycle ---

void LossRecovery::reset_for_new_path(int64_t now, FrameSink& sink) {
    timeout_bytes_ += bytes_in_flight_;
    for (size_t i = 0; i < packets_.size(); ++i) {
        if (packets_[i].in_flight) {
            on_packet_lost(packets_[i], now, sink, false);
        }
    }
    while (!packets_.empty()) {
        pop_oldest();
    }
    newly_lost_ = 0;
    // delivered_ carries on across paths, so the first round must start from its present value.
    round_end_ = delivered_;
    round_min_rtt_ = cc::kNoTime;
    window_min_rtt_ = cc::kNoTime;
    previous_window_min_rtt_ = cc::kNoTime;
    window_start_ = 0;
    delay_rising_ = false;
    srtt_ = 0;
    rttvar_ = 0;
    latest_rtt_ = 0;
    min_rtt_ = cc::kNoTime;
    rto_ = kInitialRto;
    has_sample_ = false;
    candidate_ = Candidate();
    latest_acked_send_time_ = 0;
    latest_acked_rtt_ = 0;
    loss_time_ = 0;
    loss_cursor_ = oldest_pn_;
    reorder_extra_ = 0;
    episodes_since_reordering_ = 0;
    reordering_seen_ = false;
    // acked_after_loss_ goes on with lost_: the loss rate is their difference,
    // and zeroing one side would show the old spurious losses as new ones.
    in_recovery_ = false;
    recovery_end_ = 0;
    last_recovery_retransmission_ = 0;
    recovery_point_set_ = false;
    timeout_mode_ = false;
    started_by_timeout_ = false;
    recovery_budget_ = 0;
    recovery_start_in_flight_ = 0;
    timer_deadline_ = 0;
    timer_armed_at_ = 0;
    probe_count_ = 0;
    timeout_count_ = 0;
    window_limited_ = false;
    otherwise_limited_ = false;
    pacer_.reset(now);
    // Comes last because the new controller is handed this object, whose estimates should by then
    // be reset.
    make_controller(now);
}

void LossRecovery::forget_all() {
    packets_.release();
    frames_.release();
    // Packet numbers continue, so the empty ring has to start at the next one.
    oldest_pn_ = next_pn_;
    loss_cursor_ = next_pn_;
    oldest_frame_ = 0;
    frame_mark_ = 0;
    bytes_in_flight_ = 0;
    ack_eliciting_in_flight_ = 0;
    timer_deadline_ = 0;
    loss_time_ = 0;
    recovery_budget_ = 0;
    pacer_.clear();
}

void LossRecovery::trim(int64_t now) {
    discard_settled(now);
    discard_unanswered(now);
    // Frames can exist without packets while one is being assembled, so both must be empty.
    if (packets_.empty() && frames_.size() == 0) {
        packets_.release();
        frames_.release();
    }
}

// --- Send gates ---

void LossRecovery::start_send_round(int64_t now, bool has_data) {
    if (controller_->on_restart(now, bytes_in_flight_, has_data, app_limited_mark_ != 0)) {
        // The restart has to precede the refill, which then works from the restarted pacer.
        pacer_.restart(now);
    }
    refill_pacing(now);
}

bool LossRecovery::window_allows(uint32_t size) const {
    // With nothing in flight one packet may go whatever its size, so a small window cannot stall
    // the connection. Otherwise 9500 bytes in flight plus 1200 exceed a window of 10000 and need
    // recovery budget.
    if (bytes_in_flight_ == 0 || bytes_in_flight_ + size <= controller_->congestion_window()) {
        return true;
    }
    return in_recovery_ && controller_->uses_recovery_budget() && recovery_budget_ >= size;
}

void LossRecovery::note_send_state(bool data_pending, bool window_blocked, bool otherwise_blocked,
                                   bool rate_capped) {
    if (data_pending) {
        // The flags gather over send rounds until the next controller event clears them.
        window_limited_ |= window_blocked;
        otherwise_limited_ |= otherwise_blocked;
    }
    if ((otherwise_blocked && bytes_in_flight_ < controller_->congestion_window()) || rate_capped) {
        // Packets are marked app-limited until all that is now in flight is passed: 50000
        // delivered and 8000 in flight set the mark at 58000. The floor of 1 is there because zero
        // means no mark.
        app_limited_mark_ = std::max<uint64_t>(delivered_ + bytes_in_flight_, 1);
    }
}

}  // namespace libkvel::udp
