// How an established connection turns what it holds into short-header
// packets: messages in, the pump with its window, pacing and credit, packet
// building, acknowledgement-only and keep-alive packets, bandwidth probes,
// and the fate of the frames the loss recovery hands back.

#include "libkvel/udp/udp_connection.h"

#include <algorithm>

#include "libkvel/udp/frame.h"
#include "libkvel/udp/packet_assembler.h"

namespace libkvel {

namespace {

// Turns queued messages into packets and steers their later fate. Messages wait in streams_ or
// live_send_ until flush() runs pump(), which asks credit, window, pacing and the host's round
// share before it has build_packet() fill a datagram. Frames sent are remembered by recovery_,
// which reports them back through on_frames_acked() and on_frames_lost(); lost data returns to its
// queue and lost control frames to owed_, so the next pump sends them again. Acknowledgements,
// keep-alives and loss probes share build_packet(), while bandwidth probes are assembled apart.
constexpr int64_t kNsPerMs = 1'000'000;
// The ping that lets old acknowledgement ranges go waits at least a round
// trip; before the first sample this long.
constexpr int64_t kDefaultRoundTrip = 20 * kNsPerMs;
// Lost bytes up to this much are sent even when pacing says wait, so that
// a tail loss is repaired at once.
constexpr uint64_t kPacingBypassLoss = 65536;
// Bandwidth probes are padded to the end of the datagram, so window and pacing are asked about
// this size instead of an estimate.
constexpr uint32_t kFullPacket = static_cast<uint32_t>(udp::kDatagramSize);

}  // namespace

// Queues without sending; the bytes leave in a later pump(). Refusing once closing_ is set keeps
// the queues from growing, so that a graceful close can reach is_drained().
bool UdpConnection::send_message(FrameWord word, ByteView payload) {
    if (state_ != State::Established || closing_) return false;
    streams_.queue_message(word, payload);
    has_queued_ = true;
    return true;
}

bool UdpConnection::send_live(FrameWord word, ByteView payload, uint64_t deadline, uint64_t tag, uint8_t priority) {
    if (state_ != State::Established || closing_) return false;
    // Priorities above 3 are clamped, so 7 is queued as 3.
    live_send_.enqueue(word, payload, deadline, tag, std::min<uint8_t>(priority, 3));
    has_queued_ = true;
    return true;
}

// Unsent repair bytes are left out here, though estimate_packet() counts them.
uint64_t UdpConnection::queued_bytes() const {
    return live_send_.unsent_bytes() + live_send_.retransmit_bytes() + streams_.queued_bytes();
}

// New stream bytes need connection credit and an allowance under the unfinished-message limit.
// Lost bytes are not considered here; pump() asks has_lost() for those.
bool UdpConnection::stream_may_send_new() const {
    const uint64_t credit = credit_.available();
    if (credit == 0) return false;
    const udp::UnfinishedTotals totals = streams_.send_unfinished();
    for (size_t i = 0; i < streams_.size(); ++i) {
        const udp::StreamSendQueue& q = streams_[i].send;
        // Equal offsets mean that every byte written to this stream has been sent at least once.
        if (q.write_offset() == q.send_offset()) continue;
        if (udp::unfinished_allowance(q.unfinished_bytes(), totals.sum, totals.largest_other(i),
                                      settings_.unfinished_limit) > 0) {
            return true;
        }
    }
    return false;
}

// Ignores credit and allowance on purpose: check_blocked() has to hear of data that is waiting
// even when no credit is left to send it.
bool UdpConnection::streams_hold_new_data() const {
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i].send.write_offset() > streams_[i].send.send_offset()) return true;
    }
    return false;
}

uint64_t UdpConnection::lost_bytes_waiting() const {
    uint64_t lost = live_send_.retransmit_bytes();
    for (size_t i = 0; i < streams_.size(); ++i) lost += streams_[i].send.retransmit_bytes();
    return lost;
}

