#pragma once

// Test support for the relay service: nodes that run a Relay (with a
// stand-in hole punching service to see upgrade requests), and raw peers,
// plain nodes through which a test speaks relay frames by hand as a hostile
// or scripted requester, relay or target and records what comes back, and
// the greedy ends of a pair that declares the largest windows, with the
// bound a carrier holds them to. Built on the node folder's loopback
// helpers. For tests only.

#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_test_doubles.h"
#include "libkvel/relay/relay.h"
#include "libkvel/relay/relay_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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


// A data frame of `n` bytes of `fill` on circuit `id`.
inline Bytes data_frame(uint32_t id, size_t n, uint8_t fill = 0x42) {
    Bytes frame = relay::write_frame(relay::Kind::Data, id, n);
    frame.insert(frame.end(), n, fill);
    return frame;
}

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

// An open of `from` to `to` through `relay`: the incoming frame `to` heard,
// or the refusal `from` heard; none when neither came in time.
inline std::optional<HeardFrame> open_through(const PeerId& relay, RawPeer& from, uint32_t id, RawPeer& to,
                                              bool forward_datagrams = false) {
    const size_t incoming = to.heard.count(relay::Kind::Incoming);
    const size_t refused = from.heard.count(relay::Kind::Refuse);
    from.send(relay, relay::write_open(id, to.id(), 5000, forward_datagrams));
    std::optional<HeardFrame> heard;
    wait_until([&] {
        if (to.heard.count(relay::Kind::Incoming) > incoming) {
            heard = to.heard.wait_for(relay::Kind::Incoming, relay, incoming);
        } else if (from.heard.count(relay::Kind::Refuse) > refused) {
            heard = from.heard.wait_for(relay::Kind::Refuse, relay, refused);
        }
        return heard.has_value();
    });
    return heard;
}

inline bool carried(const std::optional<HeardFrame>& heard) {
    return heard && heard->kind == relay::Kind::Incoming;
}
inline bool refused_at_limit(const std::optional<HeardFrame>& heard) {
    return heard && heard->kind == relay::Kind::Refuse &&
           heard->payload == Bytes{static_cast<uint8_t>(relay::RefuseReason::AtLimit)};
}

// One end of a hostile pair: it declares the largest window, keeps the
// other end's credit at that top with the largest updates it can grant, and
// sends all the credit the relay passes it as fast as its link takes. What
// reaches it is counted, not kept.
class GreedyEnd {
public:
    static constexpr uint32_t kWindow = std::numeric_limits<uint32_t>::max();

