#include "libkvel/udp/udp_connection.h"

#include "libkvel/core/logger.h"
#include "libkvel/udp/frame.h"

#include <algorithm>
#include <cstring>

namespace libkvel {

using udp::CloseCode;
using udp::LongHeader;
using udp::LongPacketType;

namespace {

constexpr const char* kCat = "udp";
using cc::kNsPerMs;
constexpr int64_t kMinInterval = 100 * kNsPerMs;
constexpr int64_t kMaxInterval = 6000 * kNsPerMs;
constexpr size_t kMaxEarlyPackets = 4;
// The repeats of a dialer's third message.
constexpr int32_t kThirdMessageAttempts = 8;
// Frame record kinds of the control frames a packet may carry.
constexpr uint8_t kRecordResetToken = 5;
constexpr uint8_t kRecordPing = 6;

int64_t clamp_interval(int64_t interval) { return std::clamp(interval, kMinInterval, kMaxInterval); }

}  // namespace

UdpConnection::UdpConnection(UdpConnectionHost& host, const Address& path, Role role, uint64_t local_id,
                             uint64_t remote_id, int64_t now, const UdpConnectionSettings& settings)
    : host_(host),
      path_(path),
      role_(role),
      local_id_(local_id),
      remote_id_(remote_id),
      settings_(settings),
      recovery_(settings.congestion_control, now, local_id) {}

UdpConnection::~UdpConnection() = default;

std::unique_ptr<UdpConnection> UdpConnection::create_dialer(UdpConnectionHost& host, const SecurityProvider& provider,
                                                            const Address& path, uint64_t local_id, int64_t now,
                                                            const UdpConnectionSettings& settings) {
    std::unique_ptr<UdpConnection> c(
        new UdpConnection(host, path, Role::Dialer, local_id, local_id ^ 1, now, settings));
    c->validated_ = true;
    c->handshaker_ = provider.create_handshaker(HandshakeRole::Initiator);
    Bytes first;
    if (!c->handshaker_->start(first) || first.empty() || first.size() > udp::kMaxHandshakePayload) {
        c->enter_closed(CloseReason::HandshakeFailed, false);
        c->report_events();
        return c;
    }
    c->pending_message_ = std::move(first);
    c->outbound_index_ = 0;
    c->max_attempts_ = std::max(settings.initial_attempts, 1);
    c->backoff_ = settings.backoff != 0;
    c->interval_ = clamp_interval(int64_t{settings.first_interval_ms} * kNsPerMs);
    c->send_initial(now);
    c->report_events();
    return c;
}

std::unique_ptr<UdpConnection> UdpConnection::create_acceptor(UdpConnectionHost& host,
                                                              const SecurityProvider& provider, const Address& path,
                                                              const LongHeader& initial, uint64_t bytes_received,
                                                              bool token_valid, int64_t now,
                                                              const UdpConnectionSettings& settings) {
    if (initial.type != LongPacketType::Initial || (initial.destination_id ^ 1) != initial.source_id) return nullptr;
    std::unique_ptr<UdpConnection> c(new UdpConnection(host, path, Role::Acceptor, initial.destination_id,
                                                       initial.source_id, now, settings));
    c->heard_ = true;
    c->bytes_received_ = bytes_received;
    c->validated_ = token_valid;
    c->last_receive_ = now;
    c->handshaker_ = provider.create_handshaker(HandshakeRole::Responder);
    Bytes nothing;
    if (!c->handshaker_->start(nothing)) return nullptr;
    Bytes reply;
    HandshakeResult result = c->handshaker_->on_message(initial.payload, reply);
    if (result.status == HandshakeStatus::Failed || reply.empty() || reply.size() > udp::kMaxHandshakePayload) {
        return nullptr;
    }
    c->pending_message_ = std::move(reply);
    c->outbound_index_ = 1;
    c->expected_index_ = 2;
    c->max_attempts_ = std::max(settings.initial_attempts, 1);
    c->backoff_ = settings.backoff != 0;
    c->interval_ = clamp_interval(int64_t{settings.first_interval_ms} * kNsPerMs);
    if (result.status == HandshakeStatus::Done) c->establish(std::move(result.session), result.peer, now);
    return c;
}

void UdpConnection::start_accepted(int64_t now) {
    accepted_ = true;
    send_handshake(now);
    if (state_ == State::Established) pump(now);
    report_events();
}

size_t UdpConnection::send_budget() const {
    if (validated_) return udp::kDatagramSize;
    const uint64_t allowed = 3 * bytes_received_;
    if (allowed <= bytes_sent_) return 0;
    return static_cast<size_t>(std::min<uint64_t>(allowed - bytes_sent_, udp::kDatagramSize));
}

void UdpConnection::count_sent(size_t bytes) {
    if (!validated_) bytes_sent_ += bytes;
}

void UdpConnection::send_initial(int64_t now) {
    uint8_t* buffer = host_.acquire_datagram();
    const size_t length = udp::write_long_initial(buffer, remote_id_, local_id_, token_, pending_message_);
    host_.submit_datagram(path_, length);
    attempts_ += 1;
    initials_sent_ += 1;
    last_send_ = now;
    last_handshake_send_ = now;
    dial_deadline_ = now + interval_;
    if (backoff_) interval_ = clamp_interval(2 * interval_);
}

void UdpConnection::send_handshake(int64_t now) {
    uint8_t* buffer = host_.acquire_datagram();
    const size_t length =
        udp::write_long_handshake(buffer, remote_id_, local_id_, outbound_index_, pending_message_);
    if (!validated_ && 3 * bytes_received_ < bytes_sent_ + length) return;
    host_.submit_datagram(path_, length);
    count_sent(length);
    handshakes_sent_ += 1;
    last_send_ = now;
    last_handshake_send_ = now;
}

void UdpConnection::send_close(int64_t now, CloseCode code) {
    if (close_sent_) return;
    const auto value = static_cast<uint64_t>(code);
    if (session_) {
        const size_t needed = std::max(udp::kMinShortPacket, session_->overhead() + udp::varint_frame_size(value) + 14);
        if (send_budget() < needed) return;
        uint8_t* buffer = host_.acquire_datagram();
        const size_t header = write_next_short_header(buffer);
        uint8_t* end = udp::write_varint_frame(buffer + header, udp::FrameType::Close, value);
        if (!seal_and_submit(buffer, header, static_cast<size_t>(end - (buffer + header)), false, now)) return;
        close_sent_ = true;
        return;
    }
    if (role_ == Role::Acceptor && !accepted_) return;
    uint8_t* buffer = host_.acquire_datagram();
    const size_t length = udp::write_long_close(buffer, remote_id_, local_id_, value);
    if (!validated_ && 3 * bytes_received_ < bytes_sent_ + length) return;
    host_.submit_datagram(path_, length);
    count_sent(length);
    last_send_ = now;
    close_sent_ = true;
}

size_t UdpConnection::write_next_short_header(uint8_t* buffer) const {
    return udp::write_short_header(buffer, remote_id_, next_packet_number_,
                                   udp::packet_number_length(next_packet_number_, 0, false));
}

bool UdpConnection::seal_and_submit(uint8_t* buffer, size_t header, size_t frames, bool ack_eliciting, int64_t now) {
    const size_t overhead = session_->overhead();
    const size_t full = header + frames + udp::short_packet_padding(header, frames, overhead) + overhead;
    const size_t room = send_budget();
    if (room < udp::kMinShortPacket || full > room) return false;
    const size_t length = udp::seal_short_packet(*session_, buffer, header, frames, next_packet_number_);
    host_.submit_datagram(path_, length);
    recovery_.on_packet_sent(now, static_cast<uint32_t>(length), ack_eliciting, true, false);
    next_packet_number_ += 1;
    count_sent(length);
    last_send_ = now;
    return true;
}

void UdpConnection::on_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now) {
    if (state_ == State::Closed || length == 0) return;
    const bool from_path = from == path_;
    if (from_path && !validated_) bytes_received_ += length;
    if ((bytes[0] & 0x80) != 0) {
        if (from_path) on_long_header(bytes, length, now);
    } else if (from_path) {
        // Established traffic from another address is the path logic's
        // (a peer that moved); until then only the path counts.
        on_short_header(bytes, length, now);
    }
    report_events();
}

