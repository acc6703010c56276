#pragma once

// Test support for the relay service: nodes that run a Relay (with a
// stand-in hole punching service to see upgrade requests), and raw peers,
// plain nodes through which a test speaks relay frames by hand as a hostile
// or scripted requester, relay or target and records what comes back. Built
// on the node folder's loopback helpers. For tests only.

#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_test_doubles.h"
#include "libkvel/relay/relay.h"
#include "libkvel/relay/relay_frames.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace libkvel::testing {

// Message i: its index in the first byte, then a pattern from it.
inline Bytes message(uint8_t index, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 31 + i * 7);
    bytes[0] = index;
    return bytes;
}

// Counts messages that arrived intact on the channel.
class Inbox {
public:
    void add(ByteView payload) {
        std::lock_guard lock(mutex_);
        if (payload.empty()) {
            ++broken_;
            return;
        }
        const Bytes expected = message(payload[0], payload.size());
        if (Bytes(payload.begin(), payload.end()) == expected) {
            ++intact_;
        } else {
            ++broken_;
        }
    }
    size_t intact() const {
        std::lock_guard lock(mutex_);
        return intact_;
    }
    size_t broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    mutable std::mutex mutex_;
    size_t intact_ = 0;
    size_t broken_ = 0;
};


struct HeardFrame {
    PeerId from;
    relay::Kind kind = relay::Kind::Offer;
    uint32_t circuit = 0;
    Bytes payload;
};

// Relay frames one node received, in order, with waits.
class FrameLog {
public:
    void add(HeardFrame frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        changed_.notify_all();
    }
    std::vector<HeardFrame> all() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The first frame of `kind` from `from` after the first `skip` such frames.
    std::optional<HeardFrame> wait_for(relay::Kind kind, const PeerId& from, size_t skip = 0,
                                       std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        std::optional<HeardFrame> found;
        changed_.wait_for(lock, patience, [&] {
            size_t seen = 0;
            for (const HeardFrame& f : frames_) {
                if (f.kind != kind || f.from != from) continue;
                if (seen++ == skip) {
                    found = f;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t count(relay::Kind kind) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const HeardFrame& f : frames_) n += f.kind == kind ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HeardFrame> frames_;
};

// A node without a relay service: relay frames are written by the test.
class RawPeer {
public:
    explicit RawPeer(NodeConfig config = loopback_node_config()) : node(std::move(config)) {
        node.add_frame_handler(relay::kFrameType, [this](const Peer& peer, ByteView bytes) {
            if (const std::optional<relay::Frame> f = relay::read_frame(bytes)) {
                heard.add({peer.id, f->kind, f->circuit, Bytes(f->payload.begin(), f->payload.end())});
            }
        });
    }
    bool send(const PeerId& to, const Bytes& frame) { return node.send(to, relay::kFrameType, frame, {}); }
    PeerId id() const { return node.local_id(); }

    FrameLog heard;
    Node node;
};

// A node running a Relay with `config`, and the stand-in hole punching
// service that records its upgrade requests.
class RelayNode {
public:
    explicit RelayNode(RelayConfig config, NodeConfig node_config = loopback_node_config())
        : node(std::move(node_config)) {
        auto punch_service = std::make_unique<FakeHolePunchService>();
        punch = punch_service.get();
        node.add_subsystem(std::move(punch_service));
        auto relay_service = std::make_unique<Relay>(config);
        relay = relay_service.get();
        node.add_subsystem(std::move(relay_service));
    }
    PeerId id() const { return node.local_id(); }

    Node node;
    Relay* relay = nullptr;
    FakeHolePunchService* punch = nullptr;
};

// A relay that carries for others, with the server's choices where a test
// wants them.
inline RelayConfig carrier_config() {
    RelayConfig config;
    config.seek_relays = false;
    config.accept_relayed = false;
    config.offer_relaying = true;
    config.tick_ms = 20;
    return config;
}

inline RelayConfig client_config() {
    RelayConfig config;
    config.tick_ms = 20;
    return config;
}

}  // namespace libkvel::testing
