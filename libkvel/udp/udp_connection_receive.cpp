// What an established connection does with a short-header packet: header
// protection, duplicate refusal, opening, the frames one by one with the
// limits the peer must keep, the acknowledgement schedule, the receive
// window, and the hand-over of complete messages to the node.

#include "libkvel/udp/udp_connection.h"

#include <algorithm>
#include <cstring>

#include "libkvel/core/logger.h"
#include "libkvel/net/transport.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/varint.h"

namespace libkvel {

namespace {

constexpr const char* kCat = "udp";
constexpr size_t kMaxEarlyPackets = 4;

}  // namespace

void UdpConnection::on_packet(uint8_t* bytes, size_t length, const Address& from, int64_t now) {
    if (length < udp::kMinShortPacket || (bytes[0] & 0x40) == 0) return;
    if (!session_) {
        if (state_ == State::Handshaking && from == path_ && early_packets_.size() < kMaxEarlyPackets) {
            early_packets_.emplace_back(bytes, bytes + length);
        }
        return;
    }
    udp::OpenedShortPacket opened;
    opened.header = udp::read_short_header(*session_, bytes, length, acks_.expected());
    if (opened.header && opened.header->destination_id == local_id_ && !acks_.is_refused(opened.header->packet_number)) {
        opened.plain = udp::open_short_packet(*session_, bytes, length, *opened.header);
    }
    on_opened_packet(bytes, length, from, now, opened);
}

void UdpConnection::on_opened_packet(uint8_t* bytes, size_t length, const Address& from, int64_t now,
                                     const udp::OpenedShortPacket& opened) {
    const std::optional<udp::ShortHeader>& header = opened.header;
    if (!header || header->destination_id != local_id_ || acks_.is_refused(header->packet_number)) {
        check_reset(bytes, length, false, now);
        return;
    }
    const std::optional<size_t>& plain = opened.plain;
    if (!plain) {
        check_reset(bytes, length, false, now);
        return;
    }
    if (!udp::reserved_bits_clear(header->flags)) {
        check_reset(bytes, length, true, now);
        return;
    }
    const bool from_path = from == path_;
    // Another address counts only once the connection may follow its peer.
    if (!from_path && !may_migrate()) return;

    const uint64_t number = header->packet_number;
    // The host hands over datagrams in read batches and calls end_of_batch
    // after each: an immediate acknowledgement waits for that.
    acks_.set_in_batch(true);
    last_receive_ = now;
    heard_ = true;
    if (!paths_.holds_previous() && from_path) validated_ = true;
    if (role_ == Role::Dialer && !confirmed_) {
        confirmed_ = true;
        dial_deadline_ = 0;
    }
    const bool out_of_order = acks_.any_received() && number != acks_.largest() + 1;
    const bool new_largest = !acks_.any_received() || number > acks_.largest();

    out_of_order_data_ = false;
    response_matched_ = false;
    bool ack_eliciting = false;
    bool dropped = false;
    const int64_t data_before = last_data_;
    if (!process_frames(bytes + header->header_length, *plain, now, ack_eliciting, dropped)) {
        check_reset(bytes, length, true, now);
        return;
    }
    if (state_ == State::Closed) return;
    if (last_data_ != data_before) keep_alive_.on_data_arrival(now, data_before);
    if (!from_path && new_largest) on_peer_moved(from, length, now);
    if (response_matched_) on_path_response(now);
    if (!dropped) {
        acks_.record(number, now, recovery_.lost_record_lifetime());
        if (ack_eliciting) acks_.on_ack_eliciting(out_of_order || out_of_order_data_, now);
    }
    if (receiving_ && window_.refresh(now, recovery_.has_rtt_sample(), recovery_.srtt(), settings_.receive_budget)) {
        owed_.window = true;
    }
    // What the packet allowed (window, credit, an owed frame) is sent once
    // the read batch ends, for the whole batch at once.
    pump_at_batch_end_ = true;
    if (acks_.pending() && acks_.immediate() && !acks_.defer_to_batch_end()) send_ack_now(now);
}

size_t UdpConnection::early_packet_bytes() const {
    size_t total = 0;
    for (const Bytes& packet : early_packets_) total += packet.size();
    return total;
}

bool UdpConnection::may_migrate() const {
    return state_ == State::Established && confirmed_ && (validated_ || paths_.holds_previous());
}

bool UdpConnection::process_frames(const uint8_t* plain, size_t length, int64_t now, bool& ack_eliciting,
                                   bool& dropped) {
    udp::FrameReader reader(plain, length);
    udp::ParsedFrame f;
    while (reader.next(f)) {
        switch (f.type) {
            case udp::FrameType::Padding:
                break;
            case udp::FrameType::Ping:
                ack_eliciting = true;
                break;
            case udp::FrameType::Ack:
                if (!recovery_.on_ack_received(f.ack, now, *this)) return false;
                break;
            case udp::FrameType::Stream:
                ack_eliciting = true;
                if (!on_stream_frame(f.stream, now, dropped)) return false;
                break;
            case udp::FrameType::Window:
                ack_eliciting = true;
                credit_.on_window(f.value);
                break;
            case udp::FrameType::Blocked:
                ack_eliciting = true;
                window_.on_blocked(f.value, receiving_, settings_.receive_budget);
                owed_.window = true;
                break;
            case udp::FrameType::PathChallenge:
                ack_eliciting = true;
                on_path_challenge(f.path_data, f.path_flags, now);
                break;
            case udp::FrameType::PathResponse:
                ack_eliciting = true;
                if (paths_.challenge().active && f.path_data == paths_.challenge().data) response_matched_ = true;
                break;
            case udp::FrameType::Close:
                KVEL_DEBUG(kCat, "Connection " << local_id_ << " closed by " << path_.to_string() << " (" << f.value
                                               << ")");
                enter_closed(f.value == 0 ? CloseReason::PeerClosed : CloseReason::PeerReset, f.value == 0);
                return true;
            case udp::FrameType::Message:
            case udp::FrameType::MessagePiece:
            case udp::FrameType::Repair:
                ack_eliciting = true;
                if (!on_live_frame(f, now, dropped)) return false;
                break;
            case udp::FrameType::ResetToken:
                ack_eliciting = true;
                std::memcpy(peer_token_.data(), f.token.data(), udp::kResetTokenSize);
                has_peer_token_ = true;
                break;
            default:
                return false;
        }
    }
    return !reader.error();
}

bool UdpConnection::on_stream_frame(const udp::StreamFields& frame, int64_t now, bool& dropped) {
    if (frame.stream_id == 0 || frame.stream_id > 255) return false;
    udp::UdpStream& s = streams_.get(static_cast<uint8_t>(frame.stream_id));
    udp::StreamReceiver& r = s.receive;
    const uint64_t highest_before = r.highest();
    const uint64_t contiguous_before = r.next_expected();
    if (!receiving_) {
        // Nobody reads any more, but the window still binds the peer.
        return window_.on_received(r.skip(frame.offset, frame.data.size(), budget_));
    }
    const bool held_out_of_order = r.has_out_of_order();
    if (!dropped && !r.on_data(frame.offset, frame.data.data(), frame.data.size(), budget_)) {
        // Not acknowledged, so the peer sends it again once memory is free.
        dropped = true;
    }
    last_data_ = now;
    if (held_out_of_order || r.has_out_of_order()) out_of_order_data_ = true;
    if (!window_.on_received(r.highest() - highest_before)) {
        KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << path_.to_string() << " sent past the window it was given");
        return false;
    }
    const uint64_t advance = r.next_expected() - contiguous_before;
    if (advance > 0) {
        window_.on_contiguous(advance);
        pending_events_ |= udp::Readable;
        if (!r.check_framing(udp::kMaxStreamMessage)) {
            KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << path_.to_string()
                                           << " announced a message past the size limit");
            return false;
        }
    }
    if (r.next_expected() > r.buffer_offset()) {
        const udp::UnfinishedTotals totals = streams_.receive_unfinished();
        if (udp::unfinished_exceeded(totals.sum, totals.largest, settings_.unfinished_limit)) {
            KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << path_.to_string()
                                           << " left more unfinished messages than it may");
            return false;
        }
    }
    return true;
}