void UdpConnection::on_long_header(const uint8_t* bytes, size_t length, int64_t now) {
    LongHeader packet;
    if (!udp::read_long_header(bytes, length, packet)) return;
    if (packet.destination_id != local_id_ || packet.source_id != remote_id_) return;
    switch (packet.type) {
        case LongPacketType::Initial:
            // A repeated Initial: our reply was lost.
            if (role_ == Role::Acceptor && accepted_) send_handshake(now);
            return;
        case LongPacketType::Retry:
            if (role_ != Role::Dialer || heard_ || retry_used_ || packet.token.size() != udp::kTokenSize) return;
            token_.assign(packet.token.begin(), packet.token.end());
            retry_used_ = true;
            attempts_ = 0;
            send_initial(now);
            KVEL_DEBUG(kCat, "Dial to " << path_.to_string() << " re-sent with an address-validation token");
            return;
        case LongPacketType::Handshake:
            on_handshake_message(packet, now);
            return;
        case LongPacketType::Close:
            if (state_ == State::Handshaking || (state_ == State::Established && !confirmed_)) {
                KVEL_DEBUG(kCat, "Handshake with " << path_.to_string() << " refused (" << packet.close_code << ")");
                enter_closed(CloseReason::PeerReset, false);
            }
            return;
    }
}

