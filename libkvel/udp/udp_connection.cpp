/*
 * Runs the handshake and shutdown state machine of one connection. A dialer repeats its Initial
 * from dial_timer until an answer comes. An acceptor is built from a parsed Initial but stays
 * silent until start_accepted. Received datagrams split on the header's high bit: long headers
 * drive the numbered handshake messages that end in establish, and short ones go to the packet
 * path with the session. Closing goes through enter_closed, usually after send_close. Handlers
 * collect bits in pending_events_, and report_events hands them to the host at the end of the
 * call, so new entry points must finish with it.
 */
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
// The repeats of a dialer's third message.
constexpr int32_t kThirdMessageAttempts = 8;

// Bounds both the configured first interval and each doubling. A setting of 0 ms becomes 100 ms,
// and 4800 ms doubled gives 6000 ms, not 9600.
int64_t clamp_interval(int64_t interval) { return std::clamp(interval, kMinInterval, kMaxInterval); }

}  // namespace

// The default initializers of budget_, window_ and keep_alive_ in the class read settings_, so
// settings_ must stay declared ahead of them.
UdpConnection::UdpConnection(UdpConnectionHost& host, const Address& path, Role role, uint64_t local_id,
                             uint64_t remote_id, int64_t now, const UdpConnectionSettings& settings)
    : host_(host),
      path_(path),
      role_(role),
      local_id_(local_id),
      remote_id_(remote_id),
      settings_(settings),
      recovery_(settings.congestion_control, now, local_id) {
    // Starting both clocks at creation keeps a new connection from looking as if it had been
    // silent since time 0.
    last_receive_ = now;
    last_data_ = now;
}

// This matters most after a quiet close, which leaves received data in place for the reader; a
// close that is not quiet has already cleared it.
UdpConnection::~UdpConnection() {
    // What was received and never delivered goes back to the shared budget.
    streams_.clear_receives(budget_, true);
    live_receive_.clear(budget_);
}

// When the handshaker cannot begin, the host's notify runs inside this call, before the caller
// holds the pointer and while the handle is still 0.
std::unique_ptr<UdpConnection> UdpConnection::create_dialer(UdpConnectionHost& host, const SecurityProvider& provider,
                                                            const Address& path, uint64_t local_id, int64_t now,
                                                            const UdpConnectionSettings& settings) {
    // The two ids of a connection differ only in the lowest bit: a dialer with local id 6
    // addresses its peer as 7, and create_acceptor checks the same relation.
    std::unique_ptr<UdpConnection> c(
        new UdpConnection(host, path, Role::Dialer, local_id, local_id ^ 1, now, settings));
    // The dialer picked this address itself, so the threefold sending limit does not apply to it.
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
    // At least one attempt is counted even when the setting is zero or negative.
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
    // An Initial from dialer 6 carries destination 7 and source 6, and 7 ^ 1 = 6 passes. A
    // mismatch is refused before any handshake work is done.
    if (initial.type != LongPacketType::Initial || (initial.destination_id ^ 1) != initial.source_id) return nullptr;
    std::unique_ptr<UdpConnection> c(new UdpConnection(host, path, Role::Acceptor, initial.destination_id,
                                                       initial.source_id, now, settings));
    c->heard_ = true;
    c->bytes_received_ = bytes_received;
    // With a valid token the address is already proven and replies are not limited; otherwise they
    // must fit three times bytes_received_ until the dialer's next handshake message is accepted.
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
    // The reply is message 1 and the next one expected is 2: dialers send the even indexes,
    // acceptors the odd ones.
    c->outbound_index_ = 1;
    c->expected_index_ = 2;
    c->max_attempts_ = std::max(settings.initial_attempts, 1);
    c->backoff_ = settings.backoff != 0;
    c->interval_ = clamp_interval(int64_t{settings.first_interval_ms} * kNsPerMs);
    // A handshake that needs only two messages is complete here. Because accepted_ is still false,
    // establish does not pump, and start_accepted does it later.
    if (result.status == HandshakeStatus::Done) c->establish(std::move(result.session), result.peer, now);
    return c;
}

// The flag is set first because send_close and the answer to a repeated Initial both depend on it.
// The handshake reply goes out ahead of any sealed data, since the dialer needs it to build its
// session.
void UdpConnection::start_accepted(int64_t now) {
    accepted_ = true;
    send_handshake(now);
    if (state_ == State::Established) pump(now);
    report_events();
}

// Until the address is validated, total sending stays within three times what arrived. With 400
// bytes received and 1200 sent the result is 0; the comparison comes before the subtraction
// because these values are unsigned and would wrap.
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

// Leaves attempts_ and the deadline to the caller. A message that does not fit the budget is not
// sent but stays in pending_message_, and a repeated Initial, which also raises bytes_received_,
// brings another try.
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