// Guesses the next packet's size before it is built, because window and pacing must be asked
// first. With no Ack pending, 300 live bytes and 100 fresh bytes on one stream give overhead + 37
// + 312 + 112, capped at a full datagram.
uint32_t UdpConnection::estimate_packet(int64_t now) const {
    uint64_t size = session_->overhead() + 37;
    if (acks_.pending()) size += acks_.frame_size(now);
    const uint64_t live = live_send_.unsent_bytes() + live_send_.unsent_repair_bytes() + live_send_.retransmit_bytes();
    if (live > 0) size += std::min<uint64_t>(live, udp::kDatagramSize) + 12;
    uint64_t credit = credit_.available();
    for (size_t i = 0; i < streams_.size() && size < udp::kDatagramSize; ++i) {
        const udp::StreamSendQueue& q = streams_[i].send;
        // Streams draw on one credit in turn: with 1000 left, streams holding 800 and 500 fresh
        // bytes count 800 and 200. Retransmitted bytes take none, as they were charged when first
        // sent.
        const uint64_t fresh = std::min(q.write_offset() - q.send_offset(), credit);
        credit -= fresh;
        const uint64_t n = fresh + q.retransmit_bytes();
        if (n == 0) continue;
        size += std::min<uint64_t>(n, udp::kDatagramSize) + 12;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(size, udp::kDatagramSize));
}

void UdpConnection::live_tick(int64_t now) {
    offered_rate_.update(static_cast<uint64_t>(now), live_send_.bytes_queued_total());
    recovery_.controller().set_demand_rate(offered_rate_.rate());
    // Read before tick(), so that the comparison below sees just the messages this tick dropped.
    const uint64_t dropped_before = live_send_.messages_dropped_unsent();
    live_send_.tick(static_cast<uint64_t>(now), half_srtt(), recovery_.pacing_rate());
    recovery_.set_live_pending(live_send_.has_pending());
    // A message that never left and was dropped leaves the peer nothing to
    // acknowledge; a Ping keeps the round trip measured.
    if (live_send_.messages_dropped_unsent() > dropped_before && recovery_.bytes_in_flight() == 0) owed_.ping = true;
}

// Zero until a round trip has been measured; afterwards an srtt of 50 ms gives 25 ms.
uint64_t UdpConnection::half_srtt() const {
    return recovery_.has_rtt_sample() ? static_cast<uint64_t>(recovery_.srtt() / 2) : 0;
}

