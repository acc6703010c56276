// How an established connection follows its peer across addresses, the one
// timer entry behind every time-based duty, when that timer is next needed,
// and the statistics of the current path.

#include "libkvel/udp/udp_connection.h"

#include <algorithm>

#include "libkvel/core/logger.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/path_sample.h"

namespace libkvel {

namespace {

constexpr const char* kCat = "udp";
// A PathChallenge frame is 10 bytes; with the short header's 13 at most.
constexpr size_t kChallengeFrames = 23;

}  // namespace

void UdpConnection::on_peer_moved(const Address& from, size_t datagram_length, int64_t now) {
    const Address old = path_;
    // The host hears of a new path once it is proven (on_path_response).
    if (paths_.on_peer_moved(path_, validated_, from)) return;
    KVEL_DEBUG(kCat, "Connection " << local_id_ << ": peer moved from " << old.to_string() << " to "
                                   << path_.to_string());
    // A fresh anti-amplification allowance for the new address.
    bytes_received_ = datagram_length;
    bytes_sent_ = 0;
    if (!paths_.challenging(from)) start_challenge(from, now);
}

void UdpConnection::start_challenge(const Address& to, int64_t now) {
    paths_.start(to, path_);
    send_challenge(now);
}

void UdpConnection::send_challenge(int64_t now) {
    const udp::PathChallengeState& c = paths_.challenge();
    paths_.note_sent(now, recovery_.probe_interval());
    const size_t needed = std::max(udp::kMinShortPacket, session_->overhead() + kChallengeFrames);
    const bool to_path = c.address == path_;
    if (to_path && send_budget() < needed) return;
    uint8_t* packet = host_.acquire_datagram();
    const uint64_t number = recovery_.next_packet_number();
    const auto largest = recovery_.largest_acked();
    const size_t header = udp::write_short_header(
        packet, remote_id_, number, udp::packet_number_length(number, largest.value_or(0), largest.has_value()));
    uint8_t* end = udp::write_path_challenge(packet + header, c.data, c.off_path ? 1 : 0);
    const size_t length =
        udp::seal_short_packet(*session_, packet, header, static_cast<size_t>(end - (packet + header)), number);
    host_.submit_datagram(c.address, length);
    recovery_.on_packet_sent(now, static_cast<uint32_t>(length), false, false, false);
    if (to_path) count_sent(length);
    last_send_ = now;
}

void UdpConnection::on_path_response(int64_t now) {
    bool off_path = false;
    if (!paths_.on_response(path_, validated_, off_path)) return;
    KVEL_DEBUG(kCat, "Connection " << local_id_ << ": peer proven at " << path_.to_string());
    if (off_path) restart_for_new_path(now);
    pending_events_ |= udp::Readable;
    path_event_ = true;
    host_.on_path_changed(*this);
}

void UdpConnection::on_path_challenge(uint64_t data, uint8_t flags, int64_t now) {
    owed_.path_response = true;
    owed_.response_data = data;
    if (answered_challenge_ && data == last_challenge_answered_) return;
    answered_challenge_ = true;
    last_challenge_answered_ = data;
    if ((flags & 1) != 0) restart_for_new_path(now);
    pending_events_ |= udp::Readable;
    path_event_ = true;
}

void UdpConnection::restart_for_new_path(int64_t now) {
    recovery_.reset_for_new_path(now, *this);
    loss_rate_ = udp::LossRateEstimator{};
    loss_base_ = udp::LossTotals::of(recovery_);
}

void UdpConnection::probe_address(const Address& from, int64_t now) {
    if (state_ == State::Established && confirmed_ && (validated_ || paths_.holds_previous()) &&
        !paths_.challenge().active && !(from == path_)) {
        start_challenge(from, now);
    }
    report_events();
}

void UdpConnection::send_ping_and_flush(int64_t now) {
    if (state_ != State::Established) return;
    owed_.ping = true;
    pump(now);
    report_events();
}

void UdpConnection::challenge_timer(int64_t now) {
    const Address challenged = paths_.challenge().address;
    switch (paths_.on_timer(now, path_, validated_)) {
        case udp::PathValidation::TimerAction::Nothing:
            return;
        case udp::PathValidation::TimerAction::Resend:
            send_challenge(now);
            return;
        case udp::PathValidation::TimerAction::GaveUp:
            KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << challenged.to_string()
                                           << " never answered its challenge");
            return;
    }
}

void UdpConnection::on_timer(int64_t now) {
    if (state_ == State::Closed) return;
    if (keep_alive_.idle_expired(now, last_receive_)) {
        KVEL_DEBUG(kCat, "Connection " << local_id_ << " to " << path_.to_string() << " idle for "
                                       << settings_.idle_timeout_ms << " ms; closing");
        enter_closed(CloseReason::IdleTimeout, false);
        report_events();
        return;
    }
    if (dial_deadline_ != 0 && now >= dial_deadline_) dial_timer(now);
    if (state_ == State::Established) established_timer(now);
    report_events();
}

void UdpConnection::established_timer(int64_t now) {
    challenge_timer(now);
    window_.decay(now, last_data_);
    live_receive_.expire(static_cast<uint64_t>(now), budget_);
    live_tick(now);
    switch (recovery_.on_timer(now, *this)) {
        case udp::LossRecovery::TimerProbe:
            build_packet(now, true, true, false, false);
            break;
        case udp::LossRecovery::TimerGiveUp:
            KVEL_DEBUG(kCat, "Connection " << local_id_ << " to " << path_.to_string() << " stopped answering");
            enter_closed(CloseReason::PeerReset, false);
            return;
        default:
            break;
    }
    if (state_ != State::Established) return;
    if (acks_.due(now) && !ack_held_by_budget()) send_ack_now(now);
    pump(now);
    if (state_ != State::Established) return;
    if (keep_alive_.on_data_timer(now, last_send_, last_data_)) send_keep_alive(now);
    if (keep_alive_.idle_due(now, last_send_)) send_keep_alive(now);
}

std::optional<int64_t> UdpConnection::next_deadline() const {
    if (state_ == State::Closed) return std::nullopt;
    int64_t earliest = last_receive_ + keep_alive_.idle_timeout();
    auto consider = [&](int64_t t) {
        if (t != 0 && t < earliest) earliest = t;
    };
    consider(dial_deadline_);
    if (state_ == State::Established) {
        if (!ack_held_by_budget()) {
            if (acks_.pending() && acks_.immediate()) return 0;
            consider(acks_.deadline());
        }
        if (const auto t = recovery_.next_deadline()) consider(*t);
        consider(paths_.deadline());
        consider(keep_alive_.data_deadline());
        consider(window_.decay_deadline(last_data_));
        consider(live_deadline_);
        consider(round_yield_);
        if (const auto t = live_receive_.next_expiry()) consider(static_cast<int64_t>(*t));
        consider(last_send_ + keep_alive_.idle_interval());
    }
    return earliest;
}

PathStats UdpConnection::path_stats() const {
    udp::PathSampleInputs in;
    in.established = state_ == State::Established;
    in.queued = queued_bytes();
    in.last_receive = last_receive_;
    in.first_unanswered = first_unanswered_;
    return udp::sample_path(in, recovery_, live_send_);
}

}  // namespace libkvel