void UdpConnection::on_handshake_message(const LongHeader& packet, int64_t now) {
    if (role_ == Role::Dialer && !heard_) {
        heard_ = true;
        dial_deadline_ = 0;
        if (initials_sent_ == 1) recovery_.add_rtt_sample(now - last_handshake_send_, 0);
        pending_events_ |= udp::Writable;
    }
    last_receive_ = now;
    const uint8_t index = packet.message_index;
    if (index < expected_index_) {
        if (role_ == Role::Dialer && !confirmed_ && outbound_index_ >= 2) {
            send_handshake(now);
        } else if (role_ == Role::Acceptor && state_ == State::Established) {
            ping_owed_ = true;
            pump(now);
        }
        return;
    }
    if (index > expected_index_ || !handshaker_) return;

    Bytes reply;
    HandshakeResult result = handshaker_->on_message(packet.payload, reply);
    expected_index_ = static_cast<uint8_t>(expected_index_ + 2);
    if (result.status == HandshakeStatus::Failed || reply.size() > udp::kMaxHandshakePayload) {
        KVEL_DEBUG(kCat, "Handshake with " << path_.to_string() << " failed");
        if (state_ != State::Closed) {
            send_close(now, CloseCode::Refused);
            enter_closed(CloseReason::HandshakeFailed, false);
        }
        return;
    }
    if (role_ == Role::Acceptor) {
        validated_ = true;
        if (handshakes_sent_ == 1) recovery_.add_rtt_sample(now - last_handshake_send_, 0);
    }
    if (!reply.empty()) {
        pending_message_ = std::move(reply);
        outbound_index_ = static_cast<uint8_t>(index + 1);
        send_handshake(now);
        if (role_ == Role::Dialer) {
            attempts_ = 1;
            max_attempts_ = kThirdMessageAttempts;
            backoff_ = true;
            interval_ = recovery_.probe_interval();
            dial_deadline_ = now + interval_;
        }
    }
    if (result.status == HandshakeStatus::Done) establish(std::move(result.session), result.peer, now);
}