// Builds packets until nothing is sendable or a limit holds data back, then settles probes,
// events, a graceful close and the live deadline. An acceptor sends nothing from here before
// accepted_ is set.
void UdpConnection::pump(int64_t now) {
    if (state_ != State::Established || !(role_ == Role::Dialer || accepted_)) return;
    live_tick(now);
    // Taken after live_tick(), so messages dropped for their deadline do not count as progress
    // towards Writable below.
    const uint64_t queued_before = queued_bytes();
    auto sendable = [&] { return live_send_.has_pending() || streams_.has_lost() || stream_may_send_new(); };
    recovery_.start_send_round(now, sendable());
    const UdpConnectionHost::SendRound round = host_.send_round();
    // Several pumps may fall in one host round; they share its allowance, because round_sent_
    // restarts only when the number changes.
    if (round.number != round_number_) {
        round_number_ = round.number;
        round_sent_ = 0;
    }
    round_yield_ = 0;
    bool window_limited = false;
    bool rate_capped = false;
    while (true) {
        if (credit_.check_blocked(streams_hold_new_data())) owed_.blocked = true;
        const bool can_send = sendable();
        if (!can_send && !owed_.any()) break;
        bool with_streams = can_send;
        if (can_send) {
            const uint32_t size = estimate_packet(now);
            // A share of 0 means no limit. The test comes before building, so the last packet may
            // overshoot: with a share of 3000 and packets of 1200, three go out, 3600 bytes in
            // all.
            if (round.bytes != 0 && round_sent_ >= round.bytes) {
                // One deadline past now: the host's next round, not this
                // one's remaining timers, picks it up.
                round_yield_ = now + 1;
                // Holding data back does not end the loop: the packet is still tried without it,
                // so a pending Ack or owed control frames get out.
                with_streams = false;
            } else if (!recovery_.window_allows(size)) {
                window_limited = true;
                with_streams = false;
            } else if (!recovery_.pacing_allows(size)) {
                const uint64_t lost = lost_bytes_waiting();
                // With 3000 lost bytes waiting the packet goes despite pacing; with none, or with
                // 100000, it waits for the pacing timer.
                if (lost == 0 || lost > kPacingBypassLoss) {
                    recovery_.schedule_pacing(now, size);
                    rate_capped = recovery_.rate_capped();
                    with_streams = false;
                }
            }
        }
        // Set just around this call, so that packets built outside the pump are sealed at once.
        // Those deferred here stay unsealed until hand_off_unsealed() after the loop.
        defer_seals_ = true;
        const size_t built = build_packet(now, with_streams, false, false, false);
        defer_seals_ = false;
        if (with_streams) round_sent_ += built;
        // When a limit holds data back, sendable() stays true, so this break is what ends the
        // loop.
        if (built == 0 || !last_packet_had_data_) break;
    }
    host_.hand_off_unsealed();
    const bool still_queued = queued_bytes() > 0;
    bool app_limited = false;
    if (!sendable()) {
        // Data can be queued yet not sendable, for example without credit; that counts as
        // application-limited and sends no probes. A rate cap rules probes out too.
        if (!still_queued && recovery_.controller().probe_budget() > 0 && rate_cap_ == 0) {
            send_bandwidth_probes(now);
        } else {
            app_limited = true;
        }
    }
    recovery_.note_send_state(still_queued, window_limited, app_limited, rate_capped);
    if (has_queued_ && queued_bytes() < queued_before) pending_events_ |= udp::Writable;
    // A graceful close waits for acknowledgement, not just for sending, since bytes in flight may
    // still be lost and need their queue.
    if (closing_ && is_drained()) {
        send_close(now, udp::CloseCode::Graceful);
        enter_closed(CloseReason::LocalClose, false);
        pending_events_ = 0;
        return;
    }
    const auto live_wait = live_send_.time_to_next_deadline(static_cast<uint64_t>(now), half_srtt());
    // Zero stands for no live deadline.
    live_deadline_ = live_wait ? now + static_cast<int64_t>(*live_wait) : 0;
}

bool UdpConnection::is_drained() const {
    return live_send_.live_messages() == 0 && streams_.all_acknowledged();
}

void UdpConnection::set_rate_cap(uint64_t bytes_per_second) {
    // Kept here as well because pump() reads it: any value but 0 stops bandwidth probes.
    rate_cap_ = bytes_per_second;
    recovery_.set_max_rate(bytes_per_second);
}

void UdpConnection::trim(int64_t now) {
    recovery_.trim(now);
    live_send_.trim();
    streams_.trim_receives();
    live_receive_.inline_messages().trim();
}

void UdpConnection::flush(int64_t now) {
    pump(now);
    report_events();
}

void UdpConnection::send_ack_now(int64_t now) {
    if (state_ != State::Established) return;
    // With no ranges no Ack can be written, and build_packet() clears the schedule only after
    // writing one, so it is cleared here.
    if (acks_.ranges().empty()) {
        acks_.clear_schedule();
        return;
    }
    if (build_packet(now, false, false, true, false) == 0 && acks_.pending()) {
        // Only the budget toward an unproven path stops an acknowledgement;
        // it grows with what arrives from there.
        ack_needs_budget_ = send_budget() + 1;
    }
}

bool UdpConnection::ack_held_by_budget() const {
    return acks_.pending() && ack_needs_budget_ != 0 && send_budget() < ack_needs_budget_;
}

// Goes out even with no frames in it, and adds no Ping of its own. A result of 0 therefore means
// that the packet could not be built, not that there was nothing to say.
void UdpConnection::send_keep_alive(int64_t now) {
    if (build_packet(now, false, false, false, true) == 0) {
        // No budget toward an unproven address: do not try again at once.
        last_send_ = now;
    }
}