// Sends at most one close. close_sent_ is set only once a datagram was queued, so a call stopped
// by the budget leaves a later one free to try. With a session the code travels in a sealed
// packet, without one in a long header.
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
    // An acceptor that was not started has sent nothing yet, and a close must not be its first
    // datagram.
    if (role_ == Role::Acceptor && !accepted_) return;
    uint8_t* buffer = host_.acquire_datagram();
    const size_t length = udp::write_long_close(buffer, remote_id_, local_id_, value);
    if (!validated_ && 3 * bytes_received_ < bytes_sent_ + length) return;
    host_.submit_datagram(path_, length);
    count_sent(length);
    last_send_ = now;
    close_sent_ = true;
}

// Does not advance the packet number, so when sealing is then refused the next packet uses the
// same number. The largest acknowledged number decides how many bytes the number takes.
size_t UdpConnection::write_next_short_header(uint8_t* buffer) const {
    const uint64_t number = recovery_.next_packet_number();
    const auto largest = recovery_.largest_acked();
    return udp::write_short_header(buffer, remote_id_, number,
                                   udp::packet_number_length(number, largest.value_or(0), largest.has_value()));
}

// The size is checked with padding and seal overhead included, before anything is written to the
// packet. Sealing must come before on_packet_sent, because the header was built with the current
// next_packet_number and both have to use the same one.
bool UdpConnection::seal_and_submit(uint8_t* buffer, size_t header, size_t frames, bool ack_eliciting, int64_t now) {
    const size_t overhead = session_->overhead();
    const size_t full = header + frames + udp::short_packet_padding(header, frames, overhead) + overhead;
    const size_t room = send_budget();
    if (room < udp::kMinShortPacket || full > room) return false;
    const size_t length = udp::seal_short_packet(*session_, buffer, header, frames, recovery_.next_packet_number());
    host_.submit_datagram(path_, length);
    recovery_.on_packet_sent(now, static_cast<uint32_t>(length), ack_eliciting, true, false);
    count_sent(length);
    last_send_ = now;
    return true;
}

void UdpConnection::on_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now) {
    if (state_ == State::Closed || length == 0 || length > udp::kDatagramSize) return;
    const bool from_path = from == path_;
    // Counted before the datagram is handled, so that a reply to it can already use the allowance
    // it brings.
    if (from_path && !validated_) bytes_received_ += length;
    if ((bytes[0] & 0x80) != 0) {
        // Handshake packets count only from the known path, while short packets are passed on from
        // any address because a peer may move.
        if (from_path) on_long_header(bytes, length, now);
    } else {
        on_packet(bytes, length, from, now);
    }
    report_events();
}

void UdpConnection::on_opened_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now,
                                       const udp::OpenedShortPacket& opened) {
    if (state_ == State::Closed || length < udp::kMinShortPacket || length > udp::kDatagramSize) return;
    if (from == path_ && !validated_) bytes_received_ += length;
    on_opened_packet(bytes, length, from, now, opened);
    report_events();
}

void UdpConnection::on_long_header(const uint8_t* bytes, size_t length, int64_t now) {
    LongHeader packet;
    if (!udp::read_long_header(bytes, length, packet)) return;
    // The ids are mirrored: the peer's destination is our local id and its source our remote id.
    if (packet.destination_id != local_id_ || packet.source_id != remote_id_) return;
    switch (packet.type) {
        case LongPacketType::Initial:
            // A repeated Initial: our reply was lost.
            if (role_ == Role::Acceptor && accepted_) send_handshake(now);
            return;
        case LongPacketType::Retry:
            // A Retry is honoured once, and only before the peer has sent any handshake message.
            // The attempt count restarts, so the Initial with the token gets the full number of
            // tries.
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
            // This close carries no seal, so it counts only until the handshake is confirmed;
            // afterwards a close has to arrive inside a sealed packet.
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
        // Only a single Initial gives a usable round-trip sample; after a repeat it is unknown
        // which one was answered.
        if (initials_sent_ == 1) recovery_.add_rtt_sample(now - last_handshake_send_, 0);
        pending_events_ |= udp::Writable;
    }
    last_receive_ = now;
    const uint8_t index = packet.message_index;
    // An old index means the peer missed our answer. A dialer that handled message 1 expects 3, so
    // a second 1 makes it resend message 2. An established acceptor has no further message to
    // repeat and answers with a ping instead.
    if (index < expected_index_) {
        if (role_ == Role::Dialer && !confirmed_ && outbound_index_ >= 2) {
            send_handshake(now);
        } else if (role_ == Role::Acceptor && state_ == State::Established) {
            owed_.ping = true;
            pump(now);
        }
        return;
    }
    // Messages ahead of their turn are dropped, not stored, and none are taken once establish has
    // released the handshaker.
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
        // An accepted answer to our reply shows that the peer receives at this address, which
        // lifts the sending limit.
        validated_ = true;
        if (handshakes_sent_ == 1) recovery_.add_rtt_sample(now - last_handshake_send_, 0);
    }
    if (!reply.empty()) {
        pending_message_ = std::move(reply);
        outbound_index_ = static_cast<uint8_t>(index + 1);
        send_handshake(now);
        if (role_ == Role::Dialer) {
            // The send just made counts as the first of eight. With a probe interval of 150 ms the
            // waits are 150, 150, 300, 600 and so on up to 6000 ms, and the timer after the eighth
            // send closes the connection.
            attempts_ = 1;
            max_attempts_ = kThirdMessageAttempts;
            backoff_ = true;
            interval_ = recovery_.probe_interval();
            dial_deadline_ = now + interval_;
        }
    }
    // Comes after the reply was sent, so the peer gets the message that completes its handshake
    // ahead of sealed packets.
    if (result.status == HandshakeStatus::Done) establish(std::move(result.session), result.peer, now);
}

