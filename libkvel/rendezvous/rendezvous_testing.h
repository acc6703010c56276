#pragma once

// Test support for the rendezvous service: a peer network without sockets
// that records every frame sent and every dial, and lets a test connect
// peers, deliver frames and close peers as a node's reactor would. It is also
// the dial service it registers. For tests and benchmarks only.

#include "libkvel/node/dial_service.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/rendezvous/rendezvous_frames.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace libkvel::testing {

struct SentFrame {
    PeerId to;
    Bytes bytes;
};

struct DialRecord {
    Address address;
    bool over_dial_service = false;  // else PeerNetwork::dial
};

class FakePeerNetwork final : public PeerNetwork, public DialService {
public:
    explicit FakePeerNetwork(PeerId self = {}) : self_(self) {}

    // Attaches the service to this network with `services` (this network is
    // added to it as the dial service unless `with_dial_service` is false).
    void attach(Subsystem& service, bool with_dial_service = true) {
        if (with_dial_service) registry.add<DialService>(this);
        NodeContext context{*this, events, registry};
        service.attach(context);
    }

    // The peer joins the table; the connected and the identified handlers run.
    void connect(const PeerInfo& info) {
        {
            std::lock_guard lock(mutex_);
            peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [&](const PeerInfo& p) { return p.id == info.id; }),
                         peers_.end());
            peers_.push_back(info);
        }
        const Peer peer{info.id, {}, nullptr};
        for (const PeerHandler& h : connected_) h(peer);
        for (const PeerHandler& h : identified_) h(peer);
    }
    void close(const PeerId& id) {
        {
            std::lock_guard lock(mutex_);
            peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [&](const PeerInfo& p) { return p.id == id; }),
                         peers_.end());
        }
        for (const PeerClosedHandler& h : closed_) h(id, CloseReason::PeerClosed);
    }
    // The peer's record changes (a new remote address) and its path-changed handlers run.
    void move(const PeerInfo& info) {
        {
            std::lock_guard lock(mutex_);
            for (PeerInfo& p : peers_) {
                if (p.id == info.id) p = info;
            }
        }
        const Peer peer{info.id, {}, nullptr};
        for (const PeerHandler& h : path_changed_) h(peer);
    }
    void deliver(const PeerId& from, const Bytes& frame) {
        if (frame_handler_) frame_handler_(Peer{from, {}, nullptr}, ByteView(frame.data(), frame.size()));
    }
    // A path-statistics sample of the peer, as the reactor tick reports it.
    void report_stats(const PeerId& id, const PathStats& stats) {
        for (const PathStatsHandler& h : path_stats_) h(Peer{id, {}, nullptr}, stats);
    }
    void set_path_stats(const PeerId& id, std::optional<PathStats> stats) {
        std::lock_guard lock(mutex_);
        stats_[id] = stats;
    }

    std::vector<SentFrame> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The frames of one kind sent to one peer.
    std::vector<Bytes> sent_to(const PeerId& to, rendezvous::Kind kind) const {
        std::vector<Bytes> out;
        for (const SentFrame& f : sent()) {
            if (f.to == to && f.bytes.size() >= 2 && f.bytes[1] == static_cast<uint8_t>(kind)) out.push_back(f.bytes);
        }
        return out;
    }
    std::vector<DialRecord> dials() const {
        std::lock_guard lock(mutex_);
        return dials_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
        dials_.clear();
    }
    // While off, sends are checked and dropped instead of kept (long runs).
    void set_recording(bool on) {
        std::lock_guard lock(mutex_);
        recording_ = on;
    }
    // A dial through the dial service is refused while this is false.
    void set_dial_answer(bool answer) {
        std::lock_guard lock(mutex_);
        dial_answer_ = answer;
    }

    // PeerNetwork
    PeerId local_id() const override { return self_; }
    uint16_t listen_port() const override { return 7700; }
    uint8_t transports() const override { return 3; }
    std::string protocol() const override { return "libkvel/1.0"; }
    void dial(const Address& address) override {
        std::lock_guard lock(mutex_);
        dials_.push_back(DialRecord{address, false});
    }
    bool send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions) override {
        std::lock_guard lock(mutex_);
        if (type != rendezvous::kFrameType) return false;
        const bool connected = std::any_of(peers_.begin(), peers_.end(), [&](const PeerInfo& p) { return p.id == peer; });
        if (!connected) return false;
        if (!recording_) return true;
        sent_.push_back(SentFrame{peer, Bytes(payload.begin(), payload.end())});
        return true;
    }
    bool broadcast(uint8_t, ByteView, SendOptions) override { return false; }
    std::vector<PeerId> peer_ids() const override {
        std::lock_guard lock(mutex_);
        std::vector<PeerId> ids;
        for (const PeerInfo& p : peers_) ids.push_back(p.id);
        return ids;
    }
    std::vector<PeerInfo> peers() const override {
        std::lock_guard lock(mutex_);
        return peers_;
    }
    void add_frame_handler(uint8_t type, FrameHandler handler) override {
        if (type == rendezvous::kFrameType) frame_handler_ = std::move(handler);
    }
    void add_timed_frame_handler(uint8_t, TimedFrameHandler) override {}
    void add_connected_handler(PeerHandler handler) override { connected_.push_back(std::move(handler)); }
    void add_closed_handler(PeerClosedHandler handler) override { closed_.push_back(std::move(handler)); }
    void add_dial_failed_handler(DialFailedHandler) override {}
    void add_writable_handler(PeerHandler) override {}
    bool can_send(const PeerId&) const override { return true; }
    void add_link_replaced_handler(PeerHandler) override {}
    void add_path_changed_handler(PeerHandler handler) override { path_changed_.push_back(std::move(handler)); }
    void add_path_stats_handler(PathStatsHandler handler) override { path_stats_.push_back(std::move(handler)); }
    std::optional<PathStats> path_stats(const PeerId& peer) const override {
        std::lock_guard lock(mutex_);
        const auto it = stats_.find(peer);
        return it == stats_.end() ? std::nullopt : it->second;
    }
    void set_send_rate(const PeerId&, uint64_t) override {}
    void add_send_report_handler(uint8_t, SendReportHandler) override {}
    void add_identified_handler(PeerHandler handler) override { identified_.push_back(std::move(handler)); }

    // DialService
    bool dial(const Address& address, TransportKind kind, const UdpDialOptions& options) override {
        std::lock_guard lock(mutex_);
        if (!dial_answer_ || kind != TransportKind::udp || options.attempts != 8 || options.interval_ms != 200 ||
            options.backoff) {
            return false;
        }
        dials_.push_back(DialRecord{address, true});
        return true;
    }

    EventBus events;
    ServiceRegistry registry;

private:
    const PeerId self_;
    mutable std::mutex mutex_;
    std::vector<PeerInfo> peers_;
    std::vector<SentFrame> sent_;
    std::vector<DialRecord> dials_;
    std::unordered_map<PeerId, std::optional<PathStats>> stats_;
    bool dial_answer_ = true;
    bool recording_ = true;
    FrameHandler frame_handler_;
    std::vector<PeerHandler> connected_;
    std::vector<PeerHandler> identified_;
    std::vector<PeerClosedHandler> closed_;
    std::vector<PeerHandler> path_changed_;
    std::vector<PathStatsHandler> path_stats_;
};

}  // namespace libkvel::testing