bool UdpConnection::on_live_frame(const udp::ParsedFrame& f, int64_t now, bool& dropped) {
    if (!receiving_ || dropped) return true;
    last_data_ = now;
    const auto at = static_cast<uint64_t>(now);
    const auto probe = static_cast<uint64_t>(recovery_.probe_interval());
    const bool repair = f.type == udp::FrameType::Repair;
    const udp::LiveAnswer answer = repair ? live_receive_.on_repair(f.repair, at, probe, budget_, half_srtt())
                                          : live_receive_.on_piece(f.message, at, probe, budget_, half_srtt());
    switch (answer) {
        case udp::LiveAnswer::Accepted:
            if (live_receive_.has_messages()) pending_events_ |= udp::Readable;
            return true;
        case udp::LiveAnswer::NoMemory:
            dropped = true;
            return true;
        case udp::LiveAnswer::Disagrees:
            if (repair) {
                KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << path_.to_string()
                                               << " sent a repair symbol that disagrees with its live message");
            } else {
                KVEL_DEBUG(kCat, "Connection " << local_id_ << ": " << path_.to_string()
                                               << " sent pieces of one live message that disagree");
            }
            return false;
    }
    return false;
}

void UdpConnection::end_of_batch(int64_t now) {
    acks_.set_in_batch(false);
    if (pump_at_batch_end_) {
        pump_at_batch_end_ = false;
        pump(now);
    }
    if (state_ == State::Established && acks_.deferred() && acks_.pending()) send_ack_now(now);
    report_events();
}

