#pragma once

#include "libkvel/net/transport.h"

namespace libkvel {

class Reactor;

// The Link of a TCP connection: reads and gathered writes on the socket.
// It neither owns a buffer nor closes its socket: the reactor withdraws the
// socket from its poller and closes it when the connection ends. Used on the
// reactor's loop thread only.
class TcpLink final : public Link {
public:
    // `reactor` watches the socket and outlives the link.
    TcpLink(SOCKET socket, Reactor* reactor) : socket_(socket), reactor_(reactor) {}

    TransportKind kind() const override { return TransportKind::tcp; }
    LinkResult read(MutableByteView into) override;
    LinkResult write(const ByteView* pieces, size_t count) override;
    bool is_open() const override;
    void set_want_write(bool want) override;
    void set_want_read(bool want) override;
    std::optional<Address> remote_address() const override;
    SOCKET socket() const override { return socket_; }
    void bind(uint64_t, TransportSink*) override {}
    CloseReason close_reason() const override { return CloseReason::PeerReset; }
    PathStats path_stats() const override { return PathStats{}; }
    void close(CloseReason) override {}

private:
    void update_interest();

    SOCKET socket_;
    Reactor* reactor_;
    bool want_read_ = true;
    bool want_write_ = false;
};

}  // namespace libkvel
