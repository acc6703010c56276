#pragma once

// The node: everything one peer-to-peer endpoint runs. It owns its identity
// and security provider, its reactors with the listening sockets, the
// dialer, the peer table, the frame dispatcher, the event bus and service
// registry, the NAT status and reflexive probe, and the services plugged
// into it.
//
// Where it lives: node.cpp (construction, start, stop, the network-change
// worker), node_listeners.cpp (opening the listening sockets),
// node_links.cpp (what the reactors report of connections), and
// node_operations.cpp (the peer network, dial and circuit interfaces).

#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/dialer.h"
#include "libkvel/net/network_monitor.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/socket.h"
#include "libkvel/node/circuit_service.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/node/identify.h"
#include "libkvel/node/node_config.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/peer_table.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/security/security.h"
#include "libkvel/stun/nat_status.h"
#include "libkvel/stun/reflexive_probe.h"
#include "libkvel/udp/udp_transport_config.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libkvel {

// Every operation may be called from any thread unless its comment says
// otherwise. The owner's thread alone calls start, stop, the destructor,
// add_subsystem and frame_dispatcher, never two of them at once.
class Node final : public ConnectionDelegate, public PeerNetwork, public DialService, public CircuitService {
public:
    // The identity is loaded (or made) here; no socket is opened and no
    // thread started.
    explicit Node(NodeConfig config);
    // Stops the node, destroys the services (first added, first destroyed),
    // then the rest, and wipes the key material.
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Opens the listening sockets, attaches the services added since the
    // last start, starts the reactors and every service, and the network
    // watch. False, with nothing left running, when the node already runs,
    // has no identity (its key file could not be read) or its listening
    // sockets failed to open.
    bool start();
    // Stops services (in reverse order), the watch and the reactors, and
    // closes the TCP listener; nothing on a node that is not running. The
    // node may be started again.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Appends a service; it is attached by the next start.
    void add_subsystem(std::unique_ptr<Subsystem> service);
    EventBus& events() { return events_; }
    ServiceRegistry& services() { return registry_; }
    // Before start only: for a named channel registered outside any service.
    FrameDispatcher& frame_dispatcher() { return dispatcher_; }

    // Sends on the named channel (frame type 1 with the name's channel id)
    // the way send does.
    bool send_on_channel(const PeerId& peer, std::string_view name, ByteView payload, SendOptions options);
    // Asks the dialer to reach a host that may be a name.
    void dial_host(const std::string& host, uint16_t port);
    std::optional<PeerInfo> find_peer(const PeerId& peer) const { return peers_.find(peer); }
    // The size of the peer table, read without a lock.
    size_t peer_count() const { return peers_.size(); }
    // The addresses identify advertises: each text other than the wildcard
    // ones with the listen port, at most 32; none while the port is 0. At
    // start and on a network change the node sets the interface addresses
    // when it is bound to a wildcard, and only its bind address otherwise.
    void set_local_addresses(const std::vector<std::string>& texts);
    std::vector<Address> local_addresses() const;
    // The distinct own addresses peers reported (with the node's listen
    // port), the first kMaxObservedAddresses of them.
    std::vector<Address> observed_addresses() const;
    static constexpr size_t kMaxObservedAddresses = 16;
    // Identifies dropped because they repeated, word for word, what the
    // peer had told on that link already.
    uint64_t repeated_identifies() const { return repeated_identifies_.load(std::memory_order_relaxed); }
    size_t reactor_count() const { return reactors_.size(); }
    // The running-transport record: whether the first reactor was handed a
    // UDP socket by the last start (listening or not).
    bool holds_udp_socket() const { return udp_held_.load(std::memory_order_acquire); }

    // ConnectionDelegate: reactor threads (node_links.cpp).
    bool admits_inbound() override;
    void on_connected(Connection& connection) override;
    void on_frame(Connection& connection, const Frame& frame) override;
    void on_closed(Connection& connection, CloseReason reason) override;
    void on_writable(Connection& connection, bool writable) override;
    void on_path_stats(Connection& connection, const PathStats& stats) override;
    void on_path_changed(Connection& connection) override;
    void on_send_report(Connection& connection, const SendReport& report) override;
    void on_connect_failed(uint8_t reactor_index, uint64_t connection_id, const std::string& host,
                           uint16_t port) override;

