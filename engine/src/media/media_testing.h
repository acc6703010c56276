#pragma once

// Records that the media folder's tests, benchmarks and fuzz targets share,
// and a room of sessions over an in-memory network: each member's node is a
// PeerNetwork double on one shared wire that the test pumps, and its media
// service is a thin MediaNetwork over that node that also keeps every media
// packet it was handed. For tests only.

#include "engine/src/core/buffer.h"
#include "engine/src/core/clock.h"
#include "engine/src/media/control_message.h"
#include "engine/src/media/media_session.h"
#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/security/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvenbridge::testing {

inline libkvel::ByteView view_of(const Buffer& b) { return {b.data(), static_cast<size_t>(b.size())}; }
inline std::string hex_of(const Buffer& b) { return libkvel::test_support::to_hex(view_of(b)); }

// An id of 32 equal bytes.
inline libkvel::PeerId peer(uint8_t fill) {
    libkvel::PeerId id;
    id.bytes.fill(fill);
    return id;
}

inline FileId file(uint8_t fill) {
    FileId id;
    id.fill(fill);
    return id;
}

// A valid H.264 camera stream: 1280 by 720 at 30/1, 400 ms, no configuration.
inline StreamDescription camera() {
    StreamDescription d;
    d.id = 1;
    d.codec = Codec::H264;
    d.format = VideoInfo{1280, 720, 30, 1};
    d.latency = 400'000;
    d.name = "camera";
    return d;
}

// An Opus voice stream, id 2, 200 ms.
inline StreamDescription voice() {
    StreamDescription d;
    d.id = 2;
    d.codec = Codec::Opus;
    d.format = AudioInfo{48'000, 1};
    d.latency = 200'000;
    d.name = "voice";
    return d;
}

using libkvel::PeerId;

inline constexpr uint8_t kMediaFrameType = 11;

// Frame n of a video stream: a key frame, or a delta frame on frame n - 1.
inline EncodedFrame video_frame(int64_t n, bool key) {
    EncodedFrame f;
    f.frame_number = n;
    f.timestamp = n * 33'333;
    f.key_frame = key;
    if (!key) {
        f.references[0] = n - 1;
        f.reference_count = 1;
    }
    return f;
}

// n bytes of fill in a pooled block with the headroom a media header needs.
inline Buffer media_payload(size_t n, uint8_t fill) {
    Buffer b = Buffer::allocate(n, kMediaHeadroom);
    std::fill_n(b.extend(n), n, fill);
    return b;
}

inline libkvel::Peer link_of(const PeerId& id) {
    libkvel::Peer p;
    p.id = id;
    return p;
}

class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t start) : now_(start) {}
    ClockTime now() const override { return ClockTime(std::chrono::microseconds(now_.load())); }
    void advance(int64_t us) { now_ += us; }

private:
    std::atomic<int64_t> now_;
};

struct Sent {
    PeerId from;
    PeerId to;
    Buffer bytes;
    uint8_t kind() const { return bytes.size() ? bytes.data()[0] : 0; }
    // A message that does not decode gives the empty variant, which the
    // test's std::get then refuses.
    ControlMessage decoded() const {
        auto m = decode_control(view_of(bytes));
        return m.ok() ? std::move(m).value() : ControlMessage{};
    }
};

// What a room's sessions say to each other, kept in one queue in sending
// order and delivered when the test pumps it.
class MemoryWire {
public:
    void post(Sent sent) {
        std::lock_guard lock(mutex_);
        log_.push_back(sent);
        queue_.push_back(std::move(sent));
    }
    std::optional<Sent> next() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        Sent s = std::move(queue_.front());
        queue_.pop_front();
        return s;
    }
    // The kinds sent from one node to another, in order, since the last clear.
    std::vector<int> kinds(const PeerId& from, const PeerId& to) {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const Sent& s : log_)
            if (s.from == from && s.to == to) out.push_back(s.kind());
        return out;
    }
    std::vector<Sent> sent(const PeerId& from, const PeerId& to, uint8_t kind) {
        std::lock_guard lock(mutex_);
        std::vector<Sent> out;
        for (const Sent& s : log_)
            if (s.from == from && s.to == to && s.kind() == kind) out.push_back(s);
        return out;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<Sent> queue_;
    std::vector<Sent> log_;
};