void UdpConnection::stop_receiving() {
    receiving_ = false;
    streams_.clear_receives(budget_, true);
    live_receive_.clear(budget_);
}

void UdpConnection::protocol_violation(int64_t now) {
    if (state_ == State::Closed) return;
    send_close(now, udp::CloseCode::ProtocolViolation);
    enter_closed(CloseReason::ProtocolError, false);
}

bool UdpConnection::deliver_messages(int64_t now, TransportSink& sink) {
    bool live_done = false;
    for (size_t i = 0; i <= streams_.size(); ++i) {
        if (!live_done && (i == streams_.size() || streams_[i].cls >= udp::kFirstLateClass)) {
            live_done = true;
            bool stop = false;
            if (!deliver_live(now, sink, stop)) return false;
            if (stop) return true;
        }
        if (i == streams_.size()) break;
        udp::UdpStream& s = streams_[i];
        const size_t streams_before = streams_.size();
        while (state_ != State::Closed) {
            const udp::BufferedMessage m = udp::front_message(s.receive);
            if (m.status == udp::BufferedMessage::Incomplete) break;
            std::optional<Frame> frame;
            if (m.status == udp::BufferedMessage::Complete) frame = read_frame_header(m.message);
            if (!frame || frame->type != s.id) {
                protocol_violation(now);
                return false;
            }
            const bool go_on = sink.on_frame(*frame);
            if (state_ == State::Closed) return go_on;
            s.receive.consume(m.occupies);
            if (!go_on) return false;
            if (streams_.size() != streams_before) {
                // The sink's answer opened a stream: the order moved under
                // us; the next call carries on.
                pending_events_ |= udp::Readable;
                return true;
            }
        }
    }
    return true;
}

bool UdpConnection::deliver_live(int64_t now, TransportSink& sink, bool& stop) {
    ByteBuffer& inline_messages = live_receive_.inline_messages();
    while (!inline_messages.empty() && state_ != State::Closed) {
        uint64_t size = 0;
        const size_t used = udp::read_varint(inline_messages.data(), inline_messages.size(), size);
        uint64_t deadline = 0;
        if (used == 0 || inline_messages.size() - used < sizeof deadline + size) {
            protocol_violation(now);
            return false;
        }
        std::memcpy(&deadline, inline_messages.data() + used, sizeof deadline);
        std::optional<Frame> frame =
            read_frame_header(ByteView(inline_messages.data() + used + sizeof deadline, static_cast<size_t>(size)));
        if (!frame) {
            protocol_violation(now);
            return false;
        }
        frame->deadline = deadline;
        const bool go_on = sink.on_frame(*frame);
        if (state_ == State::Closed) {
            stop = true;
            return go_on;
        }
        inline_messages.consume(used + sizeof deadline + static_cast<size_t>(size));
        if (!go_on) return false;
    }
    Ring<udp::CompletedLiveMessage>& completed = live_receive_.completed();
    while (!completed.empty() && state_ != State::Closed) {
        const udp::CompletedLiveMessage message = std::move(completed.front());
        completed.pop_front();
        std::optional<Frame> frame = read_frame_header(message.bytes);
        if (!frame) {
            protocol_violation(now);
            return false;
        }
        frame->deadline = message.local_deadline;
        const bool go_on = sink.on_frame(*frame);
        if (!go_on) return false;
    }
    stop = state_ == State::Closed;
    return true;
}

}  // namespace libkvel