void UdpConnection::establish(std::unique_ptr<Session> session, const PeerId& peer, int64_t now) {
    session_ = std::move(session);
    peer_id_ = peer;
    handshaker_.reset();
    state_ = State::Established;
    if (role_ == Role::Acceptor || outbound_index_ < 2) confirmed_ = true;
    if (role_ == Role::Acceptor) ping_owed_ = true;
    pending_events_ |= udp::Readable | udp::Writable;
    token_owed_ = true;
    KVEL_DEBUG(kCat, "Connection " << local_id_ << " to " << path_.to_string() << " established");
    std::vector<Bytes> early = std::move(early_packets_);
    early_packets_.clear();
    for (Bytes& packet : early) {
        if (state_ != State::Established) break;
        on_short_header(packet.data(), packet.size(), now);
    }
    if (role_ == Role::Dialer || accepted_) pump(now);
}

void UdpConnection::on_short_header(uint8_t* bytes, size_t length, int64_t now) {
    if (!session_) {
        if (state_ == State::Handshaking && early_packets_.size() < kMaxEarlyPackets) {
            early_packets_.emplace_back(bytes, bytes + length);
        }
        return;
    }
    const uint64_t expected = any_received_ ? largest_received_ + 1 : 0;
    std::optional<udp::ShortHeader> header = udp::read_short_header(*session_, bytes, length, expected);
    if (!header || header->destination_id != local_id_ ||
        received_.contains(header->packet_number, header->packet_number + 1)) {
        check_reset(bytes, length, false, now);
        return;
    }
    std::optional<size_t> plain = udp::open_short_packet(*session_, bytes, length, *header);
    if (!plain) {
        check_reset(bytes, length, false, now);
        return;
    }
    const uint8_t* frames = bytes + header->header_length;
    bool valid = udp::reserved_bits_clear(header->flags);
    if (valid) {
        udp::FrameReader check(frames, *plain);
        udp::ParsedFrame frame;
        while (check.next(frame)) {
        }
        valid = !check.error();
    }
    if (!valid) {
        check_reset(bytes, length, true, now);
        return;
    }

    received_.add(header->packet_number, header->packet_number + 1);
    if (!any_received_ || header->packet_number > largest_received_) largest_received_ = header->packet_number;
    any_received_ = true;
    last_receive_ = now;
    validated_ = true;
    if (role_ == Role::Dialer && !confirmed_) {
        confirmed_ = true;
        dial_deadline_ = 0;
    }

    udp::FrameReader reader(frames, *plain);
    udp::ParsedFrame frame;
    while (state_ != State::Closed && reader.next(frame)) {
        switch (frame.type) {
            case udp::FrameType::ResetToken:
                std::memcpy(peer_token_.data(), frame.token.data(), udp::kResetTokenSize);
                has_peer_token_ = true;
                break;
            case udp::FrameType::Close:
                KVEL_DEBUG(kCat, "Connection " << local_id_ << " closed by " << path_.to_string() << " ("
                                               << frame.value << ")");
                if (frame.value == 0) {
                    enter_closed(CloseReason::PeerClosed, true);
                } else {
                    enter_closed(CloseReason::PeerReset, false);
                }
                break;
            default:
                // Padding, Ping and the established traffic's frames.
                break;
        }
    }
}

void UdpConnection::check_reset(const uint8_t* bytes, size_t length, bool violation, int64_t now) {
    if (has_peer_token_ && udp::ends_in_reset_token(bytes, length, peer_token_.data())) {
        KVEL_DEBUG(kCat, "Connection " << local_id_ << " reset by " << path_.to_string());
        enter_closed(CloseReason::PeerReset, false);
        return;
    }
    if (violation) {
        send_close(now, CloseCode::ProtocolViolation);
        enter_closed(CloseReason::ProtocolError, false);
    }
}