void UdpConnection::send_bandwidth_probes(int64_t now) {
    // The probe budget bounds bytes in flight, not bytes per call: with a budget of ten datagrams
    // and seven in flight, three more go out.
    while (send_budget() >= udp::kDatagramSize && recovery_.window_allows(kFullPacket) &&
           recovery_.controller().probe_budget() >= recovery_.bytes_in_flight() + udp::kDatagramSize) {
        if (!recovery_.pacing_allows(kFullPacket)) {
            recovery_.schedule_pacing(now, kFullPacket);
            return;
        }
        uint8_t* packet = host_.acquire_datagram();
        const uint64_t number = recovery_.next_packet_number();
        const auto largest = recovery_.largest_acked();
        const size_t header =
            udp::write_short_header(packet, remote_id_, number,
                                    udp::packet_number_length(number, largest.value_or(0), largest.has_value()));
        udp::PacketAssembler a(packet + header, packet + udp::kDatagramSize - session_->overhead(), recovery_);
        if (acks_.pending()) a.add_ack(acks_, now);
        a.add_ping(false);
        a.pad_to_end();
        if (a.wrote_ack()) acks_.clear_schedule();
        // Sealed at once; pump() has already handed off its unsealed packets by the time probes
        // are sent.
        const size_t length = udp::seal_short_packet(*session_, packet, header, a.written(), number);
        host_.submit_datagram(path_, length);
        recovery_.on_packet_sent(now, static_cast<uint32_t>(length), true, false, false);
        note_sent(now, length, true);
    }
}

// Returns the packet's length, or 0 if none was sent. Frames are added in order of precedence,
// since earlier ones take the space: Ack, control, early streams, live data, remaining streams.
size_t UdpConnection::build_packet(int64_t now, bool with_streams, bool probe, bool force_ack, bool keep_alive) {
    last_packet_had_data_ = false;
    if (!session_) return 0;
    const size_t overhead = session_->overhead();
    const size_t budget = send_budget();
    if (budget < udp::kMinShortPacket) return 0;
    uint8_t* packet = host_.acquire_datagram();
    const uint64_t number = recovery_.next_packet_number();
    const auto largest = recovery_.largest_acked();
    const size_t header = udp::write_short_header(
        packet, remote_id_, number, udp::packet_number_length(number, largest.value_or(0), largest.has_value()));
    // The header's length is known only once written. Without this second check the assembler's
    // end could lie before its start.
    if (budget < header + overhead) return 0;
    udp::PacketAssembler a(packet + header, packet + budget - overhead, recovery_);
    udp::PacketGathers gathers;
    a.gather_into(&gathers);

    if ((acks_.pending() || force_ack || keep_alive) && !acks_.ranges().empty()) a.add_ack(acks_, now);
    uint8_t token[udp::kResetTokenSize];
    udp::ControlValues values;
    if (owed_.reset_token) {
        host_.reset_token(local_id_, token);
        values.reset_token = token;
    }
    // Limits are read at build time, so a repeated Window frame carries the current value, not the
    // lost one.
    values.window_limit = window_.advertised();
    values.blocked_limit = credit_.reported();
    a.add_control(owed_, values);
    if (with_streams) {
        const size_t early = streams_.early_count();
        a.add_streams(streams_, 0, early, credit_, settings_.unfinished_limit);
        const udp::RepairPlanner planner{settings_.repair != 0, overhead, &loss_rate_, loss_base_};
        a.add_live(live_send_, planner, static_cast<uint64_t>(now));
        a.add_streams(streams_, early, streams_.size(), credit_, settings_.unfinished_limit);
    }
    if (probe && !a.ack_eliciting()) {
        if (!a.add_probe(streams_, live_send_, static_cast<uint64_t>(now))) a.add_ping(true);
    }
    // A packet holding just an Ack draws no reply, so a side that only receives would never learn
    // which of its Acks arrived and could not forget old ranges. At an srtt of 50 ms, a Ping is
    // added once 50 ms have passed since the last ack-eliciting packet.
    if (!probe && !a.ack_eliciting() && a.wrote_ack() && !keep_alive && acks_.old_ranges_unconfirmed()) {
        const int64_t round_trip = recovery_.has_rtt_sample() ? recovery_.srtt() : kDefaultRoundTrip;
        if (now - last_ack_eliciting_send_ >= round_trip) a.add_ping(false);
    }
    if (a.written() == 0 && !keep_alive) {
        // Leaves no frame records behind that the next packet could inherit.
        recovery_.drop_unsent_frames();
        return 0;
    }
    if (a.wrote_ack()) {
        acks_.clear_schedule();
        ack_needs_budget_ = 0;
    }
    size_t length = 0;
    if (defer_seals_) {
        udp::UnsealedPacket unsealed;
        // The gathers let stream bytes be sealed straight from the send queue's chunks, which must
        // therefore stay in place until the hand-off.
        length = udp::prepare_short_packet(*session_, packet, header, a.written(), number, unsealed, &gathers);
        host_.submit_unsealed(path_, unsealed, length);
    } else {
        length = udp::seal_short_packet(*session_, packet, header, a.written(), number, &gathers);
        host_.submit_datagram(path_, length);
    }
    recovery_.on_packet_sent(now, static_cast<uint32_t>(length), a.ack_eliciting(), a.carries_data(),
                             a.retransmission());
    note_sent(now, length, a.ack_eliciting());
    last_packet_had_data_ = a.carries_data();
    return length;
}

