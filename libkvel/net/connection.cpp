#include "libkvel/net/connection.h"

#include "libkvel/core/logger.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/reactor.h"

namespace libkvel {
namespace {
constexpr const char* kCategory = "connection";
}

Connection::Connection(uint64_t id, std::unique_ptr<Transport> transport, bool outbound, Reactor* reactor,
                       ConnectionDelegate* delegate)
    : id_(id), transport_(std::move(transport)), outbound_(outbound), reactor_(reactor), delegate_(delegate) {
    transport_->bind(id_, this);
}

Connection::~Connection() {
    // The transport may still report into its sink while it goes down.
    transport_.reset();
    pending_bytes_.reset();
}

void Connection::start() {
    if (state_ != ConnectionState::Connecting) return;
    if (!transport_->start()) fail(transport_->close_reason());
}

void Connection::fail(CloseReason reason) {
    close_reason_ = reason;
    state_ = ConnectionState::Closing;
    reactor_->close_connection(id_, reason);
}

uint64_t Connection::queued_bytes() const {
    const uint64_t pending = pending_bytes_ ? pending_bytes_->load(std::memory_order_relaxed) : 0;
    return pending + posted_in_hand_ + transport_->buffered_bytes();
}

bool Connection::send(FrameWord word, ByteView payload, uint64_t deadline, uint64_t message_id,
                      uint8_t priority) {
    if (state_ != ConnectionState::Established) return false;
    if (deadline != 0 && payload.size() > kLiveMessageLimit) {
        KVEL_WARN(kCategory, "Peer " << remote_id_.short_hex() << " refused a " << payload.size()
                                     << " B live message: past the " << kLiveMessageLimit
                                     << " B a live message may carry");
        return false;
    }
    const uint64_t max_payload = transport_->max_payload();
    if (payload.size() > max_payload) {
        KVEL_WARN(kCategory, "Peer " << remote_id_.short_hex() << " refused a " << payload.size()
                                     << " B message: past the " << max_payload
                                     << " B the transport can carry; split it");
        return false;
    }
    const uint64_t queued = queued_bytes();
    if (queued > send_queue_limit_) {
        KVEL_WARN(kCategory, "Peer " << remote_id_.short_hex() << " offered more with " << queued
                                     << " B still queued past the high-water mark (" << send_queue_limit_
                                     << " B); closing as slow consumer");
        fail(CloseReason::SlowConsumer);
        return false;
    }
    if (!transport_->send(word, payload, deadline, message_id, priority)) {
        fail(transport_->close_reason());
        return false;
    }
    if (!paused_ && queued_bytes() > pause_mark_) {
        paused_ = true;
        delegate_->on_writable(*this, false);
    }
    if (!in_write_list_) {
        in_write_list_ = true;
        reactor_->add_to_write_list(id_);
    }
    return !paused_;
}

void Connection::resume_check() {
    if (!paused_ || notifying_ || queued_bytes() > pause_mark_) return;
    paused_ = false;
    notifying_ = true;
    delegate_->on_writable(*this, true);
    notifying_ = false;
}

bool Connection::after_step(bool ok) {
    if (!ok) {
        if (!is_closing(state_)) {
            close_reason_ = transport_->close_reason();
            state_ = ConnectionState::Closing;
        }
        return false;
    }
    resume_check();
    return true;
}

bool Connection::flush() {
    in_write_list_ = false;
    return after_step(transport_->flush());
}

bool Connection::on_readable() { return after_step(transport_->on_readable()); }
bool Connection::on_writable() { return after_step(transport_->on_writable()); }
bool Connection::on_error_event() { return after_step(transport_->on_error()); }

bool Connection::check_progress(int64_t now_ns) {
    if (transport_->check_progress(now_ns)) return true;
    if (!is_closing(state_)) {
        close_reason_ = transport_->close_reason();
        state_ = ConnectionState::Closing;
    }
    return false;
}

PathStats Connection::path_stats() {
    PathStats stats = transport_->path_stats();
    if (!stats.established) return stats;
    if (pending_bytes_) stats.queued += pending_bytes_->load(std::memory_order_relaxed);
    stats.queued += posted_in_hand_;
    // A count that went down (a new path) counts as no change.
    const uint64_t delivered = stats.delivered > previous_delivered_ ? stats.delivered - previous_delivered_ : 0;
    const uint64_t lost = stats.lost > previous_lost_ ? stats.lost - previous_lost_ : 0;
    stats.loss_ratio =
        delivered + lost == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(delivered + lost);
    previous_delivered_ = stats.delivered;
    previous_lost_ = stats.lost;
    return stats;
}

uint8_t Connection::reactor_index() const { return reactor_->index(); }

std::optional<Address> Connection::remote_address() const { return transport_->remote_address(); }

void Connection::cancel_handshake_timer() {
    if (handshake_timer_ == 0) return;
    reactor_->cancel_timer(handshake_timer_);
    handshake_timer_ = 0;
}

void Connection::set_dial_target(std::string host, uint16_t port) {
    dial_host_ = std::move(host);
    dial_port_ = port;
}

void Connection::set_send_queue_limit(uint64_t limit) {
    send_queue_limit_ = limit;
    pause_mark_ = limit / 4;
}

void Connection::on_handshake_started() { state_ = ConnectionState::Handshaking; }

void Connection::on_established(const PeerId& remote) {
    state_ = ConnectionState::Established;
    remote_id_ = remote;
    cancel_handshake_timer();
    reactor_->note_established(id_);
    KVEL_DEBUG(kCategory, "Peer " << remote_id_.short_hex() << " established ("
                                  << (outbound_ ? "outbound" : "inbound")
                                  << (transport_->encrypted() ? ", encrypted)" : ", plaintext)"));
    delegate_->on_connected(*this);
}

bool Connection::on_frame(const Frame& frame) {
    delegate_->on_frame(*this, frame);
    return !is_closing(state_);
}

void Connection::on_path_event() {
    if (state_ == ConnectionState::Established) delegate_->on_path_changed(*this);
}

void Connection::on_send_report(const SendReport& report) {
    if (state_ == ConnectionState::Established) delegate_->on_send_report(*this, report);
}

}  // namespace libkvel