    // PeerNetwork (node_operations.cpp).
    PeerId local_id() const override { return identity_.peer_id; }
    uint16_t listen_port() const override { return listen_port_.load(std::memory_order_acquire); }
    uint8_t transports() const override { return transports_.load(std::memory_order_acquire); }
    std::string protocol() const override { return config_.protocol; }
    void dial(const Address& address) override;
    bool send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions options) override;
    bool broadcast(uint8_t type, ByteView payload, SendOptions options) override;
    std::vector<PeerId> peer_ids() const override;
    std::vector<PeerInfo> peers() const override { return peers_.snapshot(); }
    void add_frame_handler(uint8_t type, FrameHandler handler) override;
    void add_timed_frame_handler(uint8_t type, TimedFrameHandler handler) override;
    void add_connected_handler(PeerHandler handler) override;
    void add_closed_handler(PeerClosedHandler handler) override;
    void add_dial_failed_handler(DialFailedHandler handler) override;
    void add_writable_handler(PeerHandler handler) override;
    bool can_send(const PeerId& peer) const override;
    void add_link_replaced_handler(PeerHandler handler) override;
    void add_path_changed_handler(PeerHandler handler) override;
    void add_path_stats_handler(PathStatsHandler handler) override;
    std::optional<PathStats> path_stats(const PeerId& peer) const override { return peers_.path_stats(peer); }
    void set_send_rate(const PeerId& peer, uint64_t bits_per_second) override;
    void add_send_report_handler(uint8_t type, SendReportHandler handler) override;
    void add_identified_handler(PeerHandler handler) override;

    // DialService.
    bool dial(const Address& address, TransportKind kind, const UdpDialOptions& options) override;

    // CircuitService.
    std::optional<LinkHandle> adopt_link(const PeerId& via, std::unique_ptr<Link> link, uint32_t direction,
                                         bool start) override;
    void signal_circuit(LinkHandle circuit, uint32_t flags) override;
    void close_circuit(LinkHandle circuit, CloseReason reason) override;
    std::optional<LinkHandle> attach_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                       ForwardedCircuit circuit) override;
    std::optional<LinkHandle> accept_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                       ForwardedCircuit circuit) override;
    bool forward_datagrams(const PeerId& requester, const PeerId& target, uint64_t datagram_id,
                           std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) override;
    void forget_circuit(uint64_t circuit_id) override;