void UdpConnection::note_sent(int64_t now, size_t length, bool ack_eliciting) {
    count_sent(length);
    last_send_ = now;
    if (ack_eliciting) {
        last_ack_eliciting_send_ = now;
        // Marks the first ack-eliciting send since something last arrived. After a receive at 150,
        // a send at 200 sets it to 200; another at 250 with nothing received leaves it there.
        if (last_receive_ >= first_unanswered_) first_unanswered_ = now;
    }
}

// ---- What the loss recovery hands back.

void UdpConnection::on_frames_acked(const udp::FrameRing& frames, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
        const udp::FrameRecord& r = frames[i];
        switch (r.kind) {
            case udp::FrameRecord::StreamData:
                // The stream may no longer be found; its record is then ignored.
                if (udp::UdpStream* s = streams_.find(r.stream_id)) s->send.on_acked(r.value, r.length);
                break;
            case udp::FrameRecord::LivePiece:
                live_send_.on_piece_acked(r.value, r.aux, r.length);
                break;
            case udp::FrameRecord::RepairSymbol:
                live_send_.on_repair_acked(r.value, r.aux);
                break;
            case udp::kResetTokenRecord:
                token_delivered_ = true;
                break;
            case udp::FrameRecord::AckRecord:
                // The peer has this Ack, so acks_ can let go of ranges it no longer needs to
                // repeat.
                acks_.on_ack_delivered(r.value);
                break;
            default:
                break;
        }
    }
}

// Lost Ack and Ping records fall to the default and are not repeated.
void UdpConnection::on_frames_lost(const udp::FrameRing& frames, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
        const udp::FrameRecord& r = frames[i];
        switch (r.kind) {
            case udp::FrameRecord::StreamData:
                if (udp::UdpStream* s = streams_.find(r.stream_id)) s->send.on_lost(r.value, r.length);
                break;
            case udp::FrameRecord::LivePiece:
                live_send_.on_piece_lost(r.value, r.aux, r.length);
                break;
            case udp::FrameRecord::RepairSymbol:
                live_send_.on_repair_lost(r.value, r.aux);
                break;
            case udp::kWindowRecord:
                // If 2 MiB was lost but 3 MiB is advertised by now, the old limit is obsolete and
                // not owed again.
                if (r.value == window_.advertised()) owed_.window = true;
                break;
            case udp::kBlockedRecord:
                if (credit_.resend_blocked(r.value)) owed_.blocked = true;
                break;
            case udp::kResetTokenRecord:
                // An earlier copy may have been acknowledged already, in which case losing another
                // one does not matter.
                if (!token_delivered_) owed_.reset_token = true;
                break;
            default:
                break;
        }
    }
}

// Covers lost data waiting to be sent again; messages not yet sent do not count.
bool UdpConnection::has_pending() const {
    return live_send_.retransmit_bytes() > 0 || streams_.has_lost();
}

}  // namespace libkvel