void UdpConnection::pump(int64_t now) {
    if (state_ != State::Established) return;
    if (ping_owed_ || token_owed_) {
        uint8_t* buffer = host_.acquire_datagram();
        const size_t header = write_next_short_header(buffer);
        uint8_t* end = buffer + header;
        if (ping_owed_) {
            end = udp::write_ping(end);
            recovery_.add_frame(udp::FrameRecord{kRecordPing, 0, 0, 0, 0});
        }
        if (token_owed_) {
            uint8_t token[udp::kResetTokenSize];
            host_.reset_token(local_id_, token);
            end = udp::write_reset_token_frame(end, token);
            recovery_.add_frame(udp::FrameRecord{kRecordResetToken, 0, 0, 0, 0});
        }
        const size_t frames = static_cast<size_t>(end - (buffer + header));
        if (seal_and_submit(buffer, header, frames, true, now)) {
            ping_owed_ = false;
            token_owed_ = false;
        } else {
            recovery_.drop_unsent_frames();
        }
    }
    if (closing_ && is_drained()) {
        send_close(now, CloseCode::Graceful);
        enter_closed(CloseReason::LocalClose, false);
        pending_events_ = 0;
    }
}

bool UdpConnection::is_drained() const {
    // Until the connection carries streams and live messages nothing of its
    // own waits for an acknowledgement.
    return true;
}

void UdpConnection::stop_receiving() { receiving_ = false; }

void UdpConnection::dial_timer(int64_t now) {
    if (attempts_ < max_attempts_) {
        if (!heard_) {
            send_initial(now);
        } else if (confirmed_ || outbound_index_ < 2) {
            dial_deadline_ = 0;
        } else {
            send_handshake(now);
            attempts_ += 1;
            dial_deadline_ = now + interval_;
            interval_ = clamp_interval(2 * interval_);
        }
        return;
    }
    KVEL_DEBUG(kCat, "Dial to " << path_.to_string() << " unanswered after " << attempts_ << " attempts");
    enter_closed(heard_ ? CloseReason::HandshakeFailed : CloseReason::ConnectFailed, false);
}

void UdpConnection::on_timer(int64_t now) {
    if (state_ != State::Closed && dial_deadline_ != 0 && now >= dial_deadline_) dial_timer(now);
    report_events();
}

std::optional<int64_t> UdpConnection::next_deadline() const {
    if (state_ == State::Closed || dial_deadline_ == 0) return std::nullopt;
    return dial_deadline_;
}

void UdpConnection::end_of_batch(int64_t now) {
    pump(now);
    report_events();
}

void UdpConnection::probe_address(const Address& from, int64_t /*now*/) {
    // Path validation toward a moved peer belongs to the path logic; until it
    // runs, the connection stays on its path and says what it saw.
    KVEL_DEBUG(kCat, "Connection " << local_id_ << ": a datagram of its circuit came from " << from.to_string());
}

void UdpConnection::close(CloseReason reason, int64_t now) {
    if (state_ == State::Closed) return;
    if (state_ == State::Established && (reason == CloseReason::LocalClose || reason == CloseReason::PeerClosed)) {
        closing_ = true;
        pump(now);
        report_events();
        return;
    }
    if (state_ == State::Established && reason == CloseReason::ReactorShutdown) {
        send_close(now, CloseCode::Graceful);
        enter_closed(CloseReason::ReactorShutdown, false);
    } else {
        send_close(now, CloseCode::Local);
        enter_closed(CloseReason::LocalClose, false);
    }
    pending_events_ = 0;
}

void UdpConnection::close_with(int64_t now, CloseReason reason, CloseCode code) {
    if (state_ == State::Closed) return;
    send_close(now, code);
    enter_closed(reason, false);
    report_events();
}

void UdpConnection::enter_closed(CloseReason reason, bool quiet) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    close_reason_ = reason;
    recovery_.forget_all();
    early_packets_.clear();
    handshaker_.reset();
    dial_deadline_ = 0;
    ping_owed_ = false;
    token_owed_ = false;
    pending_events_ |= quiet ? udp::Readable : udp::Closed;
}

void UdpConnection::report_events() {
    if (pending_events_ == 0) return;
    const uint32_t events = pending_events_;
    pending_events_ = 0;
    delivered_events_ |= events;
    host_.notify(*this, events);
}

}  // namespace libkvel
