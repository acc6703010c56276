#pragma once

// How services and applications use the node: its identity, sending to its
// peers, the peers it has, and the handlers it runs on their events.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/node/peer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libkvel {

// Per-send options, passed by value.
struct SendOptions {
    // 1 or more makes a live message that expires this many ms from now,
    // capped at 30000; 0 or less: no deadline.
    int64_t deadline_ms = 0;
    // Returned in send reports of live messages; ignored without a deadline.
    uint64_t message_id = 0;
    // 0 to 3; more is sent as 3.
    uint8_t priority = 0;
};

using PeerHandler = std::function<void(const Peer&)>;
using PeerClosedHandler = std::function<void(const PeerId&, CloseReason)>;
using DialFailedHandler = std::function<void(const Address&)>;
using PathStatsHandler = std::function<void(const Peer&, const PathStats&)>;
using SendReportHandler = std::function<void(const Peer&, uint64_t message_id, bool sent)>;

// Every operation may be called from any thread, except the add_* calls:
// services register handlers in Subsystem::attach, before the reactors run,
// and the lists are read without a lock afterwards. Handlers run on the
// reactor thread of the link the event came from.
class PeerNetwork {
public:
    virtual ~PeerNetwork() = default;

    virtual PeerId local_id() const = 0;
    // 0 while the node has never listened.
    virtual uint16_t listen_port() const = 0;
    // The listening transports that run: 1 tcp, 2 udp.
    virtual uint8_t transports() const = 0;
    virtual std::string protocol() const = 0;
    // Dials the address's IP and port over the transports the dialer picks.
    virtual void dial(const Address& address) = 0;
    // Queues one frame of `type` (channel 0) to the peer; false when the peer
    // is not connected, else whether it can take more (an advisory snapshot).
    virtual bool send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions options) = 0;
    // The frame to every connected peer; whether every peer is writable.
    virtual bool broadcast(uint8_t type, ByteView payload, SendOptions options) = 0;
    virtual std::vector<PeerId> peer_ids() const = 0;
    virtual std::vector<PeerInfo> peers() const = 0;
    // One handler per type: a later one replaces the earlier, plain or timed.
    virtual void add_frame_handler(uint8_t type, FrameHandler handler) = 0;
    virtual void add_timed_frame_handler(uint8_t type, TimedFrameHandler handler) = 0;
    // When a peer gets its first link.
    virtual void add_connected_handler(PeerHandler handler) = 0;
    // When a peer's last link is gone.
    virtual void add_closed_handler(PeerClosedHandler handler) = 0;
    // When a dial to an IP literal ran out of transports.
    virtual void add_dial_failed_handler(DialFailedHandler handler) = 0;
    // When a paused link's queue has drained.
    virtual void add_writable_handler(PeerHandler handler) = 0;
    // The peer is connected, its link writable, and not a quarter of the
    // send-queue limit is queued for it.
    virtual bool can_send(const PeerId& peer) const = 0;
    // When a peer's traffic moves to another link.
    virtual void add_link_replaced_handler(PeerHandler handler) = 0;
    // When the current link's network path changes.
    virtual void add_path_changed_handler(PeerHandler handler) = 0;
    // Every path-statistics sample of a current link (the reactor tick).
    virtual void add_path_stats_handler(PathStatsHandler handler) = 0;
    // The last sample of the peer's current link.
    virtual std::optional<PathStats> path_stats(const PeerId& peer) const = 0;
    // A rate cap for the peer in bits per second, 0 for none; it stays with
    // the peer across its links until it disconnects.
    virtual void set_send_rate(const PeerId& peer, uint64_t bits_per_second) = 0;
    // The transports' reports about live messages of `type`.
    virtual void add_send_report_handler(uint8_t type, SendReportHandler handler) = 0;
    // When a peer's identify on its current link was read and its addresses
    // stored: once per link, and again only when a later identify announces
    // other addresses, listen port or transports. Repeats and a new view of
    // where the peer saw this node (after a path change) call nothing.
    virtual void add_identified_handler(PeerHandler handler) = 0;
};

}  // namespace libkvel
