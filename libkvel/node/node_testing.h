#pragma once

// Test support for the node and the services above it: a loopback node
// configuration, a thread that file permissions bind even as root, a service that writes what the node did to it into a
// journal, links with a test-driven transport added to a node's own
// reactors, and two real nodes connected over loopback. Built on the net
// folder's doubles and waits. For tests only.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/connection.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/node/node.h"
#include "libkvel/security/test_support.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace libkvel {

struct NodeTestAccess {
    static Reactor& reactor(Node& node, size_t index) { return *node.reactors_.at(index); }
    static PeerTable& peers(Node& node) { return node.peers_; }
    // The services in the order they were added.
    static const std::vector<std::unique_ptr<Subsystem>>& subsystems(Node& node) { return node.subsystems_; }
    static NatStatus& nat_status(Node& node) { return node.nat_status_; }
    static std::optional<LinkHandle> standby_of(Node& node, const PeerId& peer) {
        std::lock_guard lock(node.standby_mutex_);
        auto it = node.standbys_.find(peer);
        if (it == node.standbys_.end()) return std::nullopt;
        return it->second.link;
    }
};

}  // namespace libkvel

namespace libkvel::testing {

// While it lives, the calling thread cannot read past file permissions even
// as root (its CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are out of its
// effective set), so that a file of mode 0 is unreadable to it. Threads it
// starts inherit that. A thread without those capabilities is left alone.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

// Listens on 127.0.0.1 at a port the system picks, without the network watch.
inline NodeConfig loopback_node_config() {
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.watch_network = false;
    return config;
}

// What the node did to the services of a test, in order: "attach a",
// "start a", "stop a", "destroy a".
class ServiceJournal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class RecordingService final : public Subsystem {
public:
    using AttachHook = std::function<void(NodeContext&)>;

    RecordingService(std::string name, std::shared_ptr<ServiceJournal> journal, AttachHook on_attach = {})
        : name_(std::move(name)), journal_(std::move(journal)), on_attach_(std::move(on_attach)) {}
    ~RecordingService() override { journal_->add("destroy " + name_); }

    void attach(NodeContext& context) override {
        journal_->add("attach " + name_);
        if (on_attach_) on_attach_(context);
    }
    void start() override { journal_->add("start " + name_); }
    void stop() override { journal_->add("stop " + name_); }

private:
    std::string name_;
    std::shared_ptr<ServiceJournal> journal_;
    AttachHook on_attach_;
};

// A link on one of the node's reactors whose transport the test drives
// through `probe`, established with `remote` at once, so the node hears
// on_connected inside this call. Returns its handle.
inline LinkHandle add_fake_link(Node& node, uint8_t reactor_index, const std::shared_ptr<TransportProbe>& probe,
                                bool outbound, const PeerId& remote) {
    Reactor& reactor = NodeTestAccess::reactor(node, reactor_index);
    const uint64_t id = reactor.take_id();
    on_loop(reactor, [&] {
        Connection* connection = reactor.add_connection(std::make_unique<FakeTransport>(probe), outbound, id);
        connection->start();
        connection->on_established(remote);
    });
    return LinkHandle{reactor_index, id};
}

// Hands one frame to the node as the link's transport would; false when the
// link is gone or the connection closed while the frame was handled.
inline bool deliver_frame(Node& node, LinkHandle link, const Frame& frame) {
    Reactor& reactor = NodeTestAccess::reactor(node, link.reactor);
    return on_loop(reactor, [&] {
        Connection* connection = reactor.lookup_connection(link.connection);
        return connection != nullptr && connection->on_frame(frame);
    });
}

// Dials `to`'s loopback listener from `from` over `kind` and waits until
// each node holds the other as a peer.
inline bool connect_nodes(Node& from, Node& to, TransportKind kind) {
    if (!from.dial(Address::from_host_port("127.0.0.1", to.listen_port()), kind, UdpDialOptions{})) return false;
    const PeerId a = from.local_id();
    const PeerId b = to.local_id();
    return wait_until([&] { return from.find_peer(b).has_value() && to.find_peer(a).has_value(); });
}

}  // namespace libkvel::testing