private:
    friend struct NodeTestAccess;  // libkvel/node/node_testing.h

    struct Listeners {
        SOCKET tcp = INVALID_SOCKET;
        SOCKET udp = INVALID_SOCKET;
        uint16_t port = 0;
    };

    // node_listeners.cpp
    bool open_listeners();
    std::optional<Listeners> listen_on_ports(SocketFamily family);
    bool hand_udp_socket(SOCKET socket, SocketFamily family);
    UdpTransportConfig udp_transport_config() const;

    void run_network_worker();
    void stop_network_watch();
    void on_dial_failed(const std::string& host, uint16_t port);
    // The reflexive probe's way out: a datagram from the first reactor's UDP
    // socket; false while the node is stopped or has no UDP socket.
    bool send_raw_datagram(const Address& to, ByteView datagram);
    bool send_word(const PeerId& peer, FrameWord word, ByteView payload, SendOptions options);
    uint64_t effective_queue_limit() const;
    Peer peer_of(const Connection& connection);
    PeerInfo info_of(const Connection& connection) const;
    void close_link(LinkHandle link, CloseReason reason);
    // The peer's current link when it is a direct UDP link.
    std::optional<LinkHandle> udp_carrier_of(const PeerId& relay) const;
    // The peer's stored rate cap goes to a new current link.
    void apply_send_rate(const PeerId& peer, Connection& connection);
    // The queued-byte share and the rate cap, when the link is current.
    void attach_send_state(Connection& connection);

    // node_standby.cpp: a second link of a connected peer, kept for a few
    // seconds in case the current one stops answering.
    void keep_standby(const PeerInfo& info, LinkHandle link);
    void schedule_standby_check(const PeerId& peer, uint64_t generation);
    void promote_standby(const PeerId& peer, uint8_t reactor_index, uint64_t generation);
    bool switch_to_standby(const PeerId& peer, LinkHandle expected, bool close_old);
    // The peer's standby when it is `link`: dropped, true.
    bool drop_standby_if(const PeerId& peer, LinkHandle link);
    void drop_standby(const PeerId& peer);
    void clear_standbys();

    // node_identify.cpp; the link's reactor thread.
    void send_identify(Connection& connection);
    void handle_identify(Connection& connection, ByteView payload);
    void take_observed_address(const Address& address);
    // Whether `address` is one identify advertises (address, family and port).
    bool is_local_address(const Address& address) const;

    // Construction order is destruction order reversed; the services alone are
    // destroyed explicitly, first, by the destructor.
    const NodeConfig config_;
    NodeIdentity identity_;
    bool identity_usable_ = false;
    std::string identity_path_;
    std::unique_ptr<SecurityProvider> security_;
    PeerTable peers_;
    FrameDispatcher dispatcher_;
    EventBus events_;
    ServiceRegistry registry_;
    std::vector<std::unique_ptr<Reactor>> reactors_;
    std::vector<std::unique_ptr<ReactorDialPort>> dial_ports_;
    std::unique_ptr<DialReactorSet> reactor_set_;
    std::unique_ptr<Dialer> dialer_;
    std::vector<std::unique_ptr<Subsystem>> subsystems_;
    size_t attached_ = 0;
    std::unique_ptr<NetworkMonitor> monitor_;

    std::thread worker_;
    std::mutex worker_mutex_;
    std::condition_variable worker_wake_;
    std::vector<std::string> worker_pending_;
    bool worker_changed_ = false;
    bool worker_stop_ = false;

    SOCKET tcp_listener_ = INVALID_SOCKET;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<uint8_t> transports_{0};  // listening: 1 tcp, 2 udp
    std::atomic<bool> udp_held_{false};   // the first reactor has a UDP socket
    std::atomic<bool> running_{false};
    const uint64_t max_peers_;

    // Appended to in attach only, before the reactors run; read without a lock.
    std::vector<PeerHandler> connected_handlers_;
    std::vector<PeerClosedHandler> closed_handlers_;
    std::vector<DialFailedHandler> dial_failed_handlers_;
    std::vector<PeerHandler> writable_handlers_;
    std::vector<PeerHandler> link_replaced_handlers_;
    std::vector<PeerHandler> path_changed_handlers_;
    std::vector<PathStatsHandler> path_stats_handlers_;
    std::vector<std::pair<uint8_t, SendReportHandler>> send_report_handlers_;
    std::vector<PeerHandler> identified_handlers_;

    struct Standby {
        PeerInfo info;
        LinkHandle link;
        int64_t deadline_ns = 0;
        uint64_t generation = 0;
    };
    // Taken briefly, never while calling out: links are closed after it is
    // released.
    std::mutex standby_mutex_;
    std::unordered_map<PeerId, Standby> standbys_;
    uint64_t standby_generation_ = 0;  // under standby_mutex_

    std::mutex send_rates_mutex_;
    std::unordered_map<PeerId, uint64_t> send_rates_;  // bits per second, never 0

    // Registered as ExternalAddressService and ReflexiveAddressService.
    NatStatus nat_status_;
    ReflexiveProbe reflexive_probe_;

    mutable std::mutex local_addresses_mutex_;
    std::vector<Address> local_addresses_;

    // What each link's peer last told in identify. A peer may identify at
    // will, and every identified handler answers it with sends of its own:
    // they hear a link once, and again only when the peer announces
    // something new on it. One map per reactor, touched only on its loop
    // thread (and by stop once the loops ended); an entry goes with its link.
    struct IdentifySeen {
        IdentifyMessage message;
        bool handled = false;  // the identified handlers heard this announcement
    };
    std::vector<std::unordered_map<uint64_t, IdentifySeen>> identifies_;
    std::atomic<uint64_t> repeated_identifies_{0};

    // Own addresses peers reported, the first few distinct ones, for the
    // node's lifetime.
    mutable std::mutex observed_mutex_;
    std::vector<Address> observed_addresses_;
};

}  // namespace libkvel