void UdpConnection::establish(std::unique_ptr<Session> session, const PeerId& peer, int64_t now) {
    session_ = std::move(session);
    peer_id_ = peer;
    handshaker_.reset();
    state_ = State::Established;
    // The acceptor has nothing left to wait for, nor has a dialer that sent no third message. A
    // dialer that did send one stays unconfirmed and keeps repeating it.
    if (role_ == Role::Acceptor || outbound_index_ < 2) confirmed_ = true;
    if (role_ == Role::Acceptor) owed_.ping = true;
    pending_events_ |= udp::Readable | udp::Writable;
    owed_.reset_token = true;
    KVEL_DEBUG(kCat, "Connection " << local_id_ << " to " << path_.to_string() << " established");
    // The list is moved out first because handling a packet can close the connection, and
    // enter_closed clears early_packets_ during the loop.
    std::vector<Bytes> early = std::move(early_packets_);
    early_packets_.clear();
    for (Bytes& packet : early) {
        if (state_ != State::Established) break;
        on_packet(packet.data(), packet.size(), path_, now);
    }
    if (role_ == Role::Dialer || accepted_) pump(now);
}

// The token is compared first, so a stateless reset is never answered with a close. Without a
// match and without a violation nothing happens.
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
    // The reason tells a peer that never answered from one that fell silent during the handshake.
    enter_closed(heard_ ? CloseReason::HandshakeFailed : CloseReason::ConnectFailed, false);
}

void UdpConnection::close(CloseReason reason, int64_t now) {
    if (state_ == State::Closed) return;
    // A graceful close only marks the connection and may leave it Established until pump finds
    // everything acknowledged.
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
    // The node asked for this close itself, so the Closed event is dropped instead of being
    // reported back.
    pending_events_ = 0;
}

void UdpConnection::close_with(int64_t now, CloseReason reason, CloseCode code) {
    if (state_ == State::Closed) return;
    send_close(now, code);
    enter_closed(reason, false);
    report_events();
}

// The first reason wins, and later calls change nothing. A quiet close keeps received data
// readable and raises Readable in place of Closed. Callers send their close packet beforehand, so
// that forget_all also drops its record and nothing stays in flight.
void UdpConnection::enter_closed(CloseReason reason, bool quiet) {
    if (state_ == State::Closed) return;
    // The stream chunks go below, and packets still sealing read them.
    host_.seal_unsealed();
    state_ = State::Closed;
    close_reason_ = reason;
    recovery_.forget_all();
    early_packets_.clear();
    handshaker_.reset();
    dial_deadline_ = 0;
    owed_ = udp::OwedControl{};
    acks_.clear_schedule();
    live_send_.clear();
    streams_.reset_sends();
    if (!quiet) {
        streams_.clear_receives(budget_, false);
        live_receive_.clear(budget_);
    }
    pending_events_ |= quiet ? udp::Readable : udp::Closed;
}

void UdpConnection::report_events() {
    if (!live_send_.completions().empty()) {
        // Notices reach the node through a read; nobody reads any more once
        // the transport is gone.
        if (receiving_) {
            pending_events_ |= udp::Readable;
        } else {
            live_send_.completions().clear();
        }
    }
    if (pending_events_ == 0) return;
    const uint32_t events = pending_events_;
    // Cleared before notify, so a nested call from the host does not report the same bits again.
    // delivered_events_ keeps them until take_events.
    pending_events_ = 0;
    delivered_events_ |= events;
    host_.notify(*this, events);
}

}  // namespace libkvel
