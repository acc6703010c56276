#pragma once

#include <cstdint>
#include <string_view>

namespace libkvel {

// Why a link ended. Passed across interfaces as a 32-bit integer and logged by
// name when a connection closes.
enum class CloseReason : int32_t {
    LocalClose = 0,       // this node closed the link
    PeerClosed = 1,       // the peer ended the link in order
    PeerReset = 2,        // the link broke under the connection
    ConnectFailed = 3,    // an outgoing connect did not succeed
    HandshakeFailed = 4,  // the security handshake failed
    ProtocolError = 5,    // the peer sent something the protocol does not allow
    SlowConsumer = 6,     // the send queue grew past its limit
    ReactorShutdown = 7,  // the reactor stopped with the link still open
    DuplicateConn = 8,    // another link to the same peer is kept instead
    PeerLimit = 9,        // the node is at its limit of peers
    IdleTimeout = 10,     // nothing was heard from the peer for too long
    DialSuperseded = 11,  // another attempt of the same dial won
};

// Static text, the enumerator as spelled above; "?" for any other value.
constexpr std::string_view close_reason_name(CloseReason reason) {
    switch (reason) {
        case CloseReason::LocalClose: return "LocalClose";
        case CloseReason::PeerClosed: return "PeerClosed";
        case CloseReason::PeerReset: return "PeerReset";
        case CloseReason::ConnectFailed: return "ConnectFailed";
        case CloseReason::HandshakeFailed: return "HandshakeFailed";
        case CloseReason::ProtocolError: return "ProtocolError";
        case CloseReason::SlowConsumer: return "SlowConsumer";
        case CloseReason::ReactorShutdown: return "ReactorShutdown";
        case CloseReason::DuplicateConn: return "DuplicateConn";
        case CloseReason::PeerLimit: return "PeerLimit";
        case CloseReason::IdleTimeout: return "IdleTimeout";
        case CloseReason::DialSuperseded: return "DialSuperseded";
    }
    return "?";
}

}  // namespace libkvel