// The node as the session's media service sees it: a PeerNetwork double
// that queues frames on the room's wire and runs the handlers it was given
// when the room delivers them or links its peers.
class MemoryPeerNetwork final : public libkvel::PeerNetwork {
public:
    MemoryPeerNetwork(MemoryWire& wire, PeerId self) : wire_(wire), self_(self) {}

    PeerId local_id() const override { return self_; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    std::string protocol() const override { return "test"; }
    void dial(const libkvel::Address&) override {}
    bool send(const PeerId& to, uint8_t type, libkvel::ByteView payload, libkvel::SendOptions) override {
        if (type != kMediaFrameType || !connected(to)) return false;
        wire_.post({self_, to, Buffer::copy_of(payload)});
        return true;
    }
    bool broadcast(uint8_t, libkvel::ByteView, libkvel::SendOptions) override { return false; }
    std::vector<PeerId> peer_ids() const override {
        std::lock_guard lock(mutex_);
        return linked_;
    }
    std::vector<libkvel::PeerInfo> peers() const override {
        std::lock_guard lock(mutex_);
        std::vector<libkvel::PeerInfo> out;
        for (const PeerId& id : linked_) {
            const bool relayed = std::find(relayed_.begin(), relayed_.end(), id) != relayed_.end();
            out.push_back({id, {}, std::nullopt, 0, relayed ? 2u : 1u, 0});
        }
        return out;
    }
    // The link to the peer runs through a relay circuit (transport 2).
    void set_relayed(const PeerId& peer, bool relayed = true) {
        std::lock_guard lock(mutex_);
        relayed_.erase(std::remove(relayed_.begin(), relayed_.end(), peer), relayed_.end());
        if (relayed) relayed_.push_back(peer);
    }
    void add_frame_handler(uint8_t, libkvel::FrameHandler) override {}
    void add_timed_frame_handler(uint8_t type, libkvel::TimedFrameHandler handler) override {
        if (type == kMediaFrameType) frames_ = std::move(handler);
    }
    void add_connected_handler(libkvel::PeerHandler handler) override { connected_.push_back(std::move(handler)); }
    void add_closed_handler(libkvel::PeerClosedHandler handler) override { closed_.push_back(std::move(handler)); }
    void add_dial_failed_handler(libkvel::DialFailedHandler) override {}
    void add_writable_handler(libkvel::PeerHandler handler) override { writable_.push_back(std::move(handler)); }
    bool can_send(const PeerId& peer) const override { return connected(peer); }
    std::vector<std::pair<PeerId, uint64_t>> send_rates() const {
        std::lock_guard lock(mutex_);
        return rates_;
    }
    void add_link_replaced_handler(libkvel::PeerHandler) override {}
    void add_path_changed_handler(libkvel::PeerHandler) override {}
    void add_path_stats_handler(libkvel::PathStatsHandler) override {}
    std::optional<libkvel::PathStats> path_stats(const PeerId&) const override { return std::nullopt; }
    void set_send_rate(const PeerId& peer, uint64_t rate) override {
        std::lock_guard lock(mutex_);
        rates_.emplace_back(peer, rate);
    }
    void add_send_report_handler(uint8_t, libkvel::SendReportHandler) override {}
    void add_identified_handler(libkvel::PeerHandler) override {}

    // The room's side: links come and go, frames arrive.
    // Without tell, the link is up before the service heard of it.
    void link_up(const PeerId& peer, bool tell = true) {
        {
            std::lock_guard lock(mutex_);
            if (std::find(linked_.begin(), linked_.end(), peer) == linked_.end()) linked_.push_back(peer);
        }
        if (!tell) return;
        for (auto& h : connected_) h(link_of(peer));
    }
    void link_down(const PeerId& peer) {
        {
            std::lock_guard lock(mutex_);
            linked_.erase(std::remove(linked_.begin(), linked_.end(), peer), linked_.end());
        }
        for (auto& h : closed_) h(peer, libkvel::CloseReason::PeerClosed);
    }
    void arrive(const PeerId& from, const Buffer& bytes) {
        if (frames_) frames_(link_of(from), view_of(bytes), {});
    }

private:
    bool connected(const PeerId& peer) const {
        std::lock_guard lock(mutex_);
        return std::find(linked_.begin(), linked_.end(), peer) != linked_.end();
    }
    MemoryWire& wire_;
    PeerId self_;
    mutable std::mutex mutex_;
    std::vector<PeerId> linked_, relayed_;
    std::vector<std::pair<PeerId, uint64_t>> rates_;
    libkvel::TimedFrameHandler frames_;
    std::vector<libkvel::PeerHandler> connected_, writable_;
    std::vector<libkvel::PeerClosedHandler> closed_;
};

// The session's network over the node's, as the media service provides it.
class NodeMedia final : public MediaNetwork {
public:
    explicit NodeMedia(libkvel::PeerNetwork& node) : node_(node) {}
    void send_control(const PeerId& to, Buffer message) override {
        node_.send(to, kMediaFrameType, view_of(message), {});
    }
    bool send_media(const PeerId& to, Buffer packet, int64_t deadline_us, uint64_t id, uint8_t priority) override {
        const bool accepted = !refuse_media.load() && node_.send(to, kMediaFrameType, view_of(packet),
                                                                 {std::max<int64_t>(1, (deadline_us + 999) / 1000), id, priority});
        std::lock_guard lock(mutex_);
        media_.push_back({to, std::move(packet), deadline_us, id, priority, accepted});
        return accepted;
    }
    // Every packet handed over, in order, with the Buffer as the session gave it.
    struct MediaSend {
        PeerId to;
        Buffer packet;
        int64_t deadline_us = 0;
        uint64_t message_id = 0;
        uint8_t priority = 0;
        bool accepted = false;
    };
    std::vector<MediaSend> media() {
        std::lock_guard lock(mutex_);
        return media_;
    }
    void clear_media() {
        std::lock_guard lock(mutex_);
        media_.clear();
    }
    // While set, every media send is refused as a full queue would refuse it.
    std::atomic<bool> refuse_media{false};
    // How often the session asked whether a link is relayed: its replans.
    std::atomic<uint64_t> relayed_asks{0};
    bool can_send(const PeerId& peer) override { return node_.can_send(peer); }
    uint64_t max_message_size() const override { return 4'194'304; }
    PeerId local_id() const override { return node_.local_id(); }
    void set_peer_rate(const PeerId& peer, uint64_t rate) override { node_.set_send_rate(peer, rate); }
    bool is_relayed(const PeerId& peer) override {
        ++relayed_asks;
        for (const libkvel::PeerInfo& info : node_.peers())
            if (info.id == peer) return info.transport == 2;
        return false;
    }

private:
    libkvel::PeerNetwork& node_;
    std::mutex mutex_;
    std::vector<MediaSend> media_;
};

// One node of the room: its network, clock, session and what its handlers saw.
struct Member {
    Member(MemoryWire& wire, uint8_t fill, MediaServiceConfig config, int64_t clock_start)
        : id(peer(fill)), node(wire, id), network(node), clock(clock_start) {
        SessionHandlers h;
        h.presence = [this](const PeerId& p, const Presence& pr) {
            std::lock_guard lock(mutex);
            presences.emplace_back(p, pr);
        };
        h.chat = [this](const ChatMessage& m) {
            std::lock_guard lock(mutex);
            chats.push_back(m);
        };
        h.file_asked = [this](const PeerId& p, const FileId& f) {
            std::lock_guard lock(mutex);
            asked.emplace_back(p, f);
        };
        h.file_not_held = [this](const PeerId& p, const FileId& f) {
            std::lock_guard lock(mutex);
            not_held.emplace_back(p, f);
        };
        h.stream_offered = [this](const PeerId& p, const StreamDescription& d) {
            std::lock_guard lock(mutex);
            offered.emplace_back(p, d);
        };
        h.stream_gone = [this](const PeerId& p, uint32_t id) {
            std::lock_guard lock(mutex);
            gone.emplace_back(p, id);
        };
        h.frame = [this](const PeerId& p, EncodedFrame f) {
            std::lock_guard lock(mutex);
            frames.emplace_back(p, std::move(f));
        };
        h.key_frame_request = [this](uint32_t id) {
            std::lock_guard lock(mutex);
            key_requests.push_back(id);
        };
        h.bitrate = [this](uint32_t id, uint32_t rate) {
            std::lock_guard lock(mutex);
            bitrates.emplace_back(id, rate);
        };
        session = std::make_unique<MediaSession>(network, clock, std::move(h), std::move(config));
        node.add_timed_frame_handler(kMediaFrameType, [this](const libkvel::Peer& p, libkvel::ByteView bytes, auto) {
            session->on_message(p, bytes, std::nullopt);
        });
        node.add_connected_handler([this](const libkvel::Peer& p) { session->on_peer_connected(p); });
        node.add_closed_handler([this](const PeerId& p, libkvel::CloseReason) { session->on_peer_closed(p); });
        node.add_writable_handler([this](const libkvel::Peer& p) { session->on_writable(p); });
    }
    PeerId id;
    MemoryPeerNetwork node;
    NodeMedia network;
    FakeClock clock;
    std::unique_ptr<MediaSession> session;
    std::mutex mutex;
    std::vector<std::pair<PeerId, Presence>> presences;
    std::vector<ChatMessage> chats;
    std::vector<std::pair<PeerId, FileId>> asked, not_held;
    std::vector<std::pair<PeerId, StreamDescription>> offered;
    std::vector<std::pair<PeerId, uint32_t>> gone;
    std::vector<std::pair<PeerId, EncodedFrame>> frames;
    std::vector<uint32_t> key_requests;
    std::vector<std::pair<uint32_t, uint32_t>> bitrates;
    // Copies taken under the mutex, for tests that read while others write.
    std::vector<std::pair<PeerId, EncodedFrame>> frames_seen() {
        std::lock_guard lock(mutex);
        return frames;
    }
    size_t key_requests_seen() {
        std::lock_guard lock(mutex);
        return key_requests.size();
    }
};

inline MediaServiceConfig member_config() { return MediaServiceConfig{}; }
inline MediaServiceConfig server_config() {
    MediaServiceConfig c;
    c.server = true;
    c.forwarding = true;
    return c;
}

inline constexpr int64_t kStart = 1'000'000'000;

class Room {
public:
    Member& add(uint8_t fill, MediaServiceConfig config = member_config(), int64_t clock_start = kStart) {
        members_.push_back(std::make_unique<Member>(wire, fill, std::move(config), clock_start));
        return *members_.back();
    }
    Member* find(const PeerId& id) {
        for (auto& m : members_)
            if (m->id == id) return m.get();
        return nullptr;
    }
    // A link comes up between a and b, then both identify each other.
    void link(Member& a, Member& b, bool identify = true) {
        a.node.link_up(b.id);
        b.node.link_up(a.id);
        pump();
        if (!identify) return;
        a.session->on_peer_ready(link_of(b.id));
        b.session->on_peer_ready(link_of(a.id));
        pump();
    }
    void pump() {
        while (auto s = wire.next()) {
            if (Member* to = find(s->to)) to->node.arrive(s->from, s->bytes);
        }
    }
    // Takes a member out of the room: both sides see the link close.
    void unlink(Member& a, Member& b) {
        a.node.link_down(b.id);
        b.node.link_down(a.id);
        pump();
    }
    MemoryWire wire;

private:
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace tolvenbridge::testing
