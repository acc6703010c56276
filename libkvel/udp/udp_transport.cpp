#include "libkvel/udp/udp_transport.h"

#include "libkvel/udp/udp_connection.h"
#include "libkvel/udp/udp_multiplexer.h"

namespace libkvel {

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

bool UdpTransport::start() { return deliver(); }

bool UdpTransport::deliver() {
    UdpConnection* c = connection();
    if (c == nullptr) return false;
    c->take_events();
    const bool established = c->session() != nullptr;
    if (sink_ != nullptr && !told_started_ && (c->heard_from_peer() || established)) {
        told_started_ = true;
        sink_->on_handshake_started();
    }
    if (sink_ != nullptr && !told_established_ && established) {
        told_established_ = true;
        sink_->on_established(c->peer_id());
    }
    return c->state() != UdpConnection::State::Closed;
}

CloseReason UdpTransport::close_reason() const {
    UdpConnection* c = connection();
    return c == nullptr ? CloseReason::LocalClose : c->close_reason();
}

bool UdpTransport::send(FrameWord, ByteView, uint64_t, uint64_t, uint8_t) {
    // Frames need the established traffic; refusing closes the link rather
    // than dropping what the node believes was sent.
    return false;
}

void UdpTransport::close(CloseReason reason) {
    UdpConnection* c = connection();
    if (c == nullptr) return;
    c->close(reason, mux_.now());
    mux_.reschedule(*c);
}

}  // namespace libkvel