    explicit GreedyEnd(NodeConfig config = loopback_node_config()) : node(std::move(config)) {
        node.add_frame_handler(relay::kFrameType, [this](const Peer&, ByteView bytes) {
            const std::optional<relay::Frame> f = relay::read_frame(bytes);
            if (!f) return;
            std::lock_guard lock(mutex_);
            switch (f->kind) {
                case relay::Kind::Incoming:
                    if (const std::optional<relay::OpenPayload> in = relay::read_incoming(f->payload)) {
                        circuit_ = f->circuit;
                        credit_ = in->window;
                    }
                    break;
                case relay::Kind::Accept:
                    if (const std::optional<relay::AcceptPayload> accept = relay::read_accept(f->payload)) {
                        credit_ = accept->window;
                    }
                    break;
                case relay::Kind::Window:
                    // Summed as the relay sums credit, stopping at the top,
                    // so the end never oversteps.
                    if (const std::optional<uint32_t> amount = relay::read_window(f->payload)) {
                        credit_ = static_cast<uint32_t>(std::min<uint64_t>(
                            uint64_t{credit_} + *amount, std::numeric_limits<uint32_t>::max()));
                    }
                    break;
                case relay::Kind::Data: received_ += f->payload.size(); break;
                case relay::Kind::Close: closed_ = true; break;
                default: break;
            }
        });
    }
    // Sends one data frame within its credit; false when it has none or the
    // link's queue is full. It waits for its own link to drain, which its
    // node would otherwise close as a slow consumer: fast, not suicidal.
    bool pump(const PeerId& relay) {
        if (!node.can_send(relay)) return false;
        size_t n = 0;
        uint32_t id = 0;
        {
            std::lock_guard lock(mutex_);
            n = std::min<size_t>(credit_, relay::kMaxPayload);
            credit_ -= static_cast<uint32_t>(n);
            id = circuit_;
        }
        if (n == 0 || id == 0) return false;
        return node.send(relay, relay::kFrameType, data_frame(id, n), {});
    }
    // Grants what takes the other end's credit, as this end counts it
    // (granted less received), back to the top: never past it, since a
    // count that saturates while data is on its way no longer agrees with
    // the relay's, and an end that oversteps is reset.
    void grant_all(const PeerId& relay) {
        uint32_t id = 0;
        uint64_t amount = 0;
        {
            std::lock_guard lock(mutex_);
            id = circuit_;
            amount = kWindow - (granted_ - received_);
            if (id == 0 || amount == 0) return;
            granted_ += amount;
        }
        node.send(relay, relay::kFrameType, relay::write_window(id, static_cast<uint32_t>(amount)), {});
    }
    void set_circuit(uint32_t id) {
        std::lock_guard lock(mutex_);
        circuit_ = id;
    }
    uint64_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    uint32_t circuit() const {
        std::lock_guard lock(mutex_);
        return circuit_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    Node node;

private:
    mutable std::mutex mutex_;
    uint32_t circuit_ = 0;
    uint32_t credit_ = 0;
    uint64_t received_ = 0;
    uint64_t granted_ = kWindow;  // what it declared at the open or the accept
    bool closed_ = false;
};

// `a` opens a circuit to `t` through `relay` and `t` accepts it, both with
// the largest window; false when the incoming frame never came.
inline bool open_greedy_pair(GreedyEnd& a, GreedyEnd& t, const PeerId& relay) {
    a.set_circuit(3);
    if (!a.node.send(relay, relay::kFrameType, relay::write_open(3, t.node.local_id(), GreedyEnd::kWindow, false), {})) {
        return false;
    }
    if (!wait_until([&] { return t.circuit() != 0; })) return false;
    return t.node.send(relay, relay::kFrameType, relay::write_accept(t.circuit(), GreedyEnd::kWindow, 0), {});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code runs many times slower: what a pair may move is bounded
// there too, what it does move in a given time is not.
inline constexpr bool kGreedyTimingHolds = false;
#else
inline constexpr bool kGreedyTimingHolds = true;
#endif

// Both ends of an accepted greedy pair through `relay`, a carrier run with
// `carrier`, send and grant all they can for `span`. Each direction moves at
// most the cap on a pair's credit (four receive windows), the burst and the
// rate, and, where timing holds, at least twice the cap: past the first
// cap's worth the held credit comes back as the allowance refills, so the
// pair is slowed to its rate, not stopped.
inline void expect_greedy_pair_bounded(GreedyEnd& a, GreedyEnd& t, const PeerId& relay, const RelayConfig& carrier,
                                       std::chrono::milliseconds span) {
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + span;
    auto last_grant = start;
    while (std::chrono::steady_clock::now() < stop) {
        const bool sent = a.pump(relay) | t.pump(relay);
        if (std::chrono::steady_clock::now() - last_grant > std::chrono::milliseconds(50)) {
            a.grant_all(relay);
            t.grant_all(relay);
            last_grant = std::chrono::steady_clock::now();
        }
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what is on its way lands
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(a.closed() || t.closed()) << "neither end sent past its credit";

    const double rate = static_cast<double>(carrier.rate_bits_per_second) / 8;
    const double cap = 4.0 * carrier.circuit_window;
    const double bound = cap + rate * static_cast<double>(carrier.burst_ms) / 1000.0 + rate * seconds;
    for (const GreedyEnd* end : {&a, &t}) {
        const double got = static_cast<double>(end->received());
        std::printf("[ figure ] %s received %.0f bytes in %.2f s (bound %.0f)\n", end == &a ? "A" : "T", got, seconds,
                    bound);
        EXPECT_LE(got, bound);
        if (kGreedyTimingHolds) {
            EXPECT_GE(got, 2 * cap);
        }
    }
}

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
