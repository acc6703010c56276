#pragma once

#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/net/transport.h"

#include <cstdint>
#include <string>

namespace libkvel {

class Connection;

// What the node hears from its reactors and their connections. Every call
// comes on the calling reactor's loop thread, synchronously inside a reactor
// or connection operation; the delegate may send and request closes from
// inside any call (closes take effect at the end of the reactor's pass).
class ConnectionDelegate {
public:
    virtual ~ConnectionDelegate() = default;

    // Whether another inbound connection may be accepted (the peer limit).
    virtual bool admits_inbound() = 0;
    // Once, when the handshake finished: remote id, direction and dial target are set.
    virtual void on_connected(Connection& connection) = 0;
    // One received frame; `frame.deadline` is the live message's local deadline (0 none).
    virtual void on_frame(Connection& connection, const Frame& frame) = 0;
    // Exactly once for every connection the reactor added, just before it is
    // destroyed; its fields are still readable during the call.
    virtual void on_closed(Connection& connection, CloseReason reason) = 0;
    // false when the connection paused (more than its pause mark queued, 2 MiB
    // by default), true when it resumed.
    virtual void on_writable(Connection& connection, bool writable) = 0;
    // Valid samples of established connections, once per tick interval.
    virtual void on_path_stats(Connection& connection, const PathStats& stats) = 0;
    virtual void on_path_changed(Connection& connection) = 0;
    virtual void on_send_report(Connection& connection, const SendReport& report) = 0;
    // A dial that ended without ever making a connection.
    virtual void on_connect_failed(uint8_t reactor_index, uint64_t connection_id, const std::string& host,
                                   uint16_t port) = 0;
};

}  // namespace libkvel
