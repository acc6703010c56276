#include "libkvel/udp/udp_transport.h"

#include <vector>

#include "libkvel/udp/udp_connection.h"
#include "libkvel/udp/udp_multiplexer.h"

namespace libkvel {

namespace {

// A send this large goes out at once instead of waiting for the flush pass.
constexpr uint64_t kFlushAtOnce = 65535;

}  // namespace

UdpTransport::UdpTransport(UdpMultiplexer& mux, UdpConnection& connection, bool relayed)
    : mux_(mux), connection_(&connection), id_(connection.local_id()), relayed_(relayed) {}

UdpTransport::~UdpTransport() {
    if (UdpConnection* c = connection()) mux_.detach(*c);
}

UdpConnection* UdpTransport::connection() const { return mux_.find(id_, connection_); }

std::optional<Address> UdpTransport::remote_address() const {
    UdpConnection* c = connection();
    if (relayed_ || c == nullptr) return std::nullopt;
    return c->path();
}

bool UdpTransport::encrypted() const {
    UdpConnection* c = connection();
    return c != nullptr && c->session() != nullptr && c->session()->encrypted();
}

void UdpTransport::bind(uint64_t connection_id, TransportSink* sink) {
    sink_ = sink;
    if (UdpConnection* c = connection()) c->set_handle(connection_id);
}

bool UdpTransport::report_progress(UdpConnection& c) {
    const bool established = c.state() == UdpConnection::State::Established;
    if (sink_ != nullptr && !told_started_ && (c.heard_from_peer() || established)) {
        told_started_ = true;
        sink_->on_handshake_started();
    }
    if (sink_ != nullptr && !told_established_ && established) {
        told_established_ = true;
        sink_->on_established(c.peer_id());
    }
    return c.state() != UdpConnection::State::Closed;
}

void UdpTransport::deliver_send_reports(UdpConnection& c) {
    if (!told_established_ || sink_ == nullptr) return;
    std::vector<udp::LiveCompletion> notices;
    notices.swap(c.completions());
    for (const udp::LiveCompletion& n : notices) {
        sink_->on_send_report(SendReport{n.frame_type, n.tag, n.delivered});
    }
}

bool UdpTransport::start() {
    UdpConnection* c = connection();
    return c != nullptr && report_progress(*c);
}

bool UdpTransport::on_readable() {
    UdpConnection* c = connection();
    if (c == nullptr) return false;
    report_progress(*c);
    if (told_established_ && c->take_path_event()) sink_->on_path_event();
    deliver_send_reports(*c);
    // Messages that arrived before a graceful close still reach the node.
    if (told_established_ && !c->deliver_messages(mux_.now(), *sink_)) return false;
    if (c->state() == UdpConnection::State::Closed) return false;
    mux_.reschedule(*c);
    return true;
}

bool UdpTransport::on_writable() {
    UdpConnection* c = connection();
    if (c == nullptr || !report_progress(*c)) return false;
    c->flush(mux_.now());
    deliver_send_reports(*c);
    c->set_has_queued(c->queued_bytes() > 0);
    mux_.reschedule(*c);
    return c->state() != UdpConnection::State::Closed;
}

CloseReason UdpTransport::close_reason() const {
    UdpConnection* c = connection();
    if (c == nullptr) return CloseReason::LocalClose;
    return c->state() == UdpConnection::State::Closed ? c->close_reason() : CloseReason::PeerReset;
}

bool UdpTransport::send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority) {
    UdpConnection* c = connection();
    if (c == nullptr) return false;
    const bool taken =
        deadline != 0 ? c->send_live(word, data, deadline, message_id, priority) : c->send_message(word, data);
    if (!taken) return false;
    if (c->queued_bytes() > kFlushAtOnce) {
        c->flush(mux_.now());
        mux_.reschedule(*c);
    }
    return c->state() != UdpConnection::State::Closed;
}

bool UdpTransport::flush() {
    UdpConnection* c = connection();
    if (c == nullptr) return false;
    c->flush(mux_.now());
    deliver_send_reports(*c);
    mux_.reschedule(*c);
    return c->state() != UdpConnection::State::Closed;
}

uint64_t UdpTransport::buffered_bytes() const {
    UdpConnection* c = connection();
    return c == nullptr ? 0 : c->queued_bytes();
}

PathStats UdpTransport::path_stats() {
    UdpConnection* c = connection();
    return c == nullptr ? PathStats{} : c->path_stats();
}

void UdpTransport::set_peer_rate(uint64_t bits_per_second) {
    UdpConnection* c = connection();
    if (c == nullptr) return;
    c->set_rate_cap(bits_per_second / 8);
    c->flush(mux_.now());
    mux_.reschedule(*c);
}

void UdpTransport::sweep() {
    if (UdpConnection* c = connection()) c->trim(mux_.now());
}

void UdpTransport::close(CloseReason reason) {
    UdpConnection* c = connection();
    if (c == nullptr) return;
    c->close(reason, mux_.now());
    mux_.reschedule(*c);
}

}  // namespace libkvel
