#pragma once

// Stand-ins for the relay and hole-punching services and for the node's own
// peer-network and dial interfaces, for tests of the services that call
// them. Each records every call (from any thread) and answers as the test
// set; the services register themselves in the node's registry on attach.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/relay_service.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/subsystem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace libkvel::testing {

// Calls recorded in order, with a wait for the n-th one.
class CallLog {
public:
    void add(const PeerId& peer) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(peer);
        }
        changed_.notify_all();
    }
    std::vector<PeerId> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_count(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PeerId> calls_;
};

class FakeRelayService final : public Subsystem, public RelayService {
public:
    void attach(NodeContext& context) override { context.services.add<RelayService>(this); }
    void start() override {}
    void stop() override {}

    bool reach(const PeerId& peer) override {
        reached.add(peer);
        std::lock_guard lock(mutex_);
        return reach_answer_;
    }
    bool is_relay(const PeerId& peer) override {
        std::lock_guard lock(mutex_);
        return relays_.contains(peer);
    }

    void set_reach_answer(bool answer) {
        std::lock_guard lock(mutex_);
        reach_answer_ = answer;
    }
    void set_relay(const PeerId& peer) {
        std::lock_guard lock(mutex_);
        relays_.insert(peer);
    }

    CallLog reached;

private:
    std::mutex mutex_;
    bool reach_answer_ = true;
    std::unordered_set<PeerId> relays_;
};

class FakeHolePunchService final : public Subsystem, public HolePunchService {
public:
    void attach(NodeContext& context) override { context.services.add<HolePunchService>(this); }
    void start() override {}
    void stop() override {}

    bool punch(const PeerId& peer) override {
        punched.add(peer);
        std::lock_guard lock(mutex_);
        return punch_answer_;
    }
    void set_punch_answer(bool answer) {
        std::lock_guard lock(mutex_);
        punch_answer_ = answer;
    }

    CallLog punched;

private:
    std::mutex mutex_;
    bool punch_answer_ = true;
};

// The peer network of a node that never connects by itself: dials and sends
// are recorded (nothing leaves the process), the peer list, id and ports are what
// the test set, and the handlers run when the test calls bring_up, drop_all,
// deliver or fail_dial. Handlers are added before the test runs any.
class StubPeerNetwork final : public PeerNetwork {
public:
    PeerId local_id() const override {
        std::lock_guard lock(mutex_);
        return local_id_;
    }
    uint16_t listen_port() const override { return listen_port_.load(); }
    uint8_t transports() const override { return transports_.load(); }
    std::string protocol() const override { return "test/1"; }
    void dial(const Address& address) override {
        std::lock_guard lock(mutex_);
        dials_.push_back(address);
    }
    // Recorded, and answered as a peer that is not connected would be.
    bool send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions) override {
        std::lock_guard lock(mutex_);
        sends_.push_back({peer, type, Bytes(payload.begin(), payload.end())});
        return false;
    }
    bool broadcast(uint8_t, ByteView, SendOptions) override { return false; }
    std::vector<PeerId> peer_ids() const override {
        std::vector<PeerId> ids;
        for (const PeerInfo& info : peers()) ids.push_back(info.id);
        return ids;
    }
    std::vector<PeerInfo> peers() const override {
        std::lock_guard lock(mutex_);
        return peers_;
    }
    void add_frame_handler(uint8_t type, FrameHandler handler) override { frame_handlers_[type] = std::move(handler); }
    void add_timed_frame_handler(uint8_t, TimedFrameHandler) override {}
    void add_connected_handler(PeerHandler handler) override { connected_.push_back(std::move(handler)); }
    void add_closed_handler(PeerClosedHandler handler) override { closed_.push_back(std::move(handler)); }
    void add_dial_failed_handler(DialFailedHandler handler) override { dial_failed_.push_back(std::move(handler)); }
    void add_writable_handler(PeerHandler) override {}
    bool can_send(const PeerId&) const override { return false; }
    void add_link_replaced_handler(PeerHandler) override {}
    void add_path_changed_handler(PeerHandler) override {}
    void add_path_stats_handler(PathStatsHandler) override {}
    std::optional<PathStats> path_stats(const PeerId&) const override { return std::nullopt; }
    void set_send_rate(const PeerId&, uint64_t) override {}
    void add_send_report_handler(uint8_t, SendReportHandler) override {}
    void add_identified_handler(PeerHandler handler) override { identified_.push_back(std::move(handler)); }

    void set_local_id(const PeerId& id) {
        std::lock_guard lock(mutex_);
        local_id_ = id;
    }
    void set_listen_port(uint16_t port) { listen_port_ = port; }
    void set_transports(uint8_t bits) { transports_ = bits; }
    std::vector<Address> dials() const {
        std::lock_guard lock(mutex_);
        return dials_;
    }
    // Adds the peer and runs the connected handlers for it.
    void bring_up(PeerInfo info) {
        {
            std::lock_guard lock(mutex_);
            peers_.push_back(info);
        }
        const Peer peer{info.id, {}, nullptr};
        for (const PeerHandler& handler : connected_) handler(peer);
    }
    // Removes every peer and runs the closed handlers for each.
    void drop_all(CloseReason reason = CloseReason::PeerClosed) {
        std::vector<PeerInfo> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(peers_);
        }
        for (const PeerInfo& info : gone) {
            for (const PeerClosedHandler& handler : closed_) handler(info.id, reason);
        }
    }
    // Runs the frame handler of `type` as if `from` had sent the payload;
    // false when no service handles that type.
    bool deliver(const PeerId& from, uint8_t type, ByteView payload) {
        auto it = frame_handlers_.find(type);
        if (it == frame_handlers_.end()) return false;
        it->second(Peer{from, {}, nullptr}, payload);
        return true;
    }
    void fail_dial(const Address& address) {
        for (const DialFailedHandler& handler : dial_failed_) handler(address);
    }
    struct Sent {
        PeerId peer;
        uint8_t type = 0;
        Bytes payload;
    };
    std::vector<Sent> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }

private:
    mutable std::mutex mutex_;
    PeerId local_id_;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<uint8_t> transports_{1};
    std::vector<Address> dials_;
    std::vector<Sent> sends_;
    std::vector<PeerInfo> peers_;
    std::unordered_map<uint8_t, FrameHandler> frame_handlers_;
    std::vector<PeerHandler> connected_;
    std::vector<PeerHandler> identified_;
    std::vector<DialFailedHandler> dial_failed_;
    std::vector<PeerClosedHandler> closed_;
};

// Records datagram dials and takes them or not, as set.
class RecordingDialService final : public DialService {
public:
    bool dial(const Address& address, TransportKind kind, const UdpDialOptions& options) override {
        std::lock_guard lock(mutex_);
        dials_.push_back({address, kind, options});
        return answer_;
    }
    struct Call {
        Address address;
        TransportKind kind;
        UdpDialOptions options;
    };
    std::vector<Call> dials() const {
        std::lock_guard lock(mutex_);
        return dials_;
    }
    void set_answer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }

private:
    mutable std::mutex mutex_;
    bool answer_ = true;
    std::vector<Call> dials_;
};

}  // namespace libkvel::testing
