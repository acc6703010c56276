#pragma once

// Test support for the file-transfer service: a peer network without a
// node, whose sends the test reads back as messages, so that a test can play
// the other peer (honest or hostile) message by message; two real nodes on
// loopback with the service; and helpers for generated files. For tests
// and benchmarks only.

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/transfer/file_transfer.h"
#include "libkvel/transfer/transfer_message.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libkvel::testing {

// The file-transfer messages one side has sent, read back for a test.
// Thread-safe.
class MessageLog {
public:
    struct Sent {
        PeerId peer;
        Bytes bytes;
    };

    void record(const PeerId& peer, ByteView payload) {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({peer, Bytes(payload.begin(), payload.end())});
        }
        changed_.notify_all();
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The messages sent so far, read back; the chunks' data views point into
    // the copies kept here, valid until clear().
    std::vector<transfer::Message> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<transfer::Message> out;
        for (const Sent& s : sent_) {
            if (auto m = transfer::read_message(s.bytes)) out.push_back(*m);
        }
        return out;
    }
    // Waits until some sent message satisfies pred; that message.
    template <typename T>
    std::optional<T> wait_for(std::function<bool(const T&)> pred = {},
                              std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        std::optional<T> found;
        changed_.wait_for(lock, patience, [&] {
            for (const Sent& s : sent_) {
                auto m = transfer::read_message(s.bytes);
                if (!m) continue;
                if (const T* t = std::get_if<T>(&*m); t != nullptr && (!pred || pred(*t))) {
                    found = *t;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    template <typename T>
    size_t count() const {
        size_t n = 0;
        for (const transfer::Message& m : messages()) n += std::holds_alternative<T>(m) ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Sent> sent_;
};

// Records every frame the service sends; every peer counts as connected.
// Thread-safe.
class FakePeerNetwork final : public PeerNetwork, public MessageLog {
public:
    PeerId local_id() const override { return PeerId{}; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    std::string protocol() const override { return "test"; }
    void dial(const Address&) override {}
    bool send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions) override {
        if (type == transfer::kFileTransferFrameType) record(peer, payload);
        return true;
    }
    bool broadcast(uint8_t, ByteView, SendOptions) override { return true; }
    std::vector<PeerId> peer_ids() const override { return {}; }
    std::vector<PeerInfo> peers() const override { return {}; }
    void add_frame_handler(uint8_t, FrameHandler handler) override { frame_handler = std::move(handler); }
    void add_timed_frame_handler(uint8_t, TimedFrameHandler) override {}
    void add_connected_handler(PeerHandler) override {}
    void add_closed_handler(PeerClosedHandler handler) override { closed_handler = std::move(handler); }
    void add_dial_failed_handler(DialFailedHandler) override {}
    void add_writable_handler(PeerHandler) override {}
    bool can_send(const PeerId&) const override { return true; }
    void add_link_replaced_handler(PeerHandler) override {}
    void add_path_changed_handler(PeerHandler) override {}
    void add_path_stats_handler(PathStatsHandler) override {}
    std::optional<PathStats> path_stats(const PeerId&) const override { return std::nullopt; }
    void set_send_rate(const PeerId&, uint64_t) override {}
    void add_send_report_handler(uint8_t, SendReportHandler) override {}
    void add_identified_handler(PeerHandler) override {}

    FrameHandler frame_handler;
    PeerClosedHandler closed_handler;
};

// A started service attached to a fake network; the test delivers the
// peer's messages with receive().
struct ServiceUnderTest {
    explicit ServiceUnderTest(FileTransferConfig config, std::function<void(FileTransfer&)> setup = {})
        : service(std::move(config)) {
        NodeContext context{network, events, services};
        service.attach(context);
        if (setup) setup(service);
        service.start();
    }
    void receive(const PeerId& from, ByteView bytes) { service.on_message(from, bytes); }

    FakePeerNetwork network;
    EventBus events;
    ServiceRegistry services;
    FileTransfer service;
};

inline std::array<uint8_t, 32> sha256_of(ByteView bytes) {
    std::array<uint8_t, 32> out{};
    sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

// The SHA-256 of a whole file, read in blocks; empty when it cannot be read.
inline std::optional<std::array<uint8_t, 32>> sha256_of_file(const std::string& path) {
    FileStream in;
    if (!in.open_read(path.c_str())) return std::nullopt;
    Sha256 context;
    context.init();
    std::vector<uint8_t> block(1 << 20);
    while (true) {
        const uint64_t n = in.read(block.data(), block.size());
        if (n == 0) break;
        context.update(block.data(), n);
    }
    std::array<uint8_t, 32> out{};
    context.finish(out.data());
    return out;
}

// n bytes of a fixed sequence that seed picks (xorshift), cheap enough for
// large files.
inline Bytes pattern_bytes(size_t n, uint64_t seed) {
    Bytes out(n);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// A sparse file of `size` bytes with a generated block of `block` bytes at
// every `stride`: mostly holes on disk, yet no two regions alike, so a chunk
// put in the wrong place changes the digest.
inline bool make_sparse_file(const std::string& path, uint64_t size, uint64_t stride, size_t block) {
    if (!create_file_with_size(path.c_str(), size)) return false;
    FileStream out;
    if (!out.open_write(path.c_str())) return false;
    for (uint64_t at = 0; at < size; at += stride) {
        const Bytes bytes = pattern_bytes(static_cast<size_t>(std::min<uint64_t>(block, size - at)), at);
        if (!out.write_at(at, bytes.data(), bytes.size())) return false;
    }
    return out.close();
}

// Regular files under folder, relative path with '/' to size.
inline std::vector<std::pair<std::string, uint64_t>> list_files(const std::string& folder) {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            out.emplace_back(it->path().lexically_relative(folder).generic_string(), it->file_size(error));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Byte-for-byte equality of two files, read in blocks.
inline bool same_file_bytes(const std::string& a, const std::string& b) {
    FileStream in_a;
    FileStream in_b;
    if (!in_a.open_read(a.c_str()) || !in_b.open_read(b.c_str())) return false;
    std::vector<uint8_t> block_a(1 << 20);
    std::vector<uint8_t> block_b(1 << 20);
    while (true) {
        const uint64_t n = in_a.read(block_a.data(), block_a.size());
        if (in_b.read(block_b.data(), block_b.size()) != n) return false;
        if (n == 0) return true;
        if (std::memcmp(block_a.data(), block_b.data(), n) != 0) return false;
    }
}

// One real node on loopback with a file-transfer service, and what the
// service reported.
class TransferEnd {
public:
    struct Completion {
        uint64_t id;
        bool ok;
        std::string path;
    };

    TransferEnd(FileTransferConfig config, NodeConfig node_config = loopback_node_config())
        : node(std::make_unique<Node>(std::move(node_config))) {
        auto owned = std::make_unique<FileTransfer>(std::move(config));
        service = owned.get();
        service->on_offer = [this](const FileTransfer::Offer& offer) {
            std::function<void(FileTransfer&, const FileTransfer::Offer&)> answer_now;
            {
                std::lock_guard lock(mutex_);
                answer_now = answer;
            }
            if (answer_now) {
                answer_now(*service, offer);
            } else {
                service->reject(offer.peer, offer.id);
            }
        };
        service->on_progress = [this](const FileTransfer::Progress& progress) {
            if (progress.direction == FileTransfer::Direction::Receiving) {
                received.store(progress.bytes_done, std::memory_order_relaxed);
            } else {
                sent.store(progress.bytes_done, std::memory_order_relaxed);
            }
        };
        service->on_complete = [this](const PeerId&, uint64_t id, bool ok, const std::string& path) {
            {
                std::lock_guard lock(mutex_);
                completions_.push_back({id, ok, path});
            }
            changed_.notify_all();
        };
        node->add_subsystem(std::move(owned));
    }
    ~TransferEnd() { node->stop(); }

    void set_answer(std::function<void(FileTransfer&, const FileTransfer::Offer&)> fn) {
        std::lock_guard lock(mutex_);
        answer = std::move(fn);
    }
    // Accepts every offer into folder: a single file under its name, a
    // directory as the folder itself.
    void accept_into(const std::string& folder) {
        set_answer([folder](FileTransfer& s, const FileTransfer::Offer& offer) {
            s.accept(offer.peer, offer.id, offer.is_directory ? folder : combine_paths(folder, offer.name));
        });
    }
    // The outcome of the transfer that ended with this path; none when it
    // did not end within patience.
    std::optional<bool> wait_completion(const std::string& path,
                                        std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        std::optional<bool> found;
        changed_.wait_for(lock, patience, [&] {
            for (const Completion& c : completions_) {
                if (c.path == path) found = c.ok;
            }
            return found.has_value();
        });
        return found;
    }
    std::vector<Completion> completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    PeerId id() const { return node->local_id(); }

    std::unique_ptr<Node> node;
    FileTransfer* service = nullptr;  // owned by the node
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(FileTransfer&, const FileTransfer::Offer&)> answer;
    std::vector<Completion> completions_;
};

// Names the cases of a test over transports ("udp", "tcp").
inline std::string transport_case_name(const ::testing::TestParamInfo<TransportKind>& info) {
    return std::string(transport_kind_name(info.param));
}

// A Pause or Resume from the receiving end, as a peer may send (this
// service never does): the sender stops after its current chunk, or goes
// on.
inline void steer_sending(TransferEnd& receiver, TransferEnd& sender, uint64_t id, transfer::MessageKind kind) {
    receiver.node->send(sender.id(), transfer::kFileTransferFrameType,
                        transfer::write_control(kind, id, transfer::Side::SenderReceives), {});
}

// Two started nodes with the service, connected over one transport.
struct TransferPair {
    explicit TransferPair(TransportKind transport, FileTransferConfig config = {})
        : kind(transport), a(config), b(config) {
        started = a.node->start() && b.node->start() && connect();
    }
    bool connect() { return connect_nodes(*a.node, *b.node, kind); }
    // Closes a's current link to b, as a reset of the path would.
    void reset_link() {
        const std::optional<LinkHandle> link = NodeTestAccess::peers(*a.node).connection_of(b.id());
        if (!link) return;
        Reactor& reactor = NodeTestAccess::reactor(*a.node, link->reactor);
        on_loop(reactor, [&] { reactor.close_connection(link->connection, CloseReason::PeerReset); });
    }

    TransportKind kind;
    TransferEnd a;
    TransferEnd b;
    bool started = false;
};

// A real node on loopback without the service, through which a test plays
// a peer message by message, hostile or not: it sends what the test writes,
// and keeps what the service sends it (chunks only counted, by their data
// bytes) in `log`.
class RawPeer {
public:
    explicit RawPeer(NodeConfig config = loopback_node_config()) : node(std::move(config)) {
        node.add_frame_handler(transfer::kFileTransferFrameType, [this](const Peer& from, ByteView payload) {
            std::optional<transfer::Message> message = transfer::read_message(payload);
            if (message && std::holds_alternative<transfer::ChunkMessage>(*message)) {
                chunk_bytes.fetch_add(std::get<transfer::ChunkMessage>(*message).data.size());
            } else {
                log.record(from.id, payload);
            }
            std::function<void(const PeerId&, const transfer::Message&)> reply;
            {
                std::lock_guard lock(mutex_);
                reply = on_message;
            }
            if (message && reply) reply(from.id, *message);
        });
    }
    ~RawPeer() { node.stop(); }

    bool start_and_connect(TransferEnd& to, TransportKind kind) {
        return node.start() && connect_nodes(node, *to.node, kind);
    }
    void send(const PeerId& to, ByteView message) { node.send(to, transfer::kFileTransferFrameType, message, {}); }
    // Runs on a reactor thread for every message the service sends here.
    void set_reply(std::function<void(const PeerId&, const transfer::Message&)> fn) {
        std::lock_guard lock(mutex_);
        on_message = std::move(fn);
    }
    PeerId id() const { return node.local_id(); }

    Node node;
    MessageLog log;
    std::atomic<uint64_t> chunk_bytes{0};

private:
    std::mutex mutex_;
    std::function<void(const PeerId&, const transfer::Message&)> on_message;
};

}  // namespace libkvel::testing
